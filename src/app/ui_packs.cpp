/*
 * Fetches a published page pack, installs it as one folder under the store root and decides which
 * version is served, while a status record follows the start-up check. syncRemoteUI drives the
 * path: fetchUIPack verifies the files in a staging folder and renames it into place, then
 * writeUIPointer makes the version current and pruneUIPacks drops old folders. That order matters
 * because ActiveUIVersion reads the pointer afresh on each call. Work runs in counted workers that
 * stopWorkers cancels and waits for. A boot starts with a new generation number, which bootFlow
 * hands to its watchdog, and ends at the first uiBootFinish.
 */
#include "app/ui_packs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/crypto.h"
#include "base/text.h"
#include "base/worker.h"
#include "relay/scrub.h"
#include "state/atomic_file.h"

namespace velloran::app {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

constexpr const char* kPointerFile = "current.json";
constexpr const char* kLockFile = "embedded.lock";
constexpr const char* kStagingPrefix = ".staging-";
constexpr const char* kUpdateFailed = "界面更新失败，使用本地界面";

// The boot screen names a disk that refused the pack, which the user can do something about;
// every other failure keeps the one short text.
std::string updateFailed(const Error& err) {
  if (!base::storageFaultWords(err)) return kUpdateFailed;
  return "界面更新失败（" + relay::ScrubErrMsg(err.message()) + "），使用本地界面";
}

// Splits at dots and dashes: "20261123-24" gives {20261123, 24}. A part that is empty, not all
// digits or 19 digits and longer counts as 0; 18 digits fit an int64_t, so stoll cannot throw. The
// result has at least one element, even for empty input.
std::vector<int64_t> dottedParts(std::string v) {
  std::replace(v.begin(), v.end(), '-', '.');
  std::vector<int64_t> out;
  size_t i = 0;
  while (true) {
    const size_t j = v.find('.', i);
    const std::string p = v.substr(i, j == std::string::npos ? std::string::npos : j - i);
    int64_t n = 0;
    if (!p.empty() && p.size() < 19 && p.find_first_not_of("0123456789") == std::string::npos) n = std::stoll(p);
    out.push_back(n);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

bool isHexDigest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The whole error chain, scrubbed as every user-facing error text is.
std::string scrubbed(const Error& err) { return relay::ScrubErrMsg(err.message()); }

// Best effort: a folder that cannot be opened is skipped and the fsync result is dropped, so
// callers learn nothing of a failure.
void syncDir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Missing trailing parts count as 0, so "1.2" and "1.2.0" are equal and neither is less.
// Non-numeric parts are 0 as well: "1.beta" equals "1.0".
bool uiVersionLess(const std::string& a, const std::string& b) {
  const auto pa = dottedParts(a), pb = dottedParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

bool safeUIVersion(const std::string& v) {
  // The name becomes a folder beside the store's own files, a path segment of the pack's address
  // and, in the pages, text: only a short plain name may be all three.
  if (v.empty() || v.size() > kMaxUIVersionChars || v.front() == '.') return false;
  // "current.json" and "embedded.lock" consist of allowed characters, so the character test below
  // would let them through as versions.
  if (v == kPointerFile || v == kLockFile || v.rfind(kStagingPrefix, 0) == 0) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// Resolves the path by its text alone, without touching the disk: "css\app.js" becomes
// "css/app.js" and "a/./b/../c" becomes "a/c". Callers treat an empty result as a refusal.
std::string cleanUIRel(const std::string& path) {
  std::string p = base::trimSpace(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p.front() == '/') return "";
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is inclusive so that the last segment is handled too; after it, i is p.size() + 1
  // and the loop ends. A trailing slash yields an empty segment, which is dropped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  // A ".." is kept only when nothing but ".." stands before it, so looking at the front is enough.
  // "a/../../b" reduces to "../b" and is refused.
  if (parts.empty() || parts.front() == "..") return "";
  std::string out;
  for (const auto& s : parts) {
    // A NUL would cut the name short at the file layer and write somewhere else.
    if (s.find('\0') != std::string::npos) return "";
    out += (out.empty() ? "" : "/") + s;
  }
  return out;
}

std::string escapeRelPath(const std::string& rel) {
  std::string out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (i > 0) out += "/";
    out += relay::escapeSegment(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

UIPacks::UIPacks(relay::RemoteFiles& files, EventSink& events, base::Executor& work, fs::path dataDir, UIPackTimings t)
    : work_(work),
      files_(files),
      events_(events),
      root_(std::move(dataDir) / "ui"),
      timings_(t),
      life_(base::Context::withCancel(work.context())) {}

// Cancelling comes first so that running syncs and the watchdog wind down before the wait. A
// second call is harmless, which matters because the destructor calls this again.
void UIPacks::stopWorkers() {
  life_.second();
  {
    std::lock_guard lk(bootMu_);
    bootGen_++;  // the watchdog ends on a new generation
  }
  bootCv_.notify_all();
  std::unique_lock lk(workersMu_);
  // Set under the same lock that postWork takes to count a worker: a worker is either counted
  // before this wait or never posted.
  closing_ = true;
  workersCv_.wait(lk, [&] { return workers_ == 0; });
}

void UIPacks::postWork(const char* name, std::function<void()> fn) {
  {
    std::lock_guard lk(workersMu_);
    if (closing_) return;
    // Counted before posting, so stopWorkers cannot see zero while a job sits in the queue.
    workers_++;
  }
  const auto done = [this] {
    std::lock_guard lk(workersMu_);
    // Notifies while holding the lock, so the waiting destructor cannot go on to destroy the
    // condition variable while it is still in use here.
    if (--workers_ == 0) workersCv_.notify_all();
  };
  const bool posted = work_.post(name, [done, fn = std::move(fn)](const base::Context&) {
    // The guard gives the count back on every way out of fn, an exception included; otherwise
    // stopWorkers would wait forever.
    struct Done {
      const decltype(done)& d;
      ~Done() { d(); }
    } end{done};
    fn();
  });
  // A refused job never runs its guard, so its count is given back here.
  if (!posted) done();
}

// ---- the store ----

bool UIPacks::embeddedLocked() const {
  std::error_code ec;
  return fs::exists(root_ / kLockFile, ec);
}

// A missing "version" reads as empty and is no error. A bad current name fails the whole read,
// while a bad previous name is merely cleared: that costs the rollback target but keeps the
// current pack.
base::Result<UIPointer> UIPacks::readUIPointer() const {
  auto text = state::ReadFile(root_ / kPointerFile);
  if (!text) return text.error();
  auto j = base::parseJson(*text);
  if (!j) return j.error();
  if (!j->is_object()) return Error("界面版本指针格式不对");
  UIPointer p;
  p.version = base::optString(*j, "version").value_or("");
  p.previous = base::optString(*j, "previous").value_or("");
  // The names become folder names: a pointer naming anything else is not ours to follow.
  if (!p.version.empty() && !safeUIVersion(p.version)) return Error("界面版本指针不合法");
  if (!p.previous.empty() && !safeUIVersion(p.previous)) p.previous.clear();
  return p;
}

base::Status UIPacks::writeUIPointer(const std::string& version, const std::string& previous) const {
  Json j = Json::object();
  j["version"] = version;
  if (!previous.empty()) j["previous"] = previous;
  return state::WriteFileAtomic(root_ / kPointerFile, base::encodeJson(j));
}

// Looks only for an index.html that is not a folder; digests are checked during the download and
// not again here.
bool UIPacks::uiPackUsable(const std::string& version) const {
  if (!safeUIVersion(version)) return false;
  std::error_code ec;
  const fs::path index = root_ / version / "index.html";
  return fs::exists(index, ec) && !fs::is_directory(index, ec);
}

// Empty means the built-in pages. The lock overrides the pointer, and the pack must be strictly
// newer: with "20261123-24" built in, a pointer to "20261123-24" gives empty and "20261123-25" is
// served. An installed pack thus stops being served once the executable carries pages as new.
std::string UIPacks::ActiveUIVersion() const {
  if (embeddedLocked()) return "";
  auto p = readUIPointer();
  if (!p || p->version.empty() || !uiPackUsable(p->version)) return "";
  if (!uiVersionLess(kEmbeddedUIVersion, p->version)) return "";
  return p->version;
}

// Removes the folders directly under the root that are neither in `keep` nor registered as
// staging. Staging folders left by an earlier run are not registered, so they go too. Plain files
// such as the pointer and the lock stay, as do symlinks. Empty names in `keep` are ignored, so
// callers may pass an empty previous version.
void UIPacks::pruneUIPacks(const std::vector<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return;
  // Collected first and deleted after the loop, so the directory is not changed while it is
  // iterated and the slow removal runs without stagingMu_.
  std::vector<fs::path> doomed;
  {
    std::lock_guard lk(stagingMu_);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& e = *it;
      if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
      const std::string name = e.path().filename().string();
      if (staging_.count(name) != 0) continue;  // a download in flight
      if (std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return !k.empty() && k == name; })) {
        continue;
      }
      doomed.push_back(e.path());
    }
  }
  for (const fs::path& p : doomed) fs::remove_all(p, ec);
}

// ---- download ----

base::Status UIPacks::fetchUIPack(const base::Context& ctx, const std::string& base, const std::string& version) {
  if (!safeUIVersion(version)) return Error("界面版本名不合法: " + version);
  const std::string prefix = base + "/" + relay::escapeSegment(version) + "/";
  auto manifestBytes = files_.FetchBytes(ctx, prefix + "manifest.json");
  if (!manifestBytes) return manifestBytes.error();
  auto manifest = base::parseJson(*manifestBytes);
  if (!manifest) return Error::wrap("清单解析失败", manifest.error());
  if (!manifest->is_object()) return Error::wrap("清单解析失败", Error("不是 JSON 对象"));
  const std::string mVersion = base::optString(*manifest, "version").value_or("");
  // A manifest that names no version is accepted; one that names another version is refused before
  // any pack file is fetched.
  if (!mVersion.empty() && mVersion != version) {
    return Error("清单版本不符（清单 " + mVersion + "，网关 " + version + "）");
  }
  // A manifest of the wrong shape is one that does not parse, said before anything is fetched:
  // not "empty", and not a digest mismatch found only after downloading the pack.
  if (manifest->contains("files") && !manifest->at("files").is_null() && !manifest->at("files").is_object()) {
    return Error::wrap("清单解析失败", Error("files 不是对象"));
  }
  const Json* files = base::optObject(*manifest, "files");
  if (files == nullptr || files->empty()) return Error("清单为空");
  for (const auto& [path, digest] : files->items()) {
    if (!digest.is_string()) return Error::wrap("清单解析失败", Error(path + " 的摘要不是文本"));
  }
  // uiPackUsable looks for exactly this file, so a pack without it could be installed but never
  // used.
  if (!files->contains("index.html")) return Error("清单缺少 index.html");

  // Every path is checked before a byte is fetched: a bad manifest writes nothing.
  struct Entry {
    std::string rel, digest;
  };
  std::vector<Entry> entries;
  for (const auto& [path, digest] : files->items()) {
    const std::string rel = cleanUIRel(path);
    if (rel.empty()) return Error("清单含非法路径: " + path);
    entries.push_back({rel, digest.get<std::string>()});
  }

  // Progress counts files, not bytes: a pack of 40 entries starts at 0 of 40 and gains one with
  // each file written.
  uiBootProgress("downloading", 0, static_cast<int64_t>(entries.size()));

  // The leading dot keeps the name from ever being a valid version, and the random tail keeps it
  // apart from leftovers of the same version.
  const std::string stagingName = kStagingPrefix + version + "-" + base::randomHex(6);
  const fs::path staging = root_ / stagingName;
  {
    std::lock_guard lk(stagingMu_);
    // Registered before the folder exists, so a prune running at the same time cannot take it for
    // a leftover and delete it.
    staging_.insert(stagingName);
  }
  // On any early return this removes the half-written folder, and only then drops its name from
  // the register.
  struct Cleanup {
    UIPacks* self;
    std::string name;
    fs::path dir;
    bool keep = false;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
      std::lock_guard lk(self->stagingMu_);
      self->staging_.erase(name);
    }
  } cleanup{this, stagingName, staging};

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return base::storageFault(Error::fromErrno(ec.value(), "create " + staging.string()), root_.string());
  for (const Entry& e : entries) {
    auto bytes = files_.FetchBytes(ctx, prefix + escapeRelPath(e.rel));
    if (!bytes) return Error::wrap(e.rel, bytes.error());
    const std::string got = base::sha256Hex(*bytes);
    // The digest's shape is checked first; letter case does not matter, as the manifest's digest
    // is lowered before comparing.
    if (!isHexDigest(e.digest) || base::toLowerASCII(e.digest) != got) {
      return Error(e.rel + " 校验不符（拿到 " + got + "，期望 " + e.digest + "）");
    }
    // Said of the packs' folder: the staging folder inside it is no name a user knows.
    if (auto st = state::WriteFileAtomic(staging / fs::path(e.rel), *bytes); !st)
      return base::storageFault(st.error(), root_.string());
    advanceProgress();
  }

  // The whole pack appears at once. A folder of that version already there (a pack that was not
  // taken into use) gives way.
  const fs::path target = root_ / version;
  // rename cannot replace a folder that has files in it, so the old one must go first. Staging
  // lies under the same root, which keeps the rename within one directory.
  fs::remove_all(target, ec);
  if (::rename(staging.c_str(), target.c_str()) != 0)
    return base::storageFault(Error::fromErrno(errno, "rename " + target.string()), root_.string());
  cleanup.keep = true;
  // Asks for the rename to reach the disk before the caller writes a pointer that names this
  // folder.
  syncDir(root_);
  return {};
}

// ---- sync ----

void UIPacks::startSync(relay::UIConfig config) {
  postWork("ui-sync", [this, config = std::move(config)] { syncRemoteUI(config); });
}

// Each return goes through uiBootFinish, so a waiting boot screen is released whatever the
// outcome. With an empty version the status names what ActiveUIVersion finds.
void UIPacks::syncRemoteUI(const std::optional<relay::UIConfig>& config) {
  if (!config) {
    uiBootFinish("", "");
    return;
  }
  const std::string version = base::trimSpace(config->Version);
  std::string base = base::trimSpace(config->Base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (version.empty() || base.empty() || embeddedLocked()) {
    uiBootFinish("", "");
    return;
  }
  if (!safeUIVersion(version)) {
    events_.log("UI 同步失败，继续使用当前界面: 界面版本名不合法: " + relay::ScrubErrMsg(version));
    uiBootFinish("", kUpdateFailed);
    return;
  }
  // Quick way out without waiting for other syncs; the pointer is looked at again once this
  // version is claimed.
  if (ActiveUIVersion() == version) {
    uiBootFinish(version, "");
    return;
  }
  {
    std::unique_lock lk(syncingMu_);
    // The first sync of this version ends within its own time limit, so this wait does too.
    syncingCv_.wait(lk, [&] { return syncing_.count(version) == 0; });
    syncing_.insert(version);
  }
  struct Done {
    UIPacks* self;
    const std::string& version;
    ~Done() {
      {
        std::lock_guard lk(self->syncingMu_);
        self->syncing_.erase(version);
      }
      self->syncingCv_.notify_all();
    }
  } done{this, version};
  // Another sync may have installed this version during the wait above, so the pointer is read
  // only now.
  auto pointer = readUIPointer();
  if (pointer && pointer->version == version && uiPackUsable(version)) {
    uiBootFinish(version, "");
    return;
  }
  // With the default timings, a boot sync begun 2 s after the watchdog is due to end by 14 s,
  // ahead of the watchdog's 15 s, and can report its own error. One begun at 5 s may outlast it
  // and goes on after the boot has ended.
  auto limit = timings_.laterSync;
  if (uiBootIsBooting()) {
    uiBootProgress("downloading", 0, 0);
    limit = timings_.bootSync;
  }
  auto [ctx, cancel] = base::Context::withTimeout(life_.first, limit);
  const base::Status st = fetchUIPack(ctx, base, version);
  cancel();
  if (!st) {
    events_.log("UI 同步失败，继续使用当前界面: " + scrubbed(st.error()));
    uiBootFinish("", updateFailed(st.error()));
    return;
  }
  // Read again because a rollback may have changed the pointer during the download; the older copy
  // could name a pack that is gone.
  auto now = readUIPointer();
  const std::string previous = now ? now->version : "";
  // The pointer may already name this version when its folder was unusable. It is then not
  // recorded as its own predecessor, or a rollback would lead back to the same pack.
  if (auto w = writeUIPointer(version, previous == version ? "" : previous); !w) {
    events_.log("UI 版本指针写入失败: " + scrubbed(w.error()));
    uiBootFinish("", updateFailed(w.error()));
    return;
  }
  pruneUIPacks({version, previous});
  events_.log("UI 同步完成：" + version);
  uiBootFinish(version, "");
}

// ---- rollback ----

bool UIPacks::UIRollback(const std::string& reason) {
  auto p = readUIPointer();
  if (!p) return false;
  const std::string why = base::trimSpace(reason);
  if (!why.empty()) events_.log("界面异常，回滚界面版本: " + why);
  if (!p->previous.empty() && uiPackUsable(p->previous)) {
    if (auto st = writeUIPointer(p->previous, ""); !st) {
      events_.log("回滚写指针失败: " + scrubbed(st.error()));
      return false;
    }
    pruneUIPacks({p->previous});
    events_.log("已回滚到上一版界面: " + p->previous);
    return true;
  }
  std::error_code ec;
  fs::create_directories(root_, ec);
  // The lock goes in before the pointer is removed: if the process ends in between,
  // ActiveUIVersion sees the lock first. It also makes syncRemoteUI return early, so the pack just
  // left is not fetched again.
  const fs::path lock = root_ / kLockFile;
  (void)state::WriteFileAtomic(lock, "rollback");
  fs::remove(root_ / kPointerFile, ec);
  pruneUIPacks({});
  events_.log("已退回内嵌界面；如需重新启用远程 UI，请删除 " + fs::absolute(lock, ec).string());
  return true;
}

// ---- boot status ----

void UIPacks::uiBootBegin() {
  {
    std::lock_guard lk(bootMu_);
    boot_ = UIBootInfo{};
    boot_.Started = true;
    boot_.Phase = "checking";
    bootGen_++;
  }
  bootCv_.notify_all();
}

// Call after the status has been reset, since the watchdog watches the generation found here. If
// the boot has already finished when the worker starts, its condition holds at once and it ends.
void UIPacks::bootFlow() {
  uint64_t gen = 0;
  {
    std::lock_guard lk(bootMu_);
    gen = bootGen_;
  }
  postWork("ui-boot-watchdog", [this, gen] {
    const auto deadline = std::chrono::steady_clock::now() + timings_.watchdog;
    {
      std::unique_lock lk(bootMu_);
      // Woken by every finish; a new boot (or the end of the App) is not this watchdog's business.
      const bool ended = bootCv_.wait_until(lk, life_.first.stopToken(), deadline,
                                            [&] { return boot_.Done || bootGen_ != gen; }) ||
                         life_.first.done();
      if (ended) return;
    }
    uiBootFinish("", "更新超时，使用本地界面");
  });
}

bool UIPacks::uiBootIsBooting() const {
  std::lock_guard lk(bootMu_);
  return boot_.Started && !boot_.Done;
}

void UIPacks::uiBootProgress(const std::string& phase, int64_t received, int64_t total) {
  std::lock_guard lk(bootMu_);
  // A download may outlive the boot; its late progress must not alter the final status.
  if (boot_.Done) return;
  if (!phase.empty()) boot_.Phase = phase;
  boot_.Received = received;
  boot_.Total = total;
}

void UIPacks::advanceProgress() {
  std::lock_guard lk(bootMu_);
  if (boot_.Done) return;
  boot_.Received++;
}

// The first finish of a boot wins. If the watchdog has reported a timeout, a sync that succeeds
// later changes the served version but not this status.
void UIPacks::uiBootFinish(const std::string& version, const std::string& error) {
  // Read before the lock: it touches files, and the status lock is only ever held briefly.
  const std::string active = version.empty() ? ActiveUIVersion() : "";
  {
    std::lock_guard lk(bootMu_);
    if (boot_.Done) return;
    boot_.Done = true;
    boot_.Phase = "done";
    boot_.Error = base::trimSpace(error);
    boot_.Version = version.empty() ? active : version;
  }
  bootCv_.notify_all();
}

UIBootInfo UIPacks::bootInfo() const {
  std::lock_guard lk(bootMu_);
  return boot_;
}

Json UIPacks::UIBootStatus() {
  // Works from one copy taken under the lock, so the fields belong to the same moment.
  const UIBootInfo b = bootInfo();
  Json j = Json::object();
  j["done"] = b.Done;
  j["phase"] = b.Phase;
  j["version"] = b.Version;
  j["embedded"] = kEmbeddedUIVersion;
  j["received"] = b.Received;
  j["total"] = b.Total;
  j["error"] = b.Error;
  return j;
}

// The test and the reset share one lock, so of two simultaneous calls only one starts a boot and
// the other gets false. The new generation also ends a watchdog left from the previous boot.
bool UIPacks::UIBootRetry() {
  {
    std::lock_guard lk(bootMu_);
    if (boot_.Started && !boot_.Done) return false;
    boot_ = UIBootInfo{};
    boot_.Started = true;
    boot_.Phase = "checking";
    bootGen_++;
  }
  bootCv_.notify_all();
  if (CapabilityRefresh* r = refresh_.load()) postWork("ui-boot-refresh", [r] { r->refresh(); });
  bootFlow();
  return true;
}

}  // namespace velloran::app
