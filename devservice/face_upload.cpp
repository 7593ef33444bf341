// Uploads, reached with an API token's key: the hash check that lets a client skip a file the
// service already has, the form upload streamed through the service, and the direct upload that
// presigns a URL of the object store, PUTs there and is completed by hash. Bodies go to files as
// they arrive: a client's test files are as large as it likes, and the service holds none of them
// in memory.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

namespace fs = std::filesystem;

// One upload body being read: counted in flight, and held to the knob's rate.
class BodyPace {
 public:
  explicit BodyPace(Knobs& knobs) : knobs_(knobs), start_(std::chrono::steady_clock::now()) { knobs_.uploadBegins(); }
  ~BodyPace() { knobs_.uploadEnds(); }
  BodyPace(const BodyPace&) = delete;
  BodyPace& operator=(const BodyPace&) = delete;

  // Waits until `n` more bytes are due; false when the service stops meanwhile.
  bool took(size_t n) {
    received_ += static_cast<int64_t>(n);
    const auto rate = knobs_.uploadKnob().bytesPerSecond;
    if (!rate) return true;
    const auto due = start_ + std::chrono::microseconds(received_ * 1'000'000 / *rate);
    const auto now = std::chrono::steady_clock::now();
    if (due <= now) return true;
    return knobs_.pause(std::chrono::ceil<std::chrono::milliseconds>(due - now));
  }

 private:
  Knobs& knobs_;
  std::chrono::steady_clock::time_point start_;
  int64_t received_ = 0;
};

// How long a presigned URL stays good, on the wall clock: the client is told it as a date.
constexpr int64_t kPresignLifetimeMs = 15 * 60 * 1000;

bool isSha256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A file extension safe to put in a key and a file name: "." and up to 10 letters or digits.
std::string cleanExt(const std::string& ext) {
  if (ext.size() < 2 || ext.size() > 11 || ext[0] != '.') return "";
  for (size_t i = 1; i < ext.size(); ++i) {
    const char c = ext[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return "";
  }
  return lower(ext);
}

std::string rfc3339(int64_t unixMs) {
  const std::time_t t = unixMs / 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string storeSignature(const std::string& secret, const std::string& key,
                           const std::string& expires) {
  const std::string message = "PUT\n" + key + "\n" + expires;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &n);
  return base::toHex(std::string_view(reinterpret_cast<const char*>(mac), n));
}

// The object store speaks its own error dialect, XML, not the service's JSON.
void sendStoreError(httplib::Response& res, int status, const std::string& code,
                    const std::string& message) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + htmlEscape(code) +
                      "</Code><Message>" + htmlEscape(message) + "</Message></Error>",
                  "application/xml");
}

const char* storeErrorCode(int status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return "NoSuchKey";
    case 503:
      return "SlowDown";
    default:
      return status >= 500 ? "InternalError" : "InvalidRequest";
  }
}

// The account behind the request's `Bearer sk-...`, 0 after answering 401.
int64_t skUser(FaceContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const int64_t id = ctx.withState([&](State& s) -> int64_t {
    const Account* a = requestAccount(s, req);
    return a ? a->id : 0;
  });
  if (id == 0) sendError(res, 401, "unauthorized", "令牌无效");
  return id;
}

// A body on its way to disk: written to a private file and hashed as it comes.
class Incoming {
 public:
  explicit Incoming(const fs::path& dataDir) {
    std::error_code ec;
    fs::create_directories(dataDir / "incoming", ec);
    path_ = dataDir / "incoming" / (base::randomHex(12) + ".upload");
    file_ = std::fopen(path_.c_str(), "wb");
  }
  ~Incoming() {
    if (file_ != nullptr) std::fclose(file_);
    std::error_code ec;
    if (!kept_) fs::remove(path_, ec);
  }
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  bool write(const char* data, size_t n) {
    if (file_ == nullptr || std::fwrite(data, 1, n, file_) != n) return false;
    sha_.update(data, n);
    size_ += static_cast<int64_t>(n);
    return true;
  }
  int64_t size() const { return size_; }
  // Closes the file and gives its SHA-256; empty when it could not be written.
  std::string finish() {
    const bool ok = file_ != nullptr && std::fclose(file_) == 0;
    file_ = nullptr;
    const std::string hex = sha_.finishHex();
    return ok ? hex : "";
  }
  // Moves the finished file to `to` (its folder is made); it is no longer removed.
  bool keepAs(const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::rename(path_, to, ec);
    kept_ = !ec;
    return kept_;
  }

 private:
  fs::path path_;
  std::FILE* file_ = nullptr;
  base::Hasher sha_{base::Hasher::Kind::SHA256};
  int64_t size_ = 0;
  bool kept_ = false;
};

