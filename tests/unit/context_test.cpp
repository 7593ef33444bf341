/*
 * Checks that cancellation and deadlines travel down a tree of contexts and never up, that a
 * sleeping thread is woken by either, and that the error tells a cancel from an expired deadline.
 */
#include "base/context.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace velloran::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesGrandchildrenButNotParent) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  // The hour is far longer than the test, so the grandchild can end here only through its parent.
  auto [grandchild, cancelGrand] = Context::withTimeout(child, 1h);

  cancelChild();
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(isCanceled(*grandchild.err()));
  EXPECT_FALSE(parent.done());

  // A child made from an ended parent is born ended.
  auto [late, cancelLate] = Context::withCancel(child);
  EXPECT_TRUE(late.done());
  cancelParent();
  cancelGrand();
  cancelLate();
}

TEST(ContextTest, DeadlineIsTheEarlierOfParentAndChild) {
  auto [parent, c1] = Context::withTimeout(Context::background(), 10ms);
  auto [child, c2] = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  auto why = child.sleepFor(1h);  // returns at the parent's deadline, not in an hour
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(isDeadline(*why));
  EXPECT_FALSE(Context::background().deadline().has_value());
  c1();
  c2();
}

TEST(ContextTest, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The init-capture gives the thread its own copy of cancel, a structured binding.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto why = sleepFor(ctx, 1h);
  t.join();
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(isCanceled(*why));
  // The background context is never ended, so its sleep runs the full time and reports no error.
  EXPECT_FALSE(sleepFor(Context::background(), 1ms).has_value());
}

}  // namespace
}  // namespace velloran::base
