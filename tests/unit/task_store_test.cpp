/*
 * Exercises the task store from its state file up to what a page would show: which tasks it drops,
 * which transitions it refuses, what it saves and what it reports as changed. Most tests call
 * seed, which writes a state file and loads it, and then use editRecord for states that loading
 * would alter or that need many steps to reach. The fixture's store records its emits in events,
 * while tests that need another limit or callback build a store in a directory of their own.
 * PageCopy replays ChangesSince the way a page would, so that its list can be compared with List.
 */
#include "app/task_store.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "task_fixture.h"
#include "test_util.h"

namespace velloran::app {
namespace {

namespace st = status;
using base::Json;

// One emit of the store, reduced to what the tests compare; the callback's message and download
// figures are dropped.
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
    // Ids follow the position, so the second status belongs to task 2; the tests address tasks by
    // these numbers.
    t["id"] = i + 1;
    t["status_text"] = std::string(statuses[i]);
    // serverIDs may be shorter than statuses: tasks beyond its end get an empty service id,
    // meaning no job.
    t["task_id"] = i < serverIDs.size() ? serverIDs[i] : "";
    tasks.push_back(t);
  }
  Json root;
  root["version"] = 4;
  root["tasks"] = tasks;
  // The counter holds the next id to give out: three seeded tasks take 1 to 3 and leave 4, which
  // the duplicate test relies on.
  root["task_id_counter"] = statuses.size() + 1;
  testing::writeAll(store.stateFile(), root.dump());
  // A failed ASSERT here returns from seed only, so the calling test still runs on. Loading
  // replaces the list held before, which lets a test seed the same store twice.
  ASSERT_TRUE(store.Load().ok());
}

// Reads the texts through List rather than Get, so the comparison covers both the order of the
// list and the status a page is given.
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

// Member order matters: store comes last because it is built from dir and its callback writes to
// events. It is also destroyed first, while both still exist.
class TaskStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::vector<Emitted> events;
  TaskStore store{dir / "app_state.json",
                  [this](int id, const std::string& s, double p, const std::string&, DownloadStat) {
                    events.push_back({id, s, p});
                  }};
};

// Each case adds one draft to a list and checks who had to leave. In the third, three tasks plus
// the new one against a limit of 2 make an excess of 2, so the timed-out and the downloading task
// go and both drafts stay.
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
    // The limit is set while the list is empty. Set after seeding, it would trim at once, and the
    // test would no longer show what add does.
    s.SetMaxTasks(c.max);
    seed(s, c.before);
    Task added = s.add({.Prompt = "new"});
    EXPECT_EQ(statusesOf(s), c.after) << "max " << c.max;
    // The new draft must survive the trimming it caused, and it stands at the end of the list.
    EXPECT_EQ(s.List().back().ID, added.ID);
  }
}

TEST_F(TaskStoreTest, SetMaxTasksWithTheSameValueNeitherTrimsNorSaves) {
  // This check has to come before seed, which writes the state file itself; only now does a
  // missing file show that nothing was saved.
  store.SetMaxTasks(0);
  EXPECT_FALSE(std::filesystem::exists(store.stateFile()));
  seed(store, {st::kFailed, st::kFailed, st::kDraft});
  // Lowering the limit trims without waiting for the next add: three tasks against a limit of 1
  // make an excess of 2, which the two failed ones cover.
  store.SetMaxTasks(1);
  EXPECT_EQ(statusesOf(store), (std::vector<std::string>{"待提交"}));
  EXPECT_TRUE(std::filesystem::exists(store.stateFile()));
}

TEST_F(TaskStoreTest, DuplicateGoesRightAfterItsSourceWithAFreshId) {
  seed(store, {st::kDraft, st::kFailed, st::kDraft});
  // Gives the source both content (pictures, model) and traces of a past job (service id, error,
  // client key, read-only flag), so the copy can show which of them it takes over.
  testing::editRecord(store, 2, [](TaskRecord& t) {
    t.Images = {"a.png"};
    t.TaskID = "srv";
    t.ErrorMsg = "boom";
    t.ReadOnly = true;
    t.ClientKey = "k";
    t.Model = "m";
  });
  auto copy = store.duplicate(2);
  ASSERT_TRUE(copy.has_value());
  // The fresh id is 4, but the copy stands right behind task 2, so the order of ids in the list is
  // not ascending.
  EXPECT_EQ(copy->ID, 4);
  EXPECT_EQ(idsOf(store), (std::vector<int>{1, 2, 4, 3}));
  auto got = *store.Get(4);
  EXPECT_EQ(got.Status, "待提交");
  EXPECT_EQ(got.Images, std::vector<std::string>{"a.png"});
  EXPECT_EQ(got.Model, "m");
  // Nothing that ties the source to its job may reach the copy: it is a draft to be submitted
  // anew, under a key of its own, and it is editable even if the source was not.
  EXPECT_TRUE(got.TaskID.empty() && got.ErrorMsg.empty() && got.ClientKey.empty());
  EXPECT_FALSE(got.ReadOnly);
  EXPECT_FALSE(store.duplicate(99).has_value());
}

