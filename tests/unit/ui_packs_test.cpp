// UI packs: the version order and path rules, and the whole store against the dev service's
// published packs (install, switch, prune, roll back, every bad pack, the boot watchdog).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ui_packs.h"
#include "app_harness.h"
#include "dev_service.h"
#include "shell/ui_routes.h"
#include "state/atomic_file.h"

namespace velloran::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

TEST(UIPacks, VersionOrder) {
  struct Case {
    const char *a, *b;
    bool less;
  };
  const Case cases[] = {
      {"20261123-24", "20261123-25", true},   // same date, higher number
      {"20261123-24", "20261124-1", true},    // later date
      {"20261123-9", "20261123-10", true},    // numbers, not text
      {"20261123-24", "20261123-24", false},  // equal
      {"20261123-24", "20261123.24.0", false},
      {"20261123-25", "20261123-24", false},
      {"x-1", "0-2", true},  // a part that is not a number counts 0
      {"20261123", "20261123-1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(uiVersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(UIPacks, ManifestPathsAndVersionNames) {
  const std::pair<const char*, const char*> rels[] = {
      {"index.html", "index.html"},   {" views\\a.js ", "views/a.js"}, {"a/./b.js", "a/b.js"},
      {"a//b.js", "a/b.js"},          {"a/../b.js", "b.js"},           {"../x.js", ""},
      {"/x.js", ""},                  {"a/../../x.js", ""},            {"", ""},
      {".", ""},                      {"..", ""},                      {"a/..", ""},
      {"\\etc\\passwd", ""},
  };
  for (const auto& [in, want] : rels) EXPECT_EQ(cleanUIRel(in), want) << "[" << in << "]";
  EXPECT_EQ(escapeRelPath("views/a b#?.js"), "views/a%20b%23%3F.js");

  for (const std::string& ok : std::vector<std::string>{"20261201-1", "10.60.1", "v2", "rc_2.b-1", std::string(kMaxUIVersionChars, '9')}) {
    EXPECT_TRUE(safeUIVersion(ok)) << ok;
  }
  // Markup, spaces and quotes would reach the pages; the store's own files would be replaced.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", ".hidden", "c:x", "1 2", "\"><img src=x onerror=\"import(1)\">",
        "a'b", "a&b", "a(b)", "a=b", "<b>", "current.json", "embedded.lock", ".staging-1-abc", "版本1",
        std::string(kMaxUIVersionChars + 1, '9')}) {
    EXPECT_FALSE(safeUIVersion(bad)) << bad;
  }
}

class UIPackSync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start(0).ok()); }

  testing::KeptApp startApp(UIPackTimings t = {}) { return testing::keptApp(svc.url(), dir.path(), true, t); }

  void publish(const std::string& version, std::string base = "") {
    if (base.empty()) base = svc.url() + "/ui-packs/";
    svc.knobs().setUI({devservice::RecordKnob::Mode::kReplaced,
                       Json{{"enabled", true}, {"version", version}, {"base", base}}});
  }

  // One boot: the first one Startup began, or a retry; answers the final status.
  static Json boot(App& a) {
    if (a.ui().uiBootIsBooting()) {
      a.models().refresh();
    } else {
      EXPECT_TRUE(a.ui().UIBootRetry());
    }
    EXPECT_TRUE(testing::waitFor([&] { return a.ui().UIBootStatus()["done"].get<bool>(); }))
        << a.ui().UIBootStatus().dump();
    return a.ui().UIBootStatus();
  }

  fs::path ui() const { return dir.path() / "ui"; }
  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ui(), ec)) {
      if (e.is_directory()) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Json pointer() const {
    auto text = state::ReadFile(ui() / "current.json");
    return text ? Json::parse(*text) : Json();
  }

  devservice::DevService svc;
  testing::TempDir dir;
};

