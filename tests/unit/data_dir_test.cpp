#include "state/data_dir.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace velloran::state {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, BesideTheExecutableWhenWritableElseUserFolder) {
  testing::TempDir dir;
  fs::path exe = dir.path() / "bin";
  fs::create_directories(exe);
  EXPECT_EQ(chooseDataDir(exe, "/xdg", "/home/u"), exe);

  // An executable folder we cannot write into (here: one that does not exist) falls back.
  fs::path gone = dir.path() / "no-such-folder";
  struct Case {
    const char* xdg;
    const char* home;
    fs::path want;
  } cases[] = {
      {"/xdg", "/home/u", "/xdg/velloran"},
      {"", "/home/u", "/home/u/.local/share/velloran"},
      {"relative/xdg", "/home/u", "/home/u/.local/share/velloran"},  // XDG ignores relative paths
      {nullptr, "/home/u", "/home/u/.local/share/velloran"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseDataDir(gone, c.xdg, c.home), c.want);
  // An installed program's folder is never the data directory, even for a user who may write there.
  EXPECT_EQ(chooseDataDir(fs::path("/usr/bin"), "/xdg", "/home/u"), fs::path("/xdg/velloran"));
  // Nothing usable at all: the working directory.
  EXPECT_EQ(chooseDataDir(std::nullopt, nullptr, nullptr), fs::current_path());
}

TEST(DataDir, OverrideIsRememberedForTheRun) {
  testing::TempDir dir;
  SetDataDirOverride(dir.path());
  EXPECT_EQ(DefaultDataDir(), dir.path());
  SetDataDirOverride("/elsewhere");  // too late: the directory is fixed once determined
  EXPECT_EQ(DefaultDataDir(), dir.path());
}

}  // namespace
}  // namespace velloran::state
