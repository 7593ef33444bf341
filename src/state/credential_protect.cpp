/*
 * Seals short secrets with AES-256-GCM under a 32-byte key that one of several key stores
 * supplies, and opens them again. Sealing walks the stores in order and takes the first that
 * returns a key, creating one if needed; that store's byte goes into the blob header. Opening
 * reads the byte back and asks the matching store to load its key, without creating one. The file
 * store relies on descriptor checks and a first-wins install, the Secret Service store on a
 * read-back after storing. Key buffers are wiped once used, and the protector's mutex covers key
 * access in both directions.
 */
#include "state/credential_protect.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "state/data_dir.h"

namespace velloran::state {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kMagic = "VLC1";
// Four magic bytes plus the store byte, 5 in all. These bytes go through the cipher as
// authenticated but unencrypted data.
constexpr size_t kHeaderLen = kMagic.size() + 1;
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr const char* kKeyFileName = "credential.key";

// Outer texts for a failed seal or open; the specific reason is attached as the cause. Empty input
// is reported without them.
constexpr const char* kProtectFailed = "CryptProtectData failed";
constexpr const char* kUnprotectFailed = "CryptUnprotectData failed";

// Wipes a secret held in a std::string when it goes out of scope, whatever path is taken.
class Wipe {
 public:
  // Holds a reference, so declare it after the string it guards: locals are destroyed in reverse
  // order, and the wipe then runs while the string still exists.
  explicit Wipe(std::string& s) : s_(s) {}
  ~Wipe() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::string& s_;
};

// Move-only owner of a descriptor; -1 means it owns nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so the descriptor is closed once, by the new owner.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  int get() const { return fd_; }
  // close(2) can report a failed write-back; callers that wrote data want to hear about it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<std::string> randomBytes(size_t n) { return base::secureRandomBytes(n); }

// Marks a key that does not exist, as opposed to one that exists but cannot be read or is refused.
Error keyNotFound(const Error& why) { return Error::withCause("credential key not found", why); }

std::string octalMode(mode_t m) {
  char buf[8];
  // Masking drops the file type bits: 0100644 becomes "0644". At most four digits remain, so the
  // buffer is large enough.
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// ---- key file ----

// Checks an opened key file and reads it. Checked on the descriptor, not the path, so the file
// cannot be swapped between the check and the read.
Result<std::string> readKeyFile(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, "stat " + path.string());
  if (!S_ISREG(st.st_mode)) return Error("key file " + path.string() + " is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return Error("key file " + path.string() + " is not owned by the current user");
  }
  // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 and 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    return Error("key file " + path.string() + " is accessible to other users (mode " +
                 octalMode(st.st_mode) + ")");
  }
  if (st.st_size != static_cast<off_t>(kKeyLen)) {
    return Error("key file " + path.string() + " has the wrong length");
  }
  std::string key(kKeyLen, '\0');
  size_t got = 0;
  // pread may return fewer bytes than asked for, so each round continues at offset `got` until 32
  // bytes are in.
  while (got < kKeyLen) {
    ssize_t n = ::pread(fd, key.data() + got, kKeyLen - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the calls that follow may change errno.
      int e = errno;
      OPENSSL_cleanse(key.data(), key.size());
      return Error::fromErrno(e, "read " + path.string());
    }
    // End of file before 32 bytes means the file shrank after fstat; the length check below
    // reports it.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kKeyLen) {
    OPENSSL_cleanse(key.data(), key.size());
    return Error("key file " + path.string() + " has the wrong length");
  }
  return key;
}

// O_NONBLOCK so a FIFO planted under the key's name fails the regular-file check instead of
// blocking the open; it has no effect on reading a regular file.
constexpr int kKeyOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The key folder, created 0700 if missing. An existing folder of ours that is open to others is
// tightened rather than refused: nothing is lost by it, and the key file's own checks still apply.
Result<Fd> openKeyDir(const fs::path& dir) {
  if (dir.empty()) return Error("no folder for the key file (neither XDG_DATA_HOME nor HOME set)");
  fs::path p;
  // Creates the path one level at a time, so for /home/u/keys it tries /, /home, /home/u and
  // /home/u/keys. EEXIST is the normal answer for levels already there.
  for (const fs::path& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::fromErrno(errno, "mkdir " + p.string());
    }
  }
  // EEXIST above also covers a plain file or a symlink at the last level; these flags refuse both.
  // Later steps work relative to this descriptor, so they stay in the folder checked here even if
  // the path is changed.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Error::fromErrno(errno, "open " + dir.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat " + dir.string());
  if (st.st_uid != ::geteuid()) {
    return Error("key folder " + dir.string() + " is not owned by the current user");
  }
  // Compares the whole mode, so a folder of 0755 is tightened and one of 0500 gets its write bit
  // back, which creating the key file needs.
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return Error::fromErrno(errno, "chmod " + dir.string());
  }
  return fd;
}