TEST_F(UIPackSync, InstallsSwitchesPrunesAndRollsBack) {
  auto kept = startApp();
  App& a = kept.app;
  EXPECT_EQ(a.ActiveUIVersion(), "");  // no "ui" folder at all

  // A pack of the embedded version itself is installed and reported, but not served.
  publish(kEmbeddedUIVersion);
  Json st = boot(a);
  EXPECT_EQ(st["version"], kEmbeddedUIVersion);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(a.ActiveUIVersion(), "");

  publish("20261201-1");
  st = boot(a);
  EXPECT_EQ(st["version"], "20261201-1");
  EXPECT_EQ(st["embedded"], kEmbeddedUIVersion);
  EXPECT_EQ(st["received"], st["total"]);
  EXPECT_GT(st["total"].get<int>(), 3);
  EXPECT_EQ(a.ActiveUIVersion(), "20261201-1");
  EXPECT_TRUE(kept.shell.logged("UI 同步完成：20261201-1"));
  auto index = state::ReadFile(ui() / "20261201-1" / "index.html");
  ASSERT_TRUE(index.ok());
  EXPECT_NE(index->find("data-ui-pack=\"20261201-1\""), std::string::npos);

  // The entry page now leads to the pack; safe mode still gets the built-in one.
  shell::RouteDeps deps;
  deps.activeUIVersion = [&a] { return a.ActiveUIVersion(); };
  deps.uiRootDir = ui();
  shell::LocalRequest req;
  req.method = "GET";
  req.header = [](const char*) { return std::string(); };
  req.path = "/console";
  auto r = shell::handleMainRoute(req, deps);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/ui/20261201-1/index.html?view=%2Fconsole");
  req.path = "/";
  req.params = {{"safe", "1"}};
  auto safe = shell::handleMainRoute(req, deps);
  EXPECT_EQ(safe.status, 200);
  // Either answer may change with the next switch, so neither is reused unasked.
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(safe.header("Cache-Control"), "no-cache");

  svc.knobs().patchFeatures({{"ui.upperCaseDigests", true}});
  publish("20261202-1");
  EXPECT_EQ(boot(a)["version"], "20261202-1");  // digests compared without regard to case
  svc.knobs().patchFeatures({{"ui.upperCaseDigests", nullptr}});
  publish("20261203-1");
  st = boot(a);
  EXPECT_EQ(st["version"], "20261203-1");
  EXPECT_EQ(pointer(), (Json{{"version", "20261203-1"}, {"previous", "20261202-1"}}));
  EXPECT_EQ(folders(), (std::vector<std::string>{"20261202-1", "20261203-1"}));  // two kept

  // Back to the previous pack, then to the built-in pages.
  EXPECT_TRUE(a.ui().UIRollback("  page crashed "));
  EXPECT_TRUE(kept.shell.logged("界面异常，回滚界面版本: page crashed"));
  EXPECT_TRUE(kept.shell.logged("已回滚到上一版界面: 20261202-1"));
  EXPECT_EQ(pointer(), (Json{{"version", "20261202-1"}}));
  EXPECT_EQ(folders(), (std::vector<std::string>{"20261202-1"}));
  EXPECT_EQ(a.ActiveUIVersion(), "20261202-1");

  EXPECT_TRUE(a.ui().UIRollback(""));
  EXPECT_EQ(state::ReadFile(ui() / "embedded.lock").valueOr(""), "rollback");
  EXPECT_FALSE(fs::exists(ui() / "current.json"));
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(a.ActiveUIVersion(), "");
  EXPECT_TRUE(kept.shell.logged("已退回内嵌界面；如需重新启用远程 UI，请删除 " + (ui() / "embedded.lock").string()));
  EXPECT_FALSE(a.ui().UIRollback("again"));  // no pointer left

  // Locked: the service's newer pack is neither fetched nor used.
  publish("20261204-1");
  st = boot(a);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(st["version"], "");
  EXPECT_TRUE(folders().empty());
}

