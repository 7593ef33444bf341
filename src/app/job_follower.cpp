/*
 * Keeps the local tasks in step with the service's jobs. A repeating tick picks the tasks worth
 * asking about and posts one poll for each to the executor, while pollNow runs one on the caller's
 * thread. Both claim the service id in busy_ first, so a task has at most one poll at a time. A
 * poll writes the answer to the task store, tells the page, and may start the video's download.
 */
#include "app/job_follower.h"

#include <cmath>

#include "base/worker.h"
#include "app/task.h"
#include "relay/jobs.h"
#include "relay/ledger.h"

namespace velloran::app {

namespace {

// The page's list holds status texts; a phase is what the follower decides by.
bool inFlight(const std::string& s) { return isInFlight(TaskStatus::fromSavedText(s).phase()); }

// Truncates, so 0.999 shows as 99 and 100 appears only when the progress really reaches 1.
int wholePercent(double progress) { return static_cast<int>(std::trunc(progress * 100)); }

}  // namespace

// Test and claim are one step under the lock. Each true must be paired with one end(), or the task
// is never polled again.
bool JobFollower::begin(const std::string& taskID) {
  std::lock_guard lk(mu_);
  return busy_.insert(taskID).second;
}

void JobFollower::end(const std::string& taskID) {
  std::lock_guard lk(mu_);
  busy_.erase(taskID);
}

void JobFollower::pollAndEnd(const base::Context& life, int id, const std::string& taskID) {
  base::runGuarded("poll", [&] { poll(life, id, taskID); });
  end(taskID);
}

bool JobFollower::pollNow(int id, const std::string& taskID) {
  if (!begin(taskID)) return false;
  pollAndEnd(work_.context(), id, taskID);
  return true;
}

int JobFollower::tick() {
  int started = 0;
  if (!service_.session().signedIn()) return 0;
  const bool autoDownload = service_.Policy().AutoDownloadEnabled();
  for (const TaskView& t : tasks_.List()) {
    if (t.TaskID.empty() || !t.VideoPath.empty()) continue;
    if (t.ReadOnly && !inFlight(t.Status)) continue;
    // A completed task of one's own without a video is polled again, because it is the poll that
    // starts the download; this also picks up one whose earlier download never finished.
    const bool wanted = inFlight(t.Status) || (t.Status == status::kCompleted && own_.has(t.ID) && autoDownload);
    if (!wanted || !begin(t.TaskID)) continue;
    const bool posted = work_.post(taskSequence(t.ID), "poll", [this, id = t.ID, taskID = t.TaskID](const base::Context& life) {
      pollAndEnd(life, id, taskID);
    });
    // A refused post never reaches pollAndEnd, so the claim is given back here.
    if (!posted) {
      end(t.TaskID);
      break;
    }
    ++started;
  }
  return started;
}

void JobFollower::follow() {
  const auto interval = [this] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(service_.Policy().PollInterval());
  };
  work_.every("reconcile", interval(), interval, [this](const base::Context&) { tick(); });
}

void JobFollower::poll(const base::Context& life, int id, const std::string& taskID) {
  auto [ctx, cancel] = base::Context::withTimeout(life, std::chrono::seconds(25));
  auto job = jobs_.Get(ctx, taskID);
  cancel();
  const std::string tag = taskTag(id);
  if (!job) {
    const base::APIError* api = base::findAPIError(job.error());
    // Only these two answers mean the service does not know the job. After a timeout or other
    // failure the task stays as it was, for a later tick to retry.
    if (api && (api->Status == 404 || api->Status == 400)) {
      (void)tasks_.markLost(id, "服务端查无此任务（可能已过期或不属于当前账号），请重新提交");
      events_.log(tag + "服务端查无此任务，已停止轮询");
      events_.tasksChanged();
    }
    return;
  }
  // Read before applyPoll overwrites it: the log below compares old with new.
  const std::optional<Task> before = tasks_.Get(id);
  const TaskStatus oldStatus = before ? before->Status : TaskStatus::fromSavedText("");
  const int oldPercent = before ? wholePercent(before->Progress) : -1;
  const PollApplied applied = tasks_.applyPoll(taskID, job->Status, job->Progress, job->ErrorCode);
  events_.tasksChanged();
  if (const std::optional<Task> now = tasks_.Get(id)) {
    const int p = wholePercent(now->Progress);
    const std::string shown(now->Status.text());
    // At most one line per poll. Going from 0.421 to 0.428 logs nothing, since both are 42%.
    if (applied.firstPoll) {
      events_.log(tag + "轮询中: " + shown + "（" + std::to_string(p) + "%）");
    } else if (!(now->Status == oldStatus)) {
      events_.log(tag + "状态更新: " + shown + "（" + std::to_string(p) + "%）");
    } else if (p != oldPercent) {
      events_.log(tag + "进度 " + std::to_string(p) + "%");
    }
  }
  // Safe to reach on repeated polls: start() returns at once when the store refuses a second
  // download of the task.
  if (relay::jobStateOf(job->Status) == relay::JobState::Completed && own_.has(id) && service_.Policy().AutoDownloadEnabled()) {
    downloads_.start(id, taskID);
  }
}

}  // namespace velloran::app
