/*
 * Lists downloaded videos with their posters and makes the posters that are missing. Both entry
 * points name a cache entry through keyOf and look it up with readCached; ListResults stops there,
 * while MakeResultPoster decodes a frame on a miss and stores it. An entry is a JPEG plus a small
 * JSON note with the duration.
 */
#include "app/result_posters.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "app/assets.h"
#include "app/previews.h"
#include "app/task.h"
#include "app/task_views.h"
#include "base/crypto.h"
#include "base/video_frame.h"
#include "state/atomic_file.h"

namespace velloran::app {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

void to_json(Json& j, const ResultFile& r) {
  j = Json{{"id", r.id},       {"path", r.path},   {"exists", r.exists},        {"size", r.size},
           {"modifiedMs", r.modifiedMs}, {"poster", r.poster}, {"durationMs", r.durationMs}};
}

ResultPosters::ResultPosters(const TaskReader& tasks, AssetLibrary& assets, fs::path cacheDir)
    : tasks_(tasks), assets_(assets), cacheDir_(std::move(cacheDir)) {}

// An empty key means no regular file is there, and size and modifiedMs are then left untouched.
// The key uses the time in nanoseconds, so two versions saved within the same millisecond can
// still differ, while the page gets milliseconds: 1,500,000,000 ns becomes 1500.
std::string ResultPosters::keyOf(const std::string& path, int64_t& size, int64_t& modifiedMs) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  size = static_cast<int64_t>(st.st_size);
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  modifiedMs = ns / 1'000'000;
  return base::sha256Hex(path + "|" + std::to_string(size) + "|" + std::to_string(ns)).substr(0, 32);
}

bool ResultPosters::readCached(const std::string& key, std::string& poster, int64_t& durationMs) const {
  auto jpeg = state::ReadFile(cacheDir_ / (key + ".jpg"));
  // The JPEG decides whether there is an entry; without it the note is not read.
  if (!jpeg.ok() || jpeg.value().empty()) return false;
  auto meta = state::ReadFile(cacheDir_ / (key + ".json"));
  durationMs = 0;
  // A damaged note costs the badge, not the poster.
  if (meta.ok()) {
    if (auto j = base::parseJson(meta.value()); j.ok()) durationMs = base::optInt64(j.value(), "durationMs").value_or(0);
  }
  poster = dataURL("image/jpeg", jpeg.value());
  return true;
}

std::vector<ResultFile> ResultPosters::ListResults() {
  std::vector<ResultFile> out;
  for (const TaskView& t : tasks_.List()) {
    if (t.Status != status::kDownloaded || t.VideoPath.empty()) continue;
    ResultFile r;
    r.id = t.ID;
    r.path = t.VideoPath;
    const std::string key = keyOf(t.VideoPath, r.size, r.modifiedMs);
    r.exists = !key.empty();
    // The result is ignored on purpose: on a miss the poster stays empty and the page can ask for
    // it.
    if (r.exists) readCached(key, r.poster, r.durationMs);
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const ResultFile& a, const ResultFile& b) { return a.id > b.id; });
  return out;
}

base::Result<Json> ResultPosters::MakeResultPoster(const std::string& path) {
  // The path comes from the caller, so it must be resolved and allowed before the file is examined
  // or decoded.
  const auto [resolved, allowed] = assets_.ResolveMediaPath(path);
  if (!allowed || resolved.empty()) return Error("文件已不存在");
  int64_t size = 0, modifiedMs = 0;
  const std::string key = keyOf(resolved, size, modifiedMs);
  if (key.empty()) return Error("文件已不存在");
  std::string poster;
  int64_t durationMs = 0;
  if (!readCached(key, poster, durationMs)) {
    auto frame = base::videoFrame(resolved, {.timeoutMs = 2000});
    if (!frame.ok()) return frame.error();
    std::error_code ec;
    // The note is written before the JPEG. A stop between the two then reads as a miss, not as a
    // poster without its duration.
    fs::create_directories(cacheDir_, ec);
    // A poster that cannot be kept is still answered; the next opening makes it again.
    if (!ec && state::WriteFileAtomic(cacheDir_ / (key + ".json"),
                                      base::encodeJson(Json{{"durationMs", frame.value().durationMs}}))) {
      (void)state::WriteFileAtomic(cacheDir_ / (key + ".jpg"), frame.value().jpeg);
    }
    poster = dataURL("image/jpeg", frame.value().jpeg);
    durationMs = frame.value().durationMs;
  }
  return Json{{"poster", poster}, {"durationMs", durationMs}};
}

}  // namespace velloran::app
