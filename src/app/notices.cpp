/*
 * Turns a task's status change into at most one short desktop notice. start() loads the setting
 * and the statuses already known, and must run before observe() for older tasks to stay quiet.
 * observe() then drops repeats, and noticeFor() builds the text for the statuses that deserve one.
 */
#include "app/notices.h"

#include "base/text.h"
#include "state/atomic_file.h"

namespace velloran::app {

namespace {

// A notice is a glance, not the log: the prompt's beginning is enough to recognise the task.
constexpr size_t kPromptChars = 40;
constexpr size_t kReasonChars = 80;

std::string promptLine(const Task& t) {
  std::string p = base::trimSpace(t.Prompt);
  // Line breaks and tabs become spaces so the prompt stays on one line; the notice's own line
  // break comes before the reason.
  for (char& c : p) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  std::string line = "任务#" + std::to_string(t.ID);
  if (p.empty()) return line;
  std::string cut = base::utf8Truncate(p, kPromptChars);
  if (cut.size() < p.size()) cut += "…";
  return line + " " + cut;
}

}  // namespace

std::optional<Notice> noticeFor(const Task& t, const std::string& status) {
  Notice n;
  n.TaskID = t.ID;
  if (status == status::kDownloaded) {
    n.kind = Notice::Kind::Downloaded;
    n.Title = "视频已下载";
  } else if (status == status::kFailed || status == status::kTimedOut) {
    n.kind = Notice::Kind::Failed;
    n.Title = status == status::kTimedOut ? "任务超时" : "任务失败";
  } else if (status == status::kDownloadFailed) {
    n.kind = Notice::Kind::DownloadFailed;
    n.Title = "视频下载失败";
  } else {
    return std::nullopt;
  }
  n.Body = promptLine(t);
  const std::string reason = base::trimSpace(t.ErrorMsg);
  if (n.kind != Notice::Kind::Downloaded && !reason.empty()) {
    n.Body += "\n" + base::utf8Truncate(reason, kReasonChars);
  }
  return n;
}

// A missing or unreadable file, or one without a boolean "enabled", leaves notices on, the field's
// default.
void TaskNotices::start() {
  if (auto bytes = state::ReadFile(dataDir_ / kNoticesFileName)) {
    if (auto j = base::parseJson(*bytes); j && j->is_object()) {
      if (auto on = base::optBool(*j, "enabled")) enabled_.store(*on);
    }
  }
  std::lock_guard lk(mu_);
  for (const TaskView& v : tasks_.List()) last_[v.ID] = v.Status;
}

void TaskNotices::observe(int id, const std::string& status) {
  {
    // The status is recorded before the setting and the notifier are looked at, so switching
    // notices on later does not announce old changes. The lock is released before notify(), so a
    // slow notifier does not hold up other observers.
    std::lock_guard lk(mu_);
    std::string& before = last_[id];
    if (before == status) return;
    before = status;
  }
  if (!enabled_.load()) return;
  Notifier* n = notifier_.load();
  if (n == nullptr) return;
  auto t = tasks_.Get(id);
  if (!t) return;
  // The store's copy may already be further along; the notice is about the status that arrived.
  if (auto notice = noticeFor(*t, status)) n->notify(*notice);
}

base::Status TaskNotices::SetNotify(bool on) {
  // The setting takes effect at once, even when the write fails; the caller then gets the error.
  enabled_.store(on);
  base::Json j = base::Json::object();
  j["enabled"] = on;
  return state::WriteFileAtomic(dataDir_ / kNoticesFileName, base::encodeJson(j));
}

}  // namespace velloran::app