// write may accept only part of the data; the view is advanced past what was taken until nothing
// is left.
Status writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "write " + path.string());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::okStatus();
}

// Writes `key` to a private temporary file and links it into place. The link fails if another
// process got there first; then the caller reads that process's key instead of overwriting it.
// Returns true when our key was installed.
Result<bool> installKeyFile(int dirFd, const fs::path& dir, const std::string& key) {
  // Eight random bytes become 16 hex digits, giving credential.key.<16 digits>.tmp, so processes
  // starting together do not pick the same temporary name.
  Result<std::string> suffix = randomBytes(8);
  if (!suffix.ok()) return suffix.error();
  std::string tmpName = std::string(kKeyFileName) + ".";
  // The unsigned type matters: a negative char would be sign-extended and print as more than two
  // digits.
  for (unsigned char c : *suffix) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    tmpName += hex;
  }
  tmpName += ".tmp";
  const fs::path tmpPath = dir / tmpName;
  const fs::path keyPath = dir / kKeyFileName;

  // O_EXCL makes the open fail if the name is already taken, so the key is written to a file
  // created here.
  Fd fd(
      ::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Error::fromErrno(errno, "open " + tmpPath.string());
  // The error is built before this runs, so the unlink cannot disturb the errno it reports. Use it
  // for failures while the temporary file still exists.
  auto fail = [&](const Error& e) -> Result<bool> {
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return e;
  };
  // The umask may have taken away our own read bit.
  if (::fchmod(fd.get(), 0600) != 0) {
    return fail(Error::fromErrno(errno, "chmod " + tmpPath.string()));
  }
  // The content must be written, flushed and closed before the link below, so that the final name
  // never refers to a partly written key.
  if (Status s = writeAll(fd.get(), key, tmpPath); !s.ok()) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno(errno, "fsync " + tmpPath.string()));
  // release() gives up ownership before the close, so the destructor does not close the same
  // number a second time when close reports an error.
  if (::close(fd.release()) != 0) return fail(Error::fromErrno(errno, "close " + tmpPath.string()));

  bool installed = true;
  if (::linkat(dirFd, tmpName.c_str(), dirFd, kKeyFileName, 0) != 0) {
    int e = errno;
    if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) {
      // File systems without hard links: an exclusive rename gives the same first-wins rule.
      if (::renameat2(dirFd, tmpName.c_str(), dirFd, kKeyFileName, RENAME_NOREPLACE) != 0) {
        // From here `e` holds the outcome of the rename: 0 for installed, EEXIST when another key
        // is already in place, anything else a real failure.
        e = errno;
      } else {
        e = 0;
      }
    }
    if (e == EEXIST) {
      installed = false;
    } else if (e != 0) {
      return fail(Error::fromErrno(e, "link " + keyPath.string()));
    }
  }
  ::unlinkat(dirFd, tmpName.c_str(), 0);
  // Flushing the folder makes the new name itself durable. Without it a power cut could lose the
  // key while data sealed with it survives. After a successful rename the unlink above finds
  // nothing, and its result is ignored.
  if (installed && ::fsync(dirFd) != 0) return Error::fromErrno(errno, "fsync " + dir.string());
  return installed;
}

// ---- Secret Service ----

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty on malformed input.
std::string fromHex(std::string_view hex) {
  // An odd length cannot be whole bytes. Callers tell failure by the length of the result, since
  // empty input gives an empty string too.
  if (hex.size() % 2 != 0) return {};
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(out.data(), out.size());
      return {};
    }
    // Two digits make one byte: "a7" gives 10 << 4 | 7, which is 167.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The result borrows the string pointers of `s`, so `s` must stay alive and unchanged while the