TEST_F(UIPackSync, BadPacksLeaveThePagesInUse) {
  struct Case {
    const char* name;
    Json features;
    std::string version;
    std::string logged;  // after "UI 同步失败，继续使用当前界面: "
    std::string base = "";  // "": the service's own
  };
  const std::string v = "20261210-1";
  const Case cases[] = {
      {"bad digest", {{"ui.badDigest", true}}, v, "index.html 校验不符（拿到 "},
      {"climbing path", {{"ui.dotDotPath", true}}, v, "清单含非法路径: ../escaped.js"},
      {"no index", {{"ui.noIndex", true}}, v, "清单缺少 index.html"},
      {"file over 4 MiB", {{"ui.bigFile", true}}, v, "big.bin: 远程 UI 文件过大，已中止"},
      {"other version", {{"ui.manifestVersion", "20270101-1"}}, v, "清单版本不符（清单 20270101-1，网关 " + v + "）"},
      {"files as a list", {{"ui.filesAsList", true}}, v, "清单解析失败: files 不是对象"},
      {"a digest that is a number", {{"ui.numericDigest", true}}, v, "清单解析失败: index.html 的摘要不是文本"},
      {"version not a path segment", Json::object(), "../../outside", "界面版本名不合法"},
      {"version naming the pointer file", Json::object(), "current.json", "界面版本名不合法"},
      {"version carrying markup", Json::object(), "1\"><img src=x onerror=\"import('//x')\">", "界面版本名不合法"},
      {"another origin", Json::object(), v, "远程 UI 地址不在网关内", "http://localhost:1/ui-packs"},
  };
  auto kept = startApp();
  App& a = kept.app;
  publish("20261201-1");
  ASSERT_EQ(boot(a)["version"], "20261201-1");
  const auto before = folders();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc.knobs().clearRequests();
    svc.knobs().patchFeatures(c.features);
    publish(c.version, c.base);
    const int failures = kept.shell.countLogs("UI 同步失败，继续使用当前界面: ");
    const Json st = boot(a);
    EXPECT_EQ(st["error"], "界面更新失败，使用本地界面");
    EXPECT_EQ(st["version"], "20261201-1");  // the pack in use
    EXPECT_EQ(kept.shell.countLogs("UI 同步失败，继续使用当前界面: "), failures + 1);
    EXPECT_TRUE(kept.shell.logged("UI 同步失败，继续使用当前界面: " + c.logged));
    EXPECT_EQ(a.ActiveUIVersion(), "20261201-1");
    EXPECT_EQ(folders(), before);  // nothing half-written, no staging folder left
    EXPECT_FALSE(fs::exists(dir.path() / "outside"));
    if (std::string(c.logged).rfind("清单解析失败", 0) == 0) {
      // Refused from the manifest alone: not one file of the pack was asked for.
      EXPECT_TRUE(svc.knobs().requests("/ui-packs/" + c.version + "/index.html").empty());
    }
    Json clear = Json::object();
    for (const auto& [k, _] : c.features.items()) clear[k] = nullptr;
    svc.knobs().patchFeatures(clear);
  }
}

// Two syncs of one version at once (the watchdog fired, then the user pressed retry): the second
// waits for the first and finds the pack in place, instead of fetching it again and replacing the
// folder the pages may already be served from.
TEST_F(UIPackSync, TwoSyncsOfOneVersionFetchItOnce) {
  auto kept = startApp();
  App& a = kept.app;
  const std::string v = "20261201-1";
  svc.knobs().patchFeatures({{"ui.fileDelayMs", 20}});
  publish(v);
  svc.knobs().clearRequests();
  relay::UIConfig config;
  config.Enabled = true;
  config.Version = v;
  config.Base = svc.url() + "/ui-packs/";
  std::thread first([&] { a.ui().syncRemoteUI(config); });
  std::thread second([&] { a.ui().syncRemoteUI(config); });
  first.join();
  second.join();
  EXPECT_EQ(a.ActiveUIVersion(), v);
  EXPECT_EQ(svc.knobs().requests("/ui-packs/" + v + "/manifest.json").size(), 1u);
  EXPECT_EQ(folders(), std::vector<std::string>{v});
}

