// A task is one video the user wants generated: prompt, references, options, and once submitted
// the service's job id, progress and finally the local video file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velloran::app {

// Status texts: what the page and the state file show. Inside the program a task's status is a
// `Phase`; these texts exist at the page and state-file boundaries and in the page's own rules.
namespace status {
inline constexpr std::string_view kDraft = "待提交";
inline constexpr std::string_view kSubmitting = "提交中";
inline constexpr std::string_view kQueued = "排队中";
inline constexpr std::string_view kGenerating = "生成中";
inline constexpr std::string_view kCompleted = "已完成";
inline constexpr std::string_view kFailed = "失败";
inline constexpr std::string_view kTimedOut = "超时";
inline constexpr std::string_view kDownloading = "下载中";
inline constexpr std::string_view kDownloaded = "已下载";
inline constexpr std::string_view kDownloadFailed = "下载失败";
inline constexpr std::string_view kRecheck = "待重查";

// Draft, recheck, queued, submitting, generating: never trimmed away.
bool isActive(std::string_view s);
// Failed, timed out, download failed, downloaded, completed.
bool isEnded(std::string_view s);
}  // namespace status

// Where a task is in its life. `Other` is a status text copied from the service's history that
// names none of ours: it is kept as the service wrote it and shown as it is.
enum class Phase : uint8_t {
  Draft,
  Submitting,
  Queued,
  Generating,
  Completed,
  Failed,
  TimedOut,
  Downloading,
  Downloaded,
  DownloadFailed,
  Recheck,
  Other,
};

// The status text of a phase (empty for `Other`).
std::string_view phaseText(Phase p);
// Draft, recheck, queued, submitting, generating.
bool isActive(Phase p);
// Failed, timed out, download failed, downloaded, completed.
bool isEnded(Phase p);
// Recheck, generating, queued, submitting: a job that may be running on the service now.
bool isInFlight(Phase p);

// A task's status: a phase, and for `Other` the text it came with.
class TaskStatus {
 public:
  TaskStatus() = default;
  TaskStatus(Phase p) : phase_(p) {}  // NOLINT(google-explicit-constructor): a phase is a status

  // The two ways a status text becomes a status: a saved task read back, and a status the
  // service's history lists for a task. A text that names one of our phases is that phase.
  static TaskStatus fromSavedText(std::string_view text) { return ofText(text); }
  static TaskStatus copiedFromService(std::string_view text) { return ofText(text); }

  Phase phase() const { return phase_; }
  // The text the page and the state file show.
  std::string_view text() const { return phase_ == Phase::Other ? std::string_view(other_) : phaseText(phase_); }
  bool operator==(Phase p) const { return phase_ == p; }
  bool operator==(const TaskStatus& o) const { return phase_ == o.phase_ && other_ == o.other_; }

 private:
  static TaskStatus ofText(std::string_view text);
  Phase phase_ = Phase::Draft;
  std::string other_;
};

// Where an idempotent submission stands; saved as "claimed", "uncertain", "confirmed", "failed"
// or an empty text.
enum class SubmitState : uint8_t { None, Claimed, Uncertain, Confirmed, Failed };
std::string_view submitStateText(SubmitState s);
// An unknown text reads as `None`: no claim the ledger could be asked about.
SubmitState submitStateOf(std::string_view text);

// Download bytes done, bytes total, speed in bytes per second.
struct DownloadStat {
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t Speed = 0;
};

// The record the page receives from GetTasks.
struct TaskView {
  int ID = 0;
  std::string Prompt;
  std::vector<std::string> Images, Videos, Audios;
  std::string AspectRatio, Resolution, Duration, Model, Status;
  double Progress = 0;
  std::string TaskID, VideoPath, ErrorMsg;
  int ErrorCode = 0;
  std::string ErrorMsgCamel;
  bool ReadOnly = false;
  int64_t Downloaded = 0, DownloadTotal = 0, DownloadSpeed = 0;

  base::Json toJson() const;
  void write(base::JsonWriter& w) const;
};

// The fields a new draft is made of.
struct TaskDraft {
  std::string Prompt;
  std::vector<std::string> Images, Videos, Audios;
  std::string AspectRatio, Resolution, Duration, Model;
};

// What the state file holds of a task: every field here is saved, and nothing else is.
struct TaskRecord {
  int ID = 0;
  std::string Prompt;
  std::vector<std::string> Images, Videos, Audios;
  std::string AspectRatio;
  std::string Resolution;
  std::string Duration;
  std::string Model;
  TaskStatus Status;
  double Progress = 0;
  std::string TaskID;  // the service's job id; empty until a submission is confirmed
  std::string VideoPath;
  std::string ErrorMsg;
  int ErrorCode = 0;  // written as 0: a code is only meaningful in the run that received it
  bool ReadOnly = false;
  std::string ClientKey;
  SubmitState Submit = SubmitState::None;

  // Prompt, references, options and model from a draft.
  void setContent(const TaskDraft& d);
  bool operator==(const TaskRecord&) const = default;
  // A task that went to the service before, or ended: submitting it again starts from a draft.
  bool submittedBefore() const { return !TaskID.empty() || isEnded(Status.phase()); }
};

// What a task is doing in this run only; never saved.
struct TaskRuntime {
  bool submitting = false;   // a submission worker owns the task
  bool downloading = false;  // a download worker owns the task
  int64_t dlDone = 0, dlTotal = 0, dlSpeed = 0;
  bool polled = false;       // the service has been asked about it at least once
  std::string VideoURL;      // stays empty in the desktop program
};

struct Task : TaskRecord {
  TaskRuntime Run;
  // The store's version when the task last changed: what a page that saw an earlier version asks
  // for. Never saved.
  uint64_t Changed = 0;

  TaskView View() const;
  DownloadStat download() const { return {Run.dlDone, Run.dlTotal, Run.dlSpeed}; }
};

// The paths, trimmed, that name an existing file system entry now, each once; order kept. A
// task's references are a set: a path named twice would be uploaded and counted against the
// model's limit twice.
std::vector<std::string> onlyExisting(const std::vector<std::string>& paths);

// The executor's sequence of one task: its submission, polls and download run one after another.
inline std::string taskSequence(int id) { return "task:" + std::to_string(id); }

}  // namespace velloran::app
