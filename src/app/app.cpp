/*
 * Builds the components of a run, connects the callbacks between them, binds their methods for the
 * pages and takes the run from start to stop. Startup attaches the shell, loads the saved task
 * list and settings, and only then sets started_, which opens the gate in front of the methods
 * added with bind. Progress flows from the task store through the callback given in the
 * constructor to EventSink, which passes it to the attached shell or drops it when there is none.
 * Shutdown stops the shared executor before it saves, so that the last changes of the workers are
 * in the file.
 */
#include "app/app.h"

#include "app/binder.h"
#include "app/state_file.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "base/worker.h"
#include "relay/scrub.h"
#include "state/data_dir.h"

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
  // Neither flag is set on any screen. The list is not empty here, so there is a first entry to
  // fall back on.
  if (pick == screens.end()) pick = screens.begin();
  // The arithmetic is in whole pixels: 1366 x 768 gives 1092 x 614. A small screen of 1024 x 700
  // would give 819 x 560, and the two lower bounds raise that to 960 x 600, each side on its own.
  return std::make_pair(std::max(pick->Width * 4 / 5, 960), std::max(pick->Height * 4 / 5, 600));
}

namespace {
// Lets loadState stay silent when there is simply no state file yet, which is the normal case on a
// first run.
bool isMissingFile(const Error& err) { return base::findErrno(err) == ENOENT; }
}  // namespace

// An API error found anywhere in the error is worded by its own text, and any other error by its
// message. Both go through relay::ScrubErrMsg, so use this function rather than message() for text
// that reaches the pages.
std::string errText(const Error& err) {
  if (const base::APIError* api = base::findAPIError(err)) return relay::ScrubErrMsg(api->text());
  return relay::ScrubErrMsg(err.message());
}

std::string errText(const std::optional<Error>& err) { return err ? errText(*err) : std::string(); }

// Members are built in the order app.h declares them, not in the order written here. The callback
// given to the task store uses notices_, which is built after the store, so the store must not
// call it while it is still being constructed.
App::App(std::unique_ptr<relay::Client> client, fs::path dataDir, bool backgroundWorkers, UIPackTimings uiTimings)
    : relay_(std::move(client)),
      dataDir_(dataDir.empty() ? state::DefaultDataDir() : std::move(dataDir)),
      backgroundWorkers_(backgroundWorkers),
      tasks_(std::make_unique<TaskStore>(
          dataDir_ / kStateFileName,
          [this](int id, const std::string& st, double p, const std::string& url, DownloadStat dl) {
            events_.taskProgress(id, st, p, url, dl);
            notices_.observe(id, st);
          })),
      notices_(*tasks_, dataDir_),
      ui_(relay_->remoteFiles(), events_, work_, dataDir_, uiTimings),
      models_(relay_->caps(), relay_->policy(), relay_->plans(), *tasks_, events_, ui_, work_.context()),
      account_(relay_->signIn(), relay_->jobs(), relay_->session(), *tasks_, events_, models_, work_, dataDir_),
      downloads_(relay_->plans(), relay_->transfers(), relay_->transport(), *tasks_, events_, folders_, work_),
      follower_(relay_->jobs(), relay_->transport(), *tasks_, events_, downloads_, own_, work_),
      submitter_(relay_->jobs(), relay_->ledger(), relay_->uploads(), relay_->transport(), *tasks_, events_, models_,
                 account_, downloads_, own_, work_),
      commands_(relay_->jobs(), *tasks_, events_, models_, downloads_, own_, work_.context()),
      console_(relay_->console(), relay_->storyboard(), relay_->transport(), work_.context()),
      assets_(folders_, *tasks_, events_, work_, dataDir_),
      previews_(dataDir_),
      posters_(*tasks_, assets_, dataDir_ / "posters"),
      images_(relay_->images(), relay_->policy(), assets_, work_.context()) {
  // The account keeps a bare pointer, so console_ has to live for as long as a sign-out can
  // happen.
  account_.addSignOutListener(&console_);
  // From here on, tasksChanged can send the version of the list along with the event.
  events_.watchTasks(tasks_.get());
  // Called with an error when a save failed and with none when saving works again, so the log
  // shows both the start and the end of the trouble.
  tasks_->onSaveReport([this](const std::optional<Error>& err) {
    if (err) {
      events_.log("任务列表保存失败: " + errText(*err) + "；恢复后会自动重试");
    } else {
      events_.log("任务列表已重新保存");
    }
  });
  bindMethods();
}

