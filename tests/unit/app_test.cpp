/*
 * Drives a whole App against a recording shell and checks what it loads from disk, saves, emits to
 * the window and answers to method calls. The state file and the shell's screens have to be in
 * place before Startup, so tests that prepare them write the file first or ask keptApp not to
 * start. Effects are then read back from the folder or from the shell's recorded events. The last
 * cases need no App: they exercise the method table, the binder and the error text directly.
 */
#include "app/app.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/binder.h"
#include "app/state_file.h"
#include "dev_service.h"
#include "app_harness.h"
#include "task_fixture.h"
#include "test_util.h"

namespace velloran::app {
namespace {

using base::Json;

using testing::keptApp;
using testing::RecordingShell;

TEST(AppTest, WindowSizeFromTheChosenScreen) {
  struct Case {
    std::vector<Screen> screens;
    // Expected sizes are four fifths of the chosen screen: 2560 × 1440 gives 2048 × 1152. For 1000
    // × 700 that would be 800 × 560, but 960 × 600 is wanted, so a small screen meets a minimum. A
    // current screen beats a primary one, and without screens there is no size.
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {{{1000, 700}}, std::make_pair(960, 600)},
      {{{2560, 1440}}, std::make_pair(2048, 1152)},
      {{{1920, 1080}, {2560, 1440, false, true}}, std::make_pair(2048, 1152)},  // primary
      {{{1920, 1080, false, true}, {1280, 1000, true, false}}, std::make_pair(1024, 800)},  // current
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windowSizeForScreens(c.screens), c.want);
}

TEST(AppTest, StartupSizesWindowLoadsStateAndCreatesTheDownloadFolder) {
  testing::TempDir dir;
  const auto downloads = dir / "my videos";
  testing::writeAll(dir / kStateFileName,
                    R"({"version":4,"download_dir":")" + downloads.string() +
                        R"(","asset_dir":"refs","auto_match_assets":false,"task_id_counter":3,)"
                        R"("tasks":[{"id":2,"prompt":"p","status_text":"排队中","task_id":"s"}]})");
  // Left unstarted because Startup reads the screens: the list has to be filled before it runs.
  // Both names are references into the kept App, which stays alive until the test ends.
  auto [app, shell] = keptApp("http://127.0.0.1:1", dir.path(), false);
  shell.screenList = {{2560, 1440}};
  app.Startup(&shell);

  EXPECT_TRUE(std::filesystem::is_directory(downloads));
  EXPECT_EQ(app.folders().downloadDir(), downloads.string());
  EXPECT_EQ(app.folders().assetDir(), "refs");
  EXPECT_FALSE(app.folders().autoMatch());
  ASSERT_EQ(app.tasks().List().size(), 1u);
  // The file says the task was queued under a service id. A restart cannot know what happened
  // since, so it comes back as waiting to be checked again.
  EXPECT_EQ(app.tasks().List()[0].Status, "待重查");
  // Centring is awaited, as it may happen after Startup has returned; the size is read only once
  // it is seen.
  EXPECT_TRUE(testing::waitFor([&] { return shell.centered.load(); }));
  EXPECT_EQ(shell.size(), std::make_pair(2048, 1152));

  // Without a state file: the default download folder inside the data directory.
  testing::TempDir fresh;
  auto other = keptApp("http://127.0.0.1:1", fresh.path());
  EXPECT_TRUE(std::filesystem::is_directory(fresh / kDownloadFolderName));
  EXPECT_TRUE(other.app.folders().autoMatch());
}

