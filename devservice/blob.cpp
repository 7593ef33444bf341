#include "blob.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/crypto.h"

namespace velloran::devservice {

namespace {

constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
constexpr size_t kHashBlock = 4 << 20;

// FNV-1a: stable across compilers and runs, unlike std::hash, so a seed names the same bytes
// everywhere.
uint64_t seedKey(const std::string& seed) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : seed) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

// The splitmix64 output for step `index` of the sequence that starts at `key`: any word can be
// computed without the ones before it.
inline uint64_t word(uint64_t key, uint64_t index) {
  uint64_t z = key + (index + 1) * kGamma;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Little-endian whatever the machine, so that the bytes are the same everywhere.
inline void putWord(uint64_t w, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(w >> (8 * i));
}

constexpr int64_t kFreeHeader = 16;  // 32-bit size 1, "free", 64-bit size

std::string readClip() {
  std::ifstream in(VELLORAN_SAMPLE_CLIP, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) std::fprintf(stderr, "dev service: no sample clip at %s; videos are plain bytes\n", VELLORAN_SAMPLE_CLIP);
  return bytes;
}

const std::string& clipStore() {
  static const std::string clip = readClip();
  return clip;
}

// The free box's header for a file of `size` bytes whose clip is `clipLen` long: the 64-bit size
// form, so that a box of gigabytes needs no other.
void freeHeader(int64_t size, int64_t clipLen, unsigned char out[kFreeHeader]) {
  const uint64_t box = static_cast<uint64_t>(size - clipLen);
  const unsigned char head[8] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
  std::memcpy(out, head, 8);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<unsigned char>(box >> (8 * (7 - i)));
}

bool asClip(const Content& c) {
  return c.clip && !clipStore().empty() &&
         c.size >= static_cast<int64_t>(clipStore().size()) + kFreeHeader;
}

}  // namespace

const std::string& sampleClip() { return clipStore(); }

void contentFill(const Content& c, int64_t offset, char* out, size_t len) {
  if (!asClip(c)) return blobFill(c.seed, offset, out, len);
  const std::string& clip = clipStore();
  const auto clipLen = static_cast<int64_t>(clip.size());
  unsigned char header[kFreeHeader];
  freeHeader(c.size, clipLen, header);
  while (len > 0) {
    size_t n;
    if (offset < clipLen) {
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), clipLen - offset));
      std::memcpy(out, clip.data() + offset, n);
    } else if (offset < clipLen + kFreeHeader) {
      const int64_t at = offset - clipLen;
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), kFreeHeader - at));
      std::memcpy(out, header + at, n);
    } else {
      // The box's bytes are the seed's from their own start: the same stretch of a job's file
      // reads the same whatever the clip is preceded by.
      blobFill(c.seed, offset - clipLen - kFreeHeader, out, len);
      return;
    }
    out += n;
    offset += static_cast<int64_t>(n);
    len -= n;
  }
}

void blobFill(const std::string& seed, int64_t offset, char* out, size_t len) {
  const uint64_t key = seedKey(seed);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  uint64_t index = static_cast<uint64_t>(offset) / 8;
  size_t skip = static_cast<size_t>(offset % 8);
  unsigned char w[8];
  // A partial word first, whole words, then a partial word at the end.
  if (skip != 0 && len > 0) {
    putWord(word(key, index++), w);
    const size_t n = std::min(len, 8 - skip);
    std::memcpy(dst, w + skip, n);
    dst += n;
    len -= n;
  }
  for (; len >= 8; len -= 8, dst += 8) putWord(word(key, index++), dst);
  if (len > 0) {
    putWord(word(key, index), w);
    std::memcpy(dst, w, len);
  }
}

std::string blobMD5(const std::string& seed, int64_t size) {
  return contentMD5(Content{seed, size, false});
}

std::string contentMD5(const Content& c) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, int64_t, bool>, std::string> cache;
  const bool clip = asClip(c);
  const int64_t size = c.size;
  const auto key = std::make_tuple(c.seed, size, clip);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Hashed outside the lock: two first requests for one object may both hash it, but a large
  // object does not hold up the others.
  base::Hasher md5(base::Hasher::Kind::MD5);
  std::vector<char> buf(kHashBlock);
  for (int64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kHashBlock, size - at));
    contentFill(c, at, buf.data(), n);
    md5.update(buf.data(), n);
    at += static_cast<int64_t>(n);
  }
  std::string hex = md5.finishHex();
  std::lock_guard lock(mu);
  cache.emplace(key, hex);
  return hex;
}

}  // namespace velloran::devservice