void App::bindMethods() {
  // Until Startup has loaded the task list, a method could act on a list about to be replaced.
  Binder b(methods_, [this]() -> std::optional<Error> {
    // The gate for everything added with bind. The methods added with bindEarly must work without
    // Startup, so they may not rely on the loaded task list.
    if (!started_.load()) return Error("程序尚未启动完成");
    return std::nullopt;
  });
  // Queued work still runs once the executor stops (with the cancelled context), so a call
  // accepted here always gets its answer.
  methods_.setRunner([this](const std::string& name, std::function<void()> work) {
    return work_.post("call:" + name, [work = std::move(work)](const base::Context&) { work(); });
  });
  b.bindEarly("Quit", this, &App::Quit);
  b.bindEarly("GetAppVersion", this, &App::GetAppVersion);
  b.bind("GetModels", &models_, &ModelCatalog::GetModels);
  b.bind("GetUIConfig", &models_, &ModelCatalog::GetUIConfig);
  b.bind("AuthState", &account_, &Account::AuthState);
  b.bind("Login", &account_, &Account::Login);
  b.bind("TryAutoLogin", &account_, &Account::TryAutoLogin);
  b.bind("Register", &account_, &Account::Register);
  b.bind("Topup", &account_, &Account::Topup);
  b.bind("Logout", &account_, &Account::Logout);
  b.bindEncoded("GetTasks", &commands_, &TaskCommands::GetTasksJson);
  b.bindEncoded("GetTaskChanges", &commands_, &TaskCommands::GetTaskChangesJson);
  b.bind("CreateTask", &commands_, &TaskCommands::CreateTask);
  b.bind("UpdateTask", &commands_, &TaskCommands::UpdateTask);
  b.bind("UpdateTaskPrompt", &commands_, &TaskCommands::UpdateTaskPrompt);
  b.bind("DuplicateTask", &commands_, &TaskCommands::DuplicateTask);
  b.bind("DeleteTask", &commands_, &TaskCommands::DeleteTask);
  b.bind("ClearTasks", &commands_, &TaskCommands::ClearTasks);
  b.bind("ClearDoneTasks", &commands_, &TaskCommands::ClearDoneTasks);
  b.bind("SubmitTask", &submitter_, &Submitter::SubmitTask);
  b.bind("DownloadVideo", &downloads_, &Downloader::DownloadVideo);
  b.bind("Billing", &console_, &Console::Billing);
  b.bind("ListAPITokens", &console_, &Console::ListAPITokens);
  b.bind("CreateAPIToken", &console_, &Console::CreateAPIToken);
  b.bind("RevealAPIToken", &console_, &Console::RevealAPIToken);
  b.bind("DeleteAPIToken", &console_, &Console::DeleteAPIToken);
  // The editor window needs the service origin to find its editor, and never runs Startup.
  b.bindEarly("GetAPIBaseURL", &console_, &Console::GetAPIBaseURL);
  b.bindLater("StoryboardParse", &console_, &Console::StoryboardParse);
  b.bindLater("GenerateImage", &images_, &ImageMaker::GenerateImage);
  b.bind("UIBootStatus", &ui_, &UIPacks::UIBootStatus);
  b.bind("UIBootRetry", &ui_, &UIPacks::UIBootRetry);
  b.bind("UIRollback", &ui_, &UIPacks::UIRollback);

  b.bind("GetSettings", this, &App::GetSettings);
  b.bind("SetNotify", &notices_, &TaskNotices::SetNotify);
  b.bind("EnsureAssetDir", &assets_, &AssetLibrary::EnsureAssetDir);
  b.bind("ChooseAssetDir", &assets_, &AssetLibrary::ChooseAssetDir);
  b.bind("ChooseAssetDirDialog", &assets_, &AssetLibrary::ChooseAssetDirDialog);
  b.bind("SetDownloadDir", &assets_, &AssetLibrary::SetDownloadDir);
  b.bind("SetAutoMatch", &assets_, &AssetLibrary::SetAutoMatch);
  b.bind("OpenAssetFiles", &assets_, &AssetLibrary::OpenAssetFiles);
  b.bind("OpenFolder", &assets_, &AssetLibrary::OpenFolder);
  b.bind("RevealFile", &assets_, &AssetLibrary::RevealFile);
  b.bind("ListAssets", &assets_, &AssetLibrary::ListAssets);
  b.bind("ScanAssetDir", &assets_, &AssetLibrary::ScanAssetDir);
  b.bind("GetAssetPreview", &previews_, &Previews::GetAssetPreview);
  b.bind("ResolveMediaPath", this, &App::ResolveMediaPathAnswer);
  b.bind("GetAssetMediaURL", &assets_, &AssetLibrary::GetAssetMediaURL);
  b.bind("ListResults", &posters_, &ResultPosters::ListResults);
  b.bind("MakeResultPoster", &posters_, &ResultPosters::MakeResultPoster);
  b.bind("OpenEditorWindow", &assets_, &AssetLibrary::OpenEditorWindow);
  b.bind("RemoveAsset", &assets_, &AssetLibrary::RemoveAsset);
  b.bind("OpenStoryboardFile", &assets_, &AssetLibrary::OpenStoryboardFile);
  b.bind("ReadTextFile", &assets_, &AssetLibrary::ReadTextFile);
  // The editor window's process never starts the main workflows; these touch no task and are
  // what it needs.
  b.bindEarly("GetAssetImage", &previews_, &Previews::GetAssetImage);
  b.bindEarly("SetEditorPath", &assets_, &AssetLibrary::SetEditorPath);
  b.bindEarly("EditorAssetInfo", &assets_, &AssetLibrary::EditorAssetInfo);
  b.bindEarly("SaveAssetImage", &assets_, &AssetLibrary::SaveAssetImage);
}

