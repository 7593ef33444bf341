#include "app/task_store.h"

#include "relay/jobs.h"

#include <algorithm>
#include <climits>

#include "base/text.h"

namespace velloran::app {

std::string submitNote(double cost, double deducted) {
  if (cost <= 0 && deducted <= 0) return "";
  return "服务端预扣 " + base::trimNum(deducted) + " 积分（档位价 " + base::trimNum(cost) + "）";
}

Task& TaskStore::writable(std::shared_ptr<Task>& slot) {
  // References are only ever added under the lock (by a save's snapshot), so a count of 1 seen
  // here cannot grow behind our back; a stale higher count only costs a needless copy.
  if (slot.use_count() > 1) slot = std::make_shared<Task>(*slot);
  ++version_;
  return *slot;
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

int TaskStore::takeIDLocked(const std::vector<std::shared_ptr<Task>>& pending) {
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

Task TaskStore::Add(const TaskDraft& d) {
  Task t;
  {
    std::lock_guard lk(mu_);
    t.ID = takeIDLocked();
    t.setContent(d);
    t.Status = status::kDraft;
    t.Progress = 0;
    tasks_.push_back(std::make_shared<Task>(t));
    ++version_;
    trimLocked();
  }
  persist();
  return t;
}

void TaskStore::emitCaptured(const Task& t) const {
  if (emit_) emit_(t.ID, t.Status, t.Progress, t.VideoURL, t.download());
}

void TaskStore::Update(int id, const std::function<void(Task&)>& change) {
  std::optional<Task> after;
  {
    std::lock_guard lk(mu_);
    for (auto& p : tasks_) {
      if (p->ID == id) {
        Task& t = writable(p);
        change(t);
        after = t;
        break;
      }
    }
  }
  if (after) emitCaptured(*after);
}

void TaskStore::trimLocked() {
  if (maxTasks_ <= 0 || static_cast<int>(tasks_.size()) <= maxTasks_) return;
  const int excess = static_cast<int>(tasks_.size()) - maxTasks_;
  int removed = 0;
  auto pass = [&](auto removable) {
    auto it = std::remove_if(tasks_.begin(), tasks_.end(), [&](const auto& p) {
      if (removed < excess && removable(p->Status)) {
        ++removed;
        return true;
      }
      return false;
    });
    tasks_.erase(it, tasks_.end());
    ++version_;
  };
  // Finished work goes first; then anything that is not active. Active tasks are never dropped,
  // so the list may stay longer than the limit.
  pass([](std::string_view s) {
    return s == status::kFailed || s == status::kCompleted || s == status::kDownloaded;
  });
  if (removed < excess) pass([](std::string_view s) { return !status::isActive(s); });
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

void TaskStore::DeleteAny(int id) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(tasks_, [id](const auto& p) { return p->ID == id; });
    ++version_;
  }
  persist();
}

std::optional<Task> TaskStore::Duplicate(int id) {
  Task copy;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const auto& p) { return p->ID == id; });
    if (it == tasks_.end()) return std::nullopt;
    const Task* src = it->get();
    copy.ID = takeIDLocked();
    copy.Prompt = src->Prompt;
    copy.Images = src->Images;
    copy.Videos = src->Videos;
    copy.Audios = src->Audios;
    copy.AspectRatio = src->AspectRatio;
    copy.Resolution = src->Resolution;
    copy.Duration = src->Duration;
    copy.Model = src->Model;
    copy.Status = status::kDraft;
    tasks_.insert(it + 1, std::make_shared<Task>(copy));
    ++version_;
  }
  persist();
  return copy;
}

int TaskStore::ClearFinished() {
  size_t removed;
  {
    std::lock_guard lk(mu_);
    removed = std::erase_if(tasks_, [](const auto& p) { return status::isEnded(p->Status); });
    ++version_;
  }
  persist();
  return static_cast<int>(removed);
}

void TaskStore::KeepOnlyActive() {
  {
    std::lock_guard lk(mu_);
    ++version_;
    std::erase_if(tasks_, [](const auto& p) {
      const std::string& s = p->Status;
      return !(s == status::kRecheck || s == status::kGenerating || s == status::kQueued ||
               s == status::kSubmitting);
    });
  }
  persist();
}