// The asset of these bytes for the account: the one it has, or a new one made of `file` (moved
// into the asset folder). Under the state lock, so that two identical uploads make one asset.
std::string adoptAsset(State& s, const fs::path& dataDir, int64_t userId, const std::string& sha,
                       int64_t size, const std::string& name, const std::string& mime,
                       const std::function<bool(const fs::path&)>& keepAs) {
  if (const Asset* existing = s.assetByHash(userId, sha)) return existing->id;
  Asset a;
  a.id = "asset_" + base::randomHex(12);
  a.userId = userId;
  a.sha256 = sha;
  a.size = size;
  a.name = name;
  a.mime = mime;
  const fs::path to = dataDir / "assets" / a.id;
  if (!keepAs(to)) return "";
  a.file = to.string();
  s.assets.push_back(a);
  return a.id;
}

// {sha256} of a JSON body, lower-cased; empty after answering 400.
std::string shaField(const Json& body, httplib::Response& res) {
  const std::string sha = lower(stringField(body, "sha256"));
  if (!isSha256Hex(sha)) sendError(res, 400, "invalid_request", "sha256 无效");
  return isSha256Hex(sha) ? sha : "";
}

std::optional<Json> objectBody(const httplib::Request& req, httplib::Response& res) {
  auto body = jsonBody(req);
  if (!body || !body->is_object()) {
    sendError(res, 400, "invalid_request", "请求格式错误");
    return std::nullopt;
  }
  return std::move(*body);
}

// The account, JSON body and {sha256} of a request that names a file by its hash; nothing after
// answering 401 or 400.
struct HashRequest {
  int64_t user;
  Json body;
  std::string sha;
};
std::optional<HashRequest> hashRequest(FaceContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const int64_t user = skUser(ctx, req, res);
  if (user == 0) return std::nullopt;
  auto body = objectBody(req, res);
  if (!body) return std::nullopt;
  std::string sha = shaField(*body, res);
  if (sha.empty()) return std::nullopt;
  return HashRequest{user, std::move(*body), std::move(sha)};
}

}  // namespace

