// The transfer engine's vocabulary: where a finished video can be fetched from (a plan of
// sources), what a probe learns about each source, the HTTP clients downloads use, and the small
// pieces the fetch paths share (range headers, part state, progress, digests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "relay/http_client.h"

namespace velloran::relay {

struct DownloadSource {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Kind;  // "gateway" or "r2"

  base::Json toJson() const;
  static base::Result<DownloadSource> fromJson(const base::Json& j);
};

struct DownloadPlan {
  std::string FileName;
  std::vector<DownloadSource> Sources;
  // A digest the caller already knows (lower-case hex, JSON "md5", omitted when empty); used when
  // no source announces one.
  std::string ExpectedMD5;

  base::Json toJson() const;
  static base::Result<DownloadPlan> fromJson(const base::Json& j);
};

struct DownloadInfo {
  std::string DownloadURL;
  std::string FileName;
  int64_t ExpiresIn = 3600;
};

// (bytes done, total bytes); total is 0 or less when unknown. May be called from several
// transfer threads at once.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// What a plan download did, for callers that ask (the benchmark, tests). Filled in as it goes;
// complete once SavePlanWithProgress returns.
struct DownloadStats {
  std::vector<int64_t> sourceBytes;  // bytes written from each of the plan's sources, in plan order
  int64_t fetchedTwice = 0;          // bytes that arrived more than once, or arrived and were dropped
  int64_t takeovers = 0;             // ranges taken over from a slower transfer in flight
  int64_t renewals = 0;              // transfers of a passed-over source asked for again afresh
  int64_t mostTransfers = 0;         // the most ranged transfers in flight at once
  // Called from a transfer thread whenever a range is taken over (the endgame has begun).
  std::function<void()> onTakeover;
};

// The clients of one plan download: `r2` for the object-store copy (keep-alive), `fresh` for the
// rest. `r2` may be the same client as `fresh`.
struct PlanClients {
  std::shared_ptr<HttpClient> r2;
  std::shared_ptr<HttpClient> fresh;

  HttpClient& forSource(const DownloadSource& s) const;
  void close();
};

struct PlanProbe {
  DownloadSource src;
  int64_t total = 0;
  bool ranged = false;
  std::string md5;
};

struct ProbeResult {
  int64_t total = 0;
  bool ranged = false;
  std::string md5;
  bool ok = false;
};

// The HTTP client a download uses: headers awaited at most `headerTimeout`, a body silent for
// `idleTimeout` fails (none with HTTP/2, where one silent stream says nothing about the
// connection), at most `maxConns` connections kept.
std::shared_ptr<HttpClient> newDownloadClientOpts(std::chrono::milliseconds headerTimeout,
                                                  std::chrono::milliseconds idleTimeout, int64_t maxConns,
                                                  std::chrono::milliseconds expectContinue, bool keepAlive,
                                                  bool http2);

// The copy id in an artifact URL: the path segment after "/tasks/", or the whole rest when no
// further "/" follows; empty without "/tasks/".
std::string copyIDFromArtifactURL(const std::string& url);
// The digest an object-store ETag announces (32 hex digits, quotes stripped); empty otherwise and
// always empty for other kinds of source.
std::string md5ETag(const DownloadSource& src, const std::string& etag);

struct ContentRange {
  int64_t first = 0, last = 0, total = 0;  // total 0: "*"
};
std::optional<ContentRange> parseContentRange(const std::string& text);

// Success for 2xx; otherwise the service's error from at most 512 bytes of the body.
base::Status checkDownloadOK(const HttpResponse& resp);

ProbeResult probeSource(const base::Context& ctx, HttpClient& client, const DownloadSource& src);

// (number of chunks, chunk size) for a file of `total` bytes.
struct ChunkPlan {
  int64_t parts = 1, chunk = 0;
};
ChunkPlan planChunks(int64_t total, int64_t chunkMinSize, int64_t chunkMinCount, int64_t chunkMax);

struct PartState {
  int64_t total = 0, chunk = 0, parts = 0;
  std::vector<bool> done;
  // Bytes of each unfinished chunk final from its start, written when a download stops short so
  // that the next one asks only for the rest. Absent (all zero) in files saved without it.
  std::vector<int64_t> have;
};
std::optional<PartState> loadPartState(const std::string& path, int64_t total, int64_t chunk, int64_t parts);
int64_t partStateDone(const std::string& path);
base::Status savePartState(const std::string& path, const PartState& st);

// A download worker's fault as the error of the whole download. It carries base::WorkerFault:
// a fault is a defect here, not a bad source, so no other way of fetching is tried after it.
base::Error downloadWorkerFault(const std::string& what);

// Lower-case hex MD5 of a file, read in large blocks.
base::Result<std::string> fileMD5(const std::string& path);

class ProgressTracker {
 public:
  ProgressTracker(ProgressFunc fn, int64_t total, int64_t done);
  void add(int64_t n);
  void flush();

 private:
  ProgressFunc fn_;
  int64_t total_;
  std::mutex mu_;
  int64_t done_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace velloran::relay