Json App::GetSettings() {
  Json j = assets_.GetSettings().toJson();
  j["notify"] = notices_.NotifyEnabled();
  // This is the explanation text and not a flag. An empty string means the data folder can be
  // written.
  j["readOnly"] = readOnly_;
  return j;
}

// Prefers the plain wording of a storage fault and falls back to the error's own message when
// there is none. The folder is named so that the user knows which one to repair.
std::string readOnlyText(const fs::path& dataDir, const Error& why) {
  const std::string words = base::storageFaultWords(why).value_or(why.message());
  return "数据目录无法写入（" + words + "：" + dataDir.string() +
         "），本次以只读方式运行：任务、设置和登录都不会保存，也不能提交任务";
}

Json App::ResolveMediaPathAnswer(const std::string& path) {
  // Every refusal comes back with an empty path, so the page never learns where a refused file
  // really lies.
  auto [resolved, ok] = assets_.ResolveMediaPath(path);
  Json j = Json::object();
  j["path"] = resolved;
  j["ok"] = ok;
  return j;
}

// The order of the steps matters. The shell is attached first because a log line sent earlier
// would reach nobody, the write probe comes before the list is loaded, and the gate opens last.
void App::Startup(WindowShell* shell) {
  events_.attach(shell);
  // Set before the work below is posted, so that a fault in it ends up in the log.
  base::setFaultReporter([this](const std::string& worker, const std::string& what) {
    events_.log("内部错误（" + worker + "）: " + what);
  });
  (void)work_.post("window-size", [this](const base::Context&) { resizeWindowToScreen(); });

  // The error code is not looked at: a folder that could not be created shows up in the write
  // probe that follows.
  std::error_code ec;
  fs::create_directories(dataDir_, ec);
  // A folder that cannot be written is said at once and never written to: each save would fail,
  // and a submission whose key cannot be kept must not be sent.
  if (auto writable = state::probeWritable(dataDir_); !writable) {
    readOnly_ = readOnlyText(dataDir_, writable.error());
    tasks_->setReadOnly(readOnly_);
    std::fprintf(stderr, "velloran: %s\n", readOnly_.c_str());
    events_.log(readOnly_);
  }
  // Only the default. A folder saved in the settings replaces it a few lines below, once the state
  // has been loaded.
  folders_.setDownloadDir((dataDir_ / kDownloadFolderName).string());
  loadState();
  notices_.start();
  const StoreSettings s = tasks_->Settings();
  // An empty string in the saved settings means nothing was chosen, and the folder set so far
  // stays.
  if (!s.AssetDir.empty()) folders_.setAssetDir(s.AssetDir);
  if (!s.DownloadDir.empty()) folders_.setDownloadDir(s.DownloadDir);
  folders_.setAutoMatch(s.AutoMatch);
  // Done after the settings are applied, so that the folder actually in use is the one created. A
  // failure here does not stop the start.
  fs::create_directories(folders_.downloadDir(), ec);
  // Opens the gate in bindMethods. What was written above without a lock, such as readOnly_, is
  // visible to any call that sees this flag set, so anything such a call reads unlocked must be
  // written before this line.
  started_.store(true);

  ui_.uiBootBegin();
  // A save that failed (a full disk, a folder gone read-only) is tried again until it works, so
  // freeing space is all the user has to do.
  if (backgroundWorkers_ && readOnly_.empty()) {
    (void)work_.every("state-save-retry", kSaveRetry, [] { return kSaveRetry; }, [this](const base::Context&) {
      // The check comes round at the kSaveRetry interval of 3 seconds, but the file is written
      // only when the last save failed. In a read-only run the check is not scheduled at all.
      if (tasks_->lastSaveFailed()) (void)tasks_->Save();
    });
  }
  if (backgroundWorkers_) {
    (void)work_.post("models", [this](const base::Context&) { models_.refresh(); });
    ui_.bootFlow();
    follower_.follow();
  }
}

