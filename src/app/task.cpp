#include "app/task.h"

namespace velloran::app {

namespace status {
bool isActive(std::string_view s) {
  return s == kDraft || s == kRecheck || s == kQueued || s == kSubmitting || s == kGenerating;
}
bool isEnded(std::string_view s) {
  return s == kFailed || s == kTimedOut || s == kDownloadFailed || s == kDownloaded ||
         s == kCompleted;
}
}  // namespace status

TaskView Task::View() const {
  TaskView v;
  v.ID = ID;
  v.Prompt = Prompt;
  v.Images = Images;
  v.Videos = Videos;
  v.Audios = Audios;
  v.AspectRatio = AspectRatio;
  v.Resolution = Resolution;
  v.Duration = Duration;
  v.Model = Model;
  v.Status = Status;
  v.Progress = Progress;
  v.TaskID = TaskID;
  v.VideoPath = VideoPath;
  v.ErrorMsg = ErrorMsg;
  v.ErrorCode = ErrorCode;
  v.ErrorMsgCamel = ErrorMsg;
  v.ReadOnly = ReadOnly;
  v.Downloaded = dlDone;
  v.DownloadTotal = dlTotal;
  v.DownloadSpeed = dlSpeed;
  return v;
}

base::Json TaskView::toJson() const {
  // Progress is a float on the wire even when it is a whole number.
  base::Json j;
  j["id"] = ID;
  j["prompt"] = Prompt;
  j["images"] = Images;
  j["videos"] = Videos;
  j["audios"] = Audios;
  j["aspect_ratio"] = AspectRatio;
  j["resolution"] = Resolution;
  j["duration"] = Duration;
  j["model"] = Model;
  j["status"] = Status;
  j["progress"] = Progress;
  j["task_id"] = TaskID;
  j["video_path"] = VideoPath;
  j["error_msg"] = ErrorMsg;
  j["error_code"] = ErrorCode;
  j["errorMsg"] = ErrorMsgCamel;
  j["readonly"] = ReadOnly;
  j["downloaded"] = Downloaded;
  j["downloadTotal"] = DownloadTotal;
  j["downloadSpeed"] = DownloadSpeed;
  return j;
}

}  // namespace velloran::app
