#include "app/state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "app/task_store.h"
#include "base/json.h"
#include "state/atomic_file.h"

namespace velloran::app {

using base::Error;
using base::Json;

namespace {

bool fileExists(const std::string& path) {
  struct stat sb{};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0;
}

// Statuses that a job on the service may have left behind while the program was not running.
bool mayHaveMovedOn(std::string_view s) {
  return s == status::kCompleted || s == status::kDraft || s == status::kQueued ||
         s == status::kSubmitting || s == status::kGenerating;
}

// An empty list is written as null, as the file has always had it.
void writeStringList(base::JsonWriter& w, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const std::string& s : v) w.value(s);
  w.endArray();
}

// Reads one typed field of a JSON object. A missing key or null gives the zero value, as an
// older file without that key must still load; a value of the wrong type fails the whole load.
class FieldReader {
 public:
  FieldReader(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  std::string str(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return fail<std::string>(key, "a string");
    return v->get<std::string>();
  }
  int64_t integer(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return 0;
    // A whole number that fits; casting a float beyond the range first would be undefined.
    if (auto i = base::jsonInt64(*v)) return *i;
    return fail<int64_t>(key, "an integer");
  }
  double number(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return 0;
    if (!v->is_number()) return fail<double>(key, "a number");
    return v->get<double>();
  }
  bool boolean(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return fail<bool>(key, "a boolean");
    return v->get<bool>();
  }
  std::vector<std::string> strings(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return fail<std::vector<std::string>>(key, "a list of strings");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Json& e : *v) {
      if (!e.is_string()) return fail<std::vector<std::string>>(key, "a list of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  const std::optional<Error>& error() const { return err_; }

 private:
  const Json* find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  template <typename T>
  T fail(const char* key, const char* want) {
    if (!err_) err_ = Error(where_ + ": \"" + key + "\" is not " + want);
    return T{};
  }
  const Json& obj_;
  std::string where_;
  std::optional<Error> err_;
};

}  // namespace

std::string persistStatus(const std::string& st, const std::string& serverTaskID,
                          const std::string& videoPath) {
  if (fileExists(videoPath)) return std::string(status::kDownloaded);
  if (serverTaskID.empty()) return st;
  if (mayHaveMovedOn(st)) return std::string(status::kRecheck);
  return st;
}

std::string restoreStatus(const std::string& stored, const std::string& /*serverTaskID*/,
                          const std::string& videoPath) {
  if (fileExists(videoPath)) return std::string(status::kDownloaded);
  return stored;
}

std::string videoPathIfExists(const std::string& path) {
  return fileExists(path) ? path : std::string();
}

namespace {
// One task's object as it stands in the state file's list (at depth 2, in that writer's options),
// from its "{" to its "}".
std::string encodeTask(const Task& t, const base::JsonEncodeOptions& opts) {
  base::JsonWriter w(opts);
  w.beginObject();
  w.key("tasks");
  w.beginArray();
  const size_t mark = w.text().size();
  w.beginObject();
  w.key("id").value(t.ID);
  w.key("prompt").value(t.Prompt);
  w.key("images");
  writeStringList(w, t.Images);
  w.key("videos");
  writeStringList(w, t.Videos);
  w.key("audios");
  writeStringList(w, t.Audios);
  w.key("aspect_ratio").value(t.AspectRatio);
  w.key("resolution").value(t.Resolution);
  w.key("duration").value(t.Duration);
  w.key("model").value(t.Model);
  w.key("status_text").value(persistStatus(std::string(t.Status.text()), t.TaskID, t.VideoPath));
  w.key("progress").value(t.Progress);
  w.key("task_id").value(t.TaskID);
  w.key("video_path").value(videoPathIfExists(t.VideoPath));
  w.key("error_msg").value(t.ErrorMsg);
  w.key("error_code").value(0);
  w.key("readonly").value(t.ReadOnly);
  w.key("client_key").value(t.ClientKey);
  w.key("submit_state").value(submitStateText(t.Submit));
  w.endObject();
  const std::string& text = w.text();
  return text.substr(text.find('{', mark));
}
}  // namespace

base::Status TaskStore::Save() {
  bool flipped = false;
  base::Status st = saveOnce(flipped);
  // Told outside the save's lock: the report goes to the pages.
  if (flipped && saveReport_) saveReport_(st.errorOpt());
  return st;
}

bool TaskStore::lastSaveFailed() {
  std::lock_guard saveLock(saveMu_);
  return lastSaveErr_.has_value();
}

base::Status TaskStore::saveOnce(bool& flipped) {
  if (stateFile_.empty()) return Error("task store has no state file");
  const uint64_t ticket = saveTickets_.fetch_add(1) + 1;
  std::lock_guard saveLock(saveMu_);
  if (!readOnly_.empty()) {
    flipped = !lastSaveErr_;
    savedThrough_ = saveTickets_.load();
    lastSaveErr_ = Error(readOnly_);
    return *lastSaveErr_;
  }
  if (savedThrough_ >= ticket) {
    // A snapshot taken after this call began is already on disk.
    if (lastSaveErr_) return *lastSaveErr_;
    return {};
  }
  // Read the ticket count before the snapshot: every ticket up to it was drawn after its
  // caller's change, so the snapshot below contains all of those changes.
  const uint64_t covers = saveTickets_.load();

  // Only pointers are copied under the lock; tasks are copied on write, so these stay as they
  // were. Everything that touches the disk (does the video still exist?) happens after.
  std::vector<std::shared_ptr<const Task>> snap;
  int counter;
  StoreSettings settings;
  {
    std::lock_guard lk(mu_);
    snap.assign(tasks_.begin(), tasks_.end());
    counter = nextID_;
    settings = {assetDir_, downloadDir_, autoMatch_};
  }

  const base::JsonEncodeOptions opts{.indent = 2, .escapeHTML = true};
  base::JsonWriter w(opts);
  w.text().reserve(snap.size() * 1400 + 256);
  w.beginObject();
  w.key("version").value(kStateFileVersion);
  w.key("saved_at").value("");
  w.key("tasks");
  if (snap.empty()) {
    w.null();
  } else {
    w.beginArray();
    // Only tasks changed since the last save are encoded again; the others' text is reused.
    std::unordered_map<const Task*, EncodedTask> kept;
    kept.reserve(snap.size());
    for (const auto& p : snap) {
      const bool video = fileExists(p->VideoPath);
      auto it = encoded_.find(p.get());
      if (it == encoded_.end() || it->second.of.lock() != p || it->second.video != video) {
        EncodedTask e{p, video, encodeTask(*p, opts)};
        w.raw(e.text);
        kept.emplace(p.get(), std::move(e));
      } else {
        w.raw(it->second.text);
        kept.emplace(p.get(), std::move(it->second));
      }
    }
    encoded_ = std::move(kept);
    w.endArray();
  }
  w.key("task_id_counter").value(counter);
  w.key("asset_dir").value(settings.AssetDir);
  w.key("auto_match_assets").value(settings.AutoMatch);
  w.key("download_dir").value(settings.DownloadDir);
  w.endObject();

  base::Status st = state::WriteFileAtomic(stateFile_, w.text());
  savedThrough_ = covers;
  flipped = lastSaveErr_.has_value() != !st.ok();
  lastSaveErr_ = st.errorOpt();
  return st;
}

base::Result<std::filesystem::path> setAsideDamaged(const std::filesystem::path& file) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path aside = file;
    aside += ".damaged-" + std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "");
    // Never over an earlier damaged copy: that may be the only trace of someone's tasks.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return Error::fromErrno(errno, "rename " + file.string());
    // A file system without the no-replace rename: a new link cannot replace anything either.
    if (::link(file.c_str(), aside.c_str()) == 0) {
      if (::unlink(file.c_str()) != 0) return Error::fromErrno(errno, "unlink " + file.string());
      return aside;
    }
    if (errno != EEXIST) return Error::fromErrno(errno, "link " + aside.string());
  }
  return Error("no free name beside " + file.string());
}