TEST_F(TaskStoreTest, ServerProgressMapsAndGuardsFinishedDownloads) {
  seed(store, {st::kQueued, st::kDownloaded, st::kGenerating}, {"s1", "s2", "s3"});
  // Load turns in-flight tasks into "待重查"; put them back where the poll would find them.
  testing::editRecord(store, 1, [](TaskRecord& t) { t.Status = Phase::Queued; });
  testing::editRecord(store, 3, [](TaskRecord& t) {
    t.Status = Phase::Generating;
    t.Progress = 0.2;
  });
  events.clear();

  // The rows run in order on one store, so each starts from what the row before left. Task 3 goes
  // from 0.2 to 0.4, is limited to 1 by the reported 1.5, and then keeps that 1 when -1 is
  // reported. A wantID of 0 means no task matched. A failure sets progress to 0 whatever the
  // service reported.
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
    // mapped is the translation of the service's status, which can differ from what the task ends
    // up with: for s2 it is "已完成" while the task stays "已下载".
    auto [id, mapped, first] = store.applyPoll(c.server, c.status, c.progress, "");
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
  // The note is empty when price and deduction are both zero; a price of 0.5 with nothing deducted
  // still gives one.
  EXPECT_EQ(submitNote(0, 0), "");
  EXPECT_EQ(submitNote(12, 6), "服务端预扣 6 积分（档位价 12）");
  EXPECT_EQ(submitNote(0.5, 0), "服务端预扣 0 积分（档位价 0.5）");
  Task t = store.add({});
  ASSERT_TRUE(store.beginSubmission(t.ID, true, "key-1").ok());
  ASSERT_TRUE(store.confirm(t.ID, "srv-9", 12, 6).ok());
  auto c = *store.Get(t.ID);
  EXPECT_EQ(c.Status, "排队中");
  EXPECT_EQ(c.TaskID, "srv-9");
  EXPECT_EQ(c.Submit, SubmitState::Confirmed);
  // The note about the cost travels in ErrorMsg, so a filled ErrorMsg alone does not mean that the
  // task failed.
  EXPECT_EQ(c.ErrorMsg, "服务端预扣 6 积分（档位价 12）");

  // beginDownload needs a service job id, which confirm has just stored; without one it is
  // refused, as the transition table below shows.
  EXPECT_TRUE(store.beginDownload(t.ID).ok());
  EXPECT_EQ(store.beginDownload(t.ID).error().message(), "视频正在下载中");
  // 50 of 50 bytes would be 1, but the value is held at 0.999 while the download is still running.
  ASSERT_TRUE(store.downloadProgress(t.ID, 50, 50, 10).ok());
  EXPECT_DOUBLE_EQ(store.Get(t.ID)->Progress, 0.999);
  EXPECT_EQ(store.Get(t.ID)->Status, "下载中");
  // A total of 0 stands for an unknown size: progress becomes 0 instead of a division by zero, and
  // the byte count is still kept for the page.
  ASSERT_TRUE(store.downloadProgress(t.ID, 50, 0, 10).ok());
  EXPECT_DOUBLE_EQ(store.Get(t.ID)->Progress, 0);
  EXPECT_EQ(store.List()[0].Downloaded, 50);
  // endDownload releases the task, so a new download may begin where the second call above was
  // refused.
  ASSERT_TRUE(store.endDownload(t.ID).ok());
  EXPECT_TRUE(store.beginDownload(t.ID).ok());
  EXPECT_EQ(store.beginDownload(12345).error().message(), "任务不存在");
}

