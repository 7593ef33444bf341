// App: the single application object of a run. The host creates it with the service client, calls
// Startup once its window (or headless shell) exists and Shutdown when the program ends; the pages
// reach everything else through the bound-method table and listen to the five events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/methods.h"
#include "app/task_store.h"
#include "app/window_shell.h"
#include "base/error.h"
#include "relay/caps.h"
#include "relay/client.h"
#include "relay/jobs.h"
#include "relay/ledger.h"

namespace velloran::app {

inline constexpr const char* kAppVersion = "10.54";

namespace event {
inline constexpr const char* kLog = "app:log";
inline constexpr const char* kTaskProgress = "task:progress";
inline constexpr const char* kTasksChanged = "tasks:changed";
inline constexpr const char* kAuthChanged = "auth:changed";
inline constexpr const char* kModelsChanged = "models:changed";
}  // namespace event

// The default download folder inside the data directory.
inline constexpr const char* kDownloadFolderName = "视频下载";

// The window size for a screen list: 4/5 of the chosen screen (current, else primary, else first),
// at least 960 x 600. Nothing for an empty list.
std::optional<std::pair<int, int>> windowSizeForScreens(const std::vector<Screen>& screens);

// The user text of an error: the scrubbed text of the service's error when the chain holds one,
// else the scrubbed text of the error itself; empty for no error.
std::string errText(const base::Error& err);
std::string errText(const std::optional<base::Error>& err);

// Starts a program without waiting for it; the error is that of starting it.
base::Status execCmd(const std::string& program, const std::vector<std::string>& args);

inline constexpr const char* kCredentialFileName = "login.cred.dpapi";

// What the account methods answer to the page.
struct LoginResult {
  bool OK = false;
  std::string Msg;
  std::string Account;
  double Balance = 0;

  base::Json toJson() const;
};

// What the page sends to create or edit a task.
struct SubmitRequest {
  std::string Prompt;
  std::vector<std::string> Images, Videos, Audios;
  std::string Model, AspectRatio, Resolution, Duration;

  static base::Result<SubmitRequest> fromJson(const base::Json& j);
};

// The paths, trimmed, that name an existing file system entry now; order kept.
std::vector<std::string> onlyExisting(const std::vector<std::string>& paths);

// The file name of a task's video: "#<id>", the cleaned prompt's first 20 characters, the
// service id's first 24, and the extension the plan's file name suggests.
std::string downloadFileName(int id, const std::optional<Task>& t, const std::string& planFileName);

// True when version `a` is lower than `b` (dot-separated numbers; missing or bad parts count 0).
bool versionLess(const std::string& a, const std::string& b);
// A refusal text when the references break the model's limits, else empty.
std::string validateRefAssets(const std::vector<std::string>& images, const std::vector<std::string>& videos,
                              const std::vector<std::string>& audios, int64_t maxReference, int64_t minImagePx,
                              const std::map<std::string, int64_t>& maxReferenceByDuration,
                              const std::string& duration);
// (warning, true) when an image's header shows a side below 512 px.
std::pair<std::string, bool> warnImageTooSmall(const std::string& path);
// (path to upload, clean-up): a large PNG travels as a smaller JPEG copy in the temporary folder,
// removed by the clean-up; every other file as it is, with no clean-up.
std::pair<std::string, std::function<void()>> prepareUploadCopy(const std::string& path);

// The submission's client key: a version-4 UUID text, or "t-<nanoseconds>" without a random source.
std::string newClientKey();
// SHA-256 hex of prompt|model|aspect ratio|resolution|duration|images|videos|audios (references
// as uploaded, joined by ",").
std::string submissionFingerprint(const Task& t, const std::vector<std::string>& images,
                                  const std::vector<std::string>& videos, const std::vector<std::string>& audios);
relay::ClientError submitClientError(const base::Error& err);

class App {
 public:
  // `dataDir` empty: the run's data directory (state::DefaultDataDir) is used. `backgroundWorkers`
  // false keeps Startup from starting the models refresh and the other long-running workers
  // (tests that drive those steps themselves).
  explicit App(std::unique_ptr<relay::Client> client, std::filesystem::path dataDir = {},
               bool backgroundWorkers = true);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Lifecycle hooks, for the host only (not bound to the pages).
  void Startup(WindowShell* shell);
  void Shutdown();

  void Quit();

  // Task editing (bound methods).
  int CreateTask(const SubmitRequest& req);
  base::Status UpdateTask(int id, const SubmitRequest& req);
  void UpdateTaskPrompt(int id, const std::string& prompt);
  int DuplicateTask(int id);
  base::Json AuthState();

  // The account (bound methods).
  LoginResult Login(const std::string& account, const std::string& password);
  LoginResult TryAutoLogin();
  LoginResult Register(const std::string& account, const std::string& password, const std::string& card);
  LoginResult Topup(const std::string& code);
  void Logout();
  void refreshMe();
  // Models (bound: GetModels, GetUIConfig).
  base::Json GetModels();
  base::Json GetUIConfig();
  void refreshModels();
  std::optional<relay::Model> lookupModel(const std::string& name);
  // (kind, model id, found) of the first model whose id equals the trimmed name.
  std::tuple<std::string, std::string, bool> resolveModel(const std::string& name);

