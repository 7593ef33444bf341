// The App's outward voice: every component tells the pages what happened through one EventSink,
// which forwards to whatever window shell hosts them (none before start-up: events are dropped).
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "app/task.h"
#include "app/task_views.h"
#include "app/window_shell.h"
#include "base/error.h"
#include "base/json.h"

namespace velloran::app {

namespace event {
inline constexpr const char* kLog = "app:log";
inline constexpr const char* kTaskProgress = "task:progress";
inline constexpr const char* kTasksChanged = "tasks:changed";
inline constexpr const char* kAuthChanged = "auth:changed";
inline constexpr const char* kModelsChanged = "models:changed";
}  // namespace event

class EventSink {
 public:
  void attach(WindowShell* shell) { shell_.store(shell); }
  WindowShell* shell() const { return shell_.load(); }

  void emit(const char* name, const base::Json& payload = nullptr);
  // One log line for the page; blank lines and bare service status words are dropped.
  void log(std::string_view text);
  void taskProgress(int id, const std::string& status, double progress, const std::string& videoURL,
                    DownloadStat dl);
  // Carries the list's version (once the list is known): a page holding it already asks nothing.
  void tasksChanged();
  void watchTasks(const TaskReader* tasks) { tasks_.store(tasks); }

 private:
  std::atomic<WindowShell*> shell_{nullptr};
  std::atomic<const TaskReader*> tasks_{nullptr};
};

// The user text of an error: the scrubbed text of the service's error when the chain holds one,
// else the scrubbed text of the error itself; empty for no error.
std::string errText(const base::Error& err);
std::string errText(const std::optional<base::Error>& err);

// "[任务#<id>] ": how every log line about one task begins.
std::string taskTag(int id);

}  // namespace velloran::app
