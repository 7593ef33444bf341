// Submitting drafts against the emulated service: the refusals, the road to a job, and the cases
// where a job might be created twice (a lost answer, a ledger that is away, two clicks at once).
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/crypto.h"
#include "dev_service.h"
#include "app_harness.h"
#include "task_fixture.h"
#include "test_util.h"

namespace velloran::app {
namespace {

using base::Json;
using namespace std::chrono_literals;

using testing::waitFor;

// The header of a 512 × 512 PNG: all the size checks read.
std::string pngHeader(uint32_t side) {
  // The length is passed because the text holds zero bytes, at which a plain C string would end.
  // The 16 bytes are the 8-byte PNG signature, the chunk length 13 and the name IHDR.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // PNG stores sizes with the high byte first: 512 becomes 00 00 02 00. The first loop writes the
  // width and the second the height.
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((side >> (8 * i)) & 0xFF));
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((side >> (8 * i)) & 0xFF));
  // 8 bits per channel, colour type RGBA, then the default compression and filter and no
  // interlacing.
  s += std::string("\x08\x06\0\0\0", 5);
  s += base::randomHex(64);  // a different file each time
  return s;
}

// Gives each test its own emulated service and two temporary folders. Members are destroyed in
// reverse order, so the service goes before the folders.
class SubmitTest : public ::testing::Test {
 protected:
  // The environment is changed before any app is made, so that an app looking for its data home
  // through XDG_DATA_HOME lands in the temporary folder and finds no session bus address.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(svc.start(0).ok());
  }
  // Apps made without a folder share the data folder of the test. sink moves to the newest app's
  // shell, so log counts refer to that app alone.
  App& newApp(bool signIn = true, const std::filesystem::path& dir = {}) {
    auto kept = testing::keptApp(svc.url(), dir.empty() ? data.path() : dir);
    sink = &kept.shell;
    if (signIn) {
      EXPECT_TRUE(testing::signInAndSettle(kept.app));
      kept.app.models().refresh();
    }
    return kept.app;
  }
  // A picture file of that size (only its header is real), under a fresh name unless one is given.
  std::string picture(uint32_t side, const std::string& name = "") {
    const auto img = data / (name.empty() ? "ref-" + base::randomHex(4) + ".png" : name);
    testing::writeAll(img, pngHeader(side));
    return img.string();
  }
  // The draft is complete (a prompt, one picture that is large enough, a model), so a test spoils
  // just the part it is about. Nothing is submitted yet.
  int draft(App& app, const std::string& prompt = "a cat at sunset") {
    const auto img = data / ("ref-" + base::randomHex(4) + ".png");
    testing::writeAll(img, pngHeader(512));
    SubmitRequest r;
    r.Prompt = prompt;
    r.Images = {img.string()};
    r.Model = "vl-orin-2";
    return app.commands().CreateTask(r);
  }
  // Counted at the service, because a job created twice would not show in the client's own record.
  size_t jobs() {
    return svc.context().withState([](devservice::State& s) { return s.jobs.size(); });
  }
  // A count of 1 is used up by the first matching request, so a second submission in the same test
  // gets through. Without a count the fault is meant to last.
  void fault(const std::string& path, const std::string& method, int status, std::optional<int64_t> count,
             bool drop = false, std::optional<std::string> body = std::nullopt) {
    devservice::Fault f;
    f.path = path;
    f.method = method;
    f.status = status;
    f.count = count;
    f.drop = drop;
    f.body = body;
    svc.knobs().addFault(f);
  }
  // SubmitTask returns while a worker goes on in the background, so tests wait for this before
  // they read the result. It means finished, not successful, and a task that no longer exists
  // never counts as settled.
  static bool settled(App& app, int id) {
    auto t = app.tasks().Get(id);
    return t && !t->Run.submitting;
  }

  testing::TempDir home, data;
  devservice::DevService svc;
  testing::RecordingShell* sink = nullptr;
};