// schema is in use. The null attribute name ends the list.
SecretSchema makeSchema(const SecretServiceSchema& s) {
  SecretSchema schema{};
  schema.name = s.schemaName.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {s.attribute.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// Takes ownership of `err`: the message is copied out before it is freed, so the caller must not
// touch it afterwards. A null `err` gives the text without a detail.
Error secretError(std::string_view what, GError* err) {
  std::string text = "Secret Service " + std::string(what) + " failed";
  if (err != nullptr) {
    text += ": ";
    text += err->message;
    g_error_free(err);
  }
  return Error(std::move(text));
}

Error noSessionBus() {
  return Error("Secret Service not reachable: DBUS_SESSION_BUS_ADDRESS is not set");
}

// nullopt when there is no item.
Result<std::optional<std::string>> lookupKey(const SecretServiceSchema& s) {
  const SecretSchema schema = makeSchema(s);
  GError* err = nullptr;
  // The attributes are passed as name and value pairs; the last nullptr ends that list.
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &err, s.attribute.c_str(),
                                              s.value.c_str(), nullptr);
  if (err != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return secretError("lookup", err);
  }
  // A null secret without an error means the search worked and found nothing, which lets
  // loadOrCreate() tell a missing key from a failed lookup.
  if (secret == nullptr) return std::optional<std::string>();
  std::string key = fromHex(secret);
  secret_password_free(secret);  // wipes as well as frees
  // Also catches text that is not hex, for which fromHex returns an empty string.
  if (key.size() != kKeyLen) {
    OPENSSL_cleanse(key.data(), key.size());
    return Error("credential key in the Secret Service is malformed");
  }
  return std::optional<std::string>(std::move(key));
}

// Turns the absence of an item into an error, for callers that need a key to be there.
Result<std::string> existingKey(const SecretServiceSchema& s) {
  Result<std::optional<std::string>> key = lookupKey(s);
  if (!key.ok()) return key.error();
  if (!key->has_value()) {
    return keyNotFound(Error("no " + s.schemaName + " item in the Secret Service"));
  }
  return std::move(**key);
}

// ---- sealing ----

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
// Chosen for a non-const string, where OpenSSL needs a writable buffer; const strings and views
// take the overload above.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<std::string> sealWithKey(const std::string& key, char storeTag, std::string_view plain) {
  // GCM loses its protection if a nonce repeats under the same key, so each seal draws a new one
  // and stores it in the blob.
  Result<std::string> nonce = randomBytes(kNonceLen);
  if (!nonce.ok()) return nonce.error();
  std::string out;
  out.reserve(kHeaderLen + kNonceLen + plain.size() + kTagLen);
  out += kMagic;
  out += storeTag;
  out += *nonce;
  const size_t cipherAt = out.size();
  // Sized in full before any pointer is taken, because a later resize could move the buffer under
  // `header`. For 20 bytes of plain text: 5 + 12 + 20 + 16 = 53.
  out.resize(cipherAt + plain.size() + kTagLen);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int finalLen = 0;
  const std::string_view header(out.data(), kHeaderLen);
  // The order is fixed: cipher, nonce length, key and nonce, header, plain text, final, tag. The
  // null output buffer marks the header as authenticated only. GCM does not pad, so the ciphertext
  // is as long as the plain text and the tag starts right after it. The first failing call stops
  // the chain.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(header), kHeaderLen) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out) + cipherAt, &len, bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + cipherAt + len, &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          bytes(out) + cipherAt + plain.size()) != 1) {
    return Error("encryption failed");
  }
  return out;
}

// The blob must hold at least header, nonce and tag, 33 bytes, or the length subtraction below
// wraps around; unprotect() checks this first. A 53-byte blob splits into header 0-4, nonce 5-16,
// ciphertext 17-36 and tag 37-52.
Result<std::string> openWithKey(const std::string& key, std::string_view blob) {
  const std::string_view header = blob.substr(0, kHeaderLen);
  const std::string_view nonce = blob.substr(kHeaderLen, kNonceLen);
  const std::string_view cipher =
      blob.substr(kHeaderLen + kNonceLen, blob.size() - kHeaderLen - kNonceLen - kTagLen);
  // Copied because the call that sets the tag takes a non-const pointer, while the blob is a
  // read-only view.
  std::string tag(blob.substr(blob.size() - kTagLen));

  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int finalLen = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(header), kHeaderLen) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher),
                        static_cast<int>(cipher.size())) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error("decryption failed");
  }
  // The final call compares the tag. Until it succeeds, `plain` is unverified, and a change to the
  // header, nonce, ciphertext or tag makes it fail here.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &finalLen) != 1) {
    // The unverified plain text must not outlive the failure.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error("authentication failed (data damaged or encrypted by another user)");
  }
  return plain;
}

}  // namespace

