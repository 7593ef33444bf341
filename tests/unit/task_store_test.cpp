#include "app/task_store.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "test_util.h"

namespace velloran::app {
namespace {

namespace st = status;
using base::Json;

struct Emitted {
  int id;
  std::string status;
  double progress;
};

// Puts tasks with the given statuses (oldest first, ids 1..n) into the store through its state
// file: loading neither trims nor saves, so the list is exactly this.
void seed(TaskStore& store, const std::vector<std::string_view>& statuses,
          const std::vector<std::string>& serverIDs = {}) {
  Json tasks = Json::array();
  for (size_t i = 0; i < statuses.size(); ++i) {
    Json t;
    t["id"] = i + 1;
    t["status_text"] = std::string(statuses[i]);
    t["task_id"] = i < serverIDs.size() ? serverIDs[i] : "";
    tasks.push_back(t);
  }
  Json root;
  root["version"] = 4;
  root["tasks"] = tasks;
  root["task_id_counter"] = statuses.size() + 1;
  testing::writeAll(store.stateFile(), root.dump());
  ASSERT_TRUE(store.Load().ok());
}

std::vector<std::string> statusesOf(const TaskStore& store) {
  std::vector<std::string> out;
  for (auto& v : store.List()) out.push_back(v.Status);
  return out;
}

std::vector<int> idsOf(const TaskStore& store) {
  std::vector<int> out;
  for (auto& v : store.List()) out.push_back(v.ID);
  return out;
}

class TaskStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::vector<Emitted> events;
  TaskStore store{dir / "app_state.json",
                  [this](int id, const std::string& s, double p, const std::string&, DownloadStat) {
                    events.push_back({id, s, p});
                  }};
};

TEST_F(TaskStoreTest, TrimRemovesFinishedFirstAndNeverActive) {
  struct Case {
    int max;
    std::vector<std::string_view> before;
    std::vector<std::string> after;  // after adding one draft
  } cases[] = {
      // Excess 2: the first pass takes "已下载" and "失败"; "超时" stays.
      {3, {st::kDownloaded, st::kGenerating, st::kFailed, st::kTimedOut}, {"生成中", "超时", "待提交"}},
      // Only active tasks: nothing can go, the list stays over the limit.
      {1, {st::kGenerating, st::kQueued}, {"生成中", "排队中", "待提交"}},
      // Second pass: "超时" and "下载中" are not active, so a download in progress goes too.
      {2, {st::kTimedOut, st::kDownloading, st::kDraft}, {"待提交", "待提交"}},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    TaskStore s(d / "s.json", nullptr);
    s.SetMaxTasks(c.max);
    seed(s, c.before);
    Task added = s.Add({.Prompt = "new"});
    EXPECT_EQ(statusesOf(s), c.after) << "max " << c.max;
    EXPECT_EQ(s.List().back().ID, added.ID);
  }
}

TEST_F(TaskStoreTest, SetMaxTasksWithTheSameValueNeitherTrimsNorSaves) {
  store.SetMaxTasks(0);
  EXPECT_FALSE(std::filesystem::exists(store.stateFile()));
  seed(store, {st::kFailed, st::kFailed, st::kDraft});
  store.SetMaxTasks(1);
  EXPECT_EQ(statusesOf(store), (std::vector<std::string>{"待提交"}));
  EXPECT_TRUE(std::filesystem::exists(store.stateFile()));
}

TEST_F(TaskStoreTest, DuplicateGoesRightAfterItsSourceWithAFreshId) {
  seed(store, {st::kDraft, st::kFailed, st::kDraft});
  store.Update(2, [](Task& t) {
    t.Images = {"a.png"};
    t.TaskID = "srv";
    t.ErrorMsg = "boom";
    t.ReadOnly = true;
    t.ClientKey = "k";
    t.Model = "m";
  });
  auto copy = store.Duplicate(2);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->ID, 4);
  EXPECT_EQ(idsOf(store), (std::vector<int>{1, 2, 4, 3}));
  auto got = *store.Get(4);
  EXPECT_EQ(got.Status, "待提交");
  EXPECT_EQ(got.Images, std::vector<std::string>{"a.png"});
  EXPECT_EQ(got.Model, "m");
  EXPECT_TRUE(got.TaskID.empty() && got.ErrorMsg.empty() && got.ClientKey.empty());
  EXPECT_FALSE(got.ReadOnly);
  EXPECT_FALSE(store.Duplicate(99).has_value());
}

