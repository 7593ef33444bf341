/*
 * Holds the ordered task list and moves tasks through editing, submission, polling and download.
 * Most changes to one task go through transition, which checks a refusal, replaces the task with a
 * changed copy, then emits and saves after unlocking. Changes draw increasing version numbers,
 * from which ChangesSince works out what a page lacks; removals and moves are recorded separately.
 * A submission goes from beginSubmission through markSubmitting to an outcome and ends with
 * endSubmission; a download is likewise bracketed by beginDownload and endDownload.
 */
#include "app/task_store.h"

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "base/text.h"
#include "relay/jobs.h"
#include "relay/ledger.h"

namespace velloran::app {

std::string submitNote(double cost, double deducted) {
  if (cost <= 0 && deducted <= 0) return "";
  return "服务端预扣 " + base::trimNum(deducted) + " 积分（档位价 " + base::trimNum(cost) + "）";
}

// The caller must hold mu_ and finish its change through the returned reference before unlocking.
// The new version is stamped first, but readers cannot see it until the lock is released.
Task& TaskStore::writable(std::shared_ptr<Task>& slot) {
  // Always a new object: a save's snapshot may hold the old one, and the state file keeps each
  // task's text by the object it was made from.
  slot = std::make_shared<Task>(*slot);
  touchLocked(*slot);
  return *slot;
}

size_t TaskStore::eraseLocked(const std::function<bool(const Task&)>& gone) {
  // A page rarely lags by more than a few changes; one that lags by more removals than are kept
  // reads the whole list again.
  constexpr size_t kRemovedKept = 4096;
  // One call uses one version for everything it removes. At version 8, dropping three tasks
  // records all three under 9, so a page holding 8 learns of them together.
  ++version_;
  const size_t n = std::erase_if(tasks_, [&](const auto& p) {
    if (!gone(*p)) return false;
    removed_.emplace_back(version_, p->ID);
    return true;
  });
  while (removed_.size() > kRemovedKept) {
    // Once a removal made at version 50 is forgotten, a page at 49 can no longer be told about it
    // and needs the whole list; a page at 50 already knows.
    forgotBefore_ = removed_.front().first;
    removed_.pop_front();
  }
  return n;
}

TaskStore::TaskStore(std::filesystem::path stateFile, EmitFunc emit)
    : emit_(std::move(emit)), stateFile_(std::move(stateFile)) {}

std::optional<Task> TaskStore::Get(int id) const {
  std::lock_guard lk(mu_);
  for (const auto& p : tasks_) {
    if (p->ID == id) return *p;
  }
  return std::nullopt;
}

std::vector<TaskView> TaskStore::List(uint64_t* version) const {
  std::lock_guard lk(mu_);
  std::vector<TaskView> out;
  out.reserve(tasks_.size());
  for (const auto& p : tasks_) out.push_back(p->View());
  if (version) *version = version_;
  return out;
}

uint64_t TaskStore::version() const {
  std::lock_guard lk(mu_);
  return version_;
}

TaskChanges TaskStore::ChangesSince(uint64_t since) const {
  std::lock_guard lk(mu_);
  TaskChanges c;
  c.Version = version_;
  // A version from before the last load or the oldest removal kept, or from another run.
  if (since == 0 || since < forgotBefore_ || since > version_) {
    c.Whole = true;
    return c;
  }
  // The page is up to date: it gets the current version and empty lists.
  if (since == version_) return c;
  for (const auto& p : tasks_) {
    if (p->Changed > since) c.Tasks.push_back(p->View());
  }
  // Versions only grow, so removed_ is sorted and can be searched by halves. With entries at 5, 7,
  // 7 and 9 and since at 7, the search lands on 9.
  auto firstNew = std::upper_bound(removed_.begin(), removed_.end(), since,
                                   [](uint64_t v, const auto& r) { return v < r.first; });
  if (firstNew != removed_.end()) {
    // A removed id can be back in the list, for instance through restoreRecord. It must not be
    // reported as removed, or the page would drop a task that exists.
    std::unordered_set<int> present;
    present.reserve(tasks_.size());
    for (const auto& p : tasks_) present.insert(p->ID);
    for (auto it = firstNew; it != removed_.end(); ++it) {
      if (!present.count(it->second)) c.Removed.push_back(it->second);
    }
  }
  // A move does not change the version of the tasks it shifts, so the page gets the complete id
  // order instead of single positions.
  if (orderMoved_ > since) {
    c.Order.reserve(tasks_.size());
    for (const auto& p : tasks_) c.Order.push_back(p->ID);
  }
  return c;
}

int TaskStore::takeIDLocked(const std::vector<std::shared_ptr<Task>>& pending) {
  // With the counter at 7 this returns 7 and leaves 8. At INT32_MAX the counter stays put and the
  // search below takes over: with ids 1, 2 and 4 in use it returns 3.
  if (nextID_ < INT32_MAX) return nextID_++;
  // Only a damaged or hand-edited file brings the counter to the top of the range. Ids are not
  // reused while there is room; past it the lowest id no task holds is the one that cannot
  // collide (counting on would overflow and hand out ids that exist).
  std::set<int> used;
  for (const auto& p : tasks_) used.insert(p->ID);
  for (const auto& p : pending) used.insert(p->ID);
  int id = 1;
  while (used.count(id) != 0) ++id;
  return id;
}

Task TaskStore::add(const TaskDraft& d) {
  Task t;
  {
    std::lock_guard lk(mu_);
    t.ID = takeIDLocked();
    t.setContent(d);
    t.Status = Phase::Draft;
    t.Progress = 0;
    // Stamped before the shared copy is made, so the listed task and the returned one carry the
    // same version.
    touchLocked(t);
    tasks_.push_back(std::make_shared<Task>(t));
    trimLocked();
  }
  persist();
  return t;
}

void TaskStore::emitCaptured(const Task& t) const {
  if (emit_) emit_(t.ID, std::string(t.Status.text()), t.Progress, t.Run.VideoURL, t.download());
}

namespace {

const char* const kNoTask = "任务不存在";
const char* const kBusy = "任务正在处理中";
const char* const kNotSubmitting = "任务不在提交中";
const char* const kNotDownloading = "任务不在下载中";
const char* const kHistoryReadOnly = "历史任务只读，请用「复制并编辑」生成新任务";

std::string whileSubmitting(const Task& t) { return t.Run.submitting ? "" : kNotSubmitting; }

// Confirming or giving up a submission: the worker holds the task and no job is recorded yet.
std::string submittingWithoutJob(const Task& t) {
  if (!t.Run.submitting) return kNotSubmitting;
  if (!t.TaskID.empty()) return "任务已有服务端任务编号";
  return {};
}

std::string whileDownloading(const Task& t) { return t.Run.downloading ? "" : kNotDownloading; }

std::string editable(const Task& t) { return t.ReadOnly ? kHistoryReadOnly : ""; }

}  // namespace

base::Status TaskStore::transition(int id, const std::function<std::string(const Task&)>& refusal,
                                   const std::function<void(Task&)>& change, After after) {
  std::optional<Task> changed;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const auto& p) { return p->ID == id; });
    if (it == tasks_.end()) return base::Error(kNoTask);
    // The refusal is asked before writable, so a refused transition creates no new object, uses no
    // version and sends no event.
    if (std::string why = refusal(**it); !why.empty()) return base::Error(why);
    Task& t = writable(*it);
    change(t);
    if (after != After::Nothing) changed = t;
  }
  if (changed) emitCaptured(*changed);
  // Must stay outside the block above: saving takes mu_ for its snapshot, and the mutex cannot be
  // locked twice by one thread.
  if (after == After::EmitAndSave) persist();
  return {};
}

