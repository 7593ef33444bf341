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

void Task::setContent(const TaskDraft& d) {
  Prompt = d.Prompt;
  Images = d.Images;
  Videos = d.Videos;
  Audios = d.Audios;
  AspectRatio = d.AspectRatio;
  Resolution = d.Resolution;
  Duration = d.Duration;
  Model = d.Model;
}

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

void TaskView::write(base::JsonWriter& w) const {
  auto list = [&w](const std::vector<std::string>& v) {
    w.beginArray();
    for (const std::string& s : v) w.value(s);
    w.endArray();
  };
  w.beginObject();
  w.key("id").value(ID);
  w.key("prompt").value(Prompt);
  w.key("images");
  list(Images);
  w.key("videos");
  list(Videos);
  w.key("audios");
  list(Audios);
  w.key("aspect_ratio").value(AspectRatio);
  w.key("resolution").value(Resolution);
  w.key("duration").value(Duration);
  w.key("model").value(Model);
  w.key("status").value(Status);
  w.key("progress").value(Progress);
  w.key("task_id").value(TaskID);
  w.key("video_path").value(VideoPath);
  w.key("error_msg").value(ErrorMsg);
  w.key("error_code").value(ErrorCode);
  w.key("errorMsg").value(ErrorMsgCamel);
  w.key("readonly").value(ReadOnly);
  w.key("downloaded").value(Downloaded);
  w.key("downloadTotal").value(DownloadTotal);
  w.key("downloadSpeed").value(DownloadSpeed);
  w.endObject();
}

base::Json TaskView::toJson() const {
  base::JsonWriter w({.indent = -1, .escapeHTML = false});
  write(w);
  return base::Json::parse(w.text());
}

}  // namespace velloran::app