TEST_F(TaskStoreTest, ServerProgressMapsAndGuardsFinishedDownloads) {
  seed(store, {st::kQueued, st::kDownloaded, st::kGenerating}, {"s1", "s2", "s3"});
  // Load turns in-flight tasks into "待重查"; put them back where the poll would find them.
  store.Update(1, [](Task& t) { t.Status = st::kQueued; });
  store.Update(3, [](Task& t) { t.Status = st::kGenerating; t.Progress = 0.2; });
  events.clear();

  struct Case {
    std::string server;
    std::string status;
    double progress;
    int wantID;
    std::string wantMapped, wantStatus;
    double wantProgress;
  } cases[] = {
      {"s1", "running", 0.5, 1, "生成中", "生成中", 0.5},
      {"s1", "failed", 0.7, 1, "失败", "失败", 0},
      {"s3", "weird", 0.4, 3, "", "生成中", 0.4},        // unknown status: progress only
      {"s3", "completed", 1.5, 3, "已完成", "已完成", 1},  // limited to 1
      {"s3", "created", -1, 3, "排队中", "排队中", 1},      // no progress: kept
      {"s2", "completed", 0.9, 2, "已完成", "已下载", 0},   // finished download untouched
      {"nope", "running", 0.5, 0, "", "", 0},
      {"", "running", 0.5, 0, "", "", 0},
  };
  for (const auto& c : cases) {
    events.clear();
    auto [id, mapped] = store.ServerProgress(c.server, c.status, c.progress);
    EXPECT_EQ(id, c.wantID) << c.server << " " << c.status;
    EXPECT_EQ(mapped, c.wantMapped) << c.server << " " << c.status;
    if (c.wantID == 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    auto t = *store.Get(id);
    EXPECT_EQ(t.Status, c.wantStatus);
    EXPECT_DOUBLE_EQ(t.Progress, c.wantProgress);
    ASSERT_EQ(events.size(), 1u);  // emitted even when nothing changed
    EXPECT_EQ(events[0].status, c.wantStatus);
  }
}

TEST_F(TaskStoreTest, DownloadProgressAndNotes) {
  Task t = store.Add({});
  store.SetDownloadProgress(t.ID, 50, 50, 10);
  EXPECT_DOUBLE_EQ(store.Get(t.ID)->Progress, 0.999);
  EXPECT_EQ(store.Get(t.ID)->Status, "下载中");
  store.SetDownloadProgress(t.ID, 50, 0, 10);
  EXPECT_DOUBLE_EQ(store.Get(t.ID)->Progress, 0);
  EXPECT_EQ(store.List()[0].Downloaded, 50);

  EXPECT_EQ(submitNote(0, 0), "");
  EXPECT_EQ(submitNote(12, 6), "服务端预扣 6 积分（档位价 12）");
  EXPECT_EQ(submitNote(0.5, 0), "服务端预扣 0 积分（档位价 0.5）");
  store.SetSubmissionConfirmed(t.ID, "srv-9", 12, 6);
  auto c = *store.Get(t.ID);
  EXPECT_EQ(c.Status, "排队中");
  EXPECT_EQ(c.TaskID, "srv-9");
  EXPECT_EQ(c.SubmitState, "confirmed");
  EXPECT_EQ(c.ErrorMsg, "服务端预扣 6 积分（档位价 12）");

  EXPECT_TRUE(store.BeginDownload(t.ID));
  EXPECT_FALSE(store.BeginDownload(t.ID));
  store.EndDownload(t.ID);
  EXPECT_TRUE(store.BeginDownload(t.ID));
  EXPECT_FALSE(store.BeginDownload(12345));
}

TEST_F(TaskStoreTest, ClearingKeepsWhatTheCommandPromises) {
  const std::vector<std::string_view> all = {st::kDraft, st::kRecheck, st::kQueued, st::kSubmitting,
                                             st::kGenerating, st::kCompleted, st::kFailed,
                                             st::kTimedOut, st::kDownloading, st::kDownloaded,
                                             st::kDownloadFailed};
  seed(store, all);
  store.Update(6, [](Task& t) { t.ReadOnly = true; });
  EXPECT_EQ(store.ClearFinished(), 5);
  EXPECT_EQ(statusesOf(store),
            (std::vector<std::string>{"待提交", "待重查", "排队中", "提交中", "生成中", "下载中"}));

  seed(store, all);
  store.KeepOnlyActive();
  EXPECT_EQ(statusesOf(store), (std::vector<std::string>{"待重查", "排队中", "提交中", "生成中"}));
  store.DeleteAny(3);
  store.DeleteAny(777);
  EXPECT_EQ(idsOf(store), (std::vector<int>{2, 4, 5}));
}

TEST_F(TaskStoreTest, EmitRunsOutsideTheLock) {
  // A callback that re-enters the store would deadlock if it ran under the lock; the guard turns
  // that deadlock into a failed run instead of a stuck one.
  testing::TempDir d;
  TaskStore* self = nullptr;
  std::vector<std::string> seen;
  TaskStore s(d / "s.json", [&](int id, const std::string&, double, const std::string&, DownloadStat) {
    seen.push_back(self->Get(id)->Status);
    self->MarkRunning(id, true);
  });
  self = &s;
  const Task t = s.Add({});
  testing::finishesWithin(std::chrono::seconds(30), "store calls whose emit re-enters the store", [&] {
    s.SetFailed(t.ID, "x");
    s.ServerProgress("", "running", 0);
    s.SetDownloadProgress(t.ID, 1, 2, 3);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"失败", "下载中"}));
  EXPECT_TRUE(s.Get(t.ID)->Running);
}

