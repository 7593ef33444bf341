// Reference files into assets on the service (Uploads::UploadAsset) and the pieces it is made of.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "relay/transport.h"

namespace velloran::relay {


// The file name's extension from its last ".", lower-cased, with the dot; empty without one.
std::string fileExtension(const std::string& path);
// Transport failures, expired deadlines, stalls, 408, 429 and 5xx; never a cancellation.
bool retryableUploadErr(const std::optional<base::Error>& err);
// The asset id of an identical file already on the service; nothing on any failure.
std::optional<std::string> checkAssetOnce(Transport& c, const base::Context& ctx, const std::string& hash);
// checkAssetOnce under kCheckLimit of its own within `parent`.
inline constexpr std::chrono::seconds kCheckLimit{6};
std::optional<std::string> checkAssetBounded(Transport& c, const base::Context& parent, const std::string& hash);
// The same outside any caller's context: it still answers after the caller gave up.
std::optional<std::string> checkAssetOnceQuick(Transport& c, const std::string& hash);
// One streamed multipart upload.
base::Result<std::string> uploadAssetOnce(Transport& c, const base::Context& ctx, const std::string& path);
// Presign, PUT, complete; up to three passes.
base::Result<std::string> uploadDirect(Transport& c, const base::Context& ctx, const std::string& path,
                                       const std::string& hash);
base::Status putPresignedFile(Transport& c, const base::Context& ctx, const std::string& url,
                              const std::map<std::string, std::string>& headers, const std::string& path,
                              int64_t size, const std::string& mime);

// A local reference file as an asset id: an identical file already there, else a direct upload
// when the policy allows it, else the streamed form upload with retries.
class Uploads {
 public:
  explicit Uploads(Transport& t) : t_(t) {}

  base::Result<std::string> UploadAsset(const base::Context& ctx, const std::string& path);

 private:
  Transport& t_;
};

}  // namespace velloran::relay