base::Status TaskStore::Load() {
  auto bytes = state::ReadFile(stateFile_);
  if (!bytes) return bytes.error();
  auto loaded = decodeAndReplace(*bytes);
  if (loaded) return {};
  // Starting empty means the next save replaces the file, so what it held is kept aside first.
  auto aside = setAsideDamaged(stateFile_);
  if (!aside) return Error::withCause(loaded.error().message() + "; it could not be set aside: " +
                                          aside.error().message(), loaded.error());
  return Error::withCause(loaded.error().message() + "; kept as " + aside->filename().string(), loaded.error());
}

base::Status TaskStore::decodeAndReplace(const std::string& bytes) {
  auto doc = base::parseJson(bytes);
  if (!doc) return Error::wrap("state file " + stateFile_.string(), doc.error());
  const Json& root = *doc;
  if (!root.is_object()) return Error("state file " + stateFile_.string() + " is not a JSON object");

  // Decode everything before touching the store, so a bad file leaves it unchanged.
  FieldReader top(root, "state file");
  const int64_t version = top.integer("version");
  const std::string assetDir = top.str("asset_dir");
  const std::string downloadDir = top.str("download_dir");
  const bool autoMatch = top.boolean("auto_match_assets");
  const int64_t counter = top.integer("task_id_counter");
  if (top.error()) return *top.error();

  std::vector<Task> loaded;
  auto it = root.find("tasks");
  if (it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Error("state file: \"tasks\" is not a list");
    loaded.reserve(it->size());
    size_t index = 0;
    for (const Json& o : *it) {
      if (!o.is_object()) return Error("state file: task " + std::to_string(index) + " is not an object");
      FieldReader r(o, "state file task " + std::to_string(index++));
      Task t;
      t.ID = static_cast<int>(r.integer("id"));
      t.Prompt = r.str("prompt");
      t.Images = r.strings("images");
      t.Videos = r.strings("videos");
      t.Audios = r.strings("audios");
      t.AspectRatio = r.str("aspect_ratio");
      t.Resolution = r.str("resolution");
      t.Duration = r.str("duration");
      t.Model = r.str("model");
      const std::string storedStatus = r.str("status_text");
      t.Progress = r.number("progress");
      t.TaskID = r.str("task_id");
      const std::string storedVideo = r.str("video_path");
      t.ErrorMsg = r.str("error_msg");
      r.integer("error_code");  // written as 0, never read back; still checked for its type
      t.ReadOnly = r.boolean("readonly");
      t.ClientKey = r.str("client_key");
      t.Submit = submitStateOf(r.str("submit_state"));
      if (r.error()) return *r.error();

      t.Status = TaskStatus::fromSavedText(restoreStatus(storedStatus, t.TaskID, storedVideo));
      t.VideoPath = videoPathIfExists(storedVideo);
      t.ErrorCode = 0;
      // A job that existed may have moved on while we were not running: ask the service again,
      // and show no stale progress until it answers (a task saved as "待重查" included).
      if (!t.TaskID.empty() && (mayHaveMovedOn(t.Status.text()) || t.Status == Phase::Recheck) &&
          !t.ReadOnly) {
        t.Status = Phase::Recheck;
        t.Progress = 0;
      }
      // A submission cut short before the job id came back: keep its key so the next submit
      // checks the service's ledger before creating anything.
      if (!t.ReadOnly && t.TaskID.empty() &&
          (t.Submit == SubmitState::Claimed || t.Submit == SubmitState::Uncertain)) {
        t.Status = Phase::Draft;
        t.Progress = 0;
        t.ErrorMsg = "上次提交未完成，点击提交继续核对";
      }
      loaded.push_back(std::move(t));
    }
  }

  std::lock_guard lk(mu_);
  if (!assetDir.empty()) assetDir_ = assetDir;
  if (!downloadDir.empty()) downloadDir_ = downloadDir;
  if (version > 1) autoMatch_ = autoMatch;
  ++version_;
  // A page that saw the list before reads it whole again.
  forgotBefore_ = version_;
  removed_.clear();
  tasks_.clear();
  tasks_.reserve(loaded.size());
  for (Task& t : loaded) {
    t.Changed = version_;
    tasks_.push_back(std::make_shared<Task>(std::move(t)));
  }
  // Ids are never reused: a counter behind a stored id (a damaged or hand-edited file) must not
  // hand that id out again.
  int64_t next = std::max<int64_t>(nextID_, counter);
  for (const auto& p : tasks_) next = std::max<int64_t>(next, int64_t{p->ID} + 1);
  nextID_ = static_cast<int>(std::min<int64_t>(next, INT32_MAX));
  return {};
}

}  // namespace velloran::app