void TaskStore::restoreRecord(const TaskRecord& record) {
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& p) { return p->ID == record.ID; });
    if (it == tasks_.end()) {
      auto t = std::make_shared<Task>();
      // Assigning only the TaskRecord part leaves the run-time fields at their initial values
      // here, and untouched in the branch for an existing task.
      static_cast<TaskRecord&>(*t) = record;
      touchLocked(*t);
      tasks_.push_back(std::move(t));
      // Keeps later ids clear of the restored one: a counter at 5 and a record with id 12 give 13.
      // The check avoids overflow when the record already holds INT32_MAX.
      nextID_ = std::max(nextID_, record.ID < INT32_MAX ? record.ID + 1 : INT32_MAX);
    } else {
      static_cast<TaskRecord&>(writable(*it)) = record;
    }
  }
}

void TaskStore::trimLocked() {
  // A limit of zero or less means no limit.
  if (maxTasks_ <= 0 || static_cast<int>(tasks_.size()) <= maxTasks_) return;
  const int excess = static_cast<int>(tasks_.size()) - maxTasks_;
  // Counts across both passes, so together they remove no more than the excess. With 10 tasks, a
  // limit of 7 and two finished tasks, the first pass drops two and the second at most one
  // inactive task.
  int removed = 0;
  auto pass = [&](auto removable) {
    eraseLocked([&](const Task& t) {
      if (removed < excess && removable(t.Status.phase())) {
        ++removed;
        return true;
      }
      return false;
    });
  };
  // Finished work goes first; then anything that is not active. Active tasks are never dropped,
  // so the list may stay longer than the limit.
  pass([](Phase p) { return p == Phase::Failed || p == Phase::Completed || p == Phase::Downloaded; });
  if (removed < excess) pass([](Phase p) { return !isActive(p); });
}

