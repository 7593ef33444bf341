/*
 * Checks how a TaskStore is written to its JSON state file and read back, using real files in
 * temporary folders. Most tests bring a store into a known state, call Save, and then compare raw
 * bytes, parsed fields or what a second store gets from Load. A task's status, progress and video
 * path can differ between memory, file and reloaded store, so those stages are checked separately.
 * Adding a task also saves, which the concurrency test relies on when it reads the file while
 * eight threads write.
 */
#include "app/state_file.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/task_store.h"
#include "base/json.h"
#include "task_fixture.h"
#include "test_util.h"

namespace velloran::app {
namespace {

namespace st = status;
using base::Json;

// The comparison is byte for byte, so key order, spacing, escaping and ids all count. Ids follow
// the order of the add calls; moving or inserting one changes the expected file.
TEST(StateFile, MatchesTheHandWrittenGoldenFile) {
  testing::TempDir dir;
  TaskStore store(dir / "app_state.json", nullptr);
  // Quotes, angle brackets, an ampersand, a newline and non-ASCII text in one prompt pin down how
  // strings are escaped in the file.
  Task a = store.add({.Prompt = "镜头推近 \"猫\" <b> & 狗\n",
                      .Images = {"/refs/a.png", "/refs/b.jpg"},
                      .AspectRatio = "9:16",
                      .Resolution = "480p",
                      .Duration = "5",
                      .Model = "m-1"});
  testing::editRecord(store, a.ID, [](TaskRecord& t) {
    t.ClientKey = "ck-1";
    t.Submit = SubmitState::Claimed;
  });
  ASSERT_TRUE(store.beginSubmission(a.ID, true, "unused").ok());  // run-time state: never written
  Task b = store.add({.Videos = {"/refs/c.mp4"}, .Audios = {"/refs/d.mp3"}, .AspectRatio = "16:9",
                      .Resolution = "720p", .Duration = "10", .Model = "m-2"});
  testing::confirmSubmission(store, b.ID, "srv-2", 12, 6);
  ASSERT_TRUE(store.beginDownload(b.ID).ok());
  ASSERT_TRUE(store.downloadProgress(b.ID, 99, 100, 1).ok());  // run-time state: never written
  // Comes after the download calls, so the status and progress that reach the file are the ones
  // set here, whatever those calls left in the record.
  testing::editRecord(store, b.ID, [](TaskRecord& t) {
    t.Status = testing::statusText(st::kGenerating);
    t.Progress = 0.25;
    t.ReadOnly = true;
  });
  // gone holds id 3 while c is added, so c gets 4 and the saved list has a gap: 1, 2, 4.
  Task gone = store.add({});
  Task c = store.add({.Prompt = "x"});
  store.remove(gone.ID);
  testing::editRecord(store, c.ID, [](TaskRecord& t) {
    t.TaskID = "srv-4";
    t.Status = testing::statusText(st::kDownloadFailed);
    t.Progress = 0.5;
    t.ErrorMsg = "a<b";
    t.ErrorCode = 7;                           // written as 0
    t.VideoPath = "/no/such/file/video.mp4";  // written empty: the file does not exist
  });
  store.SetSettings({.AssetDir = "素材&参考", .DownloadDir = "/videos", .AutoMatch = false});

  ASSERT_TRUE(store.Save().ok());
  EXPECT_EQ(testing::readAll(store.stateFile()),
            testing::readAll(std::filesystem::path(VELLORAN_FIXTURES) / "app_state_golden.json"));
}

// A save reuses the text of tasks that did not change: what it writes is byte for byte what a
// store that never saved before writes for the same list, after a change, after a video file
// appears under a kept task, and after a task goes.
TEST(StateFile, KeptTaskTextsWriteWhatAFreshSaveWrites) {
  testing::TempDir dir;
  TaskStore store(dir / "app_state.json", nullptr);
  for (int i = 0; i < 5; ++i) store.add({.Prompt = "任务 " + std::to_string(i), .Images = {"/refs/a.png"}});
  testing::editRecord(store, 2, [&](TaskRecord& t) {
    t.TaskID = "srv-2";
    t.Status = testing::statusText(st::kDownloaded);
    t.VideoPath = (dir / "v2.mp4").string();  // not there yet
  });
  // Rebuilds the reference from the current records on each call, so it follows every edit made to
  // store. Only records are copied, not settings, so store has to keep its default settings for
  // the bytes to match.
  const auto fresh = [&] {
    TaskStore other(dir / "fresh.json", nullptr);
    for (const TaskView& v : store.List()) {
      auto t = store.Get(v.ID);
      other.restoreRecord(*t);
    }
    EXPECT_TRUE(other.Save().ok());
    return testing::readAll(dir / "fresh.json");
  };
  ASSERT_TRUE(store.Save().ok());
  EXPECT_EQ(testing::readAll(store.stateFile()), fresh());
  ASSERT_TRUE(store.editPrompt(3, "改过的提示词").ok());
  ASSERT_TRUE(store.Save().ok());
  EXPECT_EQ(testing::readAll(store.stateFile()), fresh());
  // Equality with fresh() alone would also hold if both files lacked the edit; finding the new
  // text proves it was written.
  EXPECT_NE(testing::readAll(store.stateFile()).find("改过的提示词"), std::string::npos);
  // No record changes here, only the disk: task 2 already names v2.mp4. Its kept text was made
  // while the file was absent, so reusing it unchecked would leave the path out.
  testing::writeAll(dir / "v2.mp4", "video");
  ASSERT_TRUE(store.Save().ok());
  EXPECT_EQ(testing::readAll(store.stateFile()), fresh());
  EXPECT_NE(testing::readAll(store.stateFile()).find((dir / "v2.mp4").string()), std::string::npos);
  // Removes a task from the middle. The fresh store is given records but no counter, and the
  // highest id, 5, is still among them.
  store.remove(4);
  ASSERT_TRUE(store.Save().ok());
  EXPECT_EQ(testing::readAll(store.stateFile()), fresh());
}

TEST(StateFile, StatusMappingOnSaveAndRepairsOnLoad) {
  testing::TempDir dir;
  const std::string video = (dir / "v.mp4").string();
  testing::writeAll(video, "mp4");
  // The queued job is already written as 待重查 and comes back with progress 0 instead of 0.4. The
  // interrupted claim is written unchanged as 提交中 and becomes 待提交, with a message, only on load.
  // Read-only tasks are treated differently: the claim keeps 提交中 and the running job keeps its
  // 0.3.
  struct Case {
    const char* name;
    std::string status, taskID, videoPath, submitState;
    bool readOnly;
    double progress;
    std::string wantSaved;                 // status_text in the file
    std::string wantLoaded, wantVideo;     // after loading it back
    double wantProgress;
    std::string wantMsg;
  } cases[] = {
      {"queued job", "排队中", "s", "", "", false, 0.4, "待重查", "待重查", "", 0, ""},
      {"completed with file", "已完成", "s", video, "", false, 1, "已下载", "已下载", video, 1, ""},
      {"read-only running", "生成中", "s", "", "", true, 0.3, "待重查", "待重查", "", 0.3, ""},
      {"downloading", "下载中", "s", "", "", false, 0.5, "下载中", "下载中", "", 0.5, ""},
      {"failed", "失败", "s", "", "", false, 0, "失败", "失败", "", 0, ""},
      {"draft, no job", "待提交", "", "", "", false, 0, "待提交", "待提交", "", 0, ""},
      {"interrupted claim", "提交中", "", "", "claimed", false, 0.1, "提交中", "待提交", "", 0,
       "上次提交未完成，点击提交继续核对"},
      {"uncertain claim", "提交中", "", "", "uncertain", false, 0, "提交中", "待提交", "", 0,
       "上次提交未完成，点击提交继续核对"},
      {"read-only claim", "提交中", "", "", "claimed", true, 0, "提交中", "提交中", "", 0, ""},
  };
  for (const auto& c : cases) {
    TaskStore store(dir / "state.json", nullptr);
    Task t = store.add({});
    testing::editRecord(store, t.ID, [&](TaskRecord& x) {
      x.Status = testing::statusText(c.status);
      x.TaskID = c.taskID;
      x.VideoPath = c.videoPath;
      x.Submit = submitStateOf(c.submitState);
      x.ReadOnly = c.readOnly;
      x.Progress = c.progress;
      x.ClientKey = "key";
    });
    ASSERT_TRUE(store.Save().ok());
    auto saved = base::parseJson(testing::readAll(store.stateFile()));
    // Each case writes its single task over the previous case's file, so index 0 is the task under
    // test.
    EXPECT_EQ((*saved)["tasks"][0]["status_text"], c.wantSaved) << c.name;

    TaskStore loaded(dir / "state.json", nullptr);
    ASSERT_TRUE(loaded.Load().ok());
    auto got = *loaded.Get(t.ID);
    EXPECT_EQ(got.Status, c.wantLoaded) << c.name;
    EXPECT_EQ(got.VideoPath, c.wantVideo) << c.name;
    EXPECT_DOUBLE_EQ(got.Progress, c.wantProgress) << c.name;
    EXPECT_EQ(got.ErrorMsg, c.wantMsg) << c.name;
    // The key must survive even where the status falls back to 待提交, as the message there says the
    // next submit goes on checking the earlier one.
    EXPECT_EQ(got.ClientKey, "key") << c.name;
  }

  // The video vanished between save and load: the stored status stays, the path does not.
  TaskStore store(dir / "state2.json", nullptr);
  Task t = store.add({});
  testing::editRecord(store, t.ID, [&](TaskRecord& x) {
    x.Status = Phase::Downloaded;
    x.VideoPath = video;
    x.Progress = 1;
  });
  ASSERT_TRUE(store.Save().ok());
  // Removed after Save, so state2.json still holds the path and it is Load that has to notice.
  std::filesystem::remove(video);
  TaskStore loaded(dir / "state2.json", nullptr);
  ASSERT_TRUE(loaded.Load().ok());
  EXPECT_EQ(loaded.Get(t.ID)->Status, "已下载");
  EXPECT_EQ(loaded.Get(t.ID)->VideoPath, "");
}

TEST(StateFile, LoadReadsSettingsCounterAndOldVersions) {
  testing::TempDir dir;
  // The first two cases both store auto_match_assets as false: version 1 loads it as true, version
  // 4 keeps it false. They also cover a missing task list and a null one.
  struct Case {
    std::string file;
    bool wantAutoMatch;
    int wantNextID;
    size_t wantTasks;
  } cases[] = {
      {R"({"version":1,"auto_match_assets":false,"task_id_counter":7})", true, 7, 0},
      {R"({"version":4,"auto_match_assets":false,"tasks":null,"task_id_counter":2})", false, 2, 0},
      {R"({"version":4,"auto_match_assets":true,"tasks":[{"id":3,"images":[]}],"task_id_counter":1})",
       true, 4, 1},  // a counter behind an existing id never hands that id out again
  };
  for (const auto& c : cases) {
    testing::writeAll(dir / "s.json", c.file);
    TaskStore store(dir / "s.json", nullptr);
    ASSERT_TRUE(store.Load().ok()) << c.file;
    EXPECT_EQ(store.Settings().AutoMatch, c.wantAutoMatch) << c.file;
    EXPECT_EQ(store.List().size(), c.wantTasks);
    // The counter is seen through the id it hands out. This check stays last because add changes
    // the list counted above.
    EXPECT_EQ(store.add({}).ID, c.wantNextID) << c.file;
  }

  // A counter at the top of the range (a hand-edited file): new ids take the lowest free ones
  // instead of overflowing.
  testing::writeAll(dir / "top.json",
                    R"({"version":4,"tasks":[{"id":1},{"id":2147483647}],"task_id_counter":2147483647})");
  TaskStore top(dir / "top.json", nullptr);
  ASSERT_TRUE(top.Load().ok());
  // Id 1 is taken, so the first add gets 2; the next must skip that one too and gets 3.
  EXPECT_EQ(top.add({}).ID, 2);
  EXPECT_EQ(top.add({}).ID, 3);

  // An empty store writes "tasks": null, and that reads back as an empty list.
  TaskStore empty(dir / "e.json", nullptr);
  ASSERT_TRUE(empty.Save().ok());
  EXPECT_NE(testing::readAll(dir / "e.json").find("\"tasks\": null"), std::string::npos);
  ASSERT_TRUE(empty.Load().ok());
}

TEST(StateFile, BadFilesFailAndLeaveTheStoreUnchanged) {
  testing::TempDir dir;
  TaskStore store(dir / "s.json", nullptr);
  store.add({.Prompt = "keep me"});
  store.SetSettings({.AssetDir = "a", .DownloadDir = "d", .AutoMatch = false});
  // The inputs go from broken syntax to wrong types at each level. In the one with two tasks the
  // first is valid, so a Load that stored tasks while parsing would leave it behind. The last
  // numbers do not fit a signed 64-bit integer: 1e30, -1e300 and the largest unsigned value.
  for (const char* bad : {"", "{", "[1,2]", R"({"tasks":{}})", R"({"tasks":[{"id":"one"}]})",
                          R"({"tasks":[{"id":1,"images":[1]}]})", R"({"version":"4"})",
                          R"({"tasks":[{"id":1},{"prompt":5}]})", R"({"version":1e30})",
                          R"({"tasks":[{"id":-1e300}]})", R"({"version":18446744073709551615})"}) {
    testing::writeAll(dir / "s.json", bad);
    EXPECT_FALSE(store.Load().ok()) << bad;
    ASSERT_EQ(store.List().size(), 1u) << bad;
    EXPECT_EQ(store.List()[0].Prompt, "keep me");
    EXPECT_EQ(store.Settings().AssetDir, "a");
  }
  // A missing file is an error to the caller too, not an empty list.
  std::filesystem::remove(dir / "s.json");
  EXPECT_FALSE(store.Load().ok());
}

TEST(StateFile, ConcurrentSavesNeverPutAnOlderListOnDisk) {
  testing::TempDir dir;
  TaskStore store(dir / "s.json", nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> regressions{0}, reads{0};
  // Every Add saves; the counter in the file must only ever grow.
  std::thread reader([&] {
    int64_t last = 0;
    while (!stop) {
      auto doc = base::parseJson(testing::readAll(dir / "s.json"));
      if (!doc.ok()) continue;  // not written yet
      int64_t counter = (*doc)["task_id_counter"].get<int64_t>();
      size_t tasks = (*doc)["tasks"].is_null() ? 0 : (*doc)["tasks"].size();
      // Ids start at 1 and nothing is removed, so a consistent file has a counter one above its
      // task count: 3 tasks go with 4. A mismatch means list and counter came from different
      // moments.
      if (counter < last || tasks + 1 != static_cast<size_t>(counter)) ++regressions;
      last = std::max(last, counter);
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        store.add({.Prompt = "p"});
        // Explicit saves compete with those made by add, giving a save that took its list early
        // the chance to finish late.
        if (i % 5 == 0) (void)store.Save();
      }
    });
  }
  // Writers are joined before stop is set, so the reader watches through the last write; it is
  // joined before its counts are checked.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(regressions, 0);
  // Without at least one successful read, zero regressions would prove nothing.
  EXPECT_GT(reads, 0);
  // After the last Add returned, its task is on disk.
  auto doc = base::parseJson(testing::readAll(dir / "s.json"));
  // Eight writers add 40 tasks each, 320 in all, so the next id is 321.
  EXPECT_EQ((*doc)["task_id_counter"], 321);
  EXPECT_EQ((*doc)["tasks"].size(), 320u);
}

}  // namespace
}  // namespace velloran::app
