// Reference files into assets: ask by SHA-256 first (an identical file costs one small request),
// then upload directly to object storage through a presigned URL (when the feature is on) or as a
// streamed multipart form, with bounded retries, back-off and stall detection. After every
// failure the hash is checked again, because an upload whose answer was lost may have arrived.
#include "relay/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/mime.h"
#include "base/text.h"
#include "base/worker.h"
#include "base/worker_group.h"
#include "relay/scrub.h"

namespace velloran::relay {

using base::Error;
using base::Json;
using base::trimmedString;
namespace fs = std::filesystem;

namespace {

// The answer of an SK request to the upload service, decoded; errors as the service words them.
base::Result<Json> upCall(Transport& c, const base::Context& ctx, const std::string& path, const Json& body) {
  auto resp =
      c.exchange(ctx, Auth::kAPIKey, "POST", path, body, {.client = c.noKeepClient().get()});
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) return Error::api(parseError(resp->status, resp->body));
  if (resp->body.empty()) return Json::object();
  return base::parseJson(resp->body);
}

// Closes its descriptor when the scope ends, on early returns too; the -1 of a failed open is left
// alone. A copy would close the same number a second time, so keep one per descriptor.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a file into a request body, noting the time of each piece for the stall watcher.
struct FileSource {
  int fd = -1;
  std::atomic<int64_t>* lastProgressMs = nullptr;
  base::Result<size_t> read(char* buf, size_t cap) {
    // Loops just for a read interrupted by a signal. A return of 0 is the end of the file, and it
    // refreshes the progress time like a piece with data.
    for (;;) {
      const ssize_t n = ::read(fd, buf, cap);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno(errno, "read");
      if (lastProgressMs) *lastProgressMs = nowMs();
      return static_cast<size_t>(n);
    }
  }
  // Steady rather than wall-clock time: a clock set forward during an upload must not look like a
  // stall.
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

std::string fileExtension(const std::string& path) {
  // The directory part goes first, so a dot in a folder name cannot pass for an extension:
  // "/a.b/clip" gives "", "/a/Shot.PNG" gives ".png", and ".cfg" is its own extension.
  const size_t sep = path.find_last_of("/\\");
  const std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return base::toLowerASCII(base.substr(dot));
}

// Errors that carry no HTTP status count as worth another try, a local read failure included. So
// does the 502 uploadAssetOnce makes up for an answer without an asset id, while its 401 for a
// missing token ends the retries.
bool retryableUploadErr(const std::optional<Error>& err) {
  if (!err) return false;
  if (base::isCanceled(*err)) return false;
  const base::APIError* api = base::findAPIError(*err);
  if (!api) return true;
  return api->Status == 408 || api->Status == 429 || api->Status >= 500;
}

// Folds each failure into "not found", so a caller cannot tell an absent file from a failed
// question; the price of a wrong guess is one upload. With no token it asks nothing.
std::optional<std::string> checkAssetOnce(Transport& c, const base::Context& ctx, const std::string& hash) {
  if (c.skTokenValue().empty()) return std::nullopt;
  auto j = upCall(c, ctx, "/up/check", Json{{"sha256", hash}});
  if (!j) return std::nullopt;
  // Anything but a true `exists` (null, "yes", no object at all) is "not found": upload it.
  const std::string id = trimmedString(*j, "assetId");
  if (base::optBool(*j, "exists") != true || id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> checkAssetBounded(Transport& c, const base::Context& parent, const std::string& hash) {
  auto [ctx, cancel] = base::Context::withTimeout(parent, kCheckLimit);
  auto id = checkAssetOnce(c, ctx, hash);
  cancel();
  return id;
}

std::optional<std::string> checkAssetOnceQuick(Transport& c, const std::string& hash) {
  return checkAssetBounded(c, base::Context::background(), hash);
}

// Runs two threads over one request: this one sends head, file and tail through bodyReader, the
// watcher cancels a context derived from `ctx` when file reads stop. The flag `stalled` then tells
// which of the two ended a failed request.
base::Result<std::string> uploadAssetOnce(Transport& c, const base::Context& ctx, const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Error::withCause("读取素材失败：" + Error::fromErrno(errno, "open " + path).message(),
                                        Error::fromErrno(errno, "open " + path));
  const std::string sk = c.skTokenValue();
  if (sk.empty()) return Error::api(401, "unauthorized", "请先登录");

  const std::string boundary = "velloran-" + base::randomHex(12);
  std::string name = fs::path(path).filename().string();
  // A quote or line break in a file name must not end the header it sits in.
  for (char& ch : name) {
    if (ch == '"' || ch == '\r' || ch == '\n') ch = '_';
  }
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  struct stat sb {};
  const int64_t size = ::fstat(f.fd, &sb) == 0 ? static_cast<int64_t>(sb.st_size) : -1;

  // Starts the stall clock before the request: connecting counts against the limit, and so does
  // waiting for the answer after the last file read.
  std::atomic<int64_t> last{FileSource::nowMs()};
  FileSource src{f.fd, &last};
  size_t headAt = 0, tailAt = 0;
  bool fileDone = false;
  HttpRequest req = c.newJSONRequest("POST", "/up/", std::nullopt);
  std::erase_if(req.headers, [](const auto& h) { return base::toLowerASCII(h.first) == "content-type"; });
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.headers.emplace_back("Authorization", "Bearer " + sk);
  // Must equal what bodyReader delivers: a 200-byte head, a 40-byte tail and a 1000-byte file make
  // 1240.
  req.bodySize = size >= 0 ? static_cast<int64_t>(head.size() + tail.size()) + size : -1;
  // 64 KiB pieces: the form is never held in memory.
  req.bodyReader = [&](char* buf, size_t cap) -> base::Result<size_t> {
    cap = std::min<size_t>(cap, 65536);
    if (headAt < head.size()) {
      const size_t n = std::min(cap, head.size() - headAt);
      std::memcpy(buf, head.data() + headAt, n);
      headAt += n;
      return n;
    }
    if (!fileDone) {
      auto n = src.read(buf, cap);
      if (!n) return n.error();
      // The file's final 0 must not be returned: it would end the body before the closing
      // boundary. Instead the same call goes on to the tail.
      if (*n > 0) return *n;
      fileDone = true;
    }
    const size_t n = std::min(cap, tail.size() - tailAt);
    std::memcpy(buf, tail.data() + tailAt, n);
    tailAt += n;
    return n;
  };

  // The stall watcher: an upload that moves nothing for the policy's limit is given up.
  // Named apart (not a structured binding): the watcher's lambda captures them.
  auto watched = base::Context::withCancel(ctx);
  // Cancelling this context ends just this attempt; `ctx` stays live, so UploadAsset can still
  // retry after a stall.
  const base::Context& reqCtx = watched.first;
  const auto& cancel = watched.second;
  std::atomic<bool> stalled{false}, over{false};
  const int64_t limitMs = c.Policy().UploadStallTimeout().count();
  base::WorkerGroup watcher;
  watcher.start("upload-stall", [&, cancel = cancel] {
    // A quarter of the limit, held between 50 ms and 5 s: 8000 ms gives 2000, 60000 gives 5000,
    // 100 gives 50. A stall is noticed up to about one tick late.
    const auto tick = std::chrono::milliseconds(std::min<int64_t>(5000, std::max<int64_t>(50, limitMs / 4)));
    while (!over.load()) {
      if (reqCtx.sleepFor(tick)) return;
      if (FileSource::nowMs() - last.load() >= limitMs) {
        // Set before cancel(), so the flag is in place by the time Do returns because of it.
        stalled = true;
        cancel();
        return;
      }
    }
  });
  auto resp = c.noKeepClient()->Do(reqCtx, req);
  // The cancel wakes the watcher from its sleep, and the wait joins it before `stalled` is read
  // and before the locals it captures go away.
  over = true;
  cancel();
  (void)watcher.wait();
  if (!resp) {
    // Our own watcher cut the request, not the caller: the cancellation it caused is not part of
    // this error, or it would read as the caller giving up and end the retries.
    if (stalled) return Error("上传长时间无进度");
    return SafeErr(resp.error(), "无法连接服务器");
  }
  if (resp->status < 200 || resp->status > 299) return Error::api(parseError(resp->status, resp->body));
  Json j = Json::object();
  if (!resp->body.empty()) {
    auto doc = base::parseJson(resp->body);
    if (!doc) return Error::withCause("素材上传响应异常：" + doc.error().message(), doc.error());
    j = *doc;
  }
  const std::string id = trimmedString(j, "assetId");
  // A 2xx without an id is reported as 502, which retryableUploadErr accepts for another attempt.
  if (id.empty()) return Error::api(502, "", "服务器未返回素材编号");
  return id;
}

base::Status putPresignedFile(Transport& c, const base::Context& ctx, const std::string& url,
                              const std::map<std::string, std::string>& headers, const std::string& path,
                              int64_t size, const std::string& mime) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Error::withCause("读取素材失败：" + Error::fromErrno(errno, "open " + path).message(),
                                        Error::fromErrno(errno, "open " + path));
  FileSource src{f.fd, nullptr};
  HttpRequest req;
  req.method = "PUT";
  req.url = url;
  req.bodySize = size;
  req.bodyReader = [&](char* buf, size_t cap) { return src.read(buf, cap); };
  req.headers.emplace_back("Content-Type", mime);
  for (const auto& [k, v] : headers) {
    const std::string lk = base::toLowerASCII(k);
    // The length comes from bodySize. The other headers go out as given, because a presigned URL's
    // signature can cover them; a content type among them replaces the default one.
    if (lk == "content-length") continue;
    if (lk == "content-type") std::erase_if(req.headers, [](const auto& h) { return h.first == "Content-Type"; });
    req.headers.emplace_back(k, v);
  }
  auto resp = c.noKeepClient()->Do(ctx, req);
  if (!resp) return SafeErr(resp.error(), "无法连接服务器");
  if (resp->status >= 200 && resp->status <= 299) return {};
  return Error("R2 直传返回 " + std::to_string(resp->status) + ": " + base::trimSpace(resp->body));
}

base::Result<std::string> uploadDirect(Transport& c, const base::Context& ctx, const std::string& path,
                                       const std::string& hash) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    const Error e = Error::fromErrno(errno, "stat " + path);
    return Error::withCause("读取素材失败：" + e.message(), e);
  }
  if (sb.st_size <= 0) return Error("素材为空");
  const std::string ext = fileExtension(path);
  if (ext.empty()) return Error("素材缺少扩展名");
  std::string mime = base::mimeTypeByExtension(path);
  if (mime.empty()) mime = "application/octet-stream";
  const Json ask{{"sha256", hash}, {"size", static_cast<int64_t>(sb.st_size)}, {"ext", ext}, {"mime", mime}};
  // Each `continue` below stores an error first, so there is one to return after the third pass.
  std::optional<Error> last;
  for (int pass = 0; pass < 3; ++pass) {
    // Asked anew in each pass: the URL is fresh, and an upload that arrived although its answer
    // was lost can show up as `exists`. A failed or malformed answer here ends the direct way at
    // once.
    auto pre = upCall(c, ctx, "/up/presign", ask);
    if (!pre) return pre.error();
    if (!pre->is_object()) return Error("预签名响应格式异常");
    if (base::optBool(*pre, "exists") == true) {
      if (std::string id = trimmedString(*pre, "assetId"); !id.empty()) return id;
    }
    const std::string url = trimmedString(*pre, "url"), key = trimmedString(*pre, "key");
    if (url.empty() || key.empty()) return Error("预签名响应缺少 URL/key");
    std::map<std::string, std::string> headers;
    if (const Json* h = base::optObject(*pre, "headers")) {
      for (const auto& [k, v] : h->items()) {
        if (v.is_string()) headers[k] = v.get<std::string>();
      }
    }
    if (auto st = putPresignedFile(c, ctx, url, headers, path, sb.st_size, mime); !st) {
      last = st.error();
      continue;
    }
    auto done = upCall(c, ctx, "/up/complete", Json{{"key", key}, {"sha256", hash}});
    if (!done) {
      last = done.error();
      continue;
    }
    const std::string id = trimmedString(*done, "assetId");
    if (id.empty()) {
      last = Error("直传完成响应缺少 assetId");
      continue;
    }
    return id;
  }
  return *last;
}

base::Result<std::string> Uploads::UploadAsset(const base::Context& ctx, const std::string& path) {
  std::string hash;
  // A file that cannot be digested leaves the hash empty, which switches the checks by hash off;
  // the upload below still runs.
  if (auto h = base::fileDigestHex(path, base::Hasher::Kind::SHA256)) hash = *h;
  if (!hash.empty()) {
    if (auto id = checkAssetOnce(t_, ctx, hash)) return *id;
  }
  const ClientPolicy policy = t_.Policy();
  auto cancelled = [&]() { return SafeErr(*ctx.err(), "无法连接服务器"); };
  if (policy.Feature("upload.r2Direct", false)) {
    auto id = uploadDirect(t_, ctx, path, hash);
    if (id) return id;
    if (ctx.err()) return cancelled();
  }
  const int64_t attempts = policy.UploadAttempts();
  const auto base = policy.UploadRetryBase();
  for (int64_t i = 1; i <= attempts; ++i) {
    // Bounded on its own: a check that hangs must not eat the rest of the file's budget.
    if (i > 1 && !hash.empty()) {
      if (auto id = checkAssetBounded(t_, ctx, hash)) return *id;
    }
    auto id = uploadAssetOnce(t_, ctx, path);
    if (id) return id;
    if (!hash.empty() && !ctx.err()) {
      if (auto found = checkAssetOnceQuick(t_, hash)) return *found;
    }
    // Three ways out: the caller's context ended, the error is final, or this was the last
    // attempt. A last look for the hash can still turn the failure into a success.
    if (ctx.err() || !retryableUploadErr(id.error()) || i == attempts) {
      if (!hash.empty()) {
        if (auto found = checkAssetOnceQuick(t_, hash)) return *found;
      }
      return id.error();
    }
    // Doubles each round: a base of 2 s waits 2, 4, 8 s. True means the context ended during the
    // wait.
    if (base::sleepFor(ctx, base * (int64_t{1} << (i - 1)))) {
      if (!hash.empty()) {
        if (auto found = checkAssetOnceQuick(t_, hash)) return *found;
      }
      return cancelled();
    }
  }
  // Reached only when the policy allows fewer than one attempt, since the last round of the loop
  // returns.
  return Error("上传失败");
}

}  // namespace velloran::relay