void TaskStore::SetMaxTasks(int n) {
  {
    std::lock_guard lk(mu_);
    if (n == maxTasks_) return;
    maxTasks_ = n;
    trimLocked();
  }
  persist();
}

// ---- editing commands ----

base::Status TaskStore::editDraft(int id, const TaskDraft& d) {
  return transition(id, editable, [&](Task& t) {
    t.setContent(d);
    t.TaskID.clear();
    t.VideoPath.clear();
    t.ErrorMsg.clear();
    t.Status = Phase::Draft;
    t.Progress = 0;
    // Without a key, the next idempotent submission takes a fresh one, so the edited content is
    // not sent under the key of the earlier attempt.
    t.ClientKey.clear();
    t.Submit = SubmitState::None;
  }, After::EmitAndSave);
}

// The page is told but nothing is written here; the prompt reaches the file with a later save.
// When a service job is recorded, the key and submission state stay as they are.
base::Status TaskStore::editPrompt(int id, const std::string& prompt) {
  return transition(id, editable, [&](Task& t) {
    t.Prompt = base::trimSpace(prompt);
    // An edited draft is a new submission as far as the service's ledger is concerned.
    if (t.TaskID.empty()) {
      t.ClientKey.clear();
      t.Submit = SubmitState::None;
    }
  }, After::Emit);
}

void TaskStore::remove(int id) {
  {
    std::lock_guard lk(mu_);
    eraseLocked([id](const Task& t) { return t.ID == id; });
  }
  persist();
}

base::Status TaskStore::checkRemovable(int id) const {
  std::lock_guard lk(mu_);
  for (const auto& p : tasks_) {
    if (p->ID != id) continue;
    // An in-flight phase blocks removal only when a service id is recorded.
    if (!p->TaskID.empty() && isInFlight(p->Status.phase())) return base::Error("任务进行中，不能删除");
    return {};
  }
  return base::Error(kNoTask);
}