// A state file that cannot be read starts an empty list, as before, but is kept aside first:
// otherwise the next save would replace it and every task in it would be gone without a trace.
TEST(AppTest, AnUnreadableStateFileIsKeptAsideAndSaid) {
  testing::TempDir dir;
  const std::string good = R"({"version":4,"task_id_counter":2,"tasks":[{"id":1,"prompt":"old task"}]})";
  // Half of a valid document leaves its braces and strings open, so parsing must fail, and the
  // exact bytes can be compared with the copy later.
  const std::string truncated = good.substr(0, good.size() / 2);
  testing::writeAll(dir / kStateFileName, truncated);
  // An earlier damaged copy with the same second's name must survive too.
  auto [app, shell] = keptApp("http://127.0.0.1:1", dir.path());
  EXPECT_TRUE(app.tasks().List().empty());
  const int id = app.commands().CreateTask({.Prompt = "new task"});
  EXPECT_GT(id, 0);
  // This save writes the state file anew. Without the copy set aside at startup, it would destroy
  // the only trace of the old task.
  ASSERT_TRUE(app.tasks().Save().ok());

  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind(std::string(kStateFileName) + ".damaged-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::readAll(aside[0]), truncated);
  EXPECT_NE(testing::readAll(dir / kStateFileName).find("new task"), std::string::npos);
  const auto logs = shell.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("任务状态文件无法读取"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find(aside[0].filename().string()), std::string::npos) << logs[0];

  // The next damaged file in the same second gets a name of its own.
  testing::writeAll(dir / kStateFileName, "{");
  auto again = setAsideDamaged(dir / kStateFileName);
  ASSERT_TRUE(again.ok());
  // Holds whether or not the clock has moved on to another second between the two copies.
  EXPECT_NE(*again, aside[0]);
  EXPECT_EQ(testing::readAll(aside[0]), truncated);
  EXPECT_EQ(testing::readAll(*again), "{");
}

// References are a set: a page sending a path twice (or a task copied with a doubled list)
// stores it once, in the order first named, on creation and on edit.
TEST(AppTest, TaskReferencesAreStoredOnceEach) {
  testing::TempDir dir;
  auto [app, shell] = keptApp("http://127.0.0.1:1", dir.path());
  const std::string a = (dir / "a.png").string(), b = (dir / "b.png").string(), v = (dir / "v.mp4").string();
  for (const auto& p : {a, b, v}) testing::writeAll(p, "x");
  // Five entries name two files: the one padded with spaces counts as the same path, so trimming
  // has to come before the comparison.
  SubmitRequest req{.Prompt = "两张图", .Images = {a, b, a, " " + a + " ", b}, .Videos = {v, v}};
  const int id = app.commands().CreateTask(req);
  auto t = app.tasks().Get(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Images, (std::vector<std::string>{a, b}));
  EXPECT_EQ(t->Videos, (std::vector<std::string>{v}));
  // An edit takes its order from the new list alone: b, b, a is stored as b, a, although the task
  // held a, b before.
  req.Images = {b, b, a};
  ASSERT_TRUE(app.commands().UpdateTask(id, req).ok());
  EXPECT_EQ(app.tasks().Get(id)->Images, (std::vector<std::string>{b, a}));
}

TEST(AppTest, EmitLogFiltersBareStatusWords) {
  testing::TempDir dir;
  auto [app, shell] = keptApp("http://127.0.0.1:1", dir.path(), false);
  app.events().log("before startup");  // no window yet: dropped
  app.Startup(&shell);
  // The words are matched after trimming and without regard to case, and blank lines are dropped
  // as well.
  for (const char* quiet : {"  OK  ", "Queued", "success", "SUCCESSFUL", "pending", "processing", "", "  \n"}) {
    app.events().log(quiet);
  }
  // A status word inside a longer line does not silence it; only the surrounding white space goes.
  app.events().log("  [任务#3] 已提交 OK \n");
  auto events = shell.snapshot();
  // Exactly one event: neither the line logged before Startup nor the eight quiet ones may reach
  // the window, not even late.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "app:log");
  EXPECT_EQ(events[0].second, Json::parse(R"({"text":"[任务#3] 已提交 OK"})"));
}

TEST(AppTest, TaskEventsCarryTheWholeRecord) {
  testing::TempDir dir;
  auto [app, shell] = keptApp("http://127.0.0.1:1", dir.path());
  Task t = app.tasks().add({});
  testing::editRecord(app.tasks(), t.ID, [](TaskRecord& r) { r.TaskID = "s"; });
  ASSERT_TRUE(app.tasks().beginDownload(t.ID).ok());
  ASSERT_TRUE(app.tasks().downloadProgress(t.ID, 25, 100, 7).ok());
  auto events = shell.snapshot();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "task:progress");
  // Compared as encoded text, so the order of the fields counts too. The progress is 25 / 100 =
  // 0.25.
  EXPECT_EQ(base::encodeJson(events.back().second),
            R"({"id":1,"status":"下载中","progress":0.25,"videoUrl":"","downloaded":25,)"
            R"("downloadTotal":100,"downloadSpeed":7})");
}

TEST(AppTest, AStartedAppStopsItsBackgroundWorkAtOnceAndIsDestroyed) {
  // Every worker (the follower's repeating tick, the models refresh, the UI pack's watchdog and
  // sync, a submission on its way) waits on the App's context: the stop wakes them all, and the
  // destructor has nothing left to wait for.
  devservice::DevService svc;
  ASSERT_TRUE(svc.start(0).ok());
  testing::TempDir dir;
  // Declared before the App so that it is destroyed after it: the App holds a plain pointer to
  // this shell.
  testing::RecordingShell shell;
  {
    // The last argument starts the background workers, which keptApp leaves off; without them
    // there would be nothing to stop here.
    app::App a(std::make_unique<relay::Client>(svc.url()), dir.path(), true);
    a.Startup(&shell);
    ASSERT_TRUE(a.account().Login("demo", "demo-pass-123").OK);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(a.Shutdown(std::chrono::seconds(20)).empty());
    // Shutdown may take up to 20 seconds, but a stop that wakes its workers ends far sooner. A
    // worker sleeping out its interval would show up as a time over 2 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / kStateFileName));
}

TEST(AppTest, ShutdownSavesOnceAndQuitNeedsAWindow) {
  testing::TempDir dir;
  auto [app, shell] = keptApp("http://127.0.0.1:1", dir.path(), false);
  app.Quit();  // before Startup: nothing to ask
  EXPECT_EQ(shell.quits, 0);
  // Before Startup has loaded the list, the methods that use it refuse.
  auto early = app.methods().call("CreateTask", Json::array());
  ASSERT_TRUE(early.has_value() && !early->ok());
  EXPECT_EQ(early->error().message(), "程序尚未启动完成");
  app.Startup(&shell);
  testing::editRecord(app.tasks(), app.tasks().add({}).ID, [](TaskRecord& t) { t.Prompt = "unsaved"; });
  app.Shutdown();
  EXPECT_NE(testing::readAll(dir / kStateFileName).find("unsaved"), std::string::npos);
  // With the file removed, a second save would be visible as a new file. The second Shutdown must
  // not create one.
  std::filesystem::remove(dir / kStateFileName);
  app.Shutdown();
  EXPECT_FALSE(std::filesystem::exists(dir / kStateFileName));

  auto r = app.methods().call("Quit", Json::array());
  ASSERT_TRUE(r.has_value() && r->ok());
  EXPECT_EQ(shell.quits, 1);
}

TEST(AppTest, MethodTableDispatch) {
  MethodTable table;
  table.add("Echo", [](const Json& args) -> base::Result<Json> {
    auto s = argString(args, 0);
    if (!s) return s.error();
    auto n = argInt(args, 1);
    if (!n) return n.error();
    return Json::array({*s, *n});
  });
  table.add("Throws", [](const Json& args) -> base::Result<Json> { return args.at(5); });

  // An unknown name gives no answer at all, which is distinct from a known method that answers
  // with an error.
  EXPECT_FALSE(table.call("Nope", Json::array()).has_value());
  EXPECT_EQ(table.call("Echo", Json::parse(R"(["a", 3.0])"))->value(), Json::parse(R"(["a",3])"));
  // Missing arguments read as the empty value of their type, while one of the wrong type is an
  // error. A whole number written 3.0 passes as an integer.
  EXPECT_EQ(table.call("Echo", Json::array())->value(), Json::parse(R"(["",0])"));
  struct Case {
    const char* name;
    Json args;
    const char* want;
  } cases[] = {
      {"Echo", Json::parse(R"([1])"), "argument 1 must be a string"},
      {"Echo", Json::parse(R"(["a", 1.5])"), "argument 2 must be an integer"},
      {"Echo", Json::parse(R"({"a":1})"), "arguments must be a JSON array"},
  };
  for (const auto& c : cases) {
    auto r = table.call(c.name, c.args);
    ASSERT_TRUE(r.has_value() && !r->ok());
    EXPECT_EQ(r->error().message(), c.want);
  }
  auto thrown = table.call("Throws", Json::array());
  ASSERT_TRUE(thrown.has_value() && !thrown->ok());  // a throwing handler is an error, not a crash
  EXPECT_EQ(thrown->error().message().rfind("Throws failed", 0), 0u);
}

TEST(AppTest, BinderReadsArgumentsByTypeAndGatesEveryMethod) {
  // The parameter types of these methods are all the binder has to go by when it reads the JSON
  // arguments.
  struct Target {
    Json mix(int id, const std::string& s, bool b, double x) { return Json::array({id, s, b, x}); }
    base::Status check(int id) { return id > 0 ? base::Status() : base::Error("bad id"); }
    void touch() { ++touched; }
    int touched = 0;
  } t;
  MethodTable table;
  bool open = false;
  // The gate is asked at call time and sees the flag by reference, so opening it later takes
  // effect without binding anything again.
  Binder b(table, [&]() -> std::optional<base::Error> {
    if (!open) return base::Error("closed");
    return std::nullopt;
  });
  b.bind("Mix", &t, &Target::mix);
  b.bind("Check", &t, &Target::check);
  b.bindEarly("Touch", &t, &Target::touch);

  EXPECT_EQ(table.call("Mix", Json::array())->error().message(), "closed");
  EXPECT_TRUE(table.call("Touch", Json::array())->ok());  // early methods pass the gate
  EXPECT_EQ(t.touched, 1);
  open = true;
  // 4294967296 is 2^32, one more than 32 bits can hold, and must be refused rather than wrapped to
  // 0. A successful Status has no value of its own and is answered as null.
  struct Case {
    const char* name;
    const char* args;
    const char* want;  // the answer, or the error text
  } cases[] = {
      {"Mix", R"([3, "a", true, 0.5])", R"([3,"a",true,0.5])"},
      {"Mix", R"([])", R"([0,"",false,0])"},
      {"Mix", R"([3.0, "a"])", R"([3,"a",false,0])"},
      {"Mix", R"(["3"])", "argument 1 must be an integer"},
      {"Mix", R"([1, 2])", "argument 2 must be a string"},
      {"Mix", R"([1, "a", 1])", "argument 3 must be true or false"},
      {"Mix", R"([4294967296])", "argument 1 is out of range"},
      {"Check", R"([1])", "null"},
      {"Check", R"([0])", "bad id"},
  };
  for (const auto& c : cases) {
    auto r = table.call(c.name, Json::parse(c.args));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok() ? base::encodeJson(r->value()) : r->error().message(), c.want) << c.name << c.args;
  }
}

TEST(AppTest, ErrTextPrefersTheServiceErrorAndScrubs) {
  using base::Error;
  EXPECT_EQ(errText(std::optional<Error>()), "");
  // Two layers, each with a link: the outer text is dropped in favour of the service's message,
  // and the link inside that message is hidden.
  Error api = Error::wrap("查询任务 https://x.example/v1/videos/1",
                          Error::api(404, "not_found", "任务不存在 http://h/a"));
  EXPECT_EQ(errText(api), "任务不存在 [已隐藏]");
  // Without a service error only the shape is left: the dialling words, the address and the reason
  // each turn into a star.
  EXPECT_EQ(errText(Error("dial tcp 10.1.1.1:80: connection refused")), "* *: *");
}

}  // namespace
}  // namespace velloran::app