TEST_F(TaskStoreTest, ClearingKeepsWhatTheCommandPromises) {
  const std::vector<std::string_view> all = {st::kDraft, st::kRecheck, st::kQueued, st::kSubmitting,
                                             st::kGenerating, st::kCompleted, st::kFailed,
                                             st::kTimedOut, st::kDownloading, st::kDownloaded,
                                             st::kDownloadFailed};
  seed(store, all);
  // Being read-only does not protect a finished task: number 6 is among the five removed, with 7,
  // 8, 10 and 11.
  testing::editRecord(store, 6, [](TaskRecord& t) { t.ReadOnly = true; });
  EXPECT_EQ(store.clearFinished(), 5);
  EXPECT_EQ(statusesOf(store),
            (std::vector<std::string>{"待提交", "待重查", "排队中", "提交中", "生成中", "下载中"}));

  // Seeding again brings back ids 1 to 11. keepOnlyActive is stricter than clearFinished: the
  // draft and the running download go as well, leaving 2 to 5.
  seed(store, all);
  store.keepOnlyActive();
  EXPECT_EQ(statusesOf(store), (std::vector<std::string>{"待重查", "排队中", "提交中", "生成中"}));
  store.remove(3);
  // Removing an id that is not in the list changes nothing.
  store.remove(777);
  EXPECT_EQ(idsOf(store), (std::vector<int>{2, 4, 5}));
}

TEST_F(TaskStoreTest, EmitRunsOutsideTheLock) {
  // A callback that re-enters the store would deadlock if it ran under the lock; the guard turns
  // that deadlock into a failed run instead of a stuck one.
  testing::TempDir d;
  // The callback needs the store it belongs to, which does not exist yet while the lambda is
  // written. The pointer is filled in right after construction, before any call that could emit.
  TaskStore* self = nullptr;
  std::vector<std::string> seen;
  TaskStore s(d / "s.json", [&](int id, const std::string&, double, const std::string&, DownloadStat) {
    seen.push_back(std::string(self->Get(id)->Status.text()));
    (void)self->serviceTaskIDs();
  });
  self = &s;
  const Task t = s.add({});
  // The calls run on a second thread, which finishesWithin joins before it returns, so seen can be
  // read afterwards without a lock. A failed ASSERT inside leaves only the lambda.
  testing::finishesWithin(std::chrono::seconds(30), "store calls whose emit re-enters the store", [&] {
    ASSERT_TRUE(s.beginSubmission(t.ID, false, "").ok());
    ASSERT_TRUE(s.failSubmission(t.ID, "x").ok());
    // The task has failed without a job, so its own service id is empty too. A poll for an empty
    // id must not match it; otherwise "生成中" would turn up in seen.
    s.applyPoll("", "running", 0, "");
    ASSERT_TRUE(s.editPrompt(t.ID, "again").ok());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"待提交", "失败", "失败"}));
}