std::optional<Task> TaskStore::duplicate(int id) {
  Task copy;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const auto& p) { return p->ID == id; });
    if (it == tasks_.end()) return std::nullopt;
    const Task* src = it->get();
    // Only the content fields are copied. The service id, key, video path, read-only mark and
    // run-time state keep their initial values, which makes the copy a fresh, editable draft.
    copy.ID = takeIDLocked();
    copy.Prompt = src->Prompt;
    copy.Images = src->Images;
    copy.Videos = src->Videos;
    copy.Audios = src->Audios;
    copy.AspectRatio = src->AspectRatio;
    copy.Resolution = src->Resolution;
    copy.Duration = src->Duration;
    copy.Model = src->Model;
    copy.Status = Phase::Draft;
    touchLocked(copy);
    // Worked out before the insertion, which may invalidate the iterator. A copy placed at the end
    // is an ordinary addition and needs no order message.
    const bool last = it + 1 == tasks_.end();
    tasks_.insert(it + 1, std::make_shared<Task>(copy));
    // Uses the version just given to the copy. If that is 21, a page holding 20 receives both the
    // new task and the order that places it.
    if (!last) orderMovedLocked();
  }
  persist();
  return copy;
}

int TaskStore::clearFinished() {
  size_t removed;
  {
    std::lock_guard lk(mu_);
    removed = eraseLocked([](const Task& t) { return isEnded(t.Status.phase()); });
  }
  persist();
  return static_cast<int>(removed);
}

void TaskStore::keepOnlyActive() {
  {
    std::lock_guard lk(mu_);
    eraseLocked([](const Task& t) { return !isInFlight(t.Status.phase()); });
  }
  persist();
}

// ---- submission ----

base::Status TaskStore::refuseDraft(int id, const std::string& reason) {
  return transition(id, [](const Task& t) -> std::string {
    if (t.Run.submitting) return kBusy;
    return editable(t);
  }, [&](Task& t) {
    t.Status = Phase::Draft;
    t.ErrorMsg = reason;
  }, After::EmitAndSave);
}

base::Status TaskStore::resetForResubmission(int id) {
  return transition(id, [](const Task& t) -> std::string {
    if (t.Run.submitting) return kBusy;
    if (t.ReadOnly) return kHistoryReadOnly;
    if (!t.submittedBefore()) return "任务尚未提交，无需重置";
    return {};
  }, [](Task& t) {
    // Must be read before TaskID is cleared below. After an uncertain outcome the service may
    // already have the job, so the old key is kept for the retry; after a refusal or a recorded
    // job the key is dropped.
    const bool keepKey = t.TaskID.empty() && t.Submit == SubmitState::Uncertain;
    t.TaskID.clear();
    t.VideoPath.clear();
    t.Run.VideoURL.clear();
    t.ErrorMsg.clear();
    t.ErrorCode = 0;
    t.Progress = 0;
    t.Status = Phase::Draft;
    if (!keepKey) {
      t.ClientKey.clear();
      t.Submit = SubmitState::None;
    }
  }, After::Emit);
}

base::Status TaskStore::beginSubmission(int id, bool idempotent, const std::string& freshKey) {
  return transition(id, [](const Task& t) -> std::string {
    if (t.Run.submitting) return kBusy;
    if (t.ReadOnly) return kHistoryReadOnly;
    if (t.submittedBefore()) return "任务已提交过，需先重置为待提交";
    return {};
  }, [&](Task& t) {
    if (idempotent) {
      // A key whose attempt has no known outcome is used again, so a repeat can be recognised as
      // the same submission. With K1 kept as Uncertain and K2 offered, K1 stays; with no key
      // stored, K2 is taken.
      const bool keep = !t.ClientKey.empty() && (t.Submit == SubmitState::Claimed || t.Submit == SubmitState::Uncertain);
      if (!keep) t.ClientKey = freshKey;
      t.Submit = SubmitState::Claimed;
    } else {
      t.ClientKey.clear();
      t.Submit = SubmitState::None;
    }
    // This flag claims the task: another beginSubmission is refused as busy until endSubmission
    // clears it. The visible status changes only in markSubmitting.
    t.Run.submitting = true;
  }, After::Emit);
}

