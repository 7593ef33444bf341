#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "shell/activation.h"
#include "state/instance_lock.h"
#include "test_util.h"

namespace velloran {
namespace {

using namespace std::chrono_literals;

TEST(InstanceLock, OneHolderPerDataDirectory) {
  testing::TempDir dir;
  {
    auto first = state::InstanceLock::acquire(dir.path());
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->held());
    // flock conflicts between open files even within one process, so this is what a second
    // program sees; it learns who holds the directory.
    auto second = state::InstanceLock::acquire(dir.path());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->outcome(), state::InstanceLock::Outcome::Busy);
    EXPECT_EQ(second->holder(), static_cast<long>(::getpid()));
  }
  // Released with its holder; the file left behind blocks nothing.
  EXPECT_TRUE(std::filesystem::exists(dir / state::kInstanceLockName));
  auto again = state::InstanceLock::acquire(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->held());

  auto nowhere = state::InstanceLock::acquire(dir / "no" / "such");
  EXPECT_FALSE(nowhere.ok());
}

TEST(Activation, ASecondLaunchReachesTheHolderOfItsDirectoryOnly) {
  testing::TempDir dir, other;
  static std::atomic<int> asked{0};
  auto listener = shell::listenForActivation(dir.path(), [] {
    ++asked;
    return std::string(shell::kActivatedShown);
  });
  ASSERT_TRUE(listener.ok());
  // The same directory by another spelling is the same directory.
  auto answer = shell::requestActivation(dir.path() / "." / "", 5s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, shell::kActivatedShown);
  EXPECT_EQ(asked.load(), 1);

  // Nobody holds the other directory: the request gives up once its wait is over.
  EXPECT_NE(shell::activationName(other.path()), shell::activationName(dir.path()));
  EXPECT_FALSE(shell::requestActivation(other.path(), 200ms).ok());
  EXPECT_EQ(asked.load(), 1);

  // A listener that ends takes its name with it: nobody answers any more.
  listener->reset();
  EXPECT_FALSE(shell::requestActivation(dir.path(), 200ms).ok());
}

}  // namespace
}  // namespace velloran
