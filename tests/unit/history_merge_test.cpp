/*
 * Checks how a history list fetched from the service is merged into the local task store. The
 * tests write stored tasks into the state they need, call syncHistory with the entries and the set
 * of service ids known when the fetch began, and read the outcome through Get and List. Tasks and
 * entries are matched by TaskID: known ids missing from the list are removed, new ones are added,
 * and drafts without an id are left alone.
 */
#include <gtest/gtest.h>

#include "app/task_store.h"
#include "task_fixture.h"
#include "test_util.h"

namespace velloran::app {
namespace {

using relay::HistoryTask;

HistoryTask entry(std::string id, std::string status, int progress) {
  HistoryTask h;
  h.TaskID = std::move(id);
  h.Status = std::move(status);
  // A whole percentage, as the service sends it; the store holds fractions, so 90 here becomes 0.9
  // there.
  h.Progress = progress;
  return h;
}

class HistoryMergeTest : public ::testing::Test {
 protected:
  // A local task with a service id, status and progress.
  int local(const std::string& serverID, std::string_view st, double progress, std::string video = "") {
    Task t = store.add({.Prompt = "local " + serverID});
    // add makes a draft without a service id, so the fields that matter to the merge are written
    // into the record afterwards.
    testing::editRecord(store, t.ID, [&](TaskRecord& x) {
      x.TaskID = serverID;
      x.Status = testing::statusText(st);
      x.Progress = progress;
      x.VideoPath = video;
    });
    return t.ID;
  }
  // Declared before the store because members are built in this order and destroyed in reverse:
  // the directory must exist first and go last.
  testing::TempDir dir;
  TaskStore store{dir / "s.json", nullptr};
};

TEST_F(HistoryMergeTest, StatusesFollowTheirRank) {
  struct Case {
    std::string_view localStatus;
    double localProgress;
    std::string video;
    std::string entryStatus;
    int entryProgress;
    std::string wantStatus;
    double wantProgress;
  } cases[] = {
      {status::kGenerating, 0.5, "", "排队中", 20, "生成中", 0.5},   // lower rank: keep, larger progress
      {status::kGenerating, 0.5, "", "已完成", 90, "已完成", 0.9},   // higher rank: taken with its progress
      {status::kGenerating, 0.5, "", "生成中", 30, "生成中", 0.5},   // same status: larger progress
      {status::kDownloaded, 1.0, "", "失败", 0, "已下载", 1.0},      // a finished download stays
      {status::kCompleted, 0.2, "/v.mp4", "已完成", 100, "已下载", 1.0},  // has a video: downloaded
      {status::kRecheck, 0.0, "", "排队中", 0, "排队中", 0.0},       // rank 0 takes anything
      {status::kGenerating, 0.1, "", "生成中", 150, "生成中", 1.0},  // progress limited to 1
  };
  // A store for each row, so that the shared id "srv" cannot match a task from an earlier one.
  for (const auto& c : cases) {
    testing::TempDir d;
    TaskStore s(d / "s.json", nullptr);
    Task t = s.add({});
    testing::editRecord(s, t.ID, [&](TaskRecord& x) {
      x.TaskID = "srv";
      x.Status = testing::statusText(c.localStatus);
      x.Progress = c.localProgress;
      x.VideoPath = c.video;
    });
    HistoryTask h = entry("srv", c.entryStatus, c.entryProgress);
    h.Prompt = "from service";
    // The id is both known and in the list, so the task is merged in place and both counts stay
    // zero.
    auto [added, removed] = s.syncHistory({h}, s.serviceTaskIDs());
    EXPECT_EQ(added, 0);
    EXPECT_EQ(removed, 0);
    Task got = *s.Get(t.ID);
    EXPECT_EQ(got.Status, c.wantStatus) << c.localStatus << " + " << c.entryStatus;
    EXPECT_DOUBLE_EQ(got.Progress, c.wantProgress) << c.localStatus << " + " << c.entryStatus;
    // Holds in the rows that keep their local status too: a match with the history makes the task
    // read-only and takes over the service's prompt.
    EXPECT_TRUE(got.ReadOnly);
    EXPECT_EQ(got.Prompt, "from service");
  }
}

TEST_F(HistoryMergeTest, OrderNewEntriesRemovalsAndDrafts) {
  Task draft = store.add({.Prompt = "draft"});
  const int gone = local("old", status::kCompleted, 1);
  const int kept = local("B", status::kQueued, 0);
  HistoryTask a = entry("A", "已完成", 100), b = entry("B", "生成中", 40), c = entry("C", "失败", -5);
  c.ErrorMsg = "余额不足";
  c.ErrorCode = 6;
  a.Prompt = "service A";
  // The entry with the empty id is passed over and B matches a stored task, so only A and C count
  // as added; "old" is known but not listed and is the one removed.
  auto [added, removed] = store.syncHistory({a, b, entry("", "生成中", 1), c}, store.serviceTaskIDs());
  EXPECT_EQ(added, 2);
  EXPECT_EQ(removed, 1);
  std::vector<std::string> order;
  for (const auto& v : store.List()) order.push_back(v.TaskID.empty() ? v.Prompt : v.TaskID);
  // The entries appear in reverse of the order they were passed in, and the draft stays behind
  // them.
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A", "draft"}));
  EXPECT_FALSE(store.Get(gone).has_value());
  EXPECT_EQ(store.Get(kept)->Status, "生成中");
  // The draft has no service id, so the merge neither removes it nor makes it read-only.
  EXPECT_FALSE(store.Get(draft.ID)->ReadOnly);
  const auto list = store.List();
  EXPECT_EQ(list[0].Progress, 0);  // -5 % limited to 0
  EXPECT_EQ(list[0].ErrorCode, 6);  // a new entry keeps what the service sent
  EXPECT_EQ(list[2].Prompt, "service A");
  EXPECT_GT(list[0].ID, draft.ID);  // new entries take fresh ids
  EXPECT_TRUE(list[0].ReadOnly);
}

// The history was asked for before this task's job existed, so its absence from the list says
// nothing: only tasks known when the fetch began may be judged expired.
TEST_F(HistoryMergeTest, ATaskConfirmedWhileTheHistoryWasFetchedStays) {
  const int expired = local("old", status::kCompleted, 1);
  // Taken before "fresh" gets its id, just as a real fetch takes its set before the answer
  // arrives. Taking it at the call below would put "fresh" among the known ids and have it removed
  // as missing.
  const std::set<std::string> known = store.serviceTaskIDs();
  Task draft = store.add({.Prompt = "submitted meanwhile"});
  testing::confirmSubmission(store, draft.ID, "fresh");
  Task later = store.add({.Prompt = "still a draft"});

  auto [added, removed] = store.syncHistory({entry("A", "已完成", 100)}, known);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(store.Get(expired).has_value());
  ASSERT_TRUE(store.Get(draft.ID).has_value());
  EXPECT_EQ(store.Get(draft.ID)->TaskID, "fresh");
  EXPECT_FALSE(store.Get(draft.ID)->ReadOnly);
  std::vector<std::string> order;
  for (const auto& v : store.List()) order.push_back(v.TaskID.empty() ? v.Prompt : v.TaskID);
  // The new entry goes in front, and the two kept tasks follow in the order they were added.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "fresh", "still a draft"}));
  (void)later;
}

TEST_F(HistoryMergeTest, ErrorCodesAreLookedUp) {
  struct Case {
    int code;
    std::string msg;
    int wantCode;
    std::string wantMsg;
  } cases[] = {
      {6, "raw text", 6, "E6 账户余额不足，请充值"},
      {12345, "raw text", 99, "E99 未知错误，请稍后重试或联系客服"},
      {0, "plain message", 0, "plain message"},
  };
  // A listed code brings its own text in place of the raw message, an unlisted one such as 12345
  // becomes 99, and 0 means no code, so the service's words are kept.
  for (const auto& c : cases) {
    testing::TempDir d;
    TaskStore s(d / "s.json", nullptr);
    Task t = s.add({});
    testing::editRecord(s, t.ID, [](TaskRecord& x) {
      x.TaskID = "srv";
      x.Status = testing::statusText(status::kGenerating);
      // A leftover code that differs from all the expected ones, so the row with 0 also proves
      // that the old code is cleared.
      x.ErrorCode = 3;
    });
    HistoryTask h = entry("srv", "失败", 0);
    h.ErrorCode = c.code;
    h.ErrorMsg = c.msg;
    s.syncHistory({h}, s.serviceTaskIDs());
    EXPECT_EQ(s.Get(t.ID)->ErrorCode, c.wantCode) << c.code;
    EXPECT_EQ(s.Get(t.ID)->ErrorMsg, c.wantMsg) << c.code;
  }
}

}  // namespace
}  // namespace velloran::app
