// App: the single application object of a run and the composition root of its workflows. The host
// creates it with the service client, calls Startup once its window (or headless shell) exists and
// Shutdown when the program ends; the pages reach the components through the bound-method table
// and listen to the five events. Each component has its own file(s) and lock; App only wires them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account.h"
#include "app/console.h"
#include "app/assets.h"
#include "app/downloader.h"
#include "app/events.h"
#include "app/folders.h"
#include "app/job_follower.h"
#include "app/methods.h"
#include "app/model_catalog.h"
#include "app/notices.h"
#include "app/own_tasks.h"
#include "app/previews.h"
#include "app/result_posters.h"
#include "app/submitter.h"
#include "app/task_commands.h"
#include "app/task_store.h"
#include "app/image_maker.h"
#include "app/ui_packs.h"
#include "app/window_shell.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "relay/client.h"

namespace velloran::app {

// The default download folder inside the data directory.
inline constexpr const char* kDownloadFolderName = "视频下载";

// The window size for a screen list: 4/5 of the chosen screen (current, else primary, else first),
// at least 960 x 600. Nothing for an empty list.
std::optional<std::pair<int, int>> windowSizeForScreens(const std::vector<Screen>& screens);

class App {
 public:
  // `dataDir` empty: the run's data directory (state::DefaultDataDir) is used. `backgroundWorkers`
  // false keeps Startup from starting the models refresh and the other long-running workers
  // (tests that drive those steps themselves).
  explicit App(std::unique_ptr<relay::Client> client, std::filesystem::path dataDir = {},
               bool backgroundWorkers = true, UIPackTimings uiTimings = {});
  // Stops the background work (if Shutdown has not) and joins it before any component goes.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Lifecycle hooks, for the host only (not bound to the pages).
  void Startup(WindowShell* shell);
  // Cancels the background work, gives what is running until `deadline` to reach a consistent
  // point, and saves the task list. Answers the names of the work still running at the deadline:
  // empty when all of it has ended, so the App can be destroyed without waiting.
  std::vector<std::string> Shutdown(std::chrono::milliseconds deadline = kStopDeadline);
  static constexpr std::chrono::milliseconds kStopDeadline{1500};

  // Where desktop notices go (the host's; none by default). Set before Startup.
  void setNotifier(Notifier* n) { notices_.setNotifier(n); }

  // Bound methods of the App itself.
  void Quit();
  // The folder settings and the notices switch, one record for the pages.
  base::Json GetSettings();
  std::string GetAppVersion() { return kAppVersion; }

  // The image the editor window shows.
  // The picture the main window handed to this editor window process.
  void HandEditorPath(const std::string& path) { assets_.HandEditorPath(path); }
  // Where /media may read a file: (resolved path, allowed).
  std::pair<std::string, bool> ResolveMediaPath(const std::string& path) { return assets_.ResolveMediaPath(path); }
  // ResolveMediaPath for the pages: {"path", "ok"}.
  base::Json ResolveMediaPathAnswer(const std::string& path);
  // The UI pack version in use; empty for the built-in pages.
  std::string ActiveUIVersion() { return ui_.ActiveUIVersion(); }

  const MethodTable& methods() const { return methods_; }

  TaskStore& tasks() { return *tasks_; }
  relay::Client& relay() { return *relay_; }
  EventSink& events() { return events_; }
  const Folders& folders() const { return folders_; }
  Account& account() { return account_; }
  ModelCatalog& models() { return models_; }
  Downloader& downloads() { return downloads_; }
  JobFollower& follower() { return follower_; }
  Submitter& submitter() { return submitter_; }
  TaskCommands& commands() { return commands_; }
  Console& console() { return console_; }
  OwnTasks& own() { return own_; }
  AssetLibrary& assets() { return assets_; }
  Previews& previews() { return previews_; }
  ResultPosters& posters() { return posters_; }
  ImageMaker& images() { return images_; }
  UIPacks& ui() { return ui_; }
  TaskNotices& notices() { return notices_; }
  std::filesystem::path dataDir() const { return dataDir_; }

 private:
  void bindMethods();
  void resizeWindowToScreen();
  void loadState();

  // Declared in the order they are built: each component only refers to those above it.
  std::unique_ptr<relay::Client> relay_;
  // Every piece of background work runs here; stopped (and joined) before any component goes.
  base::Executor work_;
  const std::filesystem::path dataDir_;
  const bool backgroundWorkers_;
  EventSink events_;
  Folders folders_;
  OwnTasks own_;
  std::unique_ptr<TaskStore> tasks_;
  TaskNotices notices_;
  UIPacks ui_;
  ModelCatalog models_;
  Account account_;
  Downloader downloads_;
  JobFollower follower_;
  Submitter submitter_;
  TaskCommands commands_;
  Console console_;
  AssetLibrary assets_;
  Previews previews_;
  ResultPosters posters_;
  ImageMaker images_;

  std::vector<std::string> stuck_;  // work still running when the stop's deadline passed
  std::string readOnly_;            // why the data folder cannot be written; empty: it can
  static constexpr std::chrono::milliseconds kSaveRetry{3000};

  std::atomic<bool> started_{false};
  std::once_flag shutdownOnce_;
  MethodTable methods_;
};

}  // namespace velloran::app