void registerUploadFace(FaceContext& ctx) {
  Knobs& knobs = ctx.knobs();

  ctx.post("/up/check", [&ctx, &knobs](const httplib::Request& req, httplib::Response& res) {
    knobs.countUpload(&UploadCounters::checks);
    const auto r = hashRequest(ctx, req, res);
    if (!r) return;
    const int64_t user = r->user;
    const std::string& sha = r->sha;
    const std::string id = ctx.withState([&](State& s) {
      const Asset* a = s.assetByHash(user, sha);
      return a ? a->id : std::string();
    });
    sendJson(res, 200, Json{{"exists", !id.empty()}, {"assetId", id}});
  });

  ctx.postReader("/up/", [&ctx, &knobs](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    knobs.countUpload(&UploadCounters::formUploads);
    const int64_t user = skUser(ctx, req, res);
    if (user == 0) return;
    if (!req.is_multipart_form_data()) {
      return sendError(res, 400, "invalid_request", "请以 multipart/form-data 上传文件");
    }

    BodyPace pace(knobs);
    Incoming in(ctx.dataDir());
    std::string field, filename;
    int files = 0;
    bool writeFailed = false, abandoned = false;
    int fd = -2;  // looked up when first needed
    // Holds the body where the knob says, for as long as it says; false when the client gave up
    // or the service stops meanwhile. Whether this upload is held at all is decided once, when it
    // first reaches the stall point (the knob may limit how many are).
    std::optional<bool> held;
    auto holdIfStalled = [&] {
      auto stalling = [&] {
        const auto at = knobs.uploadKnob().stallUploadAfterBytes;
        if (!at || in.size() < *at) return false;
        if (!held) held = knobs.takeUploadStall();
        return *held;
      };
      while (stalling()) {
        if (fd == -2) fd = connectionSocket(req);
        const auto gone = [&] { return fd >= 0 && peerClosed(fd); };
        knobs.waitUntilReleased([&] { return gone() || !stalling(); });
        if (gone() || !knobs.pause(std::chrono::milliseconds(0))) return false;
      }
      return true;
    };
    const bool complete = reader(
        [&](const httplib::MultipartFormData& header) {
          field = header.name;
          if (field == "file" && ++files == 1) filename = header.filename;
          return true;
        },
        [&](const char* data, size_t n) {
          // Other fields are no business of this path; a second file would make the asset
          // ambiguous and is refused once the body is in.
          if (field != "file" || files != 1) return true;
          while (n > 0) {
            const auto at = knobs.uploadKnob().stallUploadAfterBytes;
            size_t piece = n;
            if (at && *at > in.size()) piece = std::min<size_t>(n, *at - in.size());
            if (!holdIfStalled()) {
              abandoned = true;
              return false;
            }
            if (!in.write(data, piece)) {
              writeFailed = true;
              return false;
            }
            knobs.countUpload(&UploadCounters::bytesReceived, static_cast<int64_t>(piece));
            if (!pace.took(piece)) {
              abandoned = true;
              return false;
            }
            data += piece;
            n -= piece;
          }
          return true;
        });
    if (abandoned) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (writeFailed) return sendError(res, 500, "internal_error", "服务器内部错误");
    if (!complete) return sendError(res, 400, "invalid_request", "上传内容不完整");
    if (files != 1) return sendError(res, 400, "invalid_request", "需要且只能有一个 file 字段");
    const std::string sha = in.finish();
    if (sha.empty()) return sendError(res, 500, "internal_error", "服务器内部错误");
    const std::string name = fs::path(filename).filename().string();
    const std::string id = ctx.withState([&](State& s) {
      return adoptAsset(s, ctx.dataDir(), user, sha, in.size(), name, "application/octet-stream",
                        [&](const fs::path& to) { return in.keepAs(to); });
    });
    if (id.empty()) return sendError(res, 500, "internal_error", "服务器内部错误");
    sendJson(res, 200, Json{{"assetId", id}});
  });

  ctx.post("/up/presign", [&ctx, &knobs](const httplib::Request& req, httplib::Response& res) {
    knobs.countUpload(&UploadCounters::presigns);
    const auto r = hashRequest(ctx, req, res);
    if (!r) return;
    const int64_t user = r->user;
    const Json* body = &r->body;
    const std::string& sha = r->sha;
    const Json size = body->value("size", Json());
    if (!size.is_number_integer() || size.get<int64_t>() < 0) {
      return sendError(res, 400, "invalid_request", "size 无效");
    }
    std::string mime = stringField(*body, "mime");
    if (mime.empty()) mime = "application/octet-stream";
    const std::string ext = cleanExt(stringField(*body, "ext"));
    const int64_t expiresMs = wallClockMs() + kPresignLifetimeMs;
    const std::string expires = std::to_string(expiresMs / 1000);

    Json answer;
    ctx.withState([&](State& s) {
      if (const Asset* a = s.assetByHash(user, sha)) {
        answer = Json{{"exists", true}, {"assetId", a->id}};
        return;
      }
      StoreUpload u;
      u.key = "uploads/" + std::to_string(user) + "/" + base::randomHex(12) + ext;
      u.userId = user;
      u.sha256 = sha;
      u.size = size.get<int64_t>();
      u.mime = mime;
      u.expiresAtMs = expiresMs;
      answer = Json{{"exists", false},
                    {"assetId", ""},
                    {"url", ctx.url() + "/store-put/" + u.key + "?expires=" + expires +
                                "&sig=" + storeSignature(s.storeSecret, u.key, expires)},
                    {"key", u.key},
                    {"headers", {{"x-store-meta-sha256", sha}}},
                    {"expiresAt", rfc3339(expiresMs)}};
      s.storeUploads.push_back(std::move(u));
    });
    sendJson(res, 200, answer);
  });

  ctx.putReader(R"(/store-put/(.+))", [&ctx, &knobs](const httplib::Request& req,
                                                     httplib::Response& res,
                                                     const httplib::ContentReader& reader) {
    knobs.countUpload(&UploadCounters::puts);
    if (const int status = knobs.takeStorePutStatus(); status != 0) {
      return sendStoreError(res, status, storeErrorCode(status), "Refused by the test knob");
    }
    const std::string key = req.matches[1];
    const std::string expires = req.get_param_value("expires");
    const std::string sig = req.get_param_value("sig");
    StoreUpload u;
    const bool signedOk = ctx.withState([&](State& s) {
      const StoreUpload* found = s.storeUpload(key);
      if (found != nullptr) u = *found;
      return found != nullptr && !sig.empty() && sig == storeSignature(s.storeSecret, key, expires);
    });
    if (!signedOk) {
      return sendStoreError(res, 403, "SignatureDoesNotMatch",
                            "The request signature we calculated does not match");
    }
    // The signature covers the expiry, so the URL's own word on it can be trusted.
    if (wallClockMs() / 1000 > std::stoll(expires)) {
      return sendStoreError(res, 403, "AccessDenied", "Request has expired");
    }
    if (req.get_header_value("x-store-meta-sha256") != u.sha256) {
      return sendStoreError(res, 403, "AccessDenied",
                            "x-store-meta-sha256 is missing or is not the presigned value");
    }
    if (req.get_header_value("Content-Type") != u.mime) {
      return sendStoreError(res, 403, "SignatureDoesNotMatch",
                            "Content-Type is not the presigned one");
    }
    if (!req.has_header("Content-Length")) {
      return sendStoreError(res, 411, "MissingContentLength",
                            "You must provide the Content-Length HTTP header");
    }
    if (req.get_header_value<uint64_t>("Content-Length") != static_cast<uint64_t>(u.size)) {
      return sendStoreError(res, 400, "BadRequest", "Content-Length is not the presigned size");
    }

    BodyPace pace(knobs);
    Incoming in(ctx.dataDir());
    bool writeFailed = false;
    const bool complete = reader([&](const char* data, size_t n) {
      if (!in.write(data, n)) {
        writeFailed = true;
        return false;
      }
      knobs.countUpload(&UploadCounters::bytesReceived, static_cast<int64_t>(n));
      return pace.took(n);
    });
    if (writeFailed) return sendStoreError(res, 500, "InternalError", "Write failed");
    if (!complete || in.size() != u.size) {
      return sendStoreError(res, 400, "IncompleteBody",
                            "The body is shorter than its Content-Length");
    }
    const std::string sha = in.finish();
    std::string name = key;
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    const fs::path to = ctx.dataDir() / "store" / name;
    if (sha.empty() || !in.keepAs(to)) {
      return sendStoreError(res, 500, "InternalError", "Write failed");
    }
    ctx.withState([&](State& s) {
      if (StoreUpload* stored = s.storeUpload(key)) {
        stored->file = to.string();
        stored->storedSha256 = sha;
      }
    });
    res.set_header("ETag", "\"" + sha.substr(0, 32) + "\"");
    res.status = 200;
  });

  ctx.post("/up/complete", [&ctx, &knobs](const httplib::Request& req, httplib::Response& res) {
    knobs.countUpload(&UploadCounters::completes);
    const auto r = hashRequest(ctx, req, res);
    if (!r) return;
    const int64_t user = r->user;
    const Json* body = &r->body;
    const std::string key = stringField(*body, "key");
    const std::string& sha = r->sha;
    int status = 200;
    std::string code, message, id;
    ctx.withState([&](State& s) {
      StoreUpload* u = s.storeUpload(key);
      if (u == nullptr || u->userId != user) {
        status = 400, code = "upload_not_found", message = "上传记录不存在";
      } else if (u->file.empty() && u->assetId.empty()) {
        status = 409, code = "upload_incomplete", message = "文件尚未上传完成";
      } else if (sha != u->sha256 || sha != u->storedSha256) {
        status = 409, code = "hash_mismatch", message = "文件校验失败";
      } else if (!u->assetId.empty()) {
        id = u->assetId;  // completed before: its answer was lost
      } else {
        const fs::path file = u->file;
        id = adoptAsset(s, ctx.dataDir(), user, sha, u->size, fs::path(key).filename().string(),
                        u->mime, [&](const fs::path& to) {
                          std::error_code ec;
                          fs::create_directories(to.parent_path(), ec);
                          fs::rename(file, to, ec);
                          return !ec;
                        });
        if (id.empty()) {
          status = 500, code = "internal_error", message = "服务器内部错误";
          return;
        }
        // An asset of these bytes existed already: the store's copy is not needed.
        std::error_code ec;
        fs::remove(file, ec);
        u->assetId = id;
      }
    });
    if (status != 200) return sendError(res, status, code, message);
    sendJson(res, 200, Json{{"assetId", id}});
  });

  ctx.post("/__dev/upload", [&knobs](const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonBody(req);
    if (!body) return sendError(res, 400, "bad_request", "the body is not JSON");
    auto k = UploadKnob::patched(knobs.uploadKnob(), *body);
    if (!k) return sendError(res, 400, "bad_request", k.error().message());
    knobs.setUploadKnob(std::move(*k));
    Json answer = knobs.upload();
    answer["ok"] = true;
    sendJson(res, 200, answer);
  });
  ctx.get("/__dev/upload", [&knobs](const httplib::Request&, httplib::Response& res) {
    Json answer = knobs.upload();
    answer["ok"] = true;
    sendJson(res, 200, answer);
  });
  ctx.del("/__dev/upload", [&knobs](const httplib::Request&, httplib::Response& res) {
    knobs.clearUpload();
    sendJson(res, 200, Json{{"ok", true}});
  });
}

}  // namespace velloran::devservice