// ---- FileKeyStore ----

FileKeyStore::FileKeyStore(fs::path dir) : dir_(std::move(dir)) {}

fs::path FileKeyStore::defaultDir() {
  fs::path user = userDataDir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  // An empty base stays empty; appending to it would give a relative "keys" folder under the
  // working directory.
  return user.empty() ? user : user / "keys";
}

fs::path FileKeyStore::keyPath() const { return dir_ / kKeyFileName; }

Result<std::string> FileKeyStore::load() {
  const fs::path path = keyPath();
  // With an empty folder, keyPath() is just the file name, and the open would look in the working
  // directory.
  if (dir_.empty()) return keyNotFound(Error("no folder for the key file"));
  Fd fd(::open(path.c_str(), kKeyOpenFlags));
  if (fd.get() < 0) {
    const int e = errno;
    Error err = Error::fromErrno(e, "open " + path.string());
    // Only a missing file counts as "not found". Others, such as a permission error or a symlink
    // refused by O_NOFOLLOW, keep their own reason.
    return e == ENOENT ? keyNotFound(err) : err;
  }
  return readKeyFile(fd.get(), path);
}

Result<std::string> FileKeyStore::loadOrCreate() {
  Result<Fd> dirFd = openKeyDir(dir_);
  if (!dirFd.ok()) return dirFd.error();
  const fs::path path = keyPath();
  // A second round only when another process installed its key between our open and our link.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::openat(dirFd->get(), kKeyFileName, kKeyOpenFlags));
    // An existing file ends the search even when its checks fail: the error is returned and no new
    // key replaces it.
    if (fd.get() >= 0) return readKeyFile(fd.get(), path);
    if (errno != ENOENT) return Error::fromErrno(errno, "open " + path.string());

    Result<std::string> key = randomBytes(kKeyLen);
    if (!key.ok()) return key.error();
    Wipe wipe(*key);
    Result<bool> installed = installKeyFile(dirFd->get(), dir_, *key);
    if (!installed.ok()) return installed.error();
    // The caller gets its own copy, because `wipe` clears the local key on return. If the install
    // lost the race, this key is dropped and the next round reads the winner's.
    if (*installed) return std::string(*key);
  }
  // Reached when both rounds found no file at the open and yet found one at the link.
  return Error("key file " + path.string() + " keeps changing");
}

// ---- SecretServiceKeyStore ----

SecretServiceKeyStore::SecretServiceKeyStore(SecretServiceSchema schema)
    : schema_(std::move(schema)) {}

bool SecretServiceKeyStore::sessionBusConfigured() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return addr != nullptr && addr[0] != '\0';
}

Result<std::string> SecretServiceKeyStore::load() {
  if (!sessionBusConfigured()) return noSessionBus();
  return existingKey(schema_);
}

Result<std::string> SecretServiceKeyStore::loadOrCreate() {
  if (!sessionBusConfigured()) return noSessionBus();
  Result<std::optional<std::string>> existing = lookupKey(schema_);
  // A failed lookup must stop here. The item may exist, and storing a new key would replace it and
  // orphan what was sealed with it.
  if (!existing.ok()) return existing.error();
  if (existing->has_value()) return std::move(**existing);

  Result<std::string> key = randomBytes(kKeyLen);
  if (!key.ok()) return key.error();
  Wipe wipeKey(*key);
  // The store call takes a C string, and raw key bytes may include zeros; as hex, 32 bytes become
  // 64 characters. This copy is as secret as the key, so it is wiped too.
  std::string hex = base::toHex(*key);
  Wipe wipeHex(hex);
  const SecretSchema schema = makeSchema(schema_);
  GError* err = nullptr;
  if (!secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, schema_.label.c_str(),
                                  hex.c_str(), nullptr, &err, schema_.attribute.c_str(),
                                  schema_.value.c_str(), nullptr)) {
    return secretError("store", err);
  }
  // Storing replaces an item with the same attributes, so if another process stored its key at
  // the same moment, the last one stored wins; read back to use that one.
  return existingKey(schema_);
}

