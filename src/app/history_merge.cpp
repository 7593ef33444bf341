// Merging the service's task history into the local list: tasks the list lacks come in as
// read-only history, tasks the service still knows take over its view, and tasks with a service id
// the service no longer lists are dropped as expired (only those it could have listed: a task
// confirmed while the history was being fetched is newer than the list). Drafts that were never submitted stay, after
// the history. The whole merge is one replacement of the list under the store's lock.
#include <algorithm>
#include <map>
#include <unordered_set>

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
        // Most of a long history is what the list holds already: a task the merge leaves as it
        // was stays the same object, so neither the page nor the state file sees a change.
        Task t = *slot;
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
        if (static_cast<const TaskRecord&>(t) != *slot) {
          slot = std::make_shared<Task>(std::move(t));
          touchLocked(*slot);
        }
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
        touchLocked(*t);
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
    // A page applies a change by dropping the removed tasks and adding the new ones at the end:
    // when that is not the merged order, it is told the order.
    std::unordered_set<int> before, after;
    for (const auto& p : tasks_) before.insert(p->ID);
    for (const auto& p : merged) after.insert(p->ID);
    std::vector<int> applied;
    applied.reserve(merged.size());
    for (const auto& p : tasks_) {
      if (after.count(p->ID)) applied.push_back(p->ID);
    }
    for (const auto& p : merged) {
      if (!before.count(p->ID)) applied.push_back(p->ID);
    }
    bool moved = applied.size() != merged.size();
    for (size_t k = 0; !moved && k < merged.size(); ++k) moved = applied[k] != merged[k]->ID;
    eraseLocked([&](const Task& t) { return !after.count(t.ID); });
    tasks_ = std::move(merged);
    if (moved) orderMovedLocked();
  }
  persist();
  return {added, removed};
}

}  // namespace velloran::app