void App::loadState() {
  // Missing or unreadable: start with an empty list. An unreadable file has been set aside by
  // then; say where, since the next save writes a new one.
  auto st = tasks_->Load();
  // A load that worked and a file that never existed both need no message. Only a file that exists
  // but could not be used goes on to the report.
  if (st || isMissingFile(st.error())) return;
  const std::string text = "任务状态文件无法读取，任务列表从空开始: " + st.error().message();
  // Written to stderr as well, because the log event is dropped when no shell is attached.
  std::fprintf(stderr, "velloran: %s\n", text.c_str());
  events_.log(text);
}

App::~App() {
  // Nothing is saved here: the host saves through Shutdown, and a test's App may be half set up.
  if (work_.stop(std::chrono::minutes(1)).empty()) ui_.stopWorkers();
}

std::vector<std::string> App::Shutdown(std::chrono::milliseconds deadline) {
  // Only the first call does the work. A later one ignores its own deadline and gets the same list
  // of names, and one that arrives meanwhile waits until the first has finished.
  std::call_once(shutdownOnce_, [&] {
    stuck_ = work_.stop(deadline);
    // With work still running, the UI pack's own wait for it would not end either.
    if (stuck_.empty()) ui_.stopWorkers();
    // Without a finished Startup the list in memory was never loaded, and saving it would put an
    // empty list in place of the user's tasks.
    if (started_.load()) (void)tasks_->Save();
  });
  return stuck_;
}

void App::Quit() {
  // Does nothing when no shell is attached.
  if (WindowShell* shell = events_.shell()) shell->quit();
}

void EventSink::tasksChanged() {
  // Before watchTasks has been called there is no list to ask for a version, so the event goes out
  // without one.
  const TaskReader* tasks = tasks_.load();
  if (tasks == nullptr) {
    emit(event::kTasksChanged);
  } else {
    emit(event::kTasksChanged, Json{{"version", tasks->version()}});
  }
}

void EventSink::emit(const char* name, const Json& payload) {
  // The pointer is read once into a local, so the test and the call are sure to use the same
  // shell. Without a shell the event is lost, not queued.
  if (WindowShell* shell = shell_.load()) shell->emit(name, payload);
}

void EventSink::log(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (t.empty()) return;
  // Bare service status words are noise, not log lines.
  static const char* const kQuiet[] = {"successful", "success", "ok", "pending", "processing",
                                       "queued"};
  // The whole trimmed text is compared, without regard to ASCII case: " OK " is dropped, while
  // "ok: 3 files" is logged. The event itself carries the text in its original case.
  const std::string lower = base::toLowerASCII(t);
  for (const char* w : kQuiet) {
    if (lower == w) return;
  }
  Json payload;
  payload["text"] = t;
  emit(event::kLog, payload);
}

void EventSink::taskProgress(int id, const std::string& status, double progress, const std::string& videoURL,
                             DownloadStat dl) {
  Json e;
  e["id"] = id;
  e["status"] = status;
  e["progress"] = progress;
  e["videoUrl"] = videoURL;
  e["downloaded"] = dl.Done;
  e["downloadTotal"] = dl.Total;
  e["downloadSpeed"] = dl.Speed;
  emit(event::kTaskProgress, e);
}

// Ends with a space so that the message can follow directly: taskTag(7) gives "[任务#7] ".
std::string taskTag(int id) { return "[任务#" + std::to_string(id) + "] "; }

// Runs on the executor, posted by Startup. If the shell, the screen list or a usable size is
// missing, the window keeps its present size and place.
void App::resizeWindowToScreen() {
  WindowShell* shell = events_.shell();
  if (shell == nullptr) return;
  auto screens = shell->screens();
  if (!screens) return;
  auto size = windowSizeForScreens(*screens);
  if (!size) return;
  // The size is set before centring, since the centred position depends on it.
  shell->setSize(size->first, size->second);
  shell->center();
}

}  // namespace velloran::app