// Every transition from every kind of state a task can be in: allowed ones and what the page
// shows after them ("=<status>"), refused ones with their reason and nothing changed.
TEST_F(TaskStoreTest, TransitionsCheckTheStateTheyStartFrom) {
  // The state a case starts from. phase and serviceID are written into the record, while
  // submitting and downloading are entered through the store's own calls.
  struct Start {
    const char* name;
    Phase phase;
    const char* serviceID;
    bool readOnly, submitting, downloading;
  };
  // The order of these rows is the order of the expectations in each table row below; a new start
  // needs a new entry at the same place in every one of them.
  const Start starts[] = {
      {"draft", Phase::Draft, "", false, false, false},
      {"submitting draft", Phase::Draft, "", false, true, false},
      {"queued", Phase::Queued, "srv", false, false, false},
      {"completed", Phase::Completed, "srv", false, false, false},
      {"downloading", Phase::Completed, "srv", false, false, true},
      {"history", Phase::Generating, "srv", true, false, false},
      {"failed draft", Phase::Failed, "", false, false, false},
  };
  const char* const busy = "任务正在处理中";
  const char* const readOnly = "历史任务只读，请用「复制并编辑」生成新任务";
  const char* const submitted = "任务已提交过，需先重置为待提交";
  const char* const notSubmitting = "任务不在提交中";
  const char* const notDownloading = "任务不在下载中";
  const char* const noJob = "任务尚未提交";
  const char* const noJobToFetch = "任务尚未提交,无法下载";
  using Step = std::function<base::Status(TaskStore&, int)>;
  // One expectation per start, in the order of starts. For beginSubmission the third is "queued",
  // which is refused as already submitted, and the last shows that a failed draft needs a reset
  // first too. beginDownload leaves the shown status alone; "下载中" comes with the first
  // downloadProgress. A history task refuses edits and submissions but can be downloaded and
  // marked lost.
  const std::vector<std::tuple<const char*, Step, std::vector<std::string>>> table = {
      {"refuseDraft", [](TaskStore& s, int id) { return s.refuseDraft(id, "no picture"); },
       {"=待提交", busy, "=待提交", "=待提交", "=待提交", readOnly, "=待提交"}},
      {"resetForResubmission", [](TaskStore& s, int id) { return s.resetForResubmission(id); },
       {"任务尚未提交，无需重置", busy, "=待提交", "=待提交", "=待提交", readOnly, "=待提交"}},
      {"beginSubmission", [](TaskStore& s, int id) { return s.beginSubmission(id, true, "k2"); },
       {"=待提交", busy, submitted, submitted, submitted, readOnly, submitted}},
      {"markSubmitting", [](TaskStore& s, int id) { return s.markSubmitting(id); },
       {notSubmitting, "=提交中", notSubmitting, notSubmitting, notSubmitting, notSubmitting, notSubmitting}},
      {"confirm", [](TaskStore& s, int id) { return s.confirm(id, "new", 1, 1); },
       {notSubmitting, "=排队中", notSubmitting, notSubmitting, notSubmitting, notSubmitting, notSubmitting}},
      {"failSubmission", [](TaskStore& s, int id) { return s.failSubmission(id, "x"); },
       {notSubmitting, "=失败", notSubmitting, notSubmitting, notSubmitting, notSubmitting, notSubmitting}},
      {"markUncertain", [](TaskStore& s, int id) { return s.markUncertain(id, "x"); },
       {notSubmitting, "=失败", notSubmitting, notSubmitting, notSubmitting, notSubmitting, notSubmitting}},
      {"refuseSubmission", [](TaskStore& s, int id) { return s.refuseSubmission(id, 3, "x"); },
       {notSubmitting, "=失败", notSubmitting, notSubmitting, notSubmitting, notSubmitting, notSubmitting}},
      {"endSubmission", [](TaskStore& s, int id) { return s.endSubmission(id); },
       {notSubmitting, "=待提交", notSubmitting, notSubmitting, notSubmitting, notSubmitting, notSubmitting}},
      {"markLost", [](TaskStore& s, int id) { return s.markLost(id, "gone"); },
       {noJob, noJob, "=失败", "=失败", "=失败", "=失败", noJob}},
      {"beginDownload", [](TaskStore& s, int id) { return s.beginDownload(id); },
       {noJobToFetch, noJobToFetch, "=排队中", "=已完成", "视频正在下载中", "=生成中", noJobToFetch}},
      {"downloadProgress", [](TaskStore& s, int id) { return s.downloadProgress(id, 1, 4, 1); },
       {notDownloading, notDownloading, notDownloading, notDownloading, "=下载中", notDownloading, notDownloading}},
      {"finishDownload", [](TaskStore& s, int id) { return s.finishDownload(id, "/v.mp4"); },
       {notDownloading, notDownloading, notDownloading, notDownloading, "=已下载", notDownloading, notDownloading}},
      {"failDownload", [](TaskStore& s, int id) { return s.failDownload(id, "x"); },
       {notDownloading, notDownloading, notDownloading, notDownloading, "=下载失败", notDownloading, notDownloading}},
      {"endDownload", [](TaskStore& s, int id) { return s.endDownload(id); },
       {notDownloading, notDownloading, notDownloading, notDownloading, "=已完成", notDownloading, notDownloading}},
      {"editDraft", [](TaskStore& s, int id) { return s.editDraft(id, {.Prompt = "p"}); },
       {"=待提交", "=待提交", "=待提交", "=待提交", "=待提交", readOnly, "=待提交"}},
      {"editPrompt", [](TaskStore& s, int id) { return s.editPrompt(id, "p"); },
       {"=待提交", "=待提交", "=排队中", "=已完成", "=已完成", readOnly, "=失败"}},
  };
  for (const auto& [name, step, want] : table) {
    for (size_t i = 0; i < std::size(starts); ++i) {
      const Start& from = starts[i];
      // Each pair of step and start gets a store of its own, so no case depends on what another
      // left behind.
      testing::TempDir d;
      int emitted = 0;
      TaskStore s(d / "s.json", [&](int, const std::string&, double, const std::string&, DownloadStat) { ++emitted; });
      const int id = s.add({.Prompt = "p"}).ID;
      // Writes phase and job id first, because beginSubmission and beginDownload below check them.
      testing::editRecord(s, id, [&](TaskRecord& r) {
        r.Status = from.phase;
        r.TaskID = from.serviceID;
      });
      if (from.submitting) {
        ASSERT_TRUE(s.beginSubmission(id, true, "k1").ok()) << from.name;
      }
      if (from.downloading) {
        ASSERT_TRUE(s.beginDownload(id).ok()) << from.name;
      }
      // The flag goes on last: beginSubmission refuses a read-only task, so a start that combined
      // the two could not be set up the other way round.
      testing::editRecord(s, id, [&](TaskRecord& r) { r.ReadOnly = from.readOnly; });
      const Task before = *s.Get(id);
      const uint64_t version = s.version();
      // The set-up may have emitted already; only what the step itself causes is to be counted.
      emitted = 0;
      const base::Status st = step(s, id);
      // Indexing is unchecked, so a table row with fewer entries than starts would read past its
      // end.
      const std::string& expect = want[i];
      SCOPED_TRACE(std::string(name) + " from " + from.name);
      if (expect.rfind('=', 0) == 0) {
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(s.List()[0].Status, expect.substr(1));
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), expect);
        // A refusal must be invisible: an unchanged version tells pages that there is nothing to
        // fetch, and no emit announces anything.
        EXPECT_EQ(s.version(), version);
        EXPECT_EQ(emitted, 0);
        const Task after = *s.Get(id);
        EXPECT_TRUE(after.Status == before.Status && after.TaskID == before.TaskID &&
                    after.ErrorMsg == before.ErrorMsg && after.Submit == before.Submit &&
                    after.Run.submitting == before.Run.submitting &&
                    after.Run.downloading == before.Run.downloading);
      }
    }
  }
}

