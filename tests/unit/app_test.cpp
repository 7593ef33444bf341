#include "app/app.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/state_file.h"
#include "test_util.h"

namespace velloran::app {
namespace {

using base::Json;

class FakeShell : public WindowShell {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(event, payload);
  }
  base::Result<std::vector<Screen>> screens() override {
    if (screenList.empty()) return base::Error("no screens");
    return screenList;
  }
  void setSize(int w, int h) override {
    std::lock_guard lk(mu);
    size = {w, h};
  }
  void center() override { centered = true; }
  void quit() override { ++quits; }

  std::vector<std::pair<std::string, Json>> snapshot() {
    std::lock_guard lk(mu);
    return events;
  }

  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<Screen> screenList;
  std::pair<int, int> size{0, 0};
  std::atomic<bool> centered{false};
  std::atomic<int> quits{0};
};

// An App lives until the process ends (its background workers are never joined), and so does the
// shell it was started with: tests keep both alive the same way the program does.
template <typename T>
T* keepAlive(std::unique_ptr<T> p) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<void>> kept;
  std::lock_guard lk(mu);
  kept.push_back(std::shared_ptr<T>(std::move(p)));
  return static_cast<T*>(kept.back().get());
}

App* makeApp(const std::filesystem::path& dataDir) {
  return keepAlive(std::make_unique<App>(std::make_unique<relay::Client>("http://127.0.0.1:1"), dataDir, false));
}
FakeShell& makeShell() { return *keepAlive(std::make_unique<FakeShell>()); }

TEST(AppTest, WindowSizeFromTheChosenScreen) {
  struct Case {
    std::vector<Screen> screens;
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
  FakeShell& shell = makeShell();
  shell.screenList = {{2560, 1440}};
  auto app = makeApp(dir.path());
  app->Startup(&shell);

  EXPECT_TRUE(std::filesystem::is_directory(downloads));
  EXPECT_EQ(app->downloadDir(), downloads.string());
  EXPECT_EQ(app->assetDir(), "refs");
  EXPECT_FALSE(app->autoMatch());
  ASSERT_EQ(app->tasks().List().size(), 1u);
  EXPECT_EQ(app->tasks().List()[0].Status, "待重查");
  for (int i = 0; i < 500 && !shell.centered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(shell.centered);
  EXPECT_EQ(shell.size, std::make_pair(2048, 1152));

  // Without a state file: the default download folder inside the data directory.
  testing::TempDir fresh;
  auto other = makeApp(fresh.path());
  FakeShell& quiet = makeShell();
  other->Startup(&quiet);
  EXPECT_TRUE(std::filesystem::is_directory(fresh / kDownloadFolderName));
  EXPECT_TRUE(other->autoMatch());
}

TEST(AppTest, EmitLogFiltersBareStatusWords) {
  testing::TempDir dir;
  FakeShell& shell = makeShell();
  auto app = makeApp(dir.path());
  app->emitLog("before startup");  // no window yet: dropped
  app->Startup(&shell);
  for (const char* quiet : {"  OK  ", "Queued", "success", "SUCCESSFUL", "pending", "processing", "", "  \n"}) {
    app->emitLog(quiet);
  }
  app->emitLog("  [任务#3] 已提交 OK \n");
  auto events = shell.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "app:log");
  EXPECT_EQ(events[0].second, Json::parse(R"({"text":"[任务#3] 已提交 OK"})"));
}

TEST(AppTest, TaskEventsCarryTheWholeRecord) {
  testing::TempDir dir;
  FakeShell& shell = makeShell();
  auto app = makeApp(dir.path());
  app->Startup(&shell);
  Task t = app->tasks().Add({});
  app->tasks().SetDownloadProgress(t.ID, 25, 100, 7);
  auto events = shell.snapshot();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "task:progress");
  EXPECT_EQ(base::encodeJson(events.back().second),
            R"({"id":1,"status":"下载中","progress":0.25,"videoUrl":"","downloaded":25,)"
            R"("downloadTotal":100,"downloadSpeed":7})");
}

TEST(AppTest, ShutdownSavesOnceAndQuitNeedsAWindow) {
  testing::TempDir dir;
  FakeShell& shell = makeShell();
  auto app = makeApp(dir.path());
  app->Quit();  // before Startup: nothing to ask
  EXPECT_EQ(shell.quits, 0);
  app->Startup(&shell);
  app->tasks().Update(app->tasks().Add({}).ID, [](Task& t) { t.Prompt = "unsaved"; });
  app->Shutdown();
  EXPECT_NE(testing::readAll(dir / kStateFileName).find("unsaved"), std::string::npos);
  std::filesystem::remove(dir / kStateFileName);
  app->Shutdown();
  EXPECT_FALSE(std::filesystem::exists(dir / kStateFileName));

  auto r = app->methods().call("Quit", Json::array());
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

  EXPECT_FALSE(table.call("Nope", Json::array()).has_value());
  EXPECT_EQ(table.call("Echo", Json::parse(R"(["a", 3.0])"))->value(), Json::parse(R"(["a",3])"));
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

TEST(AppTest, ErrTextPrefersTheServiceErrorAndScrubs) {
  using base::Error;
  EXPECT_EQ(errText(std::optional<Error>()), "");
  Error api = Error::wrap("查询任务 https://x.example/v1/videos/1",
                          Error::api(404, "not_found", "任务不存在 http://h/a"));
  EXPECT_EQ(errText(api), "任务不存在 [已隐藏]");
  EXPECT_EQ(errText(Error("dial tcp 10.1.1.1:80: connection refused")), "* *: *");
}

TEST(AppTest, ExecCmdStartsWithoutWaiting) {
  testing::TempDir dir;
  auto marker = dir / "ran";
  ASSERT_TRUE(execCmd("sh", {"-c", "touch '" + marker.string() + "'"}).ok());
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  auto bad = execCmd("/no/such/program", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::findErrno(bad.error()), ENOENT);
}

}  // namespace
}  // namespace velloran::app
