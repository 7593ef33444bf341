/*
 * Translates task statuses and submission states between enum values and the texts shown on the
 * page or saved, and turns a task into the JSON the page reads. One table serves both directions
 * for phases, so a text read back gives the phase that wrote it. Task::View flattens saved fields
 * and this run's download figures into a TaskView, whose write method emits the JSON. Reference
 * lists are cleaned here too, before they enter a draft.
 */
#include "app/task.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace velloran::app {

namespace status {
// Must list the same states as isActive(Phase) below, since callers may ask by text or by phase.
// Downloading belongs to neither this set nor isEnded.
bool isActive(std::string_view s) {
  return s == kDraft || s == kRecheck || s == kQueued || s == kSubmitting || s == kGenerating;
}
bool isEnded(std::string_view s) {
  return s == kFailed || s == kTimedOut || s == kDownloadFailed || s == kDownloaded ||
         s == kCompleted;
}
}  // namespace status

namespace {
// Phase::Other has no row on purpose: phaseText then returns an empty view for it, and ofText
// treats a text without a row as Other.
constexpr std::pair<Phase, std::string_view> kPhaseTexts[] = {
    {Phase::Draft, status::kDraft},
    {Phase::Submitting, status::kSubmitting},
    {Phase::Queued, status::kQueued},
    {Phase::Generating, status::kGenerating},
    {Phase::Completed, status::kCompleted},
    {Phase::Failed, status::kFailed},
    {Phase::TimedOut, status::kTimedOut},
    {Phase::Downloading, status::kDownloading},
    {Phase::Downloaded, status::kDownloaded},
    {Phase::DownloadFailed, status::kDownloadFailed},
    {Phase::Recheck, status::kRecheck},
};
}  // namespace

std::string_view phaseText(Phase p) {
  for (const auto& [phase, text] : kPhaseTexts) {
    if (phase == p) return text;
  }
  return {};
}

bool isActive(Phase p) {
  return p == Phase::Draft || p == Phase::Recheck || p == Phase::Queued || p == Phase::Submitting ||
         p == Phase::Generating;
}

bool isEnded(Phase p) {
  return p == Phase::Failed || p == Phase::TimedOut || p == Phase::DownloadFailed || p == Phase::Downloaded ||
         p == Phase::Completed;
}

// The active phases minus Draft, which has not been sent yet.
bool isInFlight(Phase p) {
  return p == Phase::Recheck || p == Phase::Generating || p == Phase::Queued || p == Phase::Submitting;
}

TaskStatus TaskStatus::ofText(std::string_view text) {
  for (const auto& [phase, t] : kPhaseTexts) {
    // The phase converts to a TaskStatus with other_ left empty, which keeps operator== exact: two
    // statuses of one known phase cannot differ by a leftover text.
    if (t == text) return phase;
  }
  TaskStatus s(Phase::Other);
  s.other_ = std::string(text);
  return s;
}

std::string_view submitStateText(SubmitState s) {
  switch (s) {
    case SubmitState::None: return "";
    case SubmitState::Claimed: return "claimed";
    case SubmitState::Uncertain: return "uncertain";
    case SubmitState::Confirmed: return "confirmed";
    case SubmitState::Failed: return "failed";
  }
  return "";
}

SubmitState submitStateOf(std::string_view text) {
  // None is left out of the search, so an empty text and an unknown one both end at the fallback
  // below.
  for (SubmitState s : {SubmitState::Claimed, SubmitState::Uncertain, SubmitState::Confirmed, SubmitState::Failed}) {
    if (submitStateText(s) == text) return s;
  }
  return SubmitState::None;
}

std::vector<std::string> onlyExisting(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string t = base::trimSpace(p);
    struct stat sb {};
    // Duplicates are compared after trimming, so "a.png" and " a.png " give one entry. The
    // comparison is textual: "./a.png" beside "a.png" keeps both.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    if (::stat(t.c_str(), &sb) == 0) out.push_back(std::move(t));
  }
  return out;
}

// Leaves ID, status, job id, client key and submit state alone; a caller reusing a record has to
// reset those itself.
void TaskRecord::setContent(const TaskDraft& d) {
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
  v.Status = std::string(Status.text());
  v.Progress = Progress;
  v.TaskID = TaskID;
  v.VideoPath = VideoPath;
  v.ErrorMsg = ErrorMsg;
  v.ErrorCode = ErrorCode;
  v.ErrorMsgCamel = ErrorMsg;
  v.ReadOnly = ReadOnly;
  // These three come from Run, which is not saved, so they start at zero after a restart even for
  // a downloaded task.
  v.Downloaded = Run.dlDone;
  v.DownloadTotal = Run.dlTotal;
  v.DownloadSpeed = Run.dlSpeed;
  return v;
}

// Appends one object to the caller's writer, so many views can share one buffer inside an array.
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
  // Goes through write and parses the result, so both forms carry the same keys.
  base::JsonWriter w({.indent = -1, .escapeHTML = false});
  write(w);
  return base::Json::parse(w.text());
}

}  // namespace velloran::app
