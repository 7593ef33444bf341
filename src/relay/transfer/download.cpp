/*
 * Covers the work around a transfer: reading a plan from JSON, making the HTTP client, learning a
 * source's size, cutting the file into chunks and recording which are finished. probeSource asks
 * for a single byte and takes size and digest from the answer's headers through parseContentRange
 * and md5ETag. The file size and the split from planChunks are what loadPartState compares before
 * it accepts a state written by savePartState. Apart from ProgressTracker, whose count is guarded
 * by a mutex, the code keeps no state in memory between calls.
 */
#include "relay/transfer/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "base/worker_group.h"
#include "relay/answers.h"

namespace velloran::relay {

using base::Error;
using base::Json;

Json DownloadSource::toJson() const {
  Json j{{"url", URL}};
  if (!Headers.empty()) {
    Json h = Json::object();
    for (const auto& [k, v] : Headers) h[k] = v;
    j["headers"] = h;
  }
  j["kind"] = Kind;
  return j;
}

base::Result<DownloadSource> DownloadSource::fromJson(const Json& j) {
  if (!j.is_object()) return Error("download source: not an object");
  DownloadSource s;
  s.URL = base::optString(j, "url").value_or("");
  s.Kind = base::optString(j, "kind").value_or(s.Kind);
  if (const Json* h = base::optObject(j, "headers")) {
    for (const auto& [k, v] : h->items()) {
      // A header whose value is not a string is dropped; it does not fail the source.
      if (v.is_string()) s.Headers[k] = v.get<std::string>();
    }
  }
  return s;
}

Json DownloadPlan::toJson() const {
  Json src = Json::array();
  for (const auto& s : Sources) src.push_back(s.toJson());
  Json j{{"fileName", FileName}, {"sources", src}};
  if (!ExpectedMD5.empty()) j["md5"] = ExpectedMD5;
  return j;
}

base::Result<DownloadPlan> DownloadPlan::fromJson(const Json& j) {
  if (!j.is_object()) return Error("download plan: not an object");
  DownloadPlan p;
  p.FileName = base::optString(j, "fileName").value_or("");
  p.ExpectedMD5 = base::optString(j, "md5").value_or("");
  if (const Json* sources = base::optArray(j, "sources")) {
    for (const auto& s : *sources) {
      auto src = DownloadSource::fromJson(s);
      // One malformed source fails the whole plan, while a plan without a sources array parses to
      // an empty list.
      if (!src) return src.error();
      p.Sources.push_back(std::move(*src));
    }
  }
  return p;
}

// An "r2" source falls back to the fresh client when r2 is null. fresh is dereferenced unchecked,
// so it must be set, and this must not be called after close().
HttpClient& PlanClients::forSource(const DownloadSource& s) const {
  if (s.Kind == "r2" && r2) return *r2;
  return *fresh;
}

void PlanClients::close() {
  // Dropping the clients closes their pooled connections.
  r2.reset();
  fresh.reset();
}

std::shared_ptr<HttpClient> newDownloadClientOpts(std::chrono::milliseconds headerTimeout,
                                                  std::chrono::milliseconds idleTimeout, int64_t maxConns,
                                                  std::chrono::milliseconds expectContinue, bool keepAlive,
                                                  bool http2) {
  // Replaced before the cast to size_t below, where a negative count would become huge; 0 gives 16
  // and so 32 idle handles.
  if (maxConns <= 0) maxConns = 16;
  HttpClientConfig cfg;
  cfg.connectTimeout = std::chrono::seconds(15);
  cfg.tcpKeepAlive = std::chrono::seconds(30);
  cfg.tlsHandshakeTimeout = std::chrono::seconds(15);
  cfg.http2 = http2;
  cfg.reuseConnections = keepAlive;
  cfg.maxIdleHandles = static_cast<size_t>(2 * maxConns);
  cfg.idleConnectionLimit = std::chrono::seconds(30);
  cfg.responseHeaderTimeout = headerTimeout;
  cfg.idleReadTimeout = http2 ? std::chrono::milliseconds(0) : idleTimeout;
  cfg.expectContinueTimeout = expectContinue.count() > 0 ? expectContinue : std::chrono::milliseconds(1000);
  // Byte ranges are of the stored file, never of a compressed rendering of it.
  cfg.acceptEncoding = false;
  // Large reads: a fast local transfer is bounded by the number of calls, not by the bytes.
  cfg.receiveBuffer = 512 * 1024;
  return std::make_shared<HttpClient>(cfg);
}

std::string copyIDFromArtifactURL(const std::string& url) {
  const size_t at = url.find("/tasks/");
  if (at == std::string::npos) return "";
  std::string rest = url.substr(at + 7);
  const size_t slash = rest.find('/');
  // "/tasks/ab/video" gives "ab".
  if (slash != std::string::npos && slash > 0) rest.resize(slash);
  return rest;
}

// Only a bare digest passes: a weak tag (W/ prefix) or one with a "-2" suffix is not 32 characters
// long after the quotes are stripped. The digits keep the case they came in.
std::string md5ETag(const DownloadSource& src, const std::string& etag) {
  if (src.Kind != "r2") return "";
  std::string v = base::trimSpace(etag);
  const size_t b = v.find_first_not_of('"');
  if (b == std::string::npos) return "";
  v = v.substr(b, v.find_last_not_of('"') - b + 1);
  if (v.size() != 32) return "";
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  }
  return v;
}

