// Result downloads as the user drives them: the file's name, the refusals, a download from the
// emulated service into the download folder, the retries when every source fails, cancellation
// during a wait and during a transfer, and the progress the page is shown.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "relay/ledger.h"
#include "blob.h"
#include "dev_service.h"
#include "app_harness.h"
#include "task_fixture.h"
#include "test_util.h"
#include "test_videos.h"

namespace velloran::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using devservice::Source;
using namespace std::chrono_literals;


using testing::waitFor;

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credential key goes to a key file inside this test's own folder, never the user's.
    ::setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(svc.start(0).ok());
  }

  App& newApp() {
    auto kept = testing::keptApp(svc.url(), data.path());
    sink = &kept.shell;
    return kept.app;
  }

  // Signed in, with the history merge that sign-in starts already over: that merge replaces the
  // task list, so tasks added before it ends could vanish under the test.
  App& signedInApp(const std::function<void(relay::ClientPolicy&)>& edit = nullptr) {
    App& app = newApp();
    EXPECT_TRUE(testing::signInAndSettle(app));
    if (app.relay().plans().DownloadBase().empty()) app.relay().plans().setDownloadBase(svc.url() + "/r2");
    if (edit) {
      relay::ClientPolicy p = app.relay().policy().current();
      edit(p);
      app.relay().policy().set(p);
    }
    return app;
  }

  std::string finishedJob(int64_t bytes) { return testing::finishedJob(svc, bytes); }
  static std::string bytesOf(const std::string& id, int64_t n) { return testing::videoBytes(id, n); }

  static int addTask(App& app, const std::string& prompt, const std::string& serviceID) {
    TaskDraft d;
    d.Prompt = prompt;
    const int id = app.tasks().add(d).ID;
    testing::editRecord(app.tasks(), id, [&](TaskRecord& t) {
      t.TaskID = serviceID;
      t.Status = testing::statusText(status::kCompleted);
    });
    return id;
  }
  static bool idle(App& app, int id) {
    auto t = app.tasks().Get(id);
    return t && !t->Run.downloading;
  }
  int64_t sourceRequests() {
    return svc.knobs().sourceCounters(Source::kStore).requests +
           svc.knobs().sourceCounters(Source::kGateway).requests;
  }
  // Both sources answer 503 to everything, ranged or whole.
  void breakBothSources() {
    for (const char* path : {"/r2/*", "/v1/videos/*"}) {
      devservice::Fault f;
      f.path = path;
      f.status = 503;
      svc.knobs().addFault(f);
    }
  }
  // Every answer's body trickles at `rate` bytes per second.
  void slowBothSources(int64_t rate) {
    devservice::SourceKnob k;
    k.rateBytesPerSec = rate;
    svc.knobs().setSourceKnob(Source::kStore, k);
    svc.knobs().setSourceKnob(Source::kGateway, k);
  }
  static std::string tag(int id) { return "[任务#" + std::to_string(id) + "] "; }

  testing::TempDir home, data;
  devservice::DevService svc;
  testing::RecordingShell* sink = nullptr;
};

TEST_F(DownloadsTest, FileNamesAreShortCleanAndKeepTheVideoKind) {
  const std::string longPrompt = "一只橘猫在夕阳下的海边慢慢地散步然后回头看向镜头微笑";  // 26
  struct Case {
    int id;
    std::string prompt, serviceID, planName, want;
  } cases[] = {
      {12, "a:b/c", "task_0123456789abcdefghijklmn", "x.MP4", "#12_abc_task_0123456789abcdefghi.mp4"},
      {3, "", "t1", "clip.WebM", "#3_t1.webm"},
      {3, "  \t ", "t1", "t1.webm.download", "#3_t1.webm"},
      {7, "", "", "", "#7.mp4"},
      {5, longPrompt, "", "v.mp4", "#5_一只橘猫在夕阳下的海边慢慢地散步然后回头.mp4"},
      {5, "::::::::::" + longPrompt, "", "v.mp4",
       "#5_一只橘猫在夕阳下的海边慢慢地散步然后回头.mp4"},
      {9, "", "../../etc/x", "v.mp4", "#9_....etcx.mp4"},
      {9, "", "a/b\\c", "v.mp4", "#9_abc.mp4"},
  };
  for (const Case& c : cases) {
    Task t;
    t.ID = c.id;
    t.Prompt = c.prompt;
    t.TaskID = c.serviceID;
    EXPECT_EQ(downloadFileName(c.id, t, c.planName), c.want) << c.prompt << " / " << c.serviceID;
  }
  EXPECT_EQ(downloadFileName(7, std::nullopt, "v.mp4"), "#7.mp4");

  // Whatever the service calls the job, the file lands directly inside the download folder.
  App& app = newApp();
  for (const char* hostile : {"../../etc/x", "a/b\\c", "..", "/", "/abs/path", "..\\..\\x"}) {
    const int id = addTask(app, "../../up", hostile);
    const fs::path p = app.downloads().pathFor(id, "../x.webm");
    EXPECT_EQ(p.parent_path(), fs::path(app.folders().downloadDir())) << hostile;
    EXPECT_EQ(p.filename().string().find('/'), std::string::npos) << hostile;
    EXPECT_EQ(p.filename().string().find('\\'), std::string::npos) << hostile;
    EXPECT_NE(p.filename(), "..");
    EXPECT_EQ(p.extension(), ".webm");
  }
}

