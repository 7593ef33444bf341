/*
 * Checks how credentials are sealed and opened with a key held in a file, in memory or in the
 * Secret Service. A protector takes an ordered list of stores: protect() uses the first that
 * yields a key and writes that store's tag into the blob, and unprotect() reads the tag to choose
 * the store again. Only protect() may create a key. A failed call has a fixed outer message and
 * keeps the specific reason in its cause, so the tests check both levels.
 */
#include "state/credential_protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

namespace velloran::state {
namespace {

namespace fs = std::filesystem;

// The newline and the two-byte ü make sure the text is handled as raw bytes. It is 30 bytes long:
// 17 for the address, 1 for the newline and 12 for the rest.
const std::string kPlain = "alice@example.org\npa55-w0rd-ü";

// Owns a fresh directory for one scope and deletes the whole tree at the end, so no key file is
// left for another test to find.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string tmpl = (fs::path(::testing::TempDir()) / "velloran-cred-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure through ec instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because a later setenv or unsetenv may invalidate
    // the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before. It is then removed again, which
    // differs from setting it to an empty string.
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A store kept in memory: a fixed key, or a fixed failure.
class FakeStore : public KeyStore {
 public:
  // The Result carries either the key or the error, and both load() and loadOrCreate() return it
  // unchanged.
  FakeStore(char tag, base::Result<std::string> key) : tag_(tag), key_(std::move(key)) {}
  std::string_view name() const override { return "fake"; }
  char tag() const override { return tag_; }
  base::Result<std::string> load() override { return key_; }
  base::Result<std::string> loadOrCreate() override { return key_; }

 private:
  char tag_;
  base::Result<std::string> key_;
};

// unique_ptr cannot be copied out of an initializer list, so the stores are pushed one by one. The
// fold keeps the argument order, which is the order in which the protector prefers them.
template <typename... Stores>
CredentialProtector protectorOf(std::unique_ptr<Stores>... stores) {
  std::vector<std::unique_ptr<KeyStore>> v;
  (v.push_back(std::move(stores)), ...);
  return CredentialProtector(std::move(v));
}

CredentialProtector fileProtector(const fs::path& dir) {
  return protectorOf(std::make_unique<FileKeyStore>(dir));
}

// A file that cannot be opened reads as an empty string, so callers that must tell the two apart
// check for existence separately.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of its statement, so the bytes are on file before the
// mode changes. Setting the mode afterwards also keeps the umask out of it.
void writeFile(const fs::path& p, const std::string& bytes, mode_t mode) {
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// lstat looks at a symbolic link itself and not at its target. The mask drops the file type and
// leaves the permission bits, so a plain 0600 file compares equal to 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// True when any text in the error chain contains `needle`.
bool chainMentions(const base::Error& e, std::string_view needle) {
  for (const base::Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->message().find(needle) != std::string::npos) return true;
  }
  return false;
}

// Looks one level down only: the direct cause holds the specific reason. An error without a cause
// gives an empty string.
std::string reasonOf(const base::Error& e) { return e.cause() ? e.cause()->message() : ""; }

TEST(CredentialProtect, RoundTripThroughKeyFile) {
  // With no umask to hide behind, the modes below are only right if they are set explicitly.
  const mode_t oldMask = ::umask(0);
  TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "velloran" / "keys";
  CredentialProtector protector = fileProtector(dir);

  base::Result<std::string> blob = protector.protect(kPlain);
  ::umask(oldMask);
  ASSERT_TRUE(blob.ok()) << blob.error().message() << ": " << reasonOf(blob.error());
  EXPECT_EQ(blob->substr(0, 5), "VLC1F");
  // The blob is a 5-byte header, a 12-byte nonce, ciphertext as long as the plain text and a
  // 16-byte tag. For kPlain that is 5 + 12 + 30 + 16 = 63 bytes.
  EXPECT_EQ(blob->size(), 5 + 12 + kPlain.size() + 16);
  EXPECT_EQ(blob->find("alice"), std::string::npos);
  EXPECT_EQ(blob->find("pa55"), std::string::npos);

  const fs::path keyFile = dir / "credential.key";
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(keyFile), 0600);
  const std::string key = readFile(keyFile);
  EXPECT_EQ(key.size(), 32u);

  base::Result<std::string> again = protector.protect(kPlain);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *blob) << "every blob needs its own nonce";
  EXPECT_EQ(readFile(keyFile), key) << "an existing key must be reused, not replaced";

  // A later run reads the key back from disk.
  CredentialProtector later = fileProtector(dir);
  for (const std::string& b : {*blob, *again}) {
    base::Result<std::string> plain = later.unprotect(b);
    ASSERT_TRUE(plain.ok()) << reasonOf(plain.error());
    EXPECT_EQ(*plain, kPlain);
  }
}

TEST(CredentialProtect, EmptyInputIsRejected) {
  TempDir tmp;
  CredentialProtector protector = fileProtector(tmp.path() / "keys");
  // Errors on empty input come before any key store is consulted, the default one included.
  const base::Result<std::string> results[] = {protector.protect(""), DPAPIProtect("")};
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "empty plain data");
  }
  const base::Result<std::string> opened[] = {protector.unprotect(""), DPAPIUnprotect("")};
  for (const auto& r : opened) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "empty encrypted data");
  }
  // Neither call may leave a trace on disk, so even the key directory must still be missing.
  EXPECT_FALSE(fs::exists(tmp.path() / "keys"));
}