namespace {

std::optional<int64_t> parseInt64(std::string_view raw) {
  const std::string s = base::trimSpace(raw);
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "12x" stops early and is refused, as is a value too large
  // for int64.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Error downloadWorkerFault(const std::string& what) {
  return Error::withPayload("下载线程异常: " + what, base::WorkerFault{what});
}

std::optional<ContentRange> parseContentRange(const std::string& text) {
  const std::string t = base::trimSpace(text);
  if (t.rfind("bytes ", 0) != 0) return std::nullopt;
  const std::string rest = t.substr(6);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string range = rest.substr(0, slash), total = rest.substr(slash + 1);
  const size_t dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto first = parseInt64(std::string_view(range).substr(0, dash));
  auto last = parseInt64(std::string_view(range).substr(dash + 1));
  if (!first || !last) return std::nullopt;
  if (total == "*") return ContentRange{*first, *last, 0};
  auto n = parseInt64(total);
  if (!n) return std::nullopt;
  return ContentRange{*first, *last, *n};
}

base::Status checkDownloadOK(const HttpResponse& resp) {
  if (resp.status >= 200 && resp.status <= 299) return {};
  return Error::api(parseError(resp.status, resp.body.substr(0, 512)));
}

ProbeResult probeSource(const base::Context& ctx, HttpClient& client, const DownloadSource& src) {
  HttpRequest req;
  req.url = src.URL;
  req.headers = {{"Accept", "application/octet-stream"}, {"Range", "bytes=0-0"}};
  for (const auto& header : src.Headers) {
    const std::string& k = header.first;
    // Names are compared without case, so a source's own "range" replaces the default "Range" and
    // the two are not both sent.
    std::erase_if(req.headers, [&](const auto& h) { return base::toLowerASCII(h.first) == base::toLowerASCII(k); });
    req.headers.emplace_back(k, header.second);
  }
  // The answer is in the headers; a source that ignores the range must not send us the file.
  req.maxBody = 1;
  req.onResponse = [](const HttpResponse& r) { return r.status == 206; };
  auto resp = client.Do(ctx, req);
  ProbeResult out;
  if (!resp) return out;
  const std::string etag = resp->header("etag");
  if (resp->status == 206) {
    // A 206 without a usable total leaves it 0 and still counts as ranged and ok; a 200 without a
    // usable length gives -1 instead.
    if (auto cr = parseContentRange(resp->header("content-range"))) out.total = cr->total;
    out.ranged = true;
    out.md5 = md5ETag(src, etag);
    out.ok = true;
  } else if (resp->status == 200) {
    const std::string len = resp->header("content-length");
    out.total = len.empty() ? -1 : parseInt64(len).value_or(-1);
    out.md5 = md5ETag(src, etag);
    out.ok = true;
  }
  return out;
}

// The upper limit is applied after the lower one and so wins when they conflict; the floor of 1
// keeps the division valid. The size is rounded up so that the chunks cover the file: total 10,
// minimum size 4 and minimum count 3 raise n from 2 to 3, giving chunks of 4, 4 and 2 bytes.
ChunkPlan planChunks(int64_t total, int64_t chunkMinSize, int64_t chunkMinCount, int64_t chunkMax) {
  int64_t m = chunkMinSize;
  if (m <= 0) m = 1048576;
  int64_t n = total / m;
  if (n < chunkMinCount) n = chunkMinCount;
  if (n > chunkMax) n = chunkMax;
  if (n < 1) n = 1;
  return ChunkPlan{n, (total + n - 1) / n};
}

std::optional<PartState> loadPartState(const std::string& path, int64_t total, int64_t chunk, int64_t parts) {
  auto text = [&]() -> std::optional<std::string> {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }();
  if (!text) return std::nullopt;
  auto doc = base::parseJson(*text);
  if (!doc) return std::nullopt;
  const Json& j = *doc;
  // The done flags are indexed by chunk, so under another split they would vouch for the wrong
  // bytes. A missing number compares unequal and is refused too.
  if (base::optInt64(j, "total") != total || base::optInt64(j, "chunk") != chunk ||
      base::optInt64(j, "parts") != parts) {
    return std::nullopt;
  }
  const Json* d = base::optArray(j, "done");
  if (d == nullptr || static_cast<int64_t>(d->size()) != parts) return std::nullopt;
  PartState st{total, chunk, parts, {}, std::vector<int64_t>(static_cast<size_t>(parts), 0)};
  for (const auto& v : *d) {
    if (!v.is_boolean()) return std::nullopt;
    st.done.push_back(v.get<bool>());
  }
  // A "have" that does not fit the chunks is ignored, not trusted: those chunks start over.
  if (const Json* h = base::optArray(j, "have"); h != nullptr && static_cast<int64_t>(h->size()) == parts) {
    for (size_t i = 0; i < h->size(); ++i) {
      const Json& v = (*h)[i];
      if (v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() <= chunk) st.have[i] = v.get<int64_t>();
    }
  }
  return st;
}

// Counts the true flags without checking which file or split they belong to, so the result is no
// ground for resuming. An unreadable or malformed state gives 0, the same as nothing done.
int64_t partStateDone(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  auto doc = base::parseJson(s);
  if (!doc) return 0;
  const Json* d = base::optArray(*doc, "done");
  if (d == nullptr) return 0;
  return std::count_if(d->begin(), d->end(), [](const Json& v) { return v.is_boolean() && v.get<bool>(); });
}

// Writes a temporary and renames it over the old state, so a reader finds either the old text or
// the new one whole. The temporary's name is fixed, so saves to one path must not overlap.
base::Status savePartState(const std::string& path, const PartState& st) {
  Json done = Json::array();
  for (bool b : st.done) done.push_back(b);
  Json j{{"total", st.total}, {"chunk", st.chunk}, {"parts", st.parts}, {"done", done}};
  // Left out when all are zero, which loadPartState reads back as zeros.
  if (std::any_of(st.have.begin(), st.have.end(), [](int64_t n) { return n > 0; })) {
    Json have = Json::array();
    for (int64_t n : st.have) have.push_back(n);
    j["have"] = have;
  }
  const std::string text = j.dump();
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno(errno, "open " + tmp);
  // A state that could not be written leaves the previous one and no temporary beside it.
  auto failed = [&tmp](int e, const char* what) {
    ::unlink(tmp.c_str());
    return Error::fromErrno(e, std::string(what) + " " + tmp);
  };
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return failed(e, "write");
    }
    off += static_cast<size_t>(w);
  }
  // A delayed write error can surface only here, so the rename waits for a successful close.
  if (::close(fd) != 0) return failed(errno, "close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno, "rename");
  return {};
}