Status SecretServiceKeyStore::remove() {
  if (!sessionBusConfigured()) return noSessionBus();
  const SecretSchema schema = makeSchema(schema_);
  GError* err = nullptr;
  // The return value is not needed: failure shows in `err`, and having no item to delete counts as
  // success.
  secret_password_clear_sync(&schema, nullptr, &err, schema_.attribute.c_str(),
                             schema_.value.c_str(), nullptr);
  if (err != nullptr) return secretError("delete", err);
  return base::okStatus();
}

// ---- CredentialProtector ----

CredentialProtector::CredentialProtector(std::vector<std::unique_ptr<KeyStore>> stores)
    : stores_(std::move(stores)) {}

CredentialProtector& CredentialProtector::defaultInstance() {
  // Built once, on first use, even when several threads arrive together. The lambda is needed
  // because a braced list would have to copy the unique_ptrs. The push order is the order of
  // preference.
  static CredentialProtector instance([] {
    std::vector<std::unique_ptr<KeyStore>> stores;
    stores.push_back(std::make_unique<SecretServiceKeyStore>());
    stores.push_back(std::make_unique<FileKeyStore>(FileKeyStore::defaultDir()));
    return stores;
  }());
  return instance;
}

Result<std::string> CredentialProtector::protect(std::string_view plain) {
  if (plain.empty()) return Error("empty plain data");
  std::lock_guard lk(mu_);
  // The last store's reason is reported: it is the fallback, the one that was expected to work.
  Error why("no credential key store configured");
  for (const auto& store : stores_) {
    Result<std::string> key = store->loadOrCreate();
    // Only a failure to get a key moves on to the next store; a key of the wrong length or a
    // cipher error ends the call.
    if (!key.ok()) {
      why = key.error();
      continue;
    }
    Wipe wipe(*key);
    if (key->size() != kKeyLen) {
      return Error::withCause(kProtectFailed, Error("credential key has the wrong length"));
    }
    Result<std::string> blob = sealWithKey(*key, store->tag(), plain);
    if (!blob.ok()) return Error::withCause(kProtectFailed, blob.error());
    return blob;
  }
  return Error::withCause(kProtectFailed, why);
}

Result<std::string> CredentialProtector::unprotect(std::string_view blob) {
  if (blob.empty()) return Error("empty encrypted data");
  auto fail = [](const Error& why) { return Error::withCause(kUnprotectFailed, why); };
  // Compares only as many bytes as there are, so a cut-off blob "VL" is reported as truncated and
  // "XY" as an unknown format.
  const size_t magicSeen = std::min(blob.size(), kMagic.size());
  if (blob.substr(0, magicSeen) != kMagic.substr(0, magicSeen)) {
    return fail(Error("unknown credential format"));
  }
  // The smallest blob seals one byte.
  if (blob.size() < kHeaderLen + kNonceLen + 1 + kTagLen) {
    return fail(Error("credential data is truncated"));
  }
  // The store byte sits at index 4, right after the magic. It is not authenticated yet at this
  // point; it just selects the key, and openWithKey() then checks it with the rest of the header.
  const char storeTag = blob[kMagic.size()];
  KeyStore* store = nullptr;
  for (const auto& s : stores_) {
    if (s->tag() == storeTag) store = s.get();
  }
  if (store == nullptr) return fail(Error("unknown credential format"));

  std::lock_guard lk(mu_);
  // load() rather than loadOrCreate(): a missing key has to be an error here, and no other store
  // is tried, since its key could not open this blob.
  Result<std::string> key = store->load();
  if (!key.ok()) return fail(key.error());
  Wipe wipe(*key);
  if (key->size() != kKeyLen) return fail(Error("credential key has the wrong length"));
  Result<std::string> plain = openWithKey(*key, blob);
  if (!plain.ok()) return fail(plain.error());
  return plain;
}

// Both wrappers use the same instance, so they share its stores and its lock.
Result<std::string> DPAPIProtect(std::string_view plain) {
  return CredentialProtector::defaultInstance().protect(plain);
}

Result<std::string> DPAPIUnprotect(std::string_view blob) {
  return CredentialProtector::defaultInstance().unprotect(blob);
}

}  // namespace velloran::state
