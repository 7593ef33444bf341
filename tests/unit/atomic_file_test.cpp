#include "state/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_util.h"

namespace velloran::state {
namespace {

TEST(WriteFileAtomic, CreatesParentsReplacesAndLeavesNoTemp) {
  testing::TempDir dir;
  auto target = dir / "a/b/state.json";
  ASSERT_TRUE(WriteFileAtomic(target, "first").ok());
  ASSERT_TRUE(WriteFileAtomic(target, "second").ok());
  EXPECT_EQ(testing::readAll(target), "second");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/state.json.tmp"));
  struct stat sb{};
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto back = ReadFile(target);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "second");
}

TEST(WriteFileAtomic, ReportsErrorsAndKeepsTheOldFile) {
  testing::TempDir dir;
  testing::writeAll(dir / "blocker", "x");
  // The parent "folder" is a file: nothing can be created below it.
  auto st = WriteFileAtomic(dir / "blocker/state.json", "data");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(base::findErrno(st.error()), 0);

  // The rename target is a non-empty directory: the write fails, the directory stays.
  std::filesystem::create_directories(dir / "busy/inner");
  EXPECT_FALSE(WriteFileAtomic(dir / "busy", "data").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "busy/inner"));
  EXPECT_FALSE(ReadFile(dir / "missing").ok());
}

}  // namespace
}  // namespace velloran::state
