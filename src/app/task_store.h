// TaskStore: the ordered list of this computer's tasks. One lock guards the list, the id counter,
// every task's fields and the three saved settings. Change notifications (the emit callback) always
// run after the lock is released, with values captured under it, so a callback may call back into
// the store. Saves take a snapshot under the lock and write outside it; see state_file.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

using EmitFunc = std::function<void(int id, const std::string& status, double progress,
                                    const std::string& videoURL, DownloadStat dl)>;

// Rank of a status in the history merge: queued 1, submitting 2, generating 3, ended 4, else 0.
int statusRank(std::string_view s);

// "服务端预扣 <deducted> 积分（档位价 <cost>）", or empty when neither is positive.
std::string submitNote(double cost, double deducted);

class TaskStore {
 public:
  TaskStore(std::filesystem::path stateFile, EmitFunc emit);
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  std::optional<Task> Get(int id) const;
  // The list for the page; `version` (when given) receives the store's version at that moment.
  std::vector<TaskView> List(uint64_t* version = nullptr) const;
  // Moves on with every change of the list or of a task in it, so an answer built from the list
  // can be kept until the version differs.
  uint64_t version() const;

  Task Add(const TaskDraft& draft);
  // Applies `change` under the lock; afterwards emits the task's status, progress, video URL and
  // download triple as they were when the change finished. Unknown id: nothing, no emit. No save.
  void Update(int id, const std::function<void(Task&)>& change);
  void SetMaxTasks(int n);
  void DeleteAny(int id);
  std::optional<Task> Duplicate(int id);
  int ClearFinished();
  void KeepOnlyActive();
  void MarkRunning(int id, bool on);
  bool BeginDownload(int id);
  void EndDownload(int id);
  void SetDownloadProgress(int id, int64_t done, int64_t total, int64_t speed);
  void SetSubmissionConfirmed(int id, const std::string& serverTaskID, double cost, double deducted);
  void SetFailed(int id, const std::string& message);
  void SetDownloadFailed(int id, const std::string& message);
  void SetDownloaded(int id, const std::string& path);
  // Applies a poll result to the task with that service task id: (local id, mapped status), or
  // (0, "") when no task has it. Emits; does not save.
  std::pair<int, std::string> ServerProgress(const std::string& serverTaskID,
                                             const std::string& serverStatus, double progress);

  StoreSettings Settings() const;
  void SetSettings(const StoreSettings& s);

  // The service task ids in the list now: what a history fetched from here on may judge.
  std::set<std::string> ServiceTaskIDs() const;
  // Merges the service's history (history_merge.cpp): (added, removed). Only tasks whose service
  // id is in `known` (taken before the history was fetched) are dropped when the history lacks
  // them. Saves.
  std::pair<int, int> SyncHistory(const std::vector<relay::HistoryTask>& history,
                                  const std::set<std::string>& known);

  // The state file (state_file.cpp).
  base::Status Save();
  // A file that cannot be read as a state file is renamed to "<name>.damaged-<UTC time>" (never
  // over an earlier one) and the list starts empty; the error says where it went.
  base::Status Load();
  const std::filesystem::path& stateFile() const { return stateFile_; }

 private:
  void trimLocked();
  // The id for a new task (under mu_); `pending` holds tasks about to join the list.
  int takeIDLocked(const std::vector<std::shared_ptr<Task>>& pending = {});
  base::Status decodeAndReplace(const std::string& bytes);
  // The store's own saves: a failure is not reported to the changing caller, since the list in
  // memory stays authoritative and the next save tries again.
  void persist() { (void)Save(); }
  void emitCaptured(const Task& t) const;

  // Tasks are shared with save snapshots and copied on write: a save holds the lock only to copy
  // the list of pointers, so a storm of saves never keeps a status update waiting for long.
  Task& writable(std::shared_ptr<Task>& slot);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Task>> tasks_;
  int nextID_ = 1;
  uint64_t version_ = 0;
  EmitFunc emit_;
  std::filesystem::path stateFile_;
  std::string assetDir_, downloadDir_;
  bool autoMatch_ = true;
  int maxTasks_ = 0;

  // Saves are serialized from snapshot to rename. Each Save draws a ticket; a writer records the
  // highest ticket its snapshot covers, so a Save whose change is already on disk by a later
  // snapshot returns without writing again (a storm of saves costs a few writes, not one each).
  std::mutex saveMu_;
  std::atomic<uint64_t> saveTickets_{0};
  uint64_t savedThrough_ = 0;               // guarded by saveMu_
  std::optional<base::Error> lastSaveErr_;  // guarded by saveMu_
};

}  // namespace velloran::app