TEST_F(SubmitTest, RefusalsComeBeforeAnyRequest) {
  App& out = newApp(false);
  const int d = draft(out);
  // Asked while signed out, yet the answer is about the missing task: existence is checked before
  // the sign-in.
  EXPECT_EQ(out.submitter().SubmitTask(999).error().message(), "任务不存在");
  EXPECT_EQ(out.submitter().SubmitTask(d).error().message(), "请先登录");

  App& app = newApp();
  const int blank = draft(app, "   ");
  EXPECT_EQ(app.submitter().SubmitTask(blank).error().message(), "提示词为空");
  SubmitRequest gone;
  gone.Prompt = "x";
  // A path with no file behind it does not count as a picture, so this draft is treated as having
  // none.
  gone.Images = {(data / "gone.png").string()};
  const int noImage = app.commands().CreateTask(gone);
  EXPECT_EQ(app.submitter().SubmitTask(noImage).error().message(), "请至少上传 1 张参考图片后再提交");
  EXPECT_EQ(app.tasks().Get(noImage)->ErrorMsg, "请至少上传 1 张参考图片后再提交");
  // The reason is noted on the task, but it stays a draft: a refusal at this stage is no failed
  // submission.
  EXPECT_EQ(app.tasks().Get(noImage)->Status, status::kDraft);
  const int ro = draft(app);
  testing::editRecord(app.tasks(), ro, [](TaskRecord& t) { t.ReadOnly = true; });
  EXPECT_EQ(app.submitter().SubmitTask(ro).error().message(), "历史任务只读，请用「复制」新建任务后再提交");
  EXPECT_EQ(jobs(), 0u);
}

// The exactly-once promise rests on the client key being on disk before anything is sent. A data
// folder where the state file cannot be replaced (its temporary name is taken by a folder, which
// stops root as well) must stop the submission before the first request.
TEST_F(SubmitTest, AKeyThatCannotBeSavedSendsNothing) {
  testing::TempDir dir;
  App& app = newApp(true, dir.path());
  const int id = draft(app);
  // Made only after the sign-in and the draft, whose own saves must still succeed.
  std::filesystem::create_directory(dir / "app_state.json.tmp");
  // Forgets the requests of the sign-in, so that the lists checked below hold only what this
  // submission sent.
  svc.knobs().clearRequests();
  auto st = app.submitter().SubmitTask(id);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("无法保存提交记录，为避免重复提交已停止: ", 0), 0u) << st.error().message();
  const Task t = *app.tasks().Get(id);
  EXPECT_EQ(t.Status, status::kFailed);
  EXPECT_EQ(t.ErrorMsg, st.error().message());
  // The claim is given up as well; otherwise the task would count as being in progress and refuse
  // every later try.
  EXPECT_FALSE(t.Run.submitting);
  EXPECT_EQ(sink->countLogs("[任务#" + std::to_string(id) + "] 无法保存提交记录"), 1);
  EXPECT_TRUE(svc.knobs().requests("/up/").empty());
  EXPECT_TRUE(svc.knobs().requests("/bff/submissions").empty());
  EXPECT_EQ(jobs(), 0u);
}

// Upload slots are shared by every submission: a step that ends by a throw must give its slot back,
// or after as many throws as slots every later upload waits forever.
TEST_F(SubmitTest, UploadSlotsComeBackOnEveryWayOut) {
  UploadSlots slots;
  // Five throws against two slots: if a throw kept its slot, the third round would wait forever,
  // as the background context never ends. The slot is released by its destructor while the stack
  // unwinds.
  for (int round = 0; round < 5; ++round) {
    try {
      auto slot = slots.acquire(base::Context::background(), 2);
      ASSERT_TRUE(slot.ok());
      throw std::runtime_error("a malformed answer");
    } catch (const std::runtime_error&) {
    }
  }
  // Limited to five seconds, so that a slot that was not given back shows as a failure and not as
  // a hang.
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 5s);
  auto a = slots.acquire(ctx, 2);
  auto b = slots.acquire(ctx, 2);
  EXPECT_TRUE(a.ok() && b.ok());
  // Both taken now: a third waits until its context ends.
  auto [shortCtx, stop] = base::Context::withCancel(base::Context::background());
  // Cancelled before the call: with both slots held by a and b, the third acquire fails at once
  // and needs no waiting time.
  stop();
  EXPECT_FALSE(slots.acquire(shortCtx, 2).ok());
  cancel();
}

TEST_F(SubmitTest, ADraftBecomesOneQueuedJobAndTwoClicksMakeOneWorker) {
  App& app = newApp();
  const int id = draft(app);
  std::atomic<int> refused{0};
  std::vector<std::thread> clicks;
  for (int i = 0; i < 2; ++i) {
    clicks.emplace_back([&] {
      auto st = app.submitter().SubmitTask(id);
      // Only this one message is counted, so a click refused for another reason does not pass for
      // the loser of the race.
      if (!st.ok() && st.error().message() == "任务正在处理中") ++refused;
    });
  }
  for (auto& t : clicks) t.join();
  // Exactly one: zero would mean two workers on one task, two would mean that neither click got
  // through.
  EXPECT_EQ(refused.load(), 1);
  ASSERT_TRUE(waitFor([&] { return settled(app, id); }));
  const Task t = *app.tasks().Get(id);
  EXPECT_EQ(t.Status, status::kQueued) << t.ErrorMsg;
  EXPECT_FALSE(t.TaskID.empty());
  EXPECT_EQ(t.Submit, SubmitState::Confirmed);
  EXPECT_EQ(t.ClientKey.size(), 36u);
  EXPECT_TRUE(app.own().has(id));
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(sink->countLogs("[任务#" + std::to_string(id) + "] 任务已创建: " + t.TaskID), 1);
}