TEST_F(DownloadsTest, RefusalsAndAnExistingFileStartNothing) {
  App& out = newApp();
  const int unsignedTask = addTask(out, "p", "task_x");
  EXPECT_EQ(out.downloads().DownloadVideo(999).error().message(), "任务不存在");
  EXPECT_EQ(out.downloads().DownloadVideo(unsignedTask).error().message(), "请先登录");

  App& app = signedInApp();
  const int draft = addTask(app, "p", "");
  EXPECT_EQ(app.downloads().DownloadVideo(draft).error().message(), "任务尚未提交,无法下载");

  const std::string job = finishedJob(1000);
  const int have = addTask(app, "p", job);
  const fs::path existing = data / "already.mp4";
  testing::writeAll(existing, "old");
  testing::editRecord(app.tasks(), have, [&](TaskRecord& t) { t.VideoPath = existing.string(); });
  const int64_t before = sourceRequests();
  EXPECT_TRUE(app.downloads().DownloadVideo(have).ok());
  EXPECT_EQ(sink->countLogs(tag(have) + "视频已存在: " + existing.string()), 1);
  // Nothing was started: the answer came without a worker, so nothing can ask the sources later.
  EXPECT_EQ(sourceRequests(), before);
  EXPECT_EQ(testing::readAll(existing), "old");
  EXPECT_EQ(app.tasks().Get(have)->Status, status::kCompleted);
  EXPECT_FALSE(app.tasks().Get(have)->Run.downloading);
}

// A rate cap keeps the first worker busy while the second call arrives, and lets the speed be
// sampled more than once.
TEST_F(DownloadsTest, AFinishedVideoIsSavedOnceWithProgressAndASmoothedSpeed) {
  App& app = signedInApp();
  const int64_t size = 6000000;
  const std::string job = finishedJob(size);
  const int id = addTask(app, "海边的猫", job);
  slowBothSources(2 << 20);
  svc.knobs().clearRequests();

  ASSERT_TRUE(app.downloads().DownloadVideo(id).ok());
  ASSERT_TRUE(app.downloads().DownloadVideo(id).ok());
  ASSERT_TRUE(waitFor([&] { return idle(app, id); }));

  const Task t = *app.tasks().Get(id);
  EXPECT_EQ(t.Status, status::kDownloaded);
  EXPECT_EQ(t.Progress, 1);
  EXPECT_EQ(t.VideoPath, app.downloads().pathFor(id, job + ".mp4"));
  EXPECT_EQ(fs::path(t.VideoPath).parent_path(), fs::path(app.folders().downloadDir()));
  EXPECT_EQ(testing::readAll(t.VideoPath), bytesOf(job, size));

  const auto events = sink->snapshot();
  const std::string saved =
      tag(id) + "视频已保存: " + t.VideoPath + " (" + std::to_string(size / 1024) + " KB)";
  int savedAt = -1, changedAfter = -1, lastDownloading = -1;
  std::vector<int64_t> speeds;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& [name, payload] = events[i];
    const struct { const std::string& name; const Json& payload; } e{name, payload};
    if (e.name == event::kLog && e.payload["text"] == saved) {
      EXPECT_EQ(savedAt, -1) << "saved twice";
      savedAt = static_cast<int>(i);
    }
    if (e.name == event::kTasksChanged && savedAt >= 0 && changedAfter < 0) changedAfter = static_cast<int>(i);
    if (e.name == event::kTaskProgress && e.payload["id"] == id && e.payload["status"] == "下载中") {
      lastDownloading = static_cast<int>(i);
      speeds.push_back(e.payload["downloadSpeed"].get<int64_t>());
      EXPECT_LE(e.payload["downloaded"].get<int64_t>(), size);
      EXPECT_LT(e.payload["progress"].get<double>(), 1);
    }
  }
  ASSERT_GE(savedAt, 0);
  EXPECT_GT(changedAfter, savedAt);
  EXPECT_GE(lastDownloading, 0);
  EXPECT_LT(lastDownloading, savedAt);
  EXPECT_EQ(sink->logIndex(tag(id) + "下载"), -1);  // neither a retry nor a failure

  // Only one worker asked for the plan (each plan looks the job up once).
  EXPECT_EQ(svc.knobs().requests("/v1/videos/" + job).size() -
                svc.knobs().requests("/v1/videos/" + job + "/content").size(),
            1u);

  ASSERT_GE(speeds.size(), 3u);
  EXPECT_EQ(speeds.front(), 0);
  EXPECT_EQ(speeds[1], 0);
  for (int64_t s : speeds) EXPECT_GE(s, 0);
  EXPECT_GT(*std::max_element(speeds.begin(), speeds.end()), 0);
}

