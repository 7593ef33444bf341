// TaskStore: the ordered list of this computer's tasks and the owner of every task's life. One
// lock guards the list, the id counter, every task's fields and the three saved settings. Change notifications (the emit callback) always
// run after the lock is released, with values captured under it, so a callback may call back into
// the store. Saves take a snapshot under the lock and write outside it; see state_file.cpp.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "app/task.h"
#include "app/task_views.h"
#include "base/result.h"
#include "relay/history.h"

namespace velloran::app {

using EmitFunc = std::function<void(int id, const std::string& status, double progress,
                                    const std::string& videoURL, DownloadStat dl)>;

// Rank of a phase in the history merge: queued 1, submitting 2, generating 3, ended 4, else 0.
int statusRank(Phase p);

// "服务端预扣 <deducted> 积分（档位价 <cost>）", or empty when neither is positive.
std::string submitNote(double cost, double deducted);

// The only code that changes a task's status, its submission state or its run-time state: the
// transitions of the views in task_views.h. The composition root owns the store and hands each
// component its view.
class TaskStore final : public SubmissionTasks,
                        public FollowedTasks,
                        public DownloadTasks,
                        public EditableTasks,
                        public HistoryTasks,
                        public TaskSettings,
                        public TaskLimit {
 public:
  TaskStore(std::filesystem::path stateFile, EmitFunc emit);
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  std::optional<Task> Get(int id) const override;
  using TaskReader::List;
  std::vector<TaskView> List(uint64_t* version) const override;
  uint64_t version() const override;
  TaskChanges ChangesSince(uint64_t since) const override;

  base::Status refuseDraft(int id, const std::string& reason) override;
  base::Status resetForResubmission(int id) override;
  base::Status beginSubmission(int id, bool idempotent, const std::string& freshKey) override;
  base::Status markSubmitting(int id) override;
  base::Status confirm(int id, const std::string& serviceTaskID, double cost, double deducted) override;
  base::Status failSubmission(int id, const std::string& message, int code = 0) override;
  base::Status markUncertain(int id, const std::string& message) override;
  base::Status refuseSubmission(int id, int code, const std::string& message) override;
  base::Status endSubmission(int id) override;

  PollApplied applyPoll(const std::string& serviceTaskID, const std::string& serviceStatus, double progress,
                        const std::string& errorCode) override;
  base::Status markLost(int id, const std::string& message) override;

  base::Status beginDownload(int id) override;
  base::Status downloadProgress(int id, int64_t done, int64_t total, int64_t speed) override;
  base::Status finishDownload(int id, const std::string& path) override;
  base::Status failDownload(int id, const std::string& message) override;
  base::Status endDownload(int id) override;

  Task add(const TaskDraft& draft) override;
  base::Status editDraft(int id, const TaskDraft& draft) override;
  base::Status editPrompt(int id, const std::string& prompt) override;
  std::optional<Task> duplicate(int id) override;
  base::Status checkRemovable(int id) const override;
  void remove(int id) override;
  int clearFinished() override;
  void keepOnlyActive() override;

  std::set<std::string> serviceTaskIDs() const override;
  std::pair<int, int> syncHistory(const std::vector<relay::HistoryTask>& history,
                                  const std::set<std::string>& known) override;

  StoreSettings Settings() const override;
  void SetSettings(const StoreSettings& s) override;
  void SetMaxTasks(int n) override;

  // Puts a saved record in place of the task with its id (appended when no task has it), as a
  // load would, and leaves its run-time state alone. Tests and benchmarks set up a task in any
  // state this way; no component is handed it.
  void restoreRecord(const TaskRecord& record);

  // The state file (state_file.cpp).
  base::Status Save() override;
  // Told when saving starts to fail and when it works again, not at every failure (set once,
  // before the first save): the owner tells the user and retries.
  void onSaveReport(std::function<void(const std::optional<base::Error>&)> f) { saveReport_ = std::move(f); }
  bool lastSaveFailed();
  // The data folder cannot be written: no save is attempted, each answers `why`.
  void setReadOnly(std::string why) { readOnly_ = std::move(why); }
  // A file that cannot be read as a state file is renamed to "<name>.damaged-<UTC time>" (never
  // over an earlier one) and the list starts empty; the error says where it went.
  base::Status Load();
  const std::filesystem::path& stateFile() const { return stateFile_; }

 private:
  // What happens after a transition's change: the page is told (Emit), and the file written
  // (Save), or neither (run-time bookkeeping the page does not see).
  enum class After { Nothing, Emit, EmitAndSave };
  // One transition of task `id` under the lock: `refusal` says why the task is not in a state the
  // transition starts from (empty: it is), `change` applies it.
  base::Status transition(int id, const std::function<std::string(const Task&)>& refusal,
                          const std::function<void(Task&)>& change, After after);

  void trimLocked();
  // The id for a new task (under mu_); `pending` holds tasks about to join the list.
  int takeIDLocked(const std::vector<std::shared_ptr<Task>>& pending = {});
  base::Status decodeAndReplace(const std::string& bytes);
  // The store's own saves: a failure is not reported to the changing caller, since the list in
  // memory stays authoritative and the next save tries again.
  void persist() { (void)Save(); }
  base::Status saveOnce(bool& flipped);
  void emitCaptured(const Task& t) const;

  // Tasks are shared with save snapshots and replaced on every change: a save holds the lock only
  // to copy the list of pointers, so a storm of saves never keeps a status update waiting for
  // long, and an unchanged task is the same object from one save to the next.
  Task& writable(std::shared_ptr<Task>& slot);
  // A new version for a task that joins the list or changes in place.
  void touchLocked(Task& t) { t.Changed = ++version_; }
  // Drops the tasks `gone` picks, remembering their ids for ChangesSince: how many.
  size_t eraseLocked(const std::function<bool(const Task&)>& gone);
  // Tasks moved other than by being added at the end (an insertion, a reordering).
  void orderMovedLocked() { orderMoved_ = version_; }

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Task>> tasks_;
  int nextID_ = 1;
  uint64_t version_ = 0;
  // What ChangesSince cannot see in the tasks themselves: ids removed (with the version that
  // removed them, oldest first, a bounded number), the oldest version it can answer from, and
  // the last version at which tasks moved.
  std::deque<std::pair<uint64_t, int>> removed_;
  uint64_t forgotBefore_ = 0;
  uint64_t orderMoved_ = 0;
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
  std::string readOnly_;                    // set before the first save
  // Each task's text in the state file, kept while the task is unchanged: a change replaces the
  // task (see `writable`), so a kept text belongs to the object it was made from, as long as the
  // file its video path names is still there or still missing. Guarded by saveMu_.
  struct EncodedTask {
    std::weak_ptr<const Task> of;
    bool video = false;
    std::string text;
  };
  std::unordered_map<const Task*, EncodedTask> encoded_;
  std::function<void(const std::optional<base::Error>&)> saveReport_;
};

}  // namespace velloran::app
