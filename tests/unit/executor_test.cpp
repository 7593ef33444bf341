// The executor: sequences keep their order and never overlap, the pool stays within its size,
// stopping wakes the work and joins it, and work that ignores the stop is named.
#include "base/executor.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velloran::base {
namespace {

using namespace std::chrono_literals;

TEST(Executor, ASequenceRunsInOrderOneAtATimeWhileOtherSequencesRunBesideIt) {
  Executor ex(4);
  std::mutex mu;
  std::vector<int> order[2];
  std::atomic<int> inside[2] = {0, 0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 40; ++i) {
    // Even numbers go to task:1 and odd ones to task:2, so order[0] must read 0, 2 ... 38 and
    // order[1] 1, 3 ... 39, twenty each.
    const int s = i % 2;
    ASSERT_TRUE(ex.post(s == 0 ? "task:1" : "task:2", "step", [&, s, i](const Context&) {
      // A count above 1 on entry means two items of one sequence are inside together; the yield
      // gives such an overlap more chance to show.
      if (++inside[s] > 1) overlapped = true;
      std::this_thread::yield();
      {
        // Keeps the push_back free of a data race even if the sequence rule fails, so that failure
        // shows in the flag.
        std::lock_guard lk(mu);
        order[s].push_back(i);
      }
      --inside[s];
    }));
  }
  ASSERT_TRUE(ex.waitIdle(10s));
  EXPECT_FALSE(overlapped);
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(order[s].size(), 20u);
    EXPECT_TRUE(std::is_sorted(order[s].begin(), order[s].end()));
  }

  // Two sequences are not one queue: the first item waits for the second's and both end.
  std::promise<void> second;
  auto secondRan = second.get_future().share();
  std::atomic<bool> firstSaw{false};
  // In a single queue this wait would use up its 10 s before the second item ran, and firstSaw
  // would stay false.
  ex.post("task:1", "waits", [&](const Context&) { firstSaw = secondRan.wait_for(10s) == std::future_status::ready; });
  ex.post("task:2", "frees", [&](const Context&) { second.set_value(); });
  ASSERT_TRUE(ex.waitIdle(10s));
  EXPECT_TRUE(firstSaw);
}

TEST(Executor, ItemsPostedTogetherGetThreadsOfTheirOwnWhileThePoolHasRoom) {
  // One free thread, woken for the first item, must not be taken for the second one as well.
  Executor ex(4);
  ex.post("warm-up", [](const Context&) {});
  ASSERT_TRUE(ex.waitIdle(10s));
  std::promise<void> second;
  auto secondRan = second.get_future().share();
  std::atomic<bool> firstSaw{false};
  ex.post("waits", [&](const Context&) { firstSaw = secondRan.wait_for(10s) == std::future_status::ready; });
  ex.post("frees", [&](const Context&) { second.set_value(); });
  // Longer than the item's own 10 s wait, so a lack of threads shows in firstSaw and not as a
  // timeout here.
  ASSERT_TRUE(ex.waitIdle(20s));
  EXPECT_TRUE(firstSaw);
}

TEST(Executor, ThePoolStaysWithinItsSizeAndQueuedWorkRunsWhenAThreadIsFree) {
  Executor ex(2);
  std::promise<void> gate;
  auto open = gate.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) {
    ex.post("blocked", [&](const Context&) {
      open.wait();
      ++ran;
    });
  }
  // Started items are held at the gate, so with two threads at least four of the six are still
  // queued at this point.
  EXPECT_LE(ex.threads(), 2u);
  gate.set_value();
  ASSERT_TRUE(ex.waitIdle(10s));
  EXPECT_EQ(ran, 6);
  EXPECT_LE(ex.threads(), 2u);
}

TEST(Executor, AFaultEndsOnlyItsOwnItem) {
  Executor ex(1);
  std::atomic<int> ran{0};
  ex.post("seq", "throws", [](const Context&) { throw std::runtime_error("坏了"); });
  ex.post("seq", "next", [&](const Context&) { ++ran; });
  ASSERT_TRUE(ex.waitIdle(10s));
  EXPECT_EQ(ran, 1);
}

TEST(Executor, StoppingWakesRunningWorkRunsQueuedWorkCancelledAndRefusesNewWork) {
  Executor ex(1);
  std::atomic<int> ticks{0};
  // The first run is due at once and the next an hour later, which is why ticks must be exactly 1
  // at the end.
  ex.every("tick", 0ms, [] { return 1h; }, [&](const Context&) { ++ticks; });
  std::promise<void> started;
  std::atomic<bool> wokenByStop{false};
  ex.post("task:1", "waits", [&](const Context& life) {
    started.set_value();
    wokenByStop = sleepFor(life, 1h).has_value();
  });
  std::atomic<bool> queuedSawStop{false};
  // Shares the sequence and the only thread with the waiting item, so it is still queued when stop
  // is called and runs with its context already done.
  ex.post("task:1", "queued", [&](const Context& life) { queuedSawStop = life.done(); });
  started.get_future().wait();

  const auto t0 = Clock::now();
  EXPECT_TRUE(ex.stop(10s).empty());
  EXPECT_LT(Clock::now() - t0, 2s);  // the hour-long wait ended with the stop
  EXPECT_TRUE(wokenByStop);
  EXPECT_TRUE(queuedSawStop);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(ex.threads(), 0u);
  EXPECT_FALSE(ex.post("late", [](const Context&) {}));
  EXPECT_TRUE(ex.context().done());
}

TEST(Executor, WorkThatIgnoresTheStopIsNamedAndStillJoinedAtTheEnd) {
  // These outlive the inner block because the item still uses them while ex is being destroyed.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  {
    Executor ex(2);
    std::promise<void> started;
    ex.post("stubborn", [&](const Context&) {
      started.set_value();
      released.wait();
      finished = true;
    });
    started.get_future().wait();
    // The item is blocked until release is set, so 20 ms must run out and stop hands back its
    // name. The release comes after that, and the end of the block has to join the thread before
    // finished is read.
    EXPECT_EQ(ex.stop(20ms), std::vector<std::string>{"stubborn"});
    release.set_value();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace velloran::base