TEST_F(DownloadsTest, FailingSourcesAreRetriedFourTimesThenTheTaskFails) {
  App& app = signedInApp([](relay::ClientPolicy& p) {
    p.Download.RetryWaitsMs = {100};
    p.Download.ChunkAttempts = 1;
  });
  const int id = addTask(app, "", finishedJob(300000));
  breakBothSources();

  ASSERT_TRUE(app.downloads().DownloadVideo(id).ok());
  ASSERT_TRUE(waitFor([&] { return idle(app, id); }));

  std::vector<std::string> expected;
  for (int k = 2; k <= 5; ++k) expected.push_back(tag(id) + "下载重试(" + std::to_string(k) + "/5)...");
  std::vector<std::string> mine;
  for (const auto& l : sink->logs()) {
    if (l.rfind(tag(id), 0) == 0) mine.push_back(l);
  }
  ASSERT_EQ(mine.size(), 5u) << ::testing::PrintToString(mine);
  EXPECT_EQ(std::vector<std::string>(mine.begin(), mine.begin() + 4), expected);
  EXPECT_EQ(mine[4].rfind(tag(id) + "下载失败: ", 0), 0u) << mine[4];

  const Task t = *app.tasks().Get(id);
  EXPECT_EQ(t.Status, status::kDownloadFailed);
  EXPECT_EQ(t.ErrorMsg.rfind("下载失败: ", 0), 0u) << t.ErrorMsg;
  EXPECT_EQ(mine[4], tag(id) + t.ErrorMsg);
  EXPECT_TRUE(t.VideoPath.empty());
  EXPECT_FALSE(fs::exists(app.downloads().pathFor(id, ".mp4")));
}

// A wait between attempts is not itself a failure: cancelling there reports the failure that led
// to the wait.
TEST_F(DownloadsTest, CancellingDuringARetryWaitEndsWithTheLastFailure) {
  App& app = signedInApp([](relay::ClientPolicy& p) {
    p.Download.RetryWaitsMs = {60000};
    p.Download.ChunkAttempts = 1;
  });
  const int id = addTask(app, "", finishedJob(300000));
  breakBothSources();

  ASSERT_TRUE(app.downloads().DownloadVideo(id).ok());
  ASSERT_TRUE(waitFor([&] { return sink->logIndex(tag(id) + "下载重试(2/5)...") >= 0; }));
  app.downloads().cancel({id});
  ASSERT_TRUE(waitFor([&] { return idle(app, id); }));

  EXPECT_EQ(sink->logIndex(tag(id) + "下载重试(3/5)"), -1);
  EXPECT_EQ(sink->logIndex(tag(id) + "下载已取消"), -1);
  EXPECT_EQ(sink->countLogs(tag(id) + "下载失败: "), 1);
  const Task t = *app.tasks().Get(id);
  EXPECT_EQ(t.Status, status::kDownloadFailed);
  EXPECT_EQ(sink->logs().back(), tag(id) + t.ErrorMsg);
}