TEST_F(SubmitTest, ALostCreationAnswerIsFoundInTheLedgerNotCreatedAgain) {
  App& app = newApp();
  const int id = draft(app);
  // The service takes the job but its answer is dropped, once. The client cannot tell this from a
  // request that never arrived, so it looks its key up in the ledger and adopts the job it finds
  // there. Simply sending again would make the count below 2.
  fault("/v1/videos", "POST", 0, 1, /*drop=*/true);
  ASSERT_TRUE(app.submitter().SubmitTask(id).ok());
  ASSERT_TRUE(waitFor([&] { return settled(app, id); }));
  EXPECT_EQ(app.tasks().Get(id)->Status, status::kQueued) << app.tasks().Get(id)->ErrorMsg;
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(sink->countLogs("[任务#" + std::to_string(id) + "] 已对账到任务: "), 1);
}

TEST_F(SubmitTest, AFaultInTheWorkerFailsTheTaskAndTheProgramGoesOn) {
  App& app = newApp();
  // The probe runs inside the worker. An exception that left a thread would end the process
  // through std::terminate, so the worker has to catch it and turn it into a failed task.
  app.submitter().setProbe([](int) { throw std::runtime_error("boom"); });
  const int id = draft(app);
  ASSERT_TRUE(app.submitter().SubmitTask(id).ok());
  ASSERT_TRUE(waitFor([&] { return settled(app, id); }));
  EXPECT_EQ(app.tasks().Get(id)->Status, status::kFailed);
  EXPECT_EQ(app.tasks().Get(id)->ErrorMsg, "内部异常: boom");
  EXPECT_EQ(sink->countLogs("[任务#" + std::to_string(id) + "] 内部异常(已拦截,进程不退出): boom"), 1);

  // The same task goes through once the probe is gone, which shows that the caught exception left
  // no claim behind.
  app.submitter().setProbe(nullptr);
  ASSERT_TRUE(app.submitter().SubmitTask(id).ok());
  ASSERT_TRUE(waitFor([&] { return settled(app, id); }));
  EXPECT_EQ(app.tasks().Get(id)->Status, status::kQueued);
  EXPECT_EQ(jobs(), 1u);
}

TEST_F(SubmitTest, WithoutTheLedgerASubmissionStillMakesOneJob) {
  App& app = newApp();
  const int id = draft(app);
  // The ledger stays away for the whole submission. It guards against duplicates but is not
  // required: the worker logs one warning and creates the job.
  fault("/bff/submissions/*", "", 503, std::nullopt);
  ASSERT_TRUE(app.submitter().SubmitTask(id).ok());
  ASSERT_TRUE(waitFor([&] { return settled(app, id); }));
  EXPECT_EQ(app.tasks().Get(id)->Status, status::kQueued) << app.tasks().Get(id)->ErrorMsg;
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(sink->countLogs("[任务#" + std::to_string(id) + "] ⚠ 提交对账暂不可用,继续提交: "), 1);
}

TEST_F(SubmitTest, ACertainRefusalReleasesTheClaimAndShowsTheClassifiedText) {
  App& app = newApp();
  const int id = draft(app);
  fault("/v1/videos", "POST", 402, 1, false,
        R"({"error":{"code":"insufficient_balance","message":"余额不足"}})");
  ASSERT_TRUE(app.submitter().SubmitTask(id).ok());
  ASSERT_TRUE(waitFor([&] { return settled(app, id); }));
  const Task t = *app.tasks().Get(id);
  EXPECT_EQ(t.Status, status::kFailed);
  EXPECT_EQ(t.Submit, SubmitState::Failed);
  // The expected text is built from the status and the code alone, not from the message in the
  // answer's body.
  EXPECT_EQ(t.ErrorMsg, relay::SubmitClientError(402, "insufficient_balance").String());
  EXPECT_EQ(jobs(), 0u);
  // Submitting again after a certain refusal is a new submission with a new key.
  const std::string oldKey = t.ClientKey;
  ASSERT_TRUE(app.submitter().SubmitTask(id).ok());
  ASSERT_TRUE(waitFor([&] { return settled(app, id); }));
  EXPECT_EQ(app.tasks().Get(id)->Status, status::kQueued);
  // A certain refusal means that no job exists under the old key, so a fresh one cannot create a
  // duplicate. After a lost answer the old key would have to be kept.
  EXPECT_NE(app.tasks().Get(id)->ClientKey, oldKey);
  EXPECT_EQ(jobs(), 1u);
}