base::Status TaskStore::markSubmitting(int id) {
  return transition(id, submittingWithoutJob, [](Task& t) {
    t.Status = Phase::Submitting;
    t.ErrorMsg.clear();
  }, After::Emit);
}

// Recording a non-empty service id also shuts out a second confirm, markUncertain or
// refuseSubmission, since they all require that no job is recorded.
base::Status TaskStore::confirm(int id, const std::string& serviceTaskID, double cost, double deducted) {
  return transition(id, submittingWithoutJob, [&](Task& t) {
    t.TaskID = serviceTaskID;
    t.Status = Phase::Queued;
    t.Progress = 0;
    // On success the message field carries the charge note, or becomes empty when there is no
    // charge to show.
    t.ErrorMsg = submitNote(cost, deducted);
    t.Submit = SubmitState::Confirmed;
  }, After::EmitAndSave);
}

// Unlike the two outcomes below, this one also applies when a service id is already recorded, and
// it leaves the submission state and key unchanged.
base::Status TaskStore::failSubmission(int id, const std::string& message, int code) {
  return transition(id, whileSubmitting, [&](Task& t) {
    t.Status = Phase::Failed;
    t.ErrorMsg = message;
    t.ErrorCode = code;
    t.Progress = 0;
  }, After::EmitAndSave);
}

base::Status TaskStore::markUncertain(int id, const std::string& message) {
  return transition(id, submittingWithoutJob, [&](Task& t) {
    // This state is what lets resetForResubmission keep the key for the next attempt.
    t.Submit = SubmitState::Uncertain;
    t.Status = Phase::Failed;
    t.ErrorMsg = message;
    t.ErrorCode = 0;
    t.Progress = 0;
  }, After::EmitAndSave);
}

base::Status TaskStore::refuseSubmission(int id, int code, const std::string& message) {
  return transition(id, submittingWithoutJob, [&](Task& t) {
    // A definite refusal: resetForResubmission then drops the key, and the next idempotent attempt
    // starts with a new one.
    t.Submit = SubmitState::Failed;
    t.Status = Phase::Failed;
    t.ErrorMsg = message;
    t.ErrorCode = code;
    t.Progress = 0;
  }, After::EmitAndSave);
}

// Comes last, because the outcome calls are refused once the flag is down. Forgetting it would
// leave the task busy for further submissions.
base::Status TaskStore::endSubmission(int id) {
  return transition(id, whileSubmitting, [](Task& t) { t.Run.submitting = false; }, After::Nothing);
}

// ---- following jobs ----

