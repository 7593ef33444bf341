// Desktop notices: a word to the desktop when a task ends while the user may be looking elsewhere
// (its video downloaded, or it failed). The App only decides what to say; a `Notifier` supplied by
// the host says it (the GTK window through the desktop's notification service, nothing in serve
// mode, where the pages use the browser's own notifications, and a recording fake in tests).
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/task_views.h"
#include "base/json.h"
#include "base/result.h"

namespace velloran::app {

struct Notice {
  enum class Kind { Downloaded, Failed, DownloadFailed };
  int TaskID = 0;
  Kind kind = Kind::Downloaded;
  std::string Title;
  std::string Body;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Called on whichever thread ended the task; must not block on the UI thread.
  virtual void notify(const Notice& n) = 0;
};

// The setting's own file in the data directory: the state file's format is fixed, so it does not
// grow keys for the desktop.
inline constexpr const char* kNoticesFileName = "notifications.json";

// The notice for a task that has just reached `status`, or nothing for a status that does not end
// a task. `tag` and texts are what the user reads.
std::optional<Notice> noticeFor(const Task& t, const std::string& status);

class TaskNotices {
 public:
  TaskNotices(const TaskReader& tasks, std::filesystem::path dataDir) : tasks_(tasks), dataDir_(std::move(dataDir)) {}

  void setNotifier(Notifier* n) { notifier_.store(n); }
  // At start-up, once the list is loaded: reads the setting and takes every task's status as
  // already told, so tasks that ended in an earlier run say nothing.
  void start();
  // Every status the store emits passes here; only a change into an ending status is told.
  void observe(int id, const std::string& status);

  // Bound methods.
  bool NotifyEnabled() const { return enabled_.load(); }
  base::Status SetNotify(bool on);

 private:
  const TaskReader& tasks_;
  const std::filesystem::path dataDir_;
  std::atomic<Notifier*> notifier_{nullptr};
  std::atomic<bool> enabled_{true};
  std::mutex mu_;                  // guards last_
  std::map<int, std::string> last_;  // the last status seen per task id
};

}  // namespace velloran::app
