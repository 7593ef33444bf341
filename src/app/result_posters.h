// The videos the user has made, as files with posters: for the gallery's first paint, the
// downloaded tasks with their files (there or not, size, time) and any poster already made; and
// a poster made here for a file the page asks about, decoded by GStreamer. A poster takes about a
// tenth of a second, so it is answered in the call (the page asks for a few at a time) rather than
// later: the later answer's round trip would cost more than the work; each decoding step is
// bounded, so a broken file holds the call a few seconds at most.
// Posters are kept on disk under the data folder by the file's path, size and time, so a file
// replaced under the same name gets a new one and a second opening paints every poster at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velloran::app {

class TaskReader;
class AssetLibrary;

struct ResultFile {
  int id = 0;
  std::string path;
  bool exists = false;
  int64_t size = 0, modifiedMs = 0;  // of the file, when it exists
  std::string poster;                // a JPEG data: URL once made, else empty
  int64_t durationMs = 0;
};
void to_json(base::Json& j, const ResultFile& r);

class ResultPosters {
 public:
  ResultPosters(const TaskReader& tasks, AssetLibrary& assets, std::filesystem::path cacheDir);

  // Every downloaded task, newest first.
  std::vector<ResultFile> ListResults();
  // The poster of a downloaded video (`{poster, durationMs}`), made now unless it was before. Only
  // videos in the asset or download folder are read.
  base::Result<base::Json> MakeResultPoster(const std::string& path);

 private:
  // The cache entry's name for the file as it is now, or empty when it cannot be examined.
  std::string keyOf(const std::string& path, int64_t& size, int64_t& modifiedMs) const;
  bool readCached(const std::string& key, std::string& poster, int64_t& durationMs) const;

  const TaskReader& tasks_;
  AssetLibrary& assets_;
  const std::filesystem::path cacheDir_;
};

}  // namespace velloran::app