void TaskStore::MarkRunning(int id, bool on) {
  std::lock_guard lk(mu_);
  for (auto& p : tasks_) {
    if (p->ID == id) writable(p).Running = on;
  }
}

bool TaskStore::BeginDownload(int id) {
  std::lock_guard lk(mu_);
  for (auto& p : tasks_) {
    if (p->ID == id) {
      if (p->downloading) return false;
      writable(p).downloading = true;
      return true;
    }
  }
  return false;
}

void TaskStore::EndDownload(int id) {
  std::lock_guard lk(mu_);
  for (auto& p : tasks_) {
    if (p->ID == id && p->downloading) writable(p).downloading = false;
  }
}

void TaskStore::SetDownloadProgress(int id, int64_t done, int64_t total, int64_t speed) {
  Update(id, [&](Task& t) {
    t.Status = status::kDownloading;
    t.dlDone = done;
    t.dlTotal = total;
    t.dlSpeed = speed;
    // Never 1 while downloading: 1 means the file is in place.
    t.Progress = total <= 0 ? 0 : std::clamp(static_cast<double>(done) / total, 0.0, 0.999);
  });
}

void TaskStore::SetSubmissionConfirmed(int id, const std::string& serverTaskID, double cost,
                                       double deducted) {
  Update(id, [&](Task& t) {
    t.TaskID = serverTaskID;
    t.Status = status::kQueued;
    t.Progress = 0;
    t.ErrorMsg = submitNote(cost, deducted);
    t.SubmitState = submit_state::kConfirmed;
  });
  persist();
}

void TaskStore::SetFailed(int id, const std::string& message) {
  Update(id, [&](Task& t) {
    t.Status = status::kFailed;
    t.ErrorMsg = message;
    t.ErrorCode = 0;
    t.Progress = 0;
  });
  persist();
}

void TaskStore::SetDownloadFailed(int id, const std::string& message) {
  Update(id, [&](Task& t) {
    t.Status = status::kDownloadFailed;
    t.ErrorMsg = message;
  });
  persist();
}

void TaskStore::SetDownloaded(int id, const std::string& path) {
  Update(id, [&](Task& t) {
    t.Status = status::kDownloaded;
    t.VideoPath = path;
    t.Progress = 1;
  });
  persist();
}

std::pair<int, std::string> TaskStore::ServerProgress(const std::string& serverTaskID,
                                                      const std::string& serverStatus,
                                                      double progress) {
  if (serverTaskID.empty()) return {0, ""};
  std::string mapped;
  const relay::JobState state =
      serverStatus == "created" ? relay::JobState::Queued : relay::jobStateOf(serverStatus);
  switch (state) {
    case relay::JobState::Completed: mapped = status::kCompleted; break;
    case relay::JobState::Failed: mapped = status::kFailed; break;
    case relay::JobState::Queued: mapped = status::kQueued; break;
    case relay::JobState::Running: mapped = status::kGenerating; break;
    case relay::JobState::Unknown: break;
  }
  // NaN compares false both ways; treat it as no progress rather than storing it.
  if (!(progress >= 0)) progress = 0;
  progress = std::min(progress, 1.0);

  Task after;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(),
                           [&](const auto& p) { return p->TaskID == serverTaskID; });
    if (it == tasks_.end()) return {0, ""};
    Task& t = writable(*it);
    // A downloaded or download-failed task has moved past the service's view of it.
    if (t.Status != status::kDownloaded && t.Status != status::kDownloadFailed) {
      if (!mapped.empty()) t.Status = mapped;
      if (mapped == status::kFailed) {
        t.Progress = 0;
      } else if (progress > 0) {
        t.Progress = progress;
      }
    }
    after = t;
  }
  if (emit_) emit_(after.ID, after.Status, after.Progress, "", after.download());
  return {after.ID, mapped};
}

StoreSettings TaskStore::Settings() const {
  std::lock_guard lk(mu_);
  return {assetDir_, downloadDir_, autoMatch_};
}

void TaskStore::SetSettings(const StoreSettings& s) {
  {
    std::lock_guard lk(mu_);
    assetDir_ = s.AssetDir;
    downloadDir_ = s.DownloadDir;
    autoMatch_ = s.AutoMatch;
  }
  persist();
}

}  // namespace velloran::app
