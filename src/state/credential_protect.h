// Protection of the saved sign-in credentials (login.cred.dpapi): the file never holds clear text.
// The Windows build used CryptProtectData; here the data is sealed with AES-256-GCM under a random
// per-user key. That key lives in the desktop's Secret Service when one answers, otherwise in a
// private key file in the user's data folder. The file is the weaker home: it is protected by
// file permissions only, so anyone who can read the user's files can read the credentials.
//
// Sealed data ("blob"), read back only by this program:
//   "VLC1" | store byte ('S' Secret Service, 'F' key file) | 12-byte nonce | ciphertext | 16-byte
//   tag
// The first five bytes are authenticated with the ciphertext, so the store byte cannot be swapped.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velloran::state {

// Where a credential key is kept. Keys are exactly 32 bytes.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // For error texts ("Secret Service", "key file").
  virtual std::string_view name() const = 0;
  // The store byte written into blobs sealed with this store's key; unique within a protector.
  virtual char tag() const = 0;
  // The existing key; "credential key not found" when there is none. Never creates one, because a
  // fresh key could not open anything sealed before.
  virtual base::Result<std::string> load() = 0;
  // The existing key, or a new random one stored first.
  virtual base::Result<std::string> loadOrCreate() = 0;
};

// The key as 32 raw bytes in <dir>/credential.key, mode 0600, in a folder of mode 0700.
// A key file that is not ours, is open to group/other, or has the wrong length is refused and left
// alone: replacing it would silently orphan every credential sealed with it.
class FileKeyStore : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path dir);

  // $XDG_DATA_HOME/velloran/keys, else ~/.local/share/velloran/keys; empty when neither is usable.
  static std::filesystem::path defaultDir();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path keyPath() const;

  std::string_view name() const override { return "key file"; }
  char tag() const override { return 'F'; }
  base::Result<std::string> load() override;
  base::Result<std::string> loadOrCreate() override;

 private:
  std::filesystem::path dir_;
};

// How the key item is found in the Secret Service. Tests use their own attribute value so they
// never touch a real user's key.
struct SecretServiceSchema {
  std::string schemaName = "org.velloran.CredentialKey";
  std::string attribute = "purpose";
  std::string value = "credential-key";
  std::string label = "Velloran credential key";
};

// The key, hex-encoded, as a password item in the default collection.
class SecretServiceKeyStore : public KeyStore {
 public:
  explicit SecretServiceKeyStore(SecretServiceSchema schema = {});

  // Without a session bus address libsecret would try D-Bus autolaunch, which can hang or spawn
  // a bus nobody asked for, so no call is made at all.
  static bool sessionBusConfigured();

  std::string_view name() const override { return "Secret Service"; }
  char tag() const override { return 'S'; }
  base::Result<std::string> load() override;
  base::Result<std::string> loadOrCreate() override;

  // Deletes the key item. Anything sealed with it can no longer be opened.
  base::Status remove();

 private:
  SecretServiceSchema schema_;
};

class CredentialProtector {
 public:
  // Sealing uses the first store that yields a key; opening uses the store named in the blob.
  explicit CredentialProtector(std::vector<std::unique_ptr<KeyStore>> stores);

  // Secret Service first, then the key file in FileKeyStore::defaultDir().
  static CredentialProtector& defaultInstance();

  base::Result<std::string> protect(std::string_view plain);
  base::Result<std::string> unprotect(std::string_view blob);

 private:
  // One key creation at a time within this process.
  std::mutex mu_;
  std::vector<std::unique_ptr<KeyStore>> stores_;
};

// The process-wide protector; names kept from the Windows build.
base::Result<std::string> DPAPIProtect(std::string_view plain);
base::Result<std::string> DPAPIUnprotect(std::string_view blob);

}  // namespace velloran::state