TEST_F(DownloadsTest, CancellingMidTransferLeavesTheTaskAsItWas) {
  App& app = signedInApp();
  const int id = addTask(app, "", finishedJob(6000000));
  slowBothSources(100000);
  ASSERT_TRUE(app.downloads().DownloadVideo(id).ok());
  // Chunks report their bytes when they end, so the sources' counters show the transfer under way.
  ASSERT_TRUE(waitFor([&] {
    return svc.knobs().sourceCounters(Source::kStore).bodyBytes +
               svc.knobs().sourceCounters(Source::kGateway).bodyBytes >
           200000;
  }));
  app.downloads().cancel({id});
  ASSERT_TRUE(waitFor([&] { return idle(app, id); }));

  std::vector<std::string> mine;
  for (const auto& l : sink->logs()) {
    if (l.rfind(tag(id), 0) == 0) mine.push_back(l);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{tag(id) + "下载重试(2/5)...",
                                            tag(id) + "下载已取消（任务被删除/清除）"}));
  const Task t = *app.tasks().Get(id);
  EXPECT_EQ(t.Status, status::kDownloading);
  EXPECT_TRUE(t.VideoPath.empty());
  EXPECT_LT(t.Progress, 1);

  // Cancelling what is not running is harmless, and the task can be fetched again afterwards.
  app.downloads().cancel({id, 424242});
  app.downloads().cancelAll();
  svc.knobs().setSourceKnob(Source::kStore, std::nullopt);
  svc.knobs().setSourceKnob(Source::kGateway, std::nullopt);
  ASSERT_TRUE(app.downloads().DownloadVideo(id).ok());
  ASSERT_TRUE(waitFor([&] { return idle(app, id) && app.tasks().Get(id)->Status == status::kDownloaded; }));
}

// A job of the demo account that has just been created (queued), on a clock that only moves
// when the test moves it.
std::string queuedJob(devservice::DevService& svc, const std::string& failCode = "") {
  svc.knobs().setSpeed(0);
  return svc.context().withState([&](devservice::State& s) {
    devservice::Job j;
    j.userId = s.findAccount("demo")->id;
    j.model = "vl-video-2";
    j.createdMs = svc.knobs().virtualNowMs();
    j.failCode = failCode;
    return s.addJob(j).id;
  });
}

TEST_F(DownloadsTest, PollsFollowAJobAndOnlyOwnFinishedTasksDownloadThemselves) {
  App& app = signedInApp();
  svc.knobs().setVideoBytes(300000);
  const std::string job = queuedJob(svc);
  const int own = addTask(app, "mine", job);
  const int other = addTask(app, "restored", job + "x");  // unknown to the service
  for (int id : {own, other}) testing::editRecord(app.tasks(), id, [](TaskRecord& t) { t.Status = testing::statusText(status::kQueued); });
  app.own().mark(own);

  app.follower().pollNow(own, job);
  EXPECT_EQ(sink->countLogs(tag(own) + "轮询中: 排队中（0%）"), 1);
  svc.knobs().advance(devservice::kJobQueuedMs + devservice::kJobRunningMs * 40 / 100);
  app.follower().pollNow(own, job);
  EXPECT_EQ(sink->countLogs(tag(own) + "状态更新: 生成中（40%）"), 1);
  svc.knobs().advance(devservice::kJobRunningMs * 2 / 100);
  app.follower().pollNow(own, job);
  EXPECT_EQ(sink->countLogs(tag(own) + "进度 42%"), 1);
  app.follower().pollNow(own, job);  // nothing moved: no line
  EXPECT_EQ(sink->countLogs(tag(own)), 3);

  // The service does not know the other one: it fails for good.
  app.follower().pollNow(other, job + "x");
  EXPECT_EQ(app.tasks().Get(other)->Status, status::kFailed);
  EXPECT_EQ(app.tasks().Get(other)->ErrorMsg, "服务端查无此任务（可能已过期或不属于当前账号），请重新提交");
  EXPECT_EQ(sink->countLogs(tag(other) + "服务端查无此任务，已停止轮询"), 1);

  // Finished: the own task downloads itself; the same job under a task of an earlier run waits.
  const std::string earlierJob = queuedJob(svc);
  svc.knobs().advance(devservice::kJobQueuedMs + devservice::kJobRunningMs);
  const int earlier = addTask(app, "earlier run", earlierJob);
  testing::editRecord(app.tasks(), earlier, [](TaskRecord& t) { t.Status = testing::statusText(status::kGenerating); });
  app.follower().pollNow(own, job);
  app.follower().pollNow(earlier, earlierJob);
  ASSERT_TRUE(waitFor([&] { return app.tasks().Get(own)->Status == status::kDownloaded; }));
  EXPECT_EQ(testing::readAll(app.tasks().Get(own)->VideoPath), bytesOf(job, 300000));
  EXPECT_EQ(app.tasks().Get(earlier)->Status, status::kCompleted);
  EXPECT_TRUE(app.tasks().Get(earlier)->VideoPath.empty());
}