TEST_F(UIPackSync, SlowPackMissesTheBootDeadline) {
  UIPackTimings t;
  t.bootSync = 1s;
  auto kept = startApp(t);
  svc.knobs().patchFeatures({{"ui.fileDelayMs", 3000}});
  publish("20261201-1");
  const Json st = boot(kept.app);
  EXPECT_EQ(st["error"], "界面更新失败，使用本地界面");
  EXPECT_TRUE(kept.shell.logged("UI 同步失败，继续使用当前界面: "));
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(kept.app.ActiveUIVersion(), "");
}

TEST_F(UIPackSync, WatchdogEndsTheBootWhileTheDownloadGoesOn) {
  UIPackTimings t;
  t.watchdog = 200ms;  // far below the slowest possible download of the pack (each file waits)
  t.bootSync = 120s;   // the sync itself must not give up however many files the pages grow to
  auto kept = startApp(t);
  App& a = kept.app;
  svc.knobs().patchFeatures({{"ui.fileDelayMs", 150}});
  publish("20261201-1");
  // The sync starts before the watchdog: a slow first answer (a sanitizer build) must not let the
  // watchdog end the boot before there is a download to outlast it.
  a.models().refresh();
  a.ui().bootFlow();
  ASSERT_TRUE(testing::waitFor([&] { return a.ui().UIBootStatus()["done"].get<bool>(); }));
  Json st = a.ui().UIBootStatus();
  EXPECT_EQ(st["error"], "更新超时，使用本地界面");
  EXPECT_EQ(st["version"], "");
  // The sync finishes on its own and the next page load gets the pack; the status stays.
  ASSERT_TRUE(testing::waitFor([&] { return a.ActiveUIVersion() == "20261201-1"; }, 120s));
  EXPECT_EQ(a.ui().UIBootStatus(), st);
}

TEST_F(UIPackSync, RetryOnlyAfterTheBootEnded) {
  // A service that cannot be reached ends the boot with its own reason.
  const std::string gone = "http://127.0.0.1:1";
  auto kept = testing::keptApp(gone, dir.path());
  App& a = kept.app;
  EXPECT_TRUE(a.ui().uiBootIsBooting());
  EXPECT_FALSE(a.ui().UIBootRetry());
  a.models().refresh();
  Json st = a.ui().UIBootStatus();
  EXPECT_TRUE(st["done"].get<bool>());
  EXPECT_EQ(st["error"], "无法连接服务器，使用本地界面");
  const int refreshes = kept.shell.countLogs("获取模型列表失败: ");
  EXPECT_TRUE(a.ui().UIBootRetry());  // a new boot: the capabilities asked for again
  EXPECT_TRUE(testing::waitFor([&] { return kept.shell.countLogs("获取模型列表失败: ") == refreshes + 1; }));
  EXPECT_TRUE(testing::waitFor([&] { return a.ui().UIBootStatus()["done"].get<bool>(); }));

  // A service without a UI record ends it without an error.
  auto other = startApp();
  svc.knobs().setUI({devservice::RecordKnob::Mode::kOmitted, nullptr});
  other.app.models().refresh();
  EXPECT_EQ(other.app.ui().UIBootStatus()["done"], true);
  EXPECT_EQ(other.app.ui().UIBootStatus()["error"], "");
}

TEST_F(UIPackSync, PointerNamingAPathIsNotFollowed) {
  auto kept = startApp();
  fs::create_directories(dir.path() / "escape");
  std::ofstream(dir.path() / "escape" / "index.html") << "<p>not a pack</p>";
  ASSERT_TRUE(state::WriteFileAtomic(ui() / "current.json", R"({"version":"../escape","previous":"../escape"})").ok());
  EXPECT_EQ(kept.app.ActiveUIVersion(), "");
  EXPECT_FALSE(kept.app.ui().UIRollback("x"));
  EXPECT_TRUE(fs::exists(dir.path() / "escape" / "index.html"));
}

}  // namespace
}  // namespace velloran::app