TEST(CredentialProtect, DamagedBlobsAreErrors) {
  TempDir tmp;
  CredentialProtector mine = fileProtector(tmp.path() / "mine");
  CredentialProtector theirs = fileProtector(tmp.path() / "theirs");
  const std::string blob = mine.protect(kPlain).value();
  const std::string foreign = theirs.protect(kPlain).value();
  const std::string truncated = "credential data is truncated";
  const std::string unknown = "unknown credential format";
  const std::string forged = "authentication failed (data damaged or encrypted by another user)";
  // Returns a copy of the blob with the lowest bit of one byte inverted. The length stays the
  // same, so the result passes the size check and has to be caught later.
  auto flip = [&](size_t at) {
    std::string b = blob;
    b[at] ^= 0x01;
    return b;
  };

  // Offsets follow the layout: bytes 0 to 3 are magic and version, 4 is the store tag, 5 to 16 the
  // nonce, 17 onward the ciphertext, and the last 16 the authentication tag. The 33-byte case has
  // room for everything but ciphertext and counts as truncated, since empty text is never sealed.
  // Cutting one byte off leaves 62, still long enough, so that case fails authentication instead.
  const struct {
    const char* name;
    std::string data;
    std::string reason;
  } cases[] = {
      {"part of the magic", "VLC", truncated},
      {"header only", blob.substr(0, 5), truncated},
      {"no room for any ciphertext", blob.substr(0, 5 + 12 + 16), truncated},
      {"unknown magic", "XLC1" + blob.substr(4), unknown},
      {"another format version", "VLC2" + blob.substr(4), unknown},
      {"plain text", kPlain + std::string(40, 'x'), unknown},
      {"unknown store byte", "VLC1G" + blob.substr(5), unknown},
      {"flipped nonce bit", flip(5), forged},
      {"flipped ciphertext bit", flip(5 + 12), forged},
      {"flipped tag bit", flip(blob.size() - 1), forged},
      {"last byte cut off", blob.substr(0, blob.size() - 1), forged},
      {"sealed with another key", foreign, forged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> r = mine.unprotect(c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "CryptUnprotectData failed");
    EXPECT_EQ(reasonOf(r.error()), c.reason);
    // No error text at any depth may repeat part of the password.
    EXPECT_FALSE(chainMentions(r.error(), "pa55"));
  }
}

TEST(CredentialProtect, StoreByteIsAuthenticated) {
  // Both stores hold the same key, so only the authenticated header can tell the blobs apart.
  const std::string key(32, 'k');
  // The 'S' store comes first, so it supplies the key for protect().
  CredentialProtector protector =
      protectorOf(std::make_unique<FakeStore>('S', key), std::make_unique<FakeStore>('F', key));
  std::string blob = protector.protect(kPlain).value();
  ASSERT_EQ(blob[4], 'S');
  ASSERT_TRUE(protector.unprotect(blob).ok());

  // The changed byte sends unprotect() to the second store, which returns the same key. Decryption
  // would succeed if the header were not covered by the tag.
  blob[4] = 'F';
  base::Result<std::string> r = protector.unprotect(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(reasonOf(r.error()),
            "authentication failed (data damaged or encrypted by another user)");
}

TEST(CredentialProtect, OpeningNeverCreatesAKey) {
  TempDir tmp;
  const std::string blob = fileProtector(tmp.path() / "mine").protect(kPlain).value();

  const fs::path empty = tmp.path() / "elsewhere";
  base::Result<std::string> r = fileProtector(empty).unprotect(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "CryptUnprotectData failed");
  EXPECT_EQ(reasonOf(r.error()), "credential key not found");
  // A lookup that fails must not create the directory either.
  EXPECT_FALSE(fs::exists(empty));
}

// Each case plants a key file that must be refused. protect() has to fail rather than replace it,
// because a new key would make blobs sealed with the old one unreadable.
TEST(CredentialProtect, SuspiciousKeyFileIsRefusedAndKept) {
  const std::string goodKey(32, '\x5a');
  const struct {
    // Puts the file or link at keyFile; scratch is a directory outside the key directory, used for
    // the link's target.
    const char* name;
    std::function<void(const fs::path& keyFile, const fs::path& scratch)> plant;
    bool needsRoot = false;
  } cases[] = {
      {"readable by the group", [&](auto& f, auto&) { writeFile(f, goodKey, 0640); }},
      {"readable by others", [&](auto& f, auto&) { writeFile(f, goodKey, 0604); }},
      {"too short", [&](auto& f, auto&) { writeFile(f, goodKey.substr(1), 0600); }},
      {"too long", [&](auto& f, auto&) { writeFile(f, goodKey + "x", 0600); }},
      {"empty", [&](auto& f, auto&) { writeFile(f, "", 0600); }},
      {"a symbolic link",
       [&](auto& f, auto& scratch) {
         writeFile(scratch / "target", goodKey, 0600);
         fs::create_symlink(scratch / "target", f);
       }},
      {"owned by another user",
       [&](auto& f, auto&) {
         writeFile(f, goodKey, 0600);
         ASSERT_EQ(::lchown(f.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir tmp;
    const fs::path dir = tmp.path() / "keys";
    fs::create_directory(dir);
    // The mode is set explicitly so that the umask has no say in it and the planted file is the
    // only thing wrong.
    fs::permissions(dir, fs::perms::owner_all);
    const fs::path keyFile = dir / "credential.key";
    c.plant(keyFile, tmp.path());
    // Reading follows a link while modeOf() does not, so the two values together cover both the
    // content reached and the entry itself.
    const std::string before = readFile(keyFile);
    const mode_t modeBefore = modeOf(keyFile);

    base::Result<std::string> r = fileProtector(dir).protect(kPlain);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "CryptProtectData failed");
    EXPECT_EQ(readFile(keyFile), before);
    EXPECT_EQ(modeOf(keyFile), modeBefore);
  }
}

TEST(CredentialProtect, FallsBackToKeyFileWhenSecretServiceFails) {
  // Without a bus address the real store must give up at once rather than try to autolaunch one.
  ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const struct {
    const char* name;
    // A factory, because protectorOf() takes ownership of the store it is given.
    std::function<std::unique_ptr<KeyStore>()> make;
  } cases[] = {
      {"store reports an error",
       [] { return std::make_unique<FakeStore>('S', base::Error("no such interface")); }},
      {"no session bus",
       [] {
         return std::make_unique<SecretServiceKeyStore>(
             SecretServiceSchema{.value = "velloran-unit-test-unreachable"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    CredentialProtector protector =
        protectorOf(c.make(), std::make_unique<FileKeyStore>(tmp.path() / "keys"));
    base::Result<std::string> blob = protector.protect(kPlain);
    ASSERT_TRUE(blob.ok()) << reasonOf(blob.error());
    // The tag must name the store that really supplied the key, or unprotect() would look in the
    // wrong place.
    EXPECT_EQ((*blob)[4], 'F');
    EXPECT_TRUE(fs::exists(tmp.path() / "keys" / "credential.key"));
    base::Result<std::string> plain = protector.unprotect(*blob);
    ASSERT_TRUE(plain.ok()) << reasonOf(plain.error());
    EXPECT_EQ(*plain, kPlain);
  }
}

// Runs against a real Secret Service only where one was set up for it (see
// tests/integration/with_keyring.sh); a developer's own keyring is never touched.
class SecretServiceKeyring : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is.
  void SetUp() override {
    const char* expect = std::getenv("VELLORAN_EXPECT_SECRET_SERVICE");
    if (expect == nullptr || std::string(expect) != "1") {
      GTEST_SKIP() << "no private Secret Service (set VELLORAN_EXPECT_SECRET_SERVICE=1)";
    }
  }
  void TearDown() override {
    // A skipped run has stored nothing and must not contact a keyring, so removal is left out.
    if (!IsSkipped()) {
      EXPECT_TRUE(SecretServiceKeyStore(schema_).remove().ok());
    }
  }

  CredentialProtector protector() {
    return protectorOf(std::make_unique<SecretServiceKeyStore>(schema_),
                       std::make_unique<FileKeyStore>(tmp_.path() / "keys"));
  }

  // The process id keeps parallel runs apart. The value is fixed per fixture, so each protector
  // built from it finds the same key.
  SecretServiceSchema schema_{.value = "velloran-unit-test-" + std::to_string(::getpid())};
  TempDir tmp_;
};

TEST_F(SecretServiceKeyring, KeyIsKeptInTheSecretService) {
  CredentialProtector first = protector();
  base::Result<std::string> blob = first.protect(kPlain);
  ASSERT_TRUE(blob.ok()) << reasonOf(blob.error());
  EXPECT_EQ((*blob)[4], 'S');
  EXPECT_FALSE(fs::exists(tmp_.path() / "keys" / "credential.key"));
  base::Result<std::string> again = first.protect(kPlain);
  ASSERT_TRUE(again.ok());

  // Another instance finds the same key: it was stored once and not replaced.
  CredentialProtector later = protector();
  for (const std::string& b : {*blob, *again}) {
    base::Result<std::string> plain = later.unprotect(b);
    ASSERT_TRUE(plain.ok()) << reasonOf(plain.error());
    EXPECT_EQ(*plain, kPlain);
  }

  // Removes the key behind the protector's back. TearDown removes it once more and expects
  // success, so remove() must also accept a key that is already gone.
  ASSERT_TRUE(SecretServiceKeyStore(schema_).remove().ok());
  base::Result<std::string> gone = later.unprotect(*blob);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(reasonOf(gone.error()), "credential key not found");
  base::Result<std::string> stillGone = SecretServiceKeyStore(schema_).load();
  ASSERT_FALSE(stillGone.ok()) << "opening must not have stored a new key";
  EXPECT_EQ(stillGone.error().message(), "credential key not found");
}

}  // namespace
}  // namespace velloran::state