// What a submission leaves behind for the ledger: the key a retry must reuse, and the claim.
TEST_F(TaskStoreTest, SubmissionKeepsTheKeyOnlyWhereTheLedgerMayKnowIt) {
  const int id = store.add({.Prompt = "p"}).ID;
  ASSERT_TRUE(store.beginSubmission(id, true, "k1").ok());
  EXPECT_EQ(store.Get(id)->ClientKey, "k1");
  EXPECT_EQ(store.Get(id)->Submit, SubmitState::Claimed);
  // The outcome is unknown, so the service may hold a job under k1. endSubmission must leave
  // Uncertain in place, since the next attempt depends on it.
  ASSERT_TRUE(store.markUncertain(id, "unsure").ok());
  ASSERT_TRUE(store.endSubmission(id).ok());
  EXPECT_EQ(store.Get(id)->Submit, SubmitState::Uncertain);
  // An uncertain attempt without a job keeps its key through the reset and the next claim.
  ASSERT_TRUE(store.resetForResubmission(id).ok());
  ASSERT_TRUE(store.beginSubmission(id, true, "k2").ok());
  // k2 was offered but k1 stays: repeating the old key lets an attempt that did get through be
  // recognised instead of being submitted twice.
  EXPECT_EQ(store.Get(id)->ClientKey, "k1");
  ASSERT_TRUE(store.refuseSubmission(id, 7, "refused").ok());
  ASSERT_TRUE(store.endSubmission(id).ok());
  auto t = *store.Get(id);
  EXPECT_EQ(t.Submit, SubmitState::Failed);
  EXPECT_EQ(t.ErrorCode, 7);
  // A refused claim is released: the next attempt is a new submission with a new key.
  ASSERT_TRUE(store.resetForResubmission(id).ok());
  EXPECT_TRUE(store.Get(id)->ClientKey.empty());
  ASSERT_TRUE(store.beginSubmission(id, true, "k3").ok());
  EXPECT_EQ(store.Get(id)->ClientKey, "k3");
  ASSERT_TRUE(store.confirm(id, "srv", 0, 0).ok());
  ASSERT_TRUE(store.endSubmission(id).ok());
  // Without idempotency no key is kept at all.
  const int plain = store.add({.Prompt = "p"}).ID;
  ASSERT_TRUE(store.beginSubmission(plain, false, "").ok());
  EXPECT_TRUE(store.Get(plain)->ClientKey.empty());
  EXPECT_EQ(store.Get(plain)->Submit, SubmitState::None);
  // The saved file holds what was decided, and the run-time state not at all.
  ASSERT_TRUE(store.Save().ok());
  // A second store on the same file sees only what was written, not what the first one holds in
  // memory.
  TaskStore back(store.stateFile(), nullptr);
  ASSERT_TRUE(back.Load().ok());
  EXPECT_EQ(back.Get(id)->Submit, SubmitState::Confirmed);
  // A submission cannot outlive the process that ran it, so a loaded task must not count as
  // submitting, or it would refuse further steps as busy.
  EXPECT_FALSE(back.Get(plain)->Run.submitting);
}