base::Result<std::string> fileMD5(const std::string& path) {
  return base::fileDigestHex(path, base::Hasher::Kind::MD5);
}

// Reports the starting point at once, which for a resumed download may be above zero. The 350 ms
// pause before the next report counts from here.
ProgressTracker::ProgressTracker(ProgressFunc fn, int64_t total, int64_t done)
    : fn_(std::move(fn)), total_(total), done_(done), last_(std::chrono::steady_clock::now()) {
  if (fn_) fn_(done, total);
}

void ProgressTracker::add(int64_t n) {
  if (!fn_ || n <= 0) return;
  int64_t d = 0, t = 0;
  bool due = false;
  {
    std::lock_guard lk(mu_);
    done_ += n;
    // Bytes fetched twice would otherwise push the count past the total; with an unknown total
    // there is no cap.
    if (total_ > 0 && done_ > total_) done_ = total_;
    const auto now = std::chrono::steady_clock::now();
    // Reaching the total reports at once, whatever the time since the last report.
    due = now - last_ >= std::chrono::milliseconds(350) || (total_ > 0 && done_ >= total_);
    if (due) {
      last_ = now;
      d = done_;
      t = total_;
    }
  }
  // Called outside the lock, so a slow callback does not hold up other threads' counting and one
  // that calls add() does not deadlock. In return, calls may overlap, and a smaller count may
  // arrive after a larger one.
  if (due) fn_(d, t);
}

// Reports the current count regardless of the pause, for bytes that add() counted but did not
// report because they came too soon after the last call.
void ProgressTracker::flush() {
  if (!fn_) return;
  int64_t d, t;
  {
    std::lock_guard lk(mu_);
    d = done_;
    t = total_;
  }
  fn_(d, t);
}

}  // namespace velloran::relay
