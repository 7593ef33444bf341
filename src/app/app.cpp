#include "app/app.h"

#include "app/state_file.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "base/worker.h"
#include "relay/scrub.h"
#include "state/data_dir.h"

extern char** environ;

namespace velloran::app {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

std::optional<std::pair<int, int>> windowSizeForScreens(const std::vector<Screen>& screens) {
  if (screens.empty()) return std::nullopt;
  auto pick = std::find_if(screens.begin(), screens.end(), [](auto& s) { return s.IsCurrent; });
  if (pick == screens.end()) {
    pick = std::find_if(screens.begin(), screens.end(), [](auto& s) { return s.IsPrimary; });
  }
  if (pick == screens.end()) pick = screens.begin();
  return std::make_pair(std::max(pick->Width * 4 / 5, 960), std::max(pick->Height * 4 / 5, 600));
}

std::string errText(const Error& err) {
  if (const base::APIError* api = base::findAPIError(err)) return relay::ScrubErrMsg(api->text());
  return relay::ScrubErrMsg(err.message());
}

std::string errText(const std::optional<Error>& err) { return err ? errText(*err) : std::string(); }

base::Status execCmd(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error::fromErrno(rc, "start " + program);
  // Not waited for by the caller, but reaped so it does not linger as a zombie.
  base::startWorker("reap", [pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

App::App(std::unique_ptr<relay::Client> client, fs::path dataDir, bool backgroundWorkers)
    : relay_(std::move(client)), dataDir_(std::move(dataDir)), backgroundWorkers_(backgroundWorkers) {
  bindMethods();
}

void App::bindMethods() {
  using R = base::Result<Json>;
  methods_.add("Quit", [this](const Json&) -> R {
    Quit();
    return Json(nullptr);
  });
  methods_.add("GetAppVersion", [](const Json&) -> R { return Json(kAppVersion); });
  methods_.add("GetModels", [this](const Json&) -> R { return GetModels(); });
  methods_.add("GetUIConfig", [this](const Json&) -> R { return GetUIConfig(); });
  methods_.add("AuthState", [this](const Json&) -> R { return AuthState(); });
  methods_.add("Login", [this](const Json& args) -> R {
    auto account = argString(args, 0);
    if (!account) return account.error();
    auto password = argString(args, 1);
    if (!password) return password.error();
    return Login(*account, *password).toJson();
  });
  methods_.add("TryAutoLogin", [this](const Json&) -> R { return TryAutoLogin().toJson(); });
  methods_.add("Register", [this](const Json& args) -> R {
    auto account = argString(args, 0);
    if (!account) return account.error();
    auto password = argString(args, 1);
    if (!password) return password.error();
    auto card = argString(args, 2);
    if (!card) return card.error();
    return Register(*account, *password, *card).toJson();
  });
  methods_.add("Topup", [this](const Json& args) -> R {
    auto code = argString(args, 0);
    if (!code) return code.error();
    return Topup(*code).toJson();
  });
  methods_.add("Logout", [this](const Json&) -> R {
    Logout();
    return Json(nullptr);
  });
  // The task commands need the store that Startup creates.
  auto needStore = [this]() -> std::optional<base::Error> {
    if (!tasks_) return base::Error("程序尚未启动完成");
    return std::nullopt;
  };
  methods_.addEncoded("GetTasks", [this, needStore](const Json&) -> base::Result<std::string> {
    if (auto e = needStore()) return *e;
    const std::vector<TaskView> views = tasks_->List();
    base::JsonWriter w({.indent = -1, .escapeHTML = false});
    w.text().reserve(views.size() * 900 + 2);
    w.beginArray();
    for (const TaskView& v : views) v.write(w);
    w.endArray();
    return std::move(w.text());
  });
  methods_.add("CreateTask", [this, needStore](const Json& args) -> R {
    if (auto e = needStore()) return *e;
    auto req = SubmitRequest::fromJson(args.empty() ? Json() : args[0]);
    if (!req) return req.error();
    return Json(CreateTask(*req));
  });
  methods_.add("UpdateTask", [this, needStore](const Json& args) -> R {
    if (auto e = needStore()) return *e;
    auto id = argInt(args, 0);
    if (!id) return id.error();
    auto req = SubmitRequest::fromJson(args.size() > 1 ? args[1] : Json());
    if (!req) return req.error();
    if (auto st = UpdateTask(static_cast<int>(*id), *req); !st) return st.error();
    return Json(nullptr);
  });
  methods_.add("UpdateTaskPrompt", [this, needStore](const Json& args) -> R {
    if (auto e = needStore()) return *e;
    auto id = argInt(args, 0);
    if (!id) return id.error();
    auto prompt = argString(args, 1);
    if (!prompt) return prompt.error();
    UpdateTaskPrompt(static_cast<int>(*id), *prompt);
    return Json(nullptr);
  });
  methods_.add("SubmitTask", [this, needStore](const Json& args) -> R {
    if (auto e = needStore()) return *e;
    auto id = argInt(args, 0);
    if (!id) return id.error();
    if (auto st = SubmitTask(static_cast<int>(*id)); !st) return st.error();
    return Json(nullptr);
  });
  methods_.add("DeleteTask", [this, needStore](const Json& args) -> R {
    if (auto e = needStore()) return *e;
    auto id = argInt(args, 0);
    if (!id) return id.error();
    if (auto st = DeleteTask(static_cast<int>(*id)); !st) return st.error();
    return Json(nullptr);
  });
  methods_.add("ClearTasks", [this, needStore](const Json&) -> R {
    if (auto e = needStore()) return *e;
    if (auto st = ClearTasks(); !st) return st.error();
    return Json(nullptr);
  });
  methods_.add("ClearDoneTasks", [this, needStore](const Json&) -> R {
    if (auto e = needStore()) return *e;
    if (auto st = ClearDoneTasks(); !st) return st.error();
    return Json(nullptr);
  });
  methods_.add("DownloadVideo", [this, needStore](const Json& args) -> R {
    if (auto e = needStore()) return *e;
    auto id = argInt(args, 0);
    if (!id) return id.error();
    if (auto st = DownloadVideo(static_cast<int>(*id)); !st) return st.error();
    return Json(nullptr);
  });
  methods_.add("DuplicateTask", [this, needStore](const Json& args) -> R {
    if (auto e = needStore()) return *e;
    auto id = argInt(args, 0);
    if (!id) return id.error();
    return Json(DuplicateTask(static_cast<int>(*id)));
  });
}

void App::Startup(WindowShell* shell) {
  ctx_.store(shell);
  base::setFaultReporter([this](const std::string& worker, const std::string& what) {
    emitLog("内部错误（" + worker + "）: " + what);
  });
  base::startWorker("window-size", [this] { resizeWindowToScreen(); });

  if (dataDir_.empty()) dataDir_ = state::DefaultDataDir();
  std::error_code ec;
  fs::create_directories(dataDir_, ec);  // a failure shows up later as failed saves

  tasks_ = std::make_unique<TaskStore>(
      dataDir_ / kStateFileName,
      [this](int id, const std::string& st, double p, const std::string& url, DownloadStat dl) {
        emitTaskEvent(id, st, p, url, dl);
      });
  {
    std::lock_guard lk(settingsMu_);
    downloadDir_ = (dataDir_ / kDownloadFolderName).string();
  }
  (void)tasks_->Load();  // missing or unreadable: start with an empty list

  StoreSettings s = tasks_->Settings();
  std::string dl;
  {
    std::lock_guard lk(settingsMu_);
    if (!s.AssetDir.empty()) assetDir_ = s.AssetDir;
    if (!s.DownloadDir.empty()) downloadDir_ = s.DownloadDir;
    autoMatch_ = s.AutoMatch;
    dl = downloadDir_;
  }
  fs::create_directories(dl, ec);

  // The UI pack boot state begins here, and the UI boot watchdog and the reconciliation loop join
  // the models refresh as they are built.
  if (backgroundWorkers_) {
    base::startWorker("models", [this] { refreshModels(); });
    base::startWorker("reconcile", [this] { reconcileLoop(); });
  }
}

void App::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    if (tasks_) (void)tasks_->Save();
  });
}

void App::Quit() {
  if (WindowShell* shell = ctx_.load()) shell->quit();
}

void App::emitEvent(const char* name, const Json& payload) {
  if (WindowShell* shell = ctx_.load()) shell->emit(name, payload);
}

void App::emitLog(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (t.empty()) return;
  // Bare service status words are noise, not log lines.
  static const char* const kQuiet[] = {"successful", "success", "ok", "pending", "processing",
                                       "queued"};
  const std::string lower = base::toLowerASCII(t);
  for (const char* w : kQuiet) {
    if (lower == w) return;
  }
  Json payload;
  payload["text"] = t;
  emitEvent(event::kLog, payload);
}

void App::emitTaskEvent(int id, const std::string& status, double progress,
                        const std::string& videoURL, DownloadStat dl) {
  Json e;
  e["id"] = id;
  e["status"] = status;
  e["progress"] = progress;
  e["videoUrl"] = videoURL;
  e["downloaded"] = dl.Done;
  e["downloadTotal"] = dl.Total;
  e["downloadSpeed"] = dl.Speed;
  emitEvent(event::kTaskProgress, e);
}

void App::resizeWindowToScreen() {
  WindowShell* shell = ctx_.load();
  if (shell == nullptr) return;
  auto screens = shell->screens();
  if (!screens) return;
  auto size = windowSizeForScreens(*screens);
  if (!size) return;
  shell->setSize(size->first, size->second);
  shell->center();
}

std::string App::downloadDir() const {
  std::lock_guard lk(settingsMu_);
  return downloadDir_;
}
std::string App::assetDir() const {
  std::lock_guard lk(settingsMu_);
  return assetDir_;
}
bool App::autoMatch() const {
  std::lock_guard lk(settingsMu_);
  return autoMatch_;
}

}  // namespace velloran::app
