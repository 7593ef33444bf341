// Merging the service's task history into the local list: tasks the list lacks come in as
// read-only history, tasks the service still knows take over its view, and tasks with a service id
// the service no longer lists are dropped as expired (only those it could have listed: a task
// confirmed while the history was being fetched is newer than the list). Drafts that were never submitted stay, after
// the history. The whole merge is one replacement of the list under the store's lock.
#include <algorithm>
#include <map>

#include "app/task_store.h"
#include "relay/ledger.h"

namespace velloran::app {

int statusRank(Phase p) {
  if (p == Phase::Queued) return 1;
  if (p == Phase::Submitting) return 2;
  if (p == Phase::Generating) return 3;
  if (isEnded(p)) return 4;
  return 0;
}

std::set<std::string> TaskStore::serviceTaskIDs() const {
  std::lock_guard lk(mu_);
  std::set<std::string> out;
  for (const auto& p : tasks_) {
    if (!p->TaskID.empty()) out.insert(p->TaskID);
  }
  return out;
}

std::pair<int, int> TaskStore::syncHistory(const std::vector<relay::HistoryTask>& history,
                                           const std::set<std::string>& known) {
  int added = 0, removed = 0;
  {
    std::lock_guard lk(mu_);
    std::map<std::string, std::shared_ptr<Task>> byServerID;
    std::vector<std::shared_ptr<Task>> drafts;
    for (auto& p : tasks_) {
      if (p->TaskID.empty()) {
        drafts.push_back(p);
      } else {
        byServerID[p->TaskID] = p;  // a later task with the same id wins
      }
    }
    std::vector<std::shared_ptr<Task>> merged;
    for (const relay::HistoryTask& h : history) {
      if (h.TaskID.empty()) continue;
      const double p = std::clamp(h.Progress / 100.0, 0.0, 1.0);
      auto it = byServerID.find(h.TaskID);
      if (it != byServerID.end()) {
        std::shared_ptr<Task> slot = it->second;
        byServerID.erase(it);
        Task& t = writable(slot);
        TaskStatus s = TaskStatus::copiedFromService(h.Status);
        if (!t.VideoPath.empty() && s == Phase::Completed) s = Phase::Downloaded;
        if (t.Status != Phase::Downloaded && t.Status != Phase::DownloadFailed) {
          if (statusRank(s.phase()) < statusRank(t.Status.phase())) {
            t.Progress = std::max(p, t.Progress);
          } else {
            t.Progress = s == t.Status ? std::max(p, t.Progress) : p;
            t.Status = s;
          }
        }
        if (!h.Prompt.empty()) t.Prompt = h.Prompt;
        if (!h.Model.empty()) t.Model = h.Model;
        if (!h.Duration.empty()) t.Duration = h.Duration;
        if (!h.Resolution.empty()) t.Resolution = h.Resolution;
        if (!h.AspectRatio.empty()) t.AspectRatio = h.AspectRatio;
        if (!h.ErrorMsg.empty()) {
          const relay::ClientError ce = h.ErrorCode != 0 ? relay::clientErrorFor(h.ErrorCode) : relay::ClientError{};
          if (ce.Code != 0) {
            t.ErrorCode = ce.Code;
            t.ErrorMsg = ce.String();
          } else {
            t.ErrorMsg = h.ErrorMsg;
            t.ErrorCode = 0;
          }
        }
        t.ReadOnly = true;
        merged.push_back(slot);
      } else {
        auto t = std::make_shared<Task>();
        t->ID = takeIDLocked(merged);
        t->Prompt = h.Prompt;
        t->AspectRatio = h.AspectRatio;
        t->Resolution = h.Resolution;
        t->Duration = h.Duration;
        t->Model = h.Model;
        t->Status = TaskStatus::copiedFromService(h.Status);
        t->Progress = p;
        t->TaskID = h.TaskID;
        t->ErrorMsg = h.ErrorMsg;
        t->ErrorCode = h.ErrorCode;
        t->ReadOnly = true;
        merged.push_back(std::move(t));
        ++added;
      }
    }
    std::reverse(merged.begin(), merged.end());
    // Tasks the history does not list: expired when the service could have listed them, else
    // newer than the history (confirmed while it was fetched) and kept in their order.
    for (auto& p : tasks_) {
      if (p->TaskID.empty() || !byServerID.count(p->TaskID) || byServerID[p->TaskID] != p) continue;
      if (known.count(p->TaskID)) {
        ++removed;
      } else {
        merged.push_back(p);
      }
    }
    merged.insert(merged.end(), drafts.begin(), drafts.end());
    tasks_ = std::move(merged);
    ++version_;
  }
  persist();
  return {added, removed};
}

}  // namespace velloran::app