TEST_F(SubmitTest, WorkflowFailuresNameTheirCause) {
  App& app = newApp();
  // These drafts pass the checks made in SubmitTask, which therefore returns ok; the worker finds
  // the problem and writes it on the task.
  struct Case {
    std::function<void(TaskRecord&)> edit;
    std::string want;
  } cases[] = {
      {[](TaskRecord& t) { t.Model = "no-such-model"; }, "模型当前不可用: no-such-model"},
      {[](TaskRecord& t) { t.Duration = "five"; }, "时长不合法: five"},
      {[&](TaskRecord& t) {
         // 3 pictures, no video and 1 audio file make 4, one above the limit of 3 for this
         // duration. The audio path holds a picture, which does not matter as the count already
         // fails.
         t.Duration = "15";
         t.Images = {picture(512), picture(512), picture(512)};
         t.Audios = {picture(512)};
       },
       "当前时长档位参考素材最多 3 个(当前 4 个:图片 3 / 视频 0 / 音频 1),请精简后重试"},
      {[&](TaskRecord& t) { t.Images = {picture(512), picture(200, "tiny.png")}; },
       "参考图片 tiny.png 尺寸 200x200 过小:当前模型要求每张不小于 300×300px,请更换更大的图"},
  };
  for (const auto& c : cases) {
    const int id = draft(app);
    testing::editRecord(app.tasks(), id, c.edit);
    ASSERT_TRUE(app.submitter().SubmitTask(id).ok());
    ASSERT_TRUE(waitFor([&] { return settled(app, id); }));
    EXPECT_EQ(app.tasks().Get(id)->ErrorMsg, c.want);
    EXPECT_EQ(app.tasks().Get(id)->Status, status::kFailed);
  }
  EXPECT_EQ(jobs(), 0u);
  // No upload check and no upload may have happened: the faults are found before any file is sent.
  EXPECT_EQ(svc.knobs().uploadCounters().checks, 0);
  EXPECT_EQ(svc.knobs().uploadCounters().formUploads, 0);
}

TEST_F(SubmitTest, AnUploadFailureReachesTheTaskWithoutAddressesOrKeys) {
  App& app = newApp();
  const int id = draft(app);
  // The service's answer carries an address and a key, as a careless server's might. The failure
  // text keeps its opening about the asset, but both must be gone before it reaches the task.
  fault("/up/", "POST", 400, std::nullopt, false,
        R"({"message":"rejected by http://10.1.2.3:9000/bucket?token=sk-abcdef0123456789abcdef"})");
  ASSERT_TRUE(app.submitter().SubmitTask(id).ok());
  ASSERT_TRUE(waitFor([&] { return settled(app, id); }));
  const std::string msg = app.tasks().Get(id)->ErrorMsg;
  EXPECT_EQ(msg.rfind("素材 ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("10.1.2.3"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("sk-abcdef"), std::string::npos) << msg;
  EXPECT_EQ(jobs(), 0u);
}

TEST(SubmitRules, ClientKeysAndFingerprints) {
  const std::string k = newClientKey();
  ASSERT_EQ(k.size(), 36u);
  // The key has the form of a version 4 UUID: 32 hex digits and 4 hyphens make 36 characters,
  // position 14 holds the version, and position 19 the variant, whose top bits 10 allow only 8, 9,
  // a or b.
  EXPECT_EQ(k[14], '4');
  EXPECT_NE(std::string("89ab").find(k[19]), std::string::npos);
  EXPECT_NE(newClientKey(), k);
  Task t;
  t.Prompt = " p ";
  t.Model = "m";
  t.AspectRatio = "9:16";
  t.Resolution = "480p";
  t.Duration = "5";
  // Fields are joined with "|" and the files of a list with ",". An empty list keeps its place, as
  // in "a,b||c", so a file moved from the pictures to the videos changes the hash. The prompt goes
  // in untrimmed.
  EXPECT_EQ(submissionFingerprint(t, {"a", "b"}, {}, {"c"}), base::sha256Hex(" p |m|9:16|480p|5|a,b||c"));
}

}  // namespace
}  // namespace velloran::app
