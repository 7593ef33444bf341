// Previews of asset images for the pages, as data: URLs: a JPEG thumbnail (at most 512 pixels on
// the longer side, over white, quality 80) kept in the previews' own cache (`PreviewLRU`) bounded by the length of
// the cached URLs, and the whole file for the image editor.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velloran::app {

inline constexpr size_t kPreviewCacheBudget = 96u << 20;     // bytes of URL text
inline constexpr int64_t kMaxPreviewSourceBytes = 8 << 20;   // larger files get no preview
inline constexpr int64_t kMaxFullImageBytes = 32 << 20;


// Least recently used entries go first once the URLs together exceed the budget.
class PreviewLRU {
 public:
  explicit PreviewLRU(size_t budget = kPreviewCacheBudget) : budget_(budget) {}
  bool get(const std::string& key, std::string& value);
  void put(const std::string& key, std::string value);
  size_t bytesInUse() const;
  size_t size() const;

 private:
  struct Item {
    std::string key, uri;
  };
  mutable std::mutex mu_;
  const size_t budget_;
  size_t used_ = 0;
  std::list<Item> recency_;  // front: most recently used
  std::unordered_map<std::string, std::list<Item>::iterator> index_;
};

// `bytes` as a data: URL of type `mime`.
std::string dataURL(const std::string& mime, std::string_view bytes);
// "path|mtime-ns|size", or the path alone when the file cannot be examined.
std::string previewCacheKey(const std::string& path);
// The thumbnail of a file (resolved path) as a data: URL, or empty.
std::string renderAssetPreview(const std::string& path);
// The same for bytes already read, with the file's extension (lower case, with its dot).
std::string renderPreviewBytes(std::string_view bytes, const std::string& ext);

class Previews {
 public:
  explicit Previews(std::filesystem::path dataDir) : dataDir_(std::move(dataDir)) {}

  std::string GetAssetPreview(const std::string& path);
  std::string GetAssetImage(const std::string& path);

  PreviewLRU& cache() { return cache_; }

 private:
  const std::filesystem::path dataDir_;
  PreviewLRU cache_;
};

}  // namespace velloran::app
