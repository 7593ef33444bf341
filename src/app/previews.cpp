/*
 * Turns image files into data: URLs for the pages. GetAssetPreview resolves the path, looks in the
 * cache under a key made from the file's present state, and on a miss reads, shrinks and stores
 * the picture. GetAssetImage shares the path checks and the bounded read but skips both thumbnail
 * and cache. Failures come back as an empty string.
 */
#include "app/previews.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/assets.h"
#include "base/crypto.h"
#include "base/image_header.h"
#include "base/thumbnail.h"

namespace velloran::app {

bool PreviewLRU::get(const std::string& key, std::string& value) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  // splice moves the node without copying it and keeps iterators valid, so index_ needs no update.
  recency_.splice(recency_.begin(), recency_, it->second);
  value = it->second->uri;
  return true;
}

void PreviewLRU::put(const std::string& key, std::string value) {
  // An empty value marks a failed preview and is not kept, so the next request tries again. A
  // value larger than the whole budget would push out everything else.
  if (value.empty() || value.size() > budget_) return;
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    used_ = used_ - it->second->uri.size() + value.size();
    it->second->uri = std::move(value);
    recency_.splice(recency_.begin(), recency_, it->second);
  } else {
    used_ += value.size();
    recency_.push_front({key, std::move(value)});
    index_[key] = recency_.begin();
  }
  // The newest entry sits at the front and fits the budget by itself, so it survives. With a
  // budget of 100, adding 40 to an older 60 and a newer 30 gives 130; dropping the 60 leaves 70.
  while (used_ > budget_ && !recency_.empty()) {
    used_ -= recency_.back().uri.size();
    // The index entry goes first, because the key is read from the node that pop_back destroys.
    index_.erase(recency_.back().key);
    recency_.pop_back();
  }
}

size_t PreviewLRU::bytesInUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

size_t PreviewLRU::size() const {
  std::lock_guard lk(mu_);
  return index_.size();
}

// An edited file gets a new key, so its old preview is no longer found and ages out of the cache.
std::string previewCacheKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path;
  const int64_t ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return path + "|" + std::to_string(ns) + "|" + std::to_string(static_cast<int64_t>(st.st_size));
}

namespace {

// The whole file when it is a regular file of at most `limit` bytes.
bool readSmallFile(const std::string& path, int64_t limit, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The check is made on the open descriptor, so it describes the same file that is read below.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that shrank meanwhile is taken as it now is; one that grew past the limit is not.
    out.resize(got);
    char extra;
    // The end of the file must follow; a file that grew since fstat is refused rather than
    // returned cut short.
    ok = ::read(fd, &extra, 1) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string dataURL(const std::string& mime, std::string_view bytes) {
  // Base64 writes 4 characters for 3 bytes, so an 8 MiB source passed through whole becomes about
  // 10.7 MiB of cached text.
  return "data:" + mime + ";base64," + base::base64Encode(bytes);
}

std::string renderAssetPreview(const std::string& path) {
  std::string bytes;
  if (!readSmallFile(path, kMaxPreviewSourceBytes, bytes)) return "";
  return renderPreviewBytes(bytes, extensionOf(path));
}

std::string renderPreviewBytes(std::string_view bytes, const std::string& ext) {
  // These two formats skip the thumbnail step and go out whole, at their full size.
  if (ext == ".webp" || ext == ".bmp") return dataURL(base::imageMimeByExt(ext), bytes);
  // The format is taken from the content, as a picture saved under the wrong extension still shows.
  base::ThumbResult r;
  const std::string_view b = bytes;
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    r = base::makeThumbnail(b, base::ThumbFormat::Png);
  } else if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") {
    r = base::makeThumbnail(b, base::ThumbFormat::Jpeg);
  } else if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    r = base::makeThumbnail(b, base::ThumbFormat::Gif);
  }
  switch (r.outcome) {
    case base::ThumbOutcome::Written: return dataURL("image/jpeg", r.jpeg);
    case base::ThumbOutcome::Undecodable:
      // The original bytes are passed on so the page can try to decode them; here the type does
      // follow the extension, with JPEG as the fallback.
      return dataURL(ext == ".png" ? "image/png" : ext == ".gif" ? "image/gif" : "image/jpeg", bytes);
    // A picture declaring more pixels than any thumbnail needs is not handed on either: the page
    // would decode it in full.
    case base::ThumbOutcome::TooLarge:
    case base::ThumbOutcome::EncodeFailed: return "";
  }
  return "";
}

std::string Previews::GetAssetPreview(const std::string& path) {
  const std::string p = resolveAssetDir(path, dataDir_);
  if (p.empty() || assetTypeOf(p) != "image") return "";
  // The key is taken before the file is read. If the file is replaced in between, the new picture
  // lands under the old key, and the next call looks under the new one.
  const std::string key = previewCacheKey(p);
  std::string hit;
  if (cache_.get(key, hit)) return hit;
  std::string uri = renderAssetPreview(p);
  cache_.put(key, uri);
  return uri;
}

std::string Previews::GetAssetImage(const std::string& path) {
  const std::string p = resolveAssetDir(path, dataDir_);
  if (p.empty() || assetTypeOf(p) != "image") return "";
  std::string bytes;
  if (!readSmallFile(p, kMaxFullImageBytes, bytes) || bytes.empty()) return "";
  const std::string mime = base::imageMimeByExt(extensionOf(p));
  if (mime.empty()) return "";
  return dataURL(mime, bytes);
}

}  // namespace velloran::app
