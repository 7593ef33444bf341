// Following jobs on the service: nothing pushes a job's progress to the program, so a loop polls
// every submitted, unfinished task at the policy's interval, one poll per service task at a time,
// and starts the download of finished tasks submitted in this run.
#include <cmath>
#include <thread>

#include "app/app.h"
#include "base/worker.h"
#include "relay/jobs.h"
#include "relay/ledger.h"

namespace velloran::app {

namespace {

// The statuses the service can still change. Completed is left out, as reconcileTick polls it only
// under further conditions.
bool inFlight(const std::string& s) {
  return s == status::kRecheck || s == status::kGenerating || s == status::kQueued || s == status::kSubmitting;
}

// Truncated, not rounded: 0.999 gives 99, so 100 is not shown early.
int wholePercent(double progress) { return static_cast<int>(std::trunc(progress * 100)); }

}  // namespace

void App::markOwnTask(int id) {
  std::lock_guard lk(ownMu_);
  ownTasks_[id] = true;
}

void App::unmarkOwnTask(int id) {
  std::lock_guard lk(ownMu_);
  ownTasks_.erase(id);
}

bool App::isOwnTask(int id) {
  std::lock_guard lk(ownMu_);
  auto it = ownTasks_.find(id);
  return it != ownTasks_.end() && it->second;
}

// Claims the job for one poll. A caller that gets true must call endSync, or the job is not polled
// again; endSync erases the entry, so the map does not grow with finished jobs.
bool App::beginSync(const std::string& taskID) {
  std::lock_guard lk(syncMu_);
  if (syncBusy_[taskID]) return false;
  syncBusy_[taskID] = true;
  return true;
}

void App::endSync(const std::string& taskID) {
  std::lock_guard lk(syncMu_);
  syncBusy_.erase(taskID);
}

void App::reconcileTick() {
  if (!relay_->LoggedIn()) return;
  const bool autoDownload = relay_->Policy().AutoDownloadEnabled();
  for (const TaskView& t : tasks_->List()) {
    // Without a service id there is nothing to ask about, and with a video path there is nothing
    // left to fetch.
    if (t.TaskID.empty() || !t.VideoPath.empty()) continue;
    if (t.ReadOnly && !inFlight(t.Status)) continue;
    const bool wanted = inFlight(t.Status) || (t.Status == status::kCompleted && isOwnTask(t.ID) && autoDownload);
    // beginSync stands last so that a claim is taken only when a worker will follow to release it.
    if (!wanted || !beginSync(t.TaskID)) continue;
    // The id and task id are captured by value, as the worker can outlive this loop's list. The
    // claim is held until the poll ends, so a poll slower than the interval is not doubled by the
    // next tick.
    base::startWorker("poll", [this, id = t.ID, taskID = t.TaskID] {
      base::runGuarded("poll", [&] { syncJob(id, taskID); });
      endSync(taskID);
    });
  }
}

void App::reconcileLoop() {
  auto interval = relay_->Policy().PollInterval();
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    std::this_thread::sleep_until(next);
    // A new interval from the policy counts from this tick on.
    interval = relay_->Policy().PollInterval();
    next += interval;
    // Ticks missed during a stall are dropped, not run in a burst. With a 5 s interval, a tick due
    // at 100 that wakes at 112 gives 105, which is past, so the next is set to 117.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + interval;
    reconcileTick();
  }
}

void App::syncJob(int id, const std::string& taskID) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(25));
  auto job = relay::GetJob(*relay_, ctx, taskID);
  cancel();
  const std::string tag = "[任务#" + std::to_string(id) + "] ";
  if (!job) {
    const base::APIError* api = base::findAPIError(job.error());
    // Only these two answers end the task. Other errors, such as a timeout, leave it unchanged for
    // a later tick to ask again.
    if (api && (api->Status == 404 || api->Status == 400)) {
      tasks_->Update(id, [](Task& t) {
        t.Status = std::string(status::kFailed);
        t.ErrorMsg = "服务端查无此任务（可能已过期或不属于当前账号），请重新提交";
      });
      emitLog(tag + "服务端查无此任务，已停止轮询");
      emitEvent("tasks:changed");
    }
    return;
  }
  // Read before ServerProgress changes the task, so that the log below can tell what moved.
  const std::optional<Task> before = tasks_->Get(id);
  const std::string oldStatus = before ? before->Status : "";
  const int oldPercent = before ? wholePercent(before->Progress) : -1;
  tasks_->ServerProgress(taskID, job->Status, job->Progress);
  if (job->Status == "failed") {
    const relay::ClientError ce = relay::ClientErrorFromRaw(job->ErrorCode);
    tasks_->Update(id, [&](Task& t) {
      t.ErrorCode = ce.Code;
      t.ErrorMsg = ce.String();
    });
  }
  emitEvent("tasks:changed");
  bool firstPoll = false;
  tasks_->Update(id, [&](Task& t) {
    if (!t.polled) {
      t.polled = true;
      firstPoll = true;
    }
  });
  // Read again so the log shows the status the store settled on. At most one line is written per
  // poll, and none when neither status nor whole percent changed after the first.
  if (const std::optional<Task> now = tasks_->Get(id)) {
    const int p = wholePercent(now->Progress);
    if (firstPoll) {
      emitLog(tag + "轮询中: " + now->Status + "（" + std::to_string(p) + "%）");
    } else if (now->Status != oldStatus) {
      emitLog(tag + "状态更新: " + now->Status + "（" + std::to_string(p) + "%）");
    } else if (p != oldPercent) {
      emitLog(tag + "进度 " + std::to_string(p) + "%");
    }
  }
  // Later ticks come here again for a completed task until its video path is set, so startDownload
  // can be called more than once for it.
  if (job->Status == "completed" && isOwnTask(id) && relay_->Policy().AutoDownloadEnabled()) {
    startDownload(id, taskID);
  }
}

}  // namespace velloran::app
