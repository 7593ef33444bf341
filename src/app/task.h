// A task is one video the user wants generated: prompt, references, options, and once submitted
// the service's job id, progress and finally the local video file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velloran::app {

// Status texts, compared by exact equality everywhere (the history merge may copy a status text
// sent by the service, so these are data, not an enum).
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

// Submission states of the idempotent submit workflow.
namespace submit_state {
inline constexpr std::string_view kClaimed = "claimed";
inline constexpr std::string_view kUncertain = "uncertain";
inline constexpr std::string_view kConfirmed = "confirmed";
inline constexpr std::string_view kFailed = "failed";
}  // namespace submit_state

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

struct TaskDraft;

struct Task {
  int ID = 0;
  std::string Prompt;
  std::vector<std::string> Images, Videos, Audios;
  std::string AspectRatio;
  std::string Resolution;
  std::string Duration;
  std::string Model;
  std::string Status;
  double Progress = 0;
  std::string TaskID;
  std::string VideoPath;
  std::string ErrorMsg;
  int ErrorCode = 0;
  bool ReadOnly = false;
  bool Running = false;      // not saved
  bool downloading = false;  // not saved
  int64_t dlDone = 0, dlTotal = 0, dlSpeed = 0;  // not saved
  bool polled = false;       // not saved
  std::string VideoURL;      // not saved; stays empty in the desktop program
  std::string ClientKey;
  std::string SubmitState;

  TaskView View() const;
  DownloadStat download() const { return {dlDone, dlTotal, dlSpeed}; }
  // Prompt, references, options and model from a draft.
  void setContent(const TaskDraft& d);
};

// The fields a new draft is made of.
struct TaskDraft {
  std::string Prompt;
  std::vector<std::string> Images, Videos, Audios;
  std::string AspectRatio, Resolution, Duration, Model;
};

}  // namespace velloran::app
