#include "blob.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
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

}  // namespace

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
  static std::mutex mu;
  static std::map<std::pair<std::string, int64_t>, std::string> cache;
  const auto key = std::make_pair(seed, size);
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
    blobFill(seed, at, buf.data(), n);
    md5.update(buf.data(), n);
    at += static_cast<int64_t>(n);
  }
  std::string hex = md5.finishHex();
  std::lock_guard lock(mu);
  cache.emplace(key, hex);
  return hex;
}

}  // namespace velloran::devservice