PollApplied TaskStore::applyPoll(const std::string& serviceTaskID, const std::string& serviceStatus,
                                 double progress, const std::string& errorCode) {
  // Unsubmitted tasks have an empty service id, so an empty argument would otherwise match the
  // first of them.
  if (serviceTaskID.empty()) return {};
  std::optional<Phase> mapped;
  const relay::JobState state =
      serviceStatus == "created" ? relay::JobState::Queued : relay::jobStateOf(serviceStatus);
  switch (state) {
    case relay::JobState::Completed: mapped = Phase::Completed; break;
    case relay::JobState::Failed: mapped = Phase::Failed; break;
    case relay::JobState::Queued: mapped = Phase::Queued; break;
    case relay::JobState::Running: mapped = Phase::Generating; break;
    // An unrecognised status leaves the phase as it is, though reported progress may still be
    // applied.
    case relay::JobState::Unknown: break;
  }
  // NaN compares false both ways; treat it as no progress rather than storing it.
  if (!(progress >= 0)) progress = 0;
  progress = std::min(progress, 1.0);

  PollApplied out;
  if (mapped) out.mapped = std::string(phaseText(*mapped));
  Task after;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(),
                           [&](const auto& p) { return p->TaskID == serviceTaskID; });
    if (it == tasks_.end()) return {};
    Task& t = writable(*it);
    // A downloaded or download-failed task has moved past the service's view of it.
    if (t.Status != Phase::Downloaded && t.Status != Phase::DownloadFailed) {
      if (mapped) t.Status = *mapped;
      // Zero progress is ignored unless the job failed: a running task at 0.4 stays there when a
      // poll reports 0, so the bar does not jump back.
      if (mapped == Phase::Failed) {
        t.Progress = 0;
      } else if (progress > 0) {
        t.Progress = progress;
      }
    }
    if (mapped == Phase::Failed) {
      const relay::ClientError ce = relay::ClientErrorFromRaw(errorCode);
      t.ErrorCode = ce.Code;
      t.ErrorMsg = ce.String();
    }
    out.firstPoll = !t.Run.polled;
    t.Run.polled = true;
    out.id = t.ID;
    after = t;
  }
  // Polls are emitted but not saved here, which spares a file write for each answer.
  emitCaptured(after);
  return out;
}

base::Status TaskStore::markLost(int id, const std::string& message) {
  return transition(id, [](const Task& t) -> std::string { return t.TaskID.empty() ? "任务尚未提交" : ""; },
                    [&](Task& t) {
                      t.Status = Phase::Failed;
                      t.ErrorMsg = message;
                    }, After::Emit);
}

// ---- downloads ----

base::Status TaskStore::beginDownload(int id) {
  return transition(id, [](const Task& t) -> std::string {
    if (t.TaskID.empty()) return "任务尚未提交,无法下载";
    if (t.Run.downloading) return "视频正在下载中";
    return {};
  }, [](Task& t) { t.Run.downloading = true; }, After::Nothing);
}

base::Status TaskStore::downloadProgress(int id, int64_t done, int64_t total, int64_t speed) {
  // An unknown total gives 0. Otherwise 50 of 200 bytes gives 0.25, and 200 of 200 is held at
  // 0.999 until finishDownload sets 1.
  return transition(id, whileDownloading, [&](Task& t) {
    t.Status = Phase::Downloading;
    t.Run.dlDone = done;
    t.Run.dlTotal = total;
    t.Run.dlSpeed = speed;
    // Never 1 while downloading: 1 means the file is in place.
    t.Progress = total <= 0 ? 0 : std::clamp(static_cast<double>(done) / total, 0.0, 0.999);
  }, After::Emit);
}

base::Status TaskStore::finishDownload(int id, const std::string& path) {
  return transition(id, whileDownloading, [&](Task& t) {
    t.Status = Phase::Downloaded;
    t.VideoPath = path;
    t.Progress = 1;
  }, After::EmitAndSave);
}

base::Status TaskStore::failDownload(int id, const std::string& message) {
  return transition(id, whileDownloading, [&](Task& t) {
    t.Status = Phase::DownloadFailed;
    t.ErrorMsg = message;
  }, After::EmitAndSave);
}

// Needed after success and failure alike, since neither outcome clears the flag; later progress
// reports are then refused.
base::Status TaskStore::endDownload(int id) {
  return transition(id, whileDownloading, [](Task& t) { t.Run.downloading = false; }, After::Nothing);
}

StoreSettings TaskStore::Settings() const {
  std::lock_guard lk(mu_);
  return {assetDir_, downloadDir_, autoMatch_};
}

void TaskStore::SetSettings(const StoreSettings& s) {
  {
    // The three settings change under one lock, so Settings returns them as a matching set. The
    // save follows after unlocking.
    std::lock_guard lk(mu_);
    assetDir_ = s.AssetDir;
    downloadDir_ = s.DownloadDir;
    autoMatch_ = s.AutoMatch;
  }
  persist();
}

}  // namespace velloran::app