TEST_F(TaskStoreTest, UnknownIdsDoNothing) {
  store.Update(5, [](Task& t) { t.Prompt = "x"; });
  store.SetFailed(5, "x");
  store.MarkRunning(5, true);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(store.List().empty());
  EXPECT_FALSE(store.Get(5).has_value());
}

// The task list's encoded answer is kept per version, so every change a page could see must move it.
TEST_F(TaskStoreTest, EveryVisibleChangeMovesTheVersion) {
  seed(store, {st::kDraft, st::kGenerating, st::kDownloaded}, {"", "S2", "S3"});
  relay::HistoryTask h;
  h.TaskID = "S9";
  h.Status = "已完成";
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"add", [&] { store.Add(TaskDraft{}); }},
      {"update", [&] { store.Update(1, [](Task& t) { t.Prompt = "p"; }); }},
      {"download progress", [&] { store.SetDownloadProgress(2, 5, 10, 1); }},
      {"service progress", [&] { store.ServerProgress("S2", "running", 0.5); }},
      {"failed", [&] { store.SetFailed(1, "x"); }},
      {"downloaded", [&] { store.SetDownloaded(2, "/v.mp4"); }},
      {"duplicate", [&] { store.Duplicate(1); }},
      {"delete", [&] { store.DeleteAny(1); }},
      {"clear finished", [&] { store.ClearFinished(); }},
      {"history", [&] { store.SyncHistory({h}, store.ServiceTaskIDs()); }},
      {"keep active", [&] { store.KeepOnlyActive(); }},
      {"load", [&] { ASSERT_TRUE(store.Load().ok()); }},
  };
  for (const auto& [name, change] : changes) {
    const uint64_t before = store.version();
    change();
    EXPECT_NE(store.version(), before) << name;
  }
  uint64_t listed = 0;
  store.List(&listed);
  EXPECT_EQ(listed, store.version());
}

}  // namespace
}  // namespace velloran::app
