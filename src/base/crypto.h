// Hashes, secure random bytes and Base64, over OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velloran::base {

// Incremental hasher for data that arrives in pieces (downloads, uploads of large files).
class Hasher {
 public:
  enum class Kind { SHA256, MD5 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view data);
  void update(const void* data, size_t n);
  // Raw digest bytes; the hasher is spent afterwards.
  std::string finish();
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256Hex(std::string_view data);
std::string md5Hex(std::string_view data);
// Lower-case hex digest of a whole file, read in large blocks.
Result<std::string> fileDigestHex(const std::string& path, Hasher::Kind kind);

std::string toHex(std::string_view bytes);

// Bytes from the operating system's cryptographic random source.
Result<std::string> secureRandomBytes(size_t n);
// Lower-case hex of n random bytes; aborts only if the system random source is unusable.
std::string randomHex(size_t nBytes);

std::string base64Encode(std::string_view data);
// Accepts standard Base64 with or without padding; anything else is an error.
Result<std::string> base64Decode(std::string_view text);

}  // namespace velloran::base
