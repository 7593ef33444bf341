/*
 * Computes digests, random bytes and Base64 with OpenSSL, using std::string for raw bytes as well
 * as text. The one-shot hashes and the file digest each drive a Hasher through construction,
 * update and finish, and hex output goes through toHex. File, random and decode failures come back
 * in a Result, while a failed digest setup, or randomHex without random bytes, aborts.
 */
#include "base/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velloran::base {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Kind kind) : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr ||
      EVP_DigestInit_ex(impl_->ctx, kind == Kind::SHA256 ? EVP_sha256() : EVP_md5(), nullptr) != 1) {
    std::abort();  // only fails when OpenSSL cannot allocate: nothing sensible to go on with
  }
}

// Defined here because unique_ptr can only delete Impl where the type is complete.
Hasher::~Hasher() = default;

void Hasher::update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }
void Hasher::update(std::string_view data) { update(data.data(), data.size()); }

std::string Hasher::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  // A digest may contain zero bytes, so the length comes from OpenSSL (32 for SHA-256, 16 for
  // MD5), not from a terminator.
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hasher::finishHex() { return toHex(finish()); }

std::string toHex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would index outside the table; 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::string sha256(std::string_view data) {
  Hasher h(Hasher::Kind::SHA256);
  h.update(data);
  return h.finish();
}
std::string sha256Hex(std::string_view data) { return toHex(sha256(data)); }
std::string md5Hex(std::string_view data) {
  Hasher h(Hasher::Kind::MD5);
  h.update(data);
  return h.finishHex();
}

Result<std::string> fileDigestHex(const std::string& path, Hasher::Kind kind) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open " + path);
  Hasher h(kind);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The Error takes errno before close can overwrite it.
      Error e = Error::fromErrno(errno, "read " + path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return h.finishHex();
}

Result<std::string> secureRandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("secure random source unavailable");
  }
  return out;
}

std::string randomHex(size_t nBytes) {
  auto r = secureRandomBytes(nBytes);
  if (!r.ok()) std::abort();  // keys and tokens must never fall back to weak randomness
  return toHex(*r);
}

std::string base64Encode(std::string_view data) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // EVP_DecodeBlock skips nothing and ignores padding semantics, so validate and pad here.
  std::string in(text);
  for (char c : in) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/' || c == '=')) {
      return Error("invalid base64 data");
    }
  }
  size_t pad = 0;
  while (!in.empty() && in.back() == '=') {
    in.pop_back();
    ++pad;
  }
  // An '=' still present here stood before other characters. A remainder of one character holds
  // only 6 bits, too few for a byte.
  if (pad > 2 || in.find('=') != std::string::npos || in.size() % 4 == 1) {
    return Error("invalid base64 data");
  }
  // Must be computed before padding goes back on, because EVP_DecodeBlock counts padding as zero
  // bytes. "TWE=" is stripped to 3 characters, so dataLen is 0 + 2; the decoder reports 3 bytes
  // and the resize drops the last.
  const size_t dataLen = in.size() / 4 * 3 + (in.size() % 4 == 0 ? 0 : in.size() % 4 - 1);
  while (in.size() % 4 != 0) in.push_back('=');
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return Error("invalid base64 data");
  out.resize(dataLen);
  return out;
}

}  // namespace velloran::base
