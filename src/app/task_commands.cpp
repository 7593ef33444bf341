/*
 * Decodes page requests, turns them into store changes and encodes the store's tasks as JSON.
 * Create and edit requests pass through fromJson and normalize, so the store receives drafts with
 * blanks filled in. Removing work the service knows about asks the service first; its error is
 * returned before downloads, ownership marks or stored tasks are touched. Both list answers share
 * one encoded text, kept under listMu_ with the store version it was built from.
 */
#include "app/task_commands.h"

#include <algorithm>

#include "relay/jobs.h"
#include "base/text.h"

namespace velloran::app {

using base::Error;
using base::Json;

// A null request counts as an empty one, which normalize later fills with its defaults. Any
// decoding error discards the partly filled request.
base::Result<SubmitRequest> SubmitRequest::fromJson(const Json& j) {
  if (j.is_null()) return SubmitRequest{};
  if (!j.is_object()) return Error("task request must be an object");
  SubmitRequest r;
  // The page's record must decode: a field of another type is refused, a missing one is empty.
  for (auto [key, field] : {std::pair{"prompt", &r.Prompt}, {"model", &r.Model},
                            {"aspectRatio", &r.AspectRatio}, {"resolution", &r.Resolution},
                            {"duration", &r.Duration}}) {
    auto v = base::stringField(j, key);
    if (v.wrongType()) return Error(std::string("task request: \"") + key + "\" must be text");
    *field = v.opt().value_or("");
  }
  // When optArray finds no array, only a missing key or an explicit null passes as an empty list.
  // So "images": null is accepted, while "images": "a.png" refuses the whole request.
  auto list = [&](const char* key, std::vector<std::string>& out) -> bool {
    const Json* a = base::optArray(j, key);
    if (a == nullptr) return !j.contains(key) || j.at(key).is_null();
    for (const Json& e : *a) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  for (auto [key, field] : {std::pair{"images", &r.Images}, {"videos", &r.Videos},
                            {"audios", &r.Audios}}) {
    if (!list(key, *field)) {
      return Error(std::string("task request: \"") + key + "\" must be a list of paths");
    }
  }
  return r;
}

// Text that is blank after trimming takes the default: a duration of "  " becomes "5", while "
// 720p " becomes "720p".
TaskDraft TaskCommands::normalize(const SubmitRequest& req) const {
  auto orDefault = [](const std::string& v, std::string def) {
    std::string t = base::trimSpace(v);
    return t.empty() ? def : t;
  };
  TaskDraft d;
  d.Prompt = base::trimSpace(req.Prompt);
  d.Images = onlyExisting(req.Images);
  d.Videos = onlyExisting(req.Videos);
  d.Audios = onlyExisting(req.Audios);
  d.AspectRatio = orDefault(req.AspectRatio, "9:16");
  d.Resolution = orDefault(req.Resolution, "480p");
  d.Duration = orDefault(req.Duration, "5");
  d.Model = orDefault(req.Model, models_.defaultModel());
  return d;
}

std::string TaskCommands::GetTasksJson() { return listJson(nullptr); }

std::string TaskCommands::listJson(uint64_t* versionOut) {
  {
    // The lock covers only the check of the kept text. It is released before the list is built, so
    // encoding a long list does not hold up callers that can use the kept answer.
    std::lock_guard lk(listMu_);
    if (listKept_ && listVersion_ == tasks_.version()) {
      if (versionOut) *versionOut = listVersion_;
      return listJson_;
    }
  }
  uint64_t version = 0;
  // List reports the version belonging to these very views. Asking version() separately could
  // label older text with a newer number, and the page would then miss a change.
  const std::vector<TaskView> views = tasks_.List(&version);
  base::JsonWriter w({.indent = -1, .escapeHTML = false});
  w.text().reserve(views.size() * 900 + 2);
  w.beginArray();
  for (const TaskView& v : views) v.write(w);
  w.endArray();
  if (versionOut) *versionOut = version;
  std::lock_guard lk(listMu_);
  // Two callers may build at once; the answer of the later version is the one kept.
  if (!listKept_ || version >= listVersion_) {
    listVersion_ = version;
    listJson_ = w.text();
    listKept_ = true;
  }
  return std::move(w.text());
}

std::string TaskCommands::GetTaskChangesJson(int64_t since) {
  // A negative number would turn into a huge unsigned version, so it is sent as 0, which asks for
  // the whole list.
  const TaskChanges c = tasks_.ChangesSince(since > 0 ? static_cast<uint64_t>(since) : 0);
  base::JsonWriter w({.indent = -1, .escapeHTML = false});
  if (c.Whole) {
    // The list may be newer than the ChangesSince answer: if that was made at version 7 and the
    // list at 8, the reply must say 8 to match its tasks.
    uint64_t version = 0;
    const std::string list = listJson(&version);
    w.text().reserve(list.size() + 48);
    w.beginObject();
    w.key("version").value(static_cast<int64_t>(version));
    w.key("whole").value(true);
    w.key("tasks").raw(list);
    w.endObject();
    return std::move(w.text());
  }
  w.beginObject();
  w.key("version").value(static_cast<int64_t>(c.Version));
  w.key("tasks").beginArray();
  for (const TaskView& v : c.Tasks) v.write(w);
  w.endArray();
  w.key("removed").beginArray();
  for (int id : c.Removed) w.value(id);
  w.endArray();
  if (!c.Order.empty()) {
    w.key("order").beginArray();
    for (int id : c.Order) w.value(id);
    w.endArray();
  }
  w.endObject();
  return std::move(w.text());
}

int TaskCommands::CreateTask(const SubmitRequest& req) {
  Task t = tasks_.add(normalize(req));
  events_.tasksChanged();
  return t.ID;
}

base::Status TaskCommands::UpdateTask(int id, const SubmitRequest& req) {
  if (auto st = tasks_.editDraft(id, normalize(req)); !st) return st;
  events_.tasksChanged();
  events_.log("已更新任务 #" + std::to_string(id));
  return {};
}

void TaskCommands::UpdateTaskPrompt(int id, const std::string& prompt) {
  // A history task keeps its prompt; the page offers no edit for it, so there is no one to tell.
  (void)tasks_.editPrompt(id, prompt);
  events_.tasksChanged();
}

int TaskCommands::DuplicateTask(int id) {
  // Read before copying, because the duplicate is an ordinary draft and no longer shows that its
  // source was read-only.
  auto src = tasks_.Get(id);
  const bool readOnly = src && src->ReadOnly;
  auto copy = tasks_.duplicate(id);
  // Ids start at 1, so 0 can stand for "no such task".
  if (!copy) return 0;
  std::string line = "已复制任务 #" + std::to_string(id) + " 为 #" + std::to_string(copy->ID);
  if (readOnly) line += "（历史任务不含本地素材，请重新添加参考图后再提交）";
  events_.log(line);
  events_.tasksChanged();
  return copy->ID;
}

base::Status TaskCommands::DeleteTask(int id) {
  auto t = tasks_.Get(id);
  if (!t) return base::Error("任务不存在");
  if (auto removable = tasks_.checkRemovable(id); !removable) return removable;
  // A task without a service id exists only here and skips the remote call. Otherwise a failed
  // remote delete returns with the local task intact, so the user can try again.
  if (!t->TaskID.empty()) {
    auto [ctx, cancel] = base::Context::withTimeout(life_, std::chrono::seconds(20));
    auto r = jobs_.Delete(ctx, {t->TaskID});
    cancel();
    if (!r) return r.error();
  }
  downloads_.cancel({id});
  own_.unmark(id);
  tasks_.remove(id);
  events_.tasksChanged();
  return {};
}

namespace {
// Both clear commands first clear the finished tasks on the service; nothing local changes when
// that fails.
base::Status clearOnService(relay::Jobs& jobs, const base::Context& life) {
  auto [ctx, cancel] = base::Context::withTimeout(life, std::chrono::seconds(30));
  auto r = jobs.ClearFinished(ctx);
  cancel();
  if (!r) return r.error();
  return {};
}
}  // namespace

base::Status TaskCommands::ClearTasks() {
  if (auto st = clearOnService(jobs_, life_); !st) return st;
  downloads_.cancelAll();
  // This keeps only tasks in flight, whereas ClearDoneTasks removes only those that have ended.
  tasks_.keepOnlyActive();
  events_.tasksChanged();
  return {};
}

base::Status TaskCommands::ClearDoneTasks() {
  if (auto st = clearOnService(jobs_, life_); !st) return st;
  downloads_.cancelAll();
  const int n = tasks_.clearFinished();
  events_.log("已清理 " + std::to_string(n) + " 个结束任务");
  events_.tasksChanged();
  return {};
}

}  // namespace velloran::app