  // Submission (bound: SubmitTask).
  base::Status SubmitTask(int id);
  void submitWorkflow(int id);
  struct UploadedRefs {
    std::vector<std::string> images, videos, audios;
  };
  base::Result<UploadedRefs> uploadAssets(const base::Context& ctx, int id, const Task& t);
  base::Result<std::function<void()>> acquireUploadSlot(const base::Context& ctx);
  // (service task id, "found" | "not_found" | "unavailable")
  std::pair<std::string, std::string> reconcileSubmission(const base::Context& ctx, int id, const std::string& key);
  void confirmSubmitted(int id, const std::string& key, const std::optional<relay::CreateJobResult>& result);
  void markSubmitState(int id, const std::string& state);
  void fail(int id, const std::string& message);
  void failCode(int id, const relay::ClientError& ce);

  // Task list commands that reach the service (bound).
  base::Status DeleteTask(int id);
  base::Status ClearTasks();
  base::Status ClearDoneTasks();

  // Tasks submitted in this run: only they are downloaded on their own.
  void markOwnTask(int id);
  void unmarkOwnTask(int id);
  bool isOwnTask(int id);

  // Following jobs: the loop runs for the life of the program; a tick starts one poll per
  // submitted, unfinished task whose service id is not being polled already.
  void reconcileLoop();
  void reconcileTick();
  bool beginSync(const std::string& taskID);
  void endSync(const std::string& taskID);
  void syncJob(int id, const std::string& taskID);

  // Result downloads (bound: DownloadVideo).
  base::Status DownloadVideo(int id);
  void startDownload(int id, const std::string& taskID);
  void cancelDownload(const std::vector<int>& ids);
  void cancelAllDownloads();
  base::Status downloadTask(const base::Context& ctx, int id, const std::string& taskID);
  std::string downloadPath(int id, const std::string& planFileName);

  // Fetches the service's history and merges it: (added, removed).
  std::pair<int, int> syncHistory();

  // The image the editor window shows.
  void SetEditorPath(const std::string& path);

  // Where /media may read a file: (resolved path, allowed).
  std::pair<std::string, bool> ResolveMediaPath(const std::string& path);
  // The UI pack version in use; empty for the built-in pages.
  std::string ActiveUIVersion();

  const MethodTable& methods() const { return methods_; }

  // Helpers shared by every workflow.
  void emitLog(std::string_view text);
  void emitTaskEvent(int id, const std::string& status, double progress,
                     const std::string& videoURL, DownloadStat dl);
  void emitEvent(const char* name, const base::Json& payload = nullptr);
  void resizeWindowToScreen();

  TaskStore& tasks() { return *tasks_; }
  relay::Client& relay() { return *relay_; }
  std::filesystem::path dataDir() const { return dataDir_; }
  std::string downloadDir() const;
  std::string assetDir() const;
  bool autoMatch() const;

  // Tests only: runs at the start of every submission worker, so a test can make it fault.
  void setSubmitProbe(std::function<void(int id)> probe) { submitProbe_ = std::move(probe); }

 private:
  void bindMethods();
  std::function<void(int id)> submitProbe_;
  struct SavedCred {
    std::string Account, Password, Refresh;
  };
  std::filesystem::path credPath() const;
  base::Status saveCredentials(const std::string& account, const std::string& password,
                               const std::string& refresh);
  std::optional<SavedCred> loadCredentials() const;
  void clearCredentials();
  void saveOrLog(const std::string& account, const std::string& password, const std::string& refresh);
  base::Result<relay::LoginResult> doLogin(const std::string& account, const std::string& password);
  base::Result<std::pair<relay::LoginResult, std::string>> doRestore(const std::string& refresh);
  void signedIn(const relay::LoginResult& r);
  void dropModels();
  TaskDraft normalizeRequest(const SubmitRequest& req);
  std::string defaultModel();

  std::atomic<WindowShell*> ctx_{nullptr};
  std::unique_ptr<TaskStore> tasks_;
  std::unique_ptr<relay::Client> relay_;
  std::filesystem::path dataDir_;
  bool backgroundWorkers_ = true;

  // The folder settings are written at start-up and by the settings commands while bound methods
  // on other threads read them, so they get a lock of their own.
  mutable std::mutex settingsMu_;
  std::string downloadDir_;
  std::string assetDir_;
  bool autoMatch_ = true;
  std::string editorPath_;

  std::mutex authMu_;
  std::string account_;
  double balance_ = 0;
  bool loggedIn_ = false;

  std::once_flag shutdownOnce_;

  std::mutex syncMu_;
  std::map<std::string, bool> syncBusy_;  // service task ids whose poll is running

  std::mutex submitMu_;  // makes the Running test and set of SubmitTask one step
  struct UploadSemaphore {
    explicit UploadSemaphore(int64_t cap) : capacity(cap), free(cap) {}
    const int64_t capacity;
    std::mutex mu;
    std::condition_variable cv;
    int64_t free;
  };
  std::mutex upMu_;
  std::shared_ptr<UploadSemaphore> uploadSem_;

  std::mutex dlMu_;
  std::map<int, std::function<void()>> dlCancel_;  // running result downloads

  std::mutex modelsMu_;
  std::vector<relay::Model> models_;
  relay::Options options_;

  std::mutex ownMu_;
  std::map<int, bool> ownTasks_;  // tasks submitted from this run

  MethodTable methods_;
};

}  // namespace velloran::app
