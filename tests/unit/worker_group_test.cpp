// A worker group: every worker is joined, a throw is counted down like a return, and the first
// fault reaches the caller.
#include "base/worker_group.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace velloran::base {
namespace {

using namespace std::chrono_literals;

TEST(WorkerGroup, EveryWayAWorkerEndsIsCountedDownAndAFaultIsDescribed) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::optional<std::string> fault;
  } cases[] = {
      {"returns", [] {}, std::nullopt},
      {"throws a standard exception", [] { throw std::runtime_error("磁盘满了"); }, "磁盘满了"},
      {"throws something else", [] { throw 7; }, "未知错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerGroup g;
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
      g.start("worker", [&] {
        ++ran;
        c.body();
      });
    }
    auto fault = testing::finishesWithin(30s, "WorkerGroup::wait", [&] { return g.wait(); });
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(g.firstFault(), c.fault);
    EXPECT_EQ(g.faulted(), c.fault.has_value());
  }
}

// The second worker throws only once the first fault has been taken, so "first" is well defined.
TEST(WorkerGroup, TheFirstFaultWinsAndItsHookRunsOnce) {
  std::promise<void> firstTaken;
  auto taken = firstTaken.get_future().share();
  std::atomic<int> hookRuns{0};
  std::optional<std::string> fault;
  {
    WorkerGroup g([&] {
      ++hookRuns;
      firstTaken.set_value();
    });
    g.start("first", [] { throw std::runtime_error("first"); });
    g.start("second", [taken] {
      if (taken.wait_for(30s) != std::future_status::ready) return;
      throw std::runtime_error("second");
    });
    fault = testing::finishesWithin(60s, "WorkerGroup::wait", [&] { return g.wait(); });
  }
  EXPECT_EQ(fault, "first");
  EXPECT_EQ(hookRuns.load(), 1);
}

// Workers may use the frame that owns the group: the destructor waits for them, and each carries
// its name (cut to what Linux keeps).
TEST(WorkerGroup, TheDestructorJoinsWorkersThatUseTheFrame) {
  std::vector<std::string> names(4);
  std::promise<void> go;
  auto released = go.get_future().share();
  testing::finishesWithin(60s, "WorkerGroup destructor", [&] {
    WorkerGroup g;
    for (size_t i = 0; i < names.size(); ++i) {
      g.start("chunk-worker-" + std::to_string(i) + "-long-name", [&names, i, released] {
        released.wait();
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        names[i] = buf;
      });
    }
    go.set_value();
    return 0;
  });
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], ("chunk-worker-" + std::to_string(i) + "-long-name").substr(0, 15));
  }
}

}  // namespace
}  // namespace velloran::base
