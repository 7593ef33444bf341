// One URL into one file: a one-byte probe decides between parallel chunks from that URL and a
// single stream. No part state and no digest: callers that hold a plan use SavePlanWithProgress.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/worker_group.h"
#include "relay/answers.h"
#include "relay/scrub.h"
#include "relay/transfer/engine.h"
#include "relay/transfer/file_fetch.h"

namespace velloran::relay {

using base::Error;
namespace fs = std::filesystem;

namespace {

using Headers = std::map<std::string, std::string>;

void removeQuiet(const std::string& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The whole body into a new (or truncated) file; no partial file survives a failure.
base::Result<int64_t> fetchSingle(const base::Context& ctx, HttpClient& client, const std::string& url,
                                  const std::string& part, const Headers& headers) {
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::fromErrno(errno, "open " + part);
  FileFetchRequest r;
  r.url = url;
  r.headers = mergeHeaders({{"Accept", "application/octet-stream"}}, headers);
  r.fd = fd;
  r.accept = [](const HttpResponse& resp) { return resp.status >= 200 && resp.status <= 299; };
  FileFetch got = fetchIntoFile(ctx, client, r);
  const int closed = ::close(fd);
  const int closeErr = errno;
  std::optional<Error> err;
  if (!got.accepted && got.transportErr) {
    err = SafeErr(*got.transportErr, "无法连接服务器");
  } else if (!got.accepted) {
    err = Error::api(parseError(got.resp.status, got.resp.body));
  } else if (got.writeErr) {
    err = *got.writeErr;
  } else if (got.transportErr) {
    err = SafeErr(*got.transportErr, "无法连接服务器");
  } else if (closed != 0) {
    err = Error::fromErrno(closeErr, "close " + part);
  }
  if (err) {
    removeQuiet(part);
    return *err;
  }
  return got.written;
}

}  // namespace

// One range of a single-URL parallel fetch; the same range is asked for again on every attempt.
base::Status fetchChunk(const base::Context& ctx, HttpClient& client, const std::string& url, int fd, int64_t s,
                        int64_t e, const Headers& headers, int64_t attempts) {
  if (attempts < 1) attempts = 1;
  std::optional<Error> last;
  for (int64_t k = 0; k < attempts; ++k) {
    if (k > 0) {
      if (auto why = base::sleepFor(ctx, std::chrono::milliseconds(500 * k))) return *why;
    }
    RangedAttempt got = rangedAttempt(ctx, client, RangedRequest{url, headers, fd, s, e, "无法连接服务器", {}});
    if (got.outcome == RangedOutcome::kComplete) return {};
    // A refusal below 500 will not change on asking again.
    if (got.outcome == RangedOutcome::kAPIError && got.status < 500) return *got.err;
    last = got.err;
  }
  return *last;
}

namespace {

base::Result<int64_t> fetchParallel(const base::Context& ctx, const ClientPolicy& policy, HttpClient& client,
                                    const std::string& url, const std::string& part, int64_t total,
                                    const Headers& headers) {
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::fromErrno(errno, "open " + part);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeOnExit{fd};
  if (::ftruncate(fd, total) != 0) return Error::fromErrno(errno, "truncate " + part);
  const ChunkPlan cp = planChunks(total, policy.DownloadChunkMinSize(), policy.DownloadChunkMinCount(),
                                  policy.DownloadChunkMax());
  // One worker's fault ends the others' transfers too: the download fails as a whole.
  // Named apart (not a structured binding): the workers' lambdas capture them.
  auto work = base::Context::withCancel(ctx);
  const base::Context& workCtx = work.first;
  const auto& stop = work.second;
  std::mutex mu;
  std::optional<Error> err;
  base::WorkerGroup group(stop);
  for (int64_t i = 0; i < cp.parts && cp.chunk * i < total; ++i) {
    const int64_t s = cp.chunk * i, e = std::min(total - 1, cp.chunk * (i + 1) - 1);
    group.start("chunk", [&, s, e] {
      base::Status st = fetchChunk(workCtx, client, url, fd, s, e, headers, policy.DownloadChunkAttempts());
      std::lock_guard lk(mu);
      if (!st && !err) err = st.error();
    });
  }
  if (auto fault = group.wait()) return downloadWorkerFault(*fault);
  if (err) return *err;
  return total;
}

}  // namespace

base::Result<int64_t> TransferEngine::saveURL(const base::Context& ctx, const std::string& url,
                                              const Headers& headers, const std::string& dest) {
  std::error_code ec;
  const fs::path dir = fs::path(dest).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Error::fromErrno(ec.value(), "mkdir " + dir.string());
  }
  const std::string part = dest + ".part";
  if (fs::exists(part, ec) && fs::file_size(part, ec) == 0) removeQuiet(part);
  auto n = [&]() -> base::Result<int64_t> {
    const ClientPolicy policy = this->policy();
    auto client = downloadHTTPClient();
    // The probe: one byte, to learn the size and whether ranges are served.
    HttpRequest req;
    req.url = url;
    req.headers = mergeHeaders({{"Accept", "application/octet-stream"}, {"Range", "bytes=0-0"}}, headers);
    // A server that ignores the range sends the whole file here; it goes straight to the part file.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::fromErrno(errno, "open " + part);
    FileFetchRequest r;
    r.url = url;
    r.headers = req.headers;
    r.fd = fd;
    r.accept = [](const HttpResponse& resp) { return resp.status >= 200 && resp.status <= 299; };
    FileFetch got = fetchIntoFile(ctx, *client, r);
    const int closed = ::close(fd);
    if (!got.accepted && got.transportErr) return SafeErr(*got.transportErr, "无法连接服务器");
    if (!got.accepted) return Error::api(parseError(got.resp.status, got.resp.body));
    if (got.resp.status == 206) {
      int64_t total = 0;
      if (auto cr = parseContentRange(got.resp.header("content-range"))) total = cr->total;
      if (total >= policy.DownloadParallelMin() && total > 0) {
        auto par = fetchParallel(ctx, policy, *client, url, part, total, headers);
        if (par || par.error().has<base::WorkerFault>()) return par;
        removeQuiet(part);
      }
      return fetchSingle(ctx, *client, url, part, headers);
    }
    if (got.writeErr) return *got.writeErr;
    if (got.transportErr) return SafeErr(*got.transportErr, "无法连接服务器");
    if (closed != 0) return Error::fromErrno(errno, "close " + part);
    return got.written;
  }();
  if (!n) {
    removeQuiet(part);
    return n.error();
  }
  if (*n == 0) {
    removeQuiet(part);
    return Error::api(502, "", "服务器返回空文件");
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    const Error e = Error::fromErrno(errno, "rename " + part);
    removeQuiet(part);
    return e;
  }
  return *n;
}

}  // namespace velloran::relay
