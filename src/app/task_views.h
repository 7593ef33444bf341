// What each component may do with the task list. The store (task_store.h) implements every view;
// a component is handed the one view it needs, so what may change a task's status is visible in
// its constructor. Every transition checks the state it starts from and, when the task is not in
// it, changes nothing and says why. A transition that changes what the page shows emits the
// task's progress after the store's lock is released.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/task.h"
#include "base/result.h"
#include "relay/history.h"

namespace velloran::app {

struct StoreSettings {
  std::string AssetDir;
  std::string DownloadDir;
  bool AutoMatch = true;
};

// What changed in the list after one of its versions: what a page holding the list as it was then
// needs to hold it as it is now.
struct TaskChanges {
  uint64_t Version = 0;
  // The store cannot tell (a version it no longer remembers, or none): read the whole list.
  bool Whole = false;
  // The tasks changed or added since, in list order; a task the page lacks goes at the end.
  std::vector<TaskView> Tasks;
  // The ids gone since.
  std::vector<int> Removed;
  // Every id in list order, when tasks moved other than by being added at the end.
  std::vector<int> Order;
};

// Reading the list: what the page is shown and what a component decides from.
class TaskReader {
 public:
  virtual std::optional<Task> Get(int id) const = 0;
  // The list for the page; `version` (when given) receives the store's version at that moment.
  virtual std::vector<TaskView> List(uint64_t* version) const = 0;
  std::vector<TaskView> List() const { return List(nullptr); }
  // Moves on with every change of the list or of a task in it, so an answer built from the list
  // can be kept until the version differs.
  virtual uint64_t version() const = 0;
  virtual TaskChanges ChangesSince(uint64_t since) const = 0;

 protected:
  ~TaskReader() = default;
};

// The submission worker's part: a draft becomes a job exactly once.
class SubmissionTasks : public virtual TaskReader {
 public:
  // A draft that cannot go (no usable reference picture): back to 待提交 with the reason. Saved.
  virtual base::Status refuseDraft(int id, const std::string& reason) = 0;
  // A task submitted before or ended becomes a draft again. The client key survives only an
  // uncertain submission that never got a job, so the ledger can still be asked about it.
  virtual base::Status resetForResubmission(int id) = 0;
  // The submission worker takes the draft. With idempotency the task gets a client key (a claimed
  // or uncertain one is kept, else `freshKey`) and the state "claimed"; without, neither. The
  // caller saves before sending anything.
  virtual base::Status beginSubmission(int id, bool idempotent, const std::string& freshKey) = 0;
  // References are on their way: 提交中, and an earlier failure's text cleared.
  virtual base::Status markSubmitting(int id) = 0;
  // The service made the job: 排队中 with its id and the points held. Saved.
  virtual base::Status confirm(int id, const std::string& serviceTaskID, double cost, double deducted) = 0;
  // The submission ended without a job: 失败 with the reason (and the service's code). Saved.
  virtual base::Status failSubmission(int id, const std::string& message, int code = 0) = 0;
  // Nobody can tell whether the job exists: 失败, and the state "uncertain", so the next attempt
  // asks the ledger first. Saved.
  virtual base::Status markUncertain(int id, const std::string& message) = 0;
  // The service refused the job: 失败 with its code, and the claim released ("failed"). Saved.
  virtual base::Status refuseSubmission(int id, int code, const std::string& message) = 0;
  // The submission worker lets the task go.
  virtual base::Status endSubmission(int id) = 0;
  // Writes the state file now: the client key must be on disk before a request carries it.
  virtual base::Status Save() = 0;

 protected:
  ~SubmissionTasks() = default;
};

// What a poll of the service found, as applied to the list.
struct PollApplied {
  int id = 0;                // 0: no task has that service id
  std::string mapped;        // the status text the service's status maps to; empty when unknown
  bool firstPoll = false;    // the first answer about this task in this run
};

// The job follower's part: the service's view of submitted jobs.
class FollowedTasks : public virtual TaskReader {
 public:
  // A poll's answer for the task with that service id. A downloaded or download-failed task has
  // moved past the service's view of it and keeps its status; a failed job's code is kept.
  virtual PollApplied applyPoll(const std::string& serviceTaskID, const std::string& serviceStatus,
                                double progress, const std::string& errorCode) = 0;
  // The service no longer knows the job: 失败 with the reason. Saved with the next save.
  virtual base::Status markLost(int id, const std::string& message) = 0;

 protected:
  ~FollowedTasks() = default;
};

// The downloader's part: a finished job's video into the download folder.
class DownloadTasks : public virtual TaskReader {
 public:
  // The download worker takes the task; refused while another one holds it.
  virtual base::Status beginDownload(int id) = 0;
  // 下载中 with bytes and speed; the progress stays below 1 until the file is in place.
  virtual base::Status downloadProgress(int id, int64_t done, int64_t total, int64_t speed) = 0;
  // 已下载 at `path`. Saved.
  virtual base::Status finishDownload(int id, const std::string& path) = 0;
  // 下载失败 with the reason. Saved.
  virtual base::Status failDownload(int id, const std::string& message) = 0;
  // The download worker lets the task go.
  virtual base::Status endDownload(int id) = 0;

 protected:
  ~DownloadTasks() = default;
};

// The editing commands the pages call.
class EditableTasks : public virtual TaskReader {
 public:
  // A new draft at the end of the list. Saved.
  virtual Task add(const TaskDraft& draft) = 0;
  // New content for a task that is not history: it becomes a fresh draft. Saved.
  virtual base::Status editDraft(int id, const TaskDraft& draft) = 0;
  // A new prompt for a task that is not history; a draft's claim goes with the old prompt.
  virtual base::Status editPrompt(int id, const std::string& prompt) = 0;
  // A draft with the task's content, right after it. Saved.
  virtual std::optional<Task> duplicate(int id) = 0;
  // Why the task may not be deleted now (a job that may be running), if it may not.
  virtual base::Status checkRemovable(int id) const = 0;
  // Saved.
  virtual void remove(int id) = 0;
  // Drops every ended task: how many. Saved.
  virtual int clearFinished() = 0;
  // Keeps only tasks whose job may be running on the service. Saved.
  virtual void keepOnlyActive() = 0;

 protected:
  ~EditableTasks() = default;
};

// The account's part: the service's history of the account's tasks.
class HistoryTasks : public virtual TaskReader {
 public:
  // The service task ids in the list now: what a history fetched from here on may judge.
  virtual std::set<std::string> serviceTaskIDs() const = 0;
  // Merges the service's history: (added, removed). Only tasks whose service id is in `known`
  // (taken before the history was fetched) are dropped when the history lacks them. Saved.
  virtual std::pair<int, int> syncHistory(const std::vector<relay::HistoryTask>& history,
                                          const std::set<std::string>& known) = 0;

 protected:
  ~HistoryTasks() = default;
};

// The asset library's part: the saved folders and the matching setting.
class TaskSettings : public virtual TaskReader {
 public:
  virtual StoreSettings Settings() const = 0;
  // Saved.
  virtual void SetSettings(const StoreSettings& s) = 0;

 protected:
  ~TaskSettings() = default;
};

// The model catalogue's part: the service's limit on the list's length.
class TaskLimit {
 public:
  // Ended tasks beyond the limit go, oldest first; active ones never. Saved when it changed.
  virtual void SetMaxTasks(int n) = 0;

 protected:
  ~TaskLimit() = default;
};

}  // namespace velloran::app