TEST_F(DownloadsTest, ATickPollsEachUnfinishedServiceTaskOnceAtATime) {
  App& app = signedInApp();
  const std::string job = queuedJob(svc);
  const int queued = addTask(app, "q", job);
  testing::editRecord(app.tasks(), queued, [](TaskRecord& t) { t.Status = testing::statusText(status::kQueued); });
  const int done = addTask(app, "done, not own", job);           // 已完成
  const int draft = app.tasks().add(TaskDraft{.Prompt = "draft"}).ID;  // no service id
  // A poll of the same service task is already running (held by the service): ticks leave it alone.
  devservice::Fault hold;
  hold.path = "/v1/videos/" + job;
  hold.stall = true;
  svc.knobs().addFault(hold);
  EXPECT_EQ(app.follower().tick(), 1);  // the queued task; not the finished one, not the draft
  ASSERT_TRUE(waitFor([&] { return svc.knobs().stalled() == 1; }));
  EXPECT_EQ(app.follower().tick(), 0);
  EXPECT_FALSE(app.follower().pollNow(queued, job));
  svc.knobs().clearFaults();  // the held poll goes on
  ASSERT_TRUE(waitFor([&] { return sink->countLogs(tag(queued) + "轮询中") == 1; }));
  EXPECT_EQ(sink->countLogs(tag(done)), 0);
  EXPECT_EQ(sink->countLogs(tag(draft)), 0);
}

TEST_F(DownloadsTest, AFailedJobCarriesItsClassifiedError) {
  App& app = signedInApp();
  const std::string job = queuedJob(svc, "content_policy_violation");
  const int id = addTask(app, "x", job);
  testing::editRecord(app.tasks(), id, [](TaskRecord& t) { t.Status = testing::statusText(status::kGenerating); });
  svc.knobs().advance(devservice::kJobQueuedMs + devservice::kJobRunningMs + 1);
  app.follower().pollNow(id, job);
  const Task t = *app.tasks().Get(id);
  EXPECT_EQ(t.Status, status::kFailed);
  const relay::ClientError want = relay::ClientErrorFromRaw("content_policy_violation");
  EXPECT_EQ(t.ErrorCode, want.Code);
  EXPECT_EQ(t.ErrorMsg, want.String());
}

TEST_F(DownloadsTest, DeletingAndClearingAskTheServiceFirst) {
  App& app = signedInApp();
  const std::string job = finishedJob(300000);
  EXPECT_EQ(app.commands().DeleteTask(999).error().message(), "任务不存在");
  const int running = addTask(app, "running", job);
  testing::editRecord(app.tasks(), running, [](TaskRecord& t) { t.Status = testing::statusText(status::kGenerating); });
  EXPECT_EQ(app.commands().DeleteTask(running).error().message(), "任务进行中，不能删除");

  // The service refuses: the task stays.
  const int finished = addTask(app, "finished", job);
  devservice::Fault refuse;
  refuse.path = "/bff/tasks/delete";
  refuse.status = 500;
  refuse.count = 1;
  svc.knobs().addFault(refuse);
  EXPECT_FALSE(app.commands().DeleteTask(finished).ok());
  EXPECT_TRUE(app.tasks().Get(finished).has_value());
  svc.knobs().clearRequests();
  ASSERT_TRUE(app.commands().DeleteTask(finished).ok());
  EXPECT_FALSE(app.tasks().Get(finished).has_value());
  ASSERT_EQ(svc.knobs().requests("/bff/tasks/delete").size(), 1u);
  EXPECT_EQ(Json::parse(svc.knobs().requests("/bff/tasks/delete")[0]["body"].get<std::string>()),
            Json({{"task_ids", Json::array({job})}}));

  // A draft goes locally, without a word to the service.
  const int draft = app.tasks().add(TaskDraft{.Prompt = "draft"}).ID;
  svc.knobs().clearRequests();
  ASSERT_TRUE(app.commands().DeleteTask(draft).ok());
  EXPECT_EQ(svc.knobs().requests("/bff/").size(), 0u);

  // Clearing finished tasks: the service first, then every ended task here.
  const int ended = addTask(app, "ended", job);
  const int again = app.tasks().add(TaskDraft{.Prompt = "draft stays"}).ID;
  svc.knobs().addFault(refuse);
  EXPECT_FALSE(app.commands().ClearDoneTasks().ok());
  EXPECT_TRUE(app.tasks().Get(ended).has_value());
  ASSERT_TRUE(app.commands().ClearDoneTasks().ok());
  EXPECT_FALSE(app.tasks().Get(ended).has_value());
  EXPECT_TRUE(app.tasks().Get(again).has_value());
  EXPECT_GE(sink->countLogs("已清理 1 个结束任务"), 1);
  // Clearing all keeps only what is in flight.
  ASSERT_TRUE(app.commands().ClearTasks().ok());
  EXPECT_FALSE(app.tasks().Get(again).has_value());
  EXPECT_TRUE(app.tasks().Get(running).has_value());
}

}  // namespace
}  // namespace velloran::app