// Calls for an id that is not in the list return an error or an empty result; they neither create
// a task nor emit.
TEST_F(TaskStoreTest, UnknownIdsDoNothing) {
  EXPECT_EQ(store.editPrompt(5, "x").error().message(), "任务不存在");
  EXPECT_FALSE(store.failSubmission(5, "x").ok());
  EXPECT_FALSE(store.beginSubmission(5, true, "k").ok());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(store.List().empty());
  EXPECT_FALSE(store.Get(5).has_value());
}

// A page's copy of the list, kept up to date the way the page does it: from the changes since the
// version it holds.
struct PageCopy {
  // ChangesSince(0) answers with the whole list, so a new copy needs no first load of its own.
  uint64_t version = 0;
  std::vector<TaskView> tasks;

  // Applies one answer in a fixed order: removals, then changed and new tasks, then the order. The
  // order comes last because it can only place tasks the copy already holds.
  void catchUp(const TaskStore& store) {
    TaskChanges c = store.ChangesSince(version);
    version = c.Version;
    if (c.Whole) {
      tasks = store.List();
      return;
    }
    std::erase_if(tasks, [&](const TaskView& v) {
      return std::find(c.Removed.begin(), c.Removed.end(), v.ID) != c.Removed.end();
    });
    for (TaskView& v : c.Tasks) {
      auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskView& t) { return t.ID == v.ID; });
      if (it != tasks.end()) {
        *it = std::move(v);
      } else {
        // A new task goes to the end for now; if it belongs elsewhere, like a duplicate behind its
        // source, Order moves it there.
        tasks.push_back(std::move(v));
      }
    }
    // An empty Order means the sequence did not change. Otherwise the list is rebuilt from it, and
    // a held task that it does not name would be dropped.
    if (!c.Order.empty()) {
      std::vector<TaskView> ordered;
      for (int id : c.Order) {
        auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskView& t) { return t.ID == id; });
        if (it != tasks.end()) ordered.push_back(*it);
      }
      tasks = std::move(ordered);
    }
  }
};

// Comparing the encoded form covers the fields a page receives and their order in the list,
// without an equality operator for TaskView.
base::Json listJson(const std::vector<TaskView>& views) {
  base::Json out = base::Json::array();
  for (const TaskView& v : views) out.push_back(v.toJson());
  return out;
}

