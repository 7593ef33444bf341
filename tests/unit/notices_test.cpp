/*
 * Checks which endings of a task tell the user something, what the notice says and that it is told
 * once. The wording is tested on noticeFor alone; the other tests give an App a recording notifier
 * before Startup, drive tasks through their states and read what was sent. Each of those Apps
 * works on its own temporary data directory, which also carries the switch for notices and earlier
 * tasks from one run to the next.
 */
#include "app/notices.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/state_file.h"
#include "app_harness.h"
#include "task_fixture.h"
#include "test_util.h"

namespace velloran::app {
namespace {

using base::Json;
using testing::keptApp;

// Keeps what it is given instead of showing it. The mutex guards the list, and sent returns a
// copy, so a test's snapshot does not change when later notices arrive.
class RecordingNotifier : public Notifier {
 public:
  void notify(const Notice& n) override {
    std::lock_guard lk(mu_);
    sent_.push_back(n);
  }
  std::vector<Notice> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Notice> sent_;
};

Json callMethod(App& a, const std::string& name, Json args) {
  auto r = a.methods().call(name, args);
  // EXPECT is used because an ASSERT cannot return from a function with a result. After a failure
  // the caller gets a null Json, so its own comparison fails too instead of reading a missing
  // value.
  EXPECT_TRUE(r.has_value() && r->ok()) << name;
  return r.has_value() && r->ok() ? r->value() : Json();
}

TEST(Notices, WhatEachEndingSays) {
  Task t;
  t.ID = 7;
  t.Prompt = "  海边的日落，一只白色的狗在沙滩上奔跑，镜头缓缓拉远，远处有帆船和灯塔，天空是橙红色的渐变 ";
  t.ErrorMsg = "余额不足";
  struct Case {
    std::string_view status;
    std::optional<Notice::Kind> kind;
    const char* title;
    bool reason;
  } cases[] = {
      {status::kDownloaded, Notice::Kind::Downloaded, "视频已下载", false},
      {status::kFailed, Notice::Kind::Failed, "任务失败", true},
      {status::kTimedOut, Notice::Kind::Failed, "任务超时", true},
      {status::kDownloadFailed, Notice::Kind::DownloadFailed, "视频下载失败", true},
      {status::kGenerating, std::nullopt, "", false},
      {status::kCompleted, std::nullopt, "", false},  // done on the service; the download is what tells
  };
  for (const auto& c : cases) {
    auto n = noticeFor(t, std::string(c.status));
    // Must be an ASSERT: if only one side had a value, the code below would dereference an empty
    // optional.
    ASSERT_EQ(n.has_value(), c.kind.has_value()) << c.status;
    if (!n) continue;
    EXPECT_EQ(n->kind, *c.kind);
    EXPECT_EQ(n->Title, c.title);
    EXPECT_EQ(n->TaskID, 7);
    // The prompt's beginning, on one line, cut at 40 characters.
    EXPECT_EQ(n->Body.rfind("任务#7 海边的日落，一只白色的狗在沙滩上奔跑，镜头缓缓拉远，远处有帆船和灯塔，天空是橙红…", 0), 0u)
        << n->Body;
    // The reason stands on a line of its own. The task carries an error text in every case, so its
    // absence after a download shows that the status decides and not the text.
    EXPECT_EQ(n->Body.find("\n余额不足") != std::string::npos, c.reason) << c.status;
  }
}

TEST(Notices, AnEndedTaskIsToldOnceAndNothingOnceTurnedOff) {
  testing::TempDir dir;
  auto [app, shell] = keptApp("http://127.0.0.1:1", dir.path(), false);
  static auto* notifier = new RecordingNotifier();  // outlives the kept App
  app.setNotifier(notifier);
  app.Startup(&shell);
  EXPECT_EQ(callMethod(app, "GetSettings", Json::array())["notify"], true);

  const int done = app.tasks().add({"日落"}).ID;
  const int failed = app.tasks().add({"雪山"}).ID;
  testing::editRecord(app.tasks(), done, [](TaskRecord& t) { t.TaskID = "s-done"; });
  ASSERT_TRUE(app.tasks().beginDownload(done).ok());
  // Progress is a change but not an ending, so it must add nothing to the two notices counted
  // below.
  ASSERT_TRUE(app.tasks().downloadProgress(done, 10, 100, 5).ok());
  ASSERT_TRUE(app.tasks().finishDownload(done, (dir / "a.mp4").string()).ok());
  // No change: nothing more to say.
  ASSERT_TRUE(app.tasks().finishDownload(done, (dir / "a.mp4").string()).ok());
  testing::failSubmission(app.tasks(), failed, "余额不足");
  auto sent = notifier->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, Notice::Kind::Downloaded);
  EXPECT_EQ(sent[0].TaskID, done);
  EXPECT_EQ(sent[0].Body, "任务#" + std::to_string(done) + " 日落");
  EXPECT_EQ(sent[1].kind, Notice::Kind::Failed);
  EXPECT_EQ(sent[1].Body, "任务#" + std::to_string(failed) + " 雪山\n余额不足");

  // The pages' switch: off, nothing is told, and the setting outlives the run.
  callMethod(app, "SetNotify", Json::array({false}));
  EXPECT_EQ(callMethod(app, "GetSettings", Json::array())["notify"], false);
  const int later = app.tasks().add({"森林"}).ID;
  testing::failSubmission(app.tasks(), later, "超时");
  // Still the two from before: the third task's failure went by in silence.
  EXPECT_EQ(notifier->sent().size(), 2u);
  app.Shutdown();

  // A second App on the same directory starts after the first was shut down, so the false it
  // reports comes from what was stored there.
  auto again = keptApp("http://127.0.0.1:1", dir.path());
  EXPECT_EQ(callMethod(again.app, "GetSettings", Json::array())["notify"], false);
}

TEST(Notices, TasksThatEndedBeforeThisRunSayNothing) {
  testing::TempDir dir;
  // The file must exist before the App is made. Task 1 is stored as already failed and task 2 as
  // still queued, so the same poll result is news for only one of them.
  testing::writeAll(dir / kStateFileName,
                    R"({"version":4,"task_id_counter":3,"tasks":[)"
                    R"({"id":1,"prompt":"p","status_text":"失败","task_id":"s1"},)"
                    R"({"id":2,"prompt":"q","status_text":"排队中","task_id":"s2"}]})");
  auto [app, shell] = keptApp("http://127.0.0.1:1", dir.path(), false);
  static auto* notifier = new RecordingNotifier();
  app.setNotifier(notifier);
  app.Startup(&shell);
  app.tasks().applyPoll("s1", "failed", 0, "");  // still failed: already told in its own run
  app.tasks().applyPoll("s2", "failed", 0, "");  // fails now
  auto sent = notifier->sent();
  ASSERT_EQ(sent.size(), 1u);
  // Polls name the task by its service id, s2, while the notice carries the local id, 2.
  EXPECT_EQ(sent[0].TaskID, 2);
}

}  // namespace
}  // namespace velloran::app