// The task list's encoded answer is kept per version, so every change a page could see must move
// it; a page that follows the changes (after each one, or after several) holds what the list holds.
TEST_F(TaskStoreTest, EveryVisibleChangeMovesTheVersionAndReachesAPageCopy) {
  seed(store, {st::kDraft, st::kGenerating, st::kDownloaded}, {"", "S2", "S3"});
  relay::HistoryTask h;
  h.TaskID = "S9";
  h.Status = "已完成";
  // The order matters, as later steps need earlier ones: progress needs a begun download, and the
  // failure a begun submission. Each step must also find something to change: "clear finished"
  // takes tasks 2 and 3, and "keep active" still has the drafts 4 and 5 to drop.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"add", [&] { store.add(TaskDraft{}); }},
      {"prompt", [&] { ASSERT_TRUE(store.editPrompt(1, "p").ok()); }},
      {"begin download", [&] { ASSERT_TRUE(store.beginDownload(2).ok()); }},
      {"download progress", [&] { ASSERT_TRUE(store.downloadProgress(2, 5, 10, 1).ok()); }},
      {"service progress", [&] { store.applyPoll("S2", "running", 0.5, ""); }},
      {"begin submission", [&] { ASSERT_TRUE(store.beginSubmission(1, true, "k").ok()); }},
      {"failed", [&] { ASSERT_TRUE(store.failSubmission(1, "x").ok()); }},
      {"downloaded", [&] { ASSERT_TRUE(store.finishDownload(2, "/v.mp4").ok()); }},
      {"duplicate", [&] { store.duplicate(1); }},
      {"delete", [&] { store.remove(1); }},
      {"clear finished", [&] { store.clearFinished(); }},
      {"history", [&] { store.syncHistory({h}, store.serviceTaskIDs()); }},
      {"keep active", [&] { store.keepOnlyActive(); }},
      {"load", [&] { ASSERT_TRUE(store.Load().ok()); }},
  };
  // eager follows each change, lagging only every third, so its answers at steps 3, 6, 9 and 12
  // have to merge several changes into one.
  PageCopy eager, lagging;
  eager.catchUp(store);
  lagging.catchUp(store);
  int step = 0;
  for (const auto& [name, change] : changes) {
    const uint64_t before = store.version();
    change();
    EXPECT_NE(store.version(), before) << name;
    eager.catchUp(store);
    EXPECT_EQ(listJson(eager.tasks), listJson(store.List())) << name;
    if (++step % 3 == 0) {
      lagging.catchUp(store);
      EXPECT_EQ(listJson(lagging.tasks), listJson(store.List())) << "three changes up to " << name;
    }
  }
  uint64_t listed = 0;
  // List can hand out the version that belongs to the list it returns, which spares a caller a
  // separate read with a change in between.
  store.List(&listed);
  EXPECT_EQ(listed, store.version());
}

// A page is sent what changed, not the list: a merge that changes nothing sends no task, and a page
// that fell further behind than the store remembers reads the whole list.
TEST_F(TaskStoreTest, ChangesSinceSendsOnlyWhatChanged) {
  seed(store, {st::kDraft, st::kGenerating, st::kCompleted}, {"", "S2", "S3"});
  std::vector<relay::HistoryTask> history(2);
  history[0].TaskID = "S3";
  history[0].Status = "已完成";
  history[1].TaskID = "S2";
  history[1].Status = "生成中";
  // The first merge may still change tasks, as loading can leave them in another state than the
  // history reports. Only the second, with the same input, must change nothing.
  store.syncHistory(history, store.serviceTaskIDs());
  uint64_t v = store.version();
  store.syncHistory(history, store.serviceTaskIDs());
  TaskChanges same = store.ChangesSince(v);
  EXPECT_FALSE(same.Whole);
  EXPECT_TRUE(same.Tasks.empty());
  EXPECT_TRUE(same.Removed.empty());
  EXPECT_TRUE(same.Order.empty());

  v = store.version();
  ASSERT_TRUE(store.editPrompt(1, "new words").ok());
  TaskChanges one = store.ChangesSince(v);
  ASSERT_EQ(one.Tasks.size(), 1u);
  EXPECT_EQ(one.Tasks[0].Prompt, "new words");
  EXPECT_TRUE(store.ChangesSince(store.version()).Tasks.empty());
  EXPECT_TRUE(store.ChangesSince(0).Whole);
  // A version ahead of the store's cannot be answered with differences, so the whole list is sent.
  EXPECT_TRUE(store.ChangesSince(store.version() + 1).Whole) << "a version from another run";

  // Adds 5000 finished tasks, ids 100 to 5099, so that clearing them makes more removals than the
  // store keeps track of.
  for (int id = 100; id < 5100; ++id) {
    TaskRecord r;
    r.ID = id;
    r.Status = Phase::Completed;
    store.restoreRecord(r);
  }
  // Read after the tasks were added, so only the removals lie between v and the current version.
  v = store.version();
  store.clearFinished();
  EXPECT_TRUE(store.ChangesSince(v).Whole);
  // Having answered with the whole list once does not last: from a fresh version, a single removal
  // is again reported by its id alone.
  v = store.version();
  store.remove(1);
  TaskChanges gone = store.ChangesSince(v);
  EXPECT_FALSE(gone.Whole);
  EXPECT_EQ(gone.Removed, std::vector<int>{1});
}

}  // namespace
}  // namespace velloran::app
