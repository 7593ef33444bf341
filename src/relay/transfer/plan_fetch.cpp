// A download plan becomes a verified file: probe the sources, then either stream the file from
// one source at a time or fetch it in chunks spread over all ranged sources, keeping the finished
// chunks in a part-state file so that the next attempt resumes. Only a file whose size (and,
// when the copy announced one, MD5 digest) matches is renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "base/text.h"
#include "relay/answers.h"
#include "relay/scrub.h"
#include "relay/transfer/chunked_fetch.h"
#include "relay/transfer/engine.h"
#include "relay/transfer/file_fetch.h"
#include "relay/transfer/follow_digest.h"

namespace velloran::relay {

using base::Error;
namespace fs = std::filesystem;

namespace {

Error err502(const std::string& msg) { return Error::api(502, "", msg); }

// A file that is not there is no error, and a failed removal is ignored.
void removeQuiet(const std::string& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

struct PartFetch {
  int64_t bytes = 0;
  std::string expectedMD5;
  std::optional<std::string> digest;  // computed while writing, when asked for and not spoilt
};

// Closes a descriptor on every exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands the descriptor to the caller, so the destructor does not close it a second time.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

struct Fetcher {
  const ClientPolicy policy;
  const PlanClients& clients;
  ProgressFunc progress;
  bool wantDigest = false;
  DownloadStats* stats = nullptr;
  const std::vector<DownloadSource>* planSources = nullptr;

  // Credits bytes to the source's place in the plan, found by URL and kind because the probed list
  // need not share the plan's order. Of two identical entries the first gets them all.
  void addSourceBytes(const DownloadSource& s, int64_t n) const {
    if (!stats || !planSources) return;
    for (size_t j = 0; j < planSources->size(); ++j) {
      if ((*planSources)[j].URL == s.URL && (*planSources)[j].Kind == s.Kind) {
        if (stats->sourceBytes.size() < planSources->size())
          stats->sourceBytes.resize(planSources->size());
        stats->sourceBytes[j] += n;
        return;
      }
    }
  }

  // The whole file in one stream from one source.
  base::Result<int64_t> single(const base::Context& ctx, const DownloadSource& src,
                               const std::string& part, std::optional<std::string>* digestOut) {
    // Truncating here means no byte of an earlier source or attempt survives into this stream.
    Fd f(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (f.fd < 0) return Error::fromErrno(errno, "open " + part);
    std::unique_ptr<ProgressTracker> tracker;
    // Declared before `digest`, whose callback reads it, so it is destroyed after it.
    std::atomic<int64_t> final{0};
    std::unique_ptr<FollowDigest> digest;
    FileFetchRequest r;
    r.url = src.URL;
    r.headers = mergeHeaders({{"Accept", "application/octet-stream"}}, src.Headers);
    r.fd = f.fd;
    r.accept = [&](const HttpResponse& resp) {
      if (resp.status < 200 || resp.status > 299) return false;
      const std::string len = resp.header("content-length");
      // Without a content length the total is -1: the tracker gets that, and no digest follows the
      // writes, so a wanted check reads the file afterwards.
      const int64_t total = len.empty() ? -1 : std::atoll(len.c_str());
      tracker = std::make_unique<ProgressTracker>(progress, total, 0);
      if (wantDigest && total > 0) {
        digest = std::make_unique<FollowDigest>(f.fd, total, [&final] { return final.load(); });
      }
      return true;
    };
    r.wrote = [&](int64_t at, int64_t n) {
      // The new end is stored before the digest is told, so that it finds these bytes final when
      // it looks.
      final.store(at + n);
      if (digest) digest->wrote(at);
      tracker->add(n);
    };
    FileFetch got = fetchIntoFile(ctx, *clientFor(src), r);
    auto fail = [&](Error e) -> base::Result<int64_t> {
      // The digest was given this descriptor and has to be gone before it is closed.
      digest.reset();
      ::close(f.release());
      removeQuiet(part);
      return e;
    };
    if (got.transportErr && got.written == 0 && !got.accepted)
      return fail(SafeErr(*got.transportErr, "无法连接服务器"));
    if (!got.accepted) return fail(Error::api(parseError(got.resp.status, got.resp.body)));
    // Reported ahead of a transport error, since `eachWhole` stops trying sources only when it
    // sees a storage fault.
    if (got.writeErr) return fail(*got.writeErr);
    if (got.transportErr) return fail(SafeErr(*got.transportErr, "无法连接服务器"));
    if (!tracker) tracker = std::make_unique<ProgressTracker>(progress, 0, 0);
    if (digest) *digestOut = digest->finish();
    digest.reset();
    // Closed by hand because a delayed write error may surface only here; the destructor would
    // swallow it.
    if (::close(f.release()) != 0) {
      const Error e = Error::fromErrno(errno, "close " + part);
      removeQuiet(part);
      return e;
    }
    tracker->flush();
    return got.written;
  }

  std::shared_ptr<HttpClient> clientFor(const DownloadSource& s) const {
    return (s.Kind == "r2" && clients.r2) ? clients.r2 : clients.fresh;
  }

  // Every source in turn, whole-file; the first success wins.
  base::Result<int64_t> eachWhole(const base::Context& ctx, const std::vector<PlanProbe>& probes,
                                  const std::string& part, std::optional<std::string>* digestOut) {
    // `probes` must not be empty, or there would be no error to return at the end; `savePlan`
    // turns an empty list away first. Bytes are credited for the source that succeeded only.
    std::optional<Error> last;
    for (const auto& p : probes) {
      auto n = single(ctx, p.src, part, digestOut);
      if (n) {
        addSourceBytes(p.src, *n);
        return n;
      }
      last = n.error();
      // The disk refusing a write refuses every source's bytes alike.
      if (ctx.err() || base::storageFaultWords(*last)) break;
    }
    return *last;
  }

  base::Result<int64_t> chunked(const base::Context& ctx,
                                const std::vector<DownloadSource>& sources, const std::string& part,
                                int64_t total, std::optional<std::string>* digestOut) {
    ChunkedFetch how{
        policy,     clients, progress,
        wantDigest, stats,   [this](const DownloadSource& s, int64_t n) { addSourceBytes(s, n); }};
    return fetchChunked(ctx, how, sources, part, total, digestOut);
  }
};

}  // namespace

// Fetches into `dest.part`, checks it and renames it to `dest`, so `dest` is untouched until the
// checks have passed. The lambda picks the way to fetch and returns the byte count, the expected
// MD5 and a digest if one was computed on the way; what follows it is common to all ways.
base::Result<int64_t> TransferEngine::savePlan(const base::Context& ctx, const DownloadPlan& plan,
                                               const std::string& dest, ProgressFunc progress,
                                               DownloadStats* stats) {
  if (plan.Sources.empty()) return err502("没有可用的下载源");
  if (stats) stats->sourceBytes.assign(plan.Sources.size(), 0);
  std::error_code ec;
  const fs::path dir = fs::path(dest).parent_path();
  // A bare file name has no parent path, and there is nothing to create.
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return base::storageFault(Error::fromErrno(ec.value(), "mkdir " + dir.string()), dir.string());
  }
  const std::string part = dest + ".part", statePath = part + ".json";
  const ClientPolicy policy = this->policy();
  const bool resume = policy.DownloadResume();
  // Without resuming, leftovers of an earlier run must not be mistaken for this one's.
  if (!resume) {
    removeQuiet(part);
    removeQuiet(statePath);
  }

  PlanClients clients = newPlanClients();
  // Declared after `clients`, so it closes them on every return while they still exist.
  struct Close {
    PlanClients& c;
    ~Close() { c.close(); }
  } closeOnExit{clients};

  // Choosing the way to fetch.
  auto fetched = [&]() -> base::Result<PartFetch> {
    std::vector<PlanProbe> probes = probePlanSources(ctx, clients, plan.Sources);
    if (probes.empty()) return err502("所有下载源都不可用");
    PartFetch pf;
    // The first probe that announced an MD5 decides; the plan's own value is used only when none
    // did.
    for (const auto& p : probes) {
      if (!p.md5.empty()) {
        pf.expectedMD5 = p.md5;
        break;
      }
    }
    if (pf.expectedMD5.empty()) pf.expectedMD5 = plan.ExpectedMD5;
    Fetcher f{policy, clients,      progress, !pf.expectedMD5.empty() && policy.DownloadVerify(),
              stats,  &plan.Sources};
    const PlanProbe& first = probes.front();
    if (!first.ranged) {
      // The fastest source ignores ranges: whole-file from each in turn, and no digest to check.
      f.wantDigest = false;
      auto n = f.eachWhole(ctx, probes, part, &pf.digest);
      if (!n) return n.error();
      // The empty MD5 switches off the check below even when the plan named one, which leaves the
      // size as the only test.
      return PartFetch{*n, "", std::nullopt};
    }
    if (first.total <= 0) return err502("无法确定文件大小");
    // Chunks need both a large enough file and a second source: a big file with one source is
    // still streamed whole.
    if (first.total >= policy.DownloadParallelMin() && probes.size() >= 2) {
      std::vector<DownloadSource> sources;
      for (const auto& p : probes) sources.push_back(p.src);
      auto n = f.chunked(ctx, sources, part, first.total, &pf.digest);
      if (n) {
        pf.bytes = *n;
        return pf;
      }
      // A stop keeps the part for the next download; it is no reason to fetch another way.
      if (ctx.err() || n.error().has<base::WorkerFault>() || base::storageFaultWords(n.error()) ||
          (resume && partStateDone(statePath) > 0)) {
        return n.error();
      }
      removeQuiet(part);
      // The state describes chunks of a file that is about to be replaced by a single stream.
      removeQuiet(statePath);
      pf.digest.reset();
      auto w = f.eachWhole(ctx, probes, part, &pf.digest);
      if (!w) return w.error();
      pf.bytes = *w;
      return pf;
    }
    auto w = f.eachWhole(ctx, probes, part, &pf.digest);
    if (!w) return w.error();
    pf.bytes = *w;
    return pf;
  }();

  if (!fetched) {
    // When resuming, whatever part and state remain are left for the next call to pick up.
    if (!resume) {
      removeQuiet(part);
      removeQuiet(statePath);
    }
    return base::storageFault(fetched.error(), dir.string());
  }
  if (fetched->bytes == 0) return err502("服务器返回空文件");
  struct stat sb {};
  if (::stat(part.c_str(), &sb) != 0 || sb.st_size != fetched->bytes)
    return err502("下载文件大小不符");
  if (!fetched->expectedMD5.empty() && policy.DownloadVerify()) {
    std::string got;
    // A digest computed during the writes saves reading the file again; otherwise the finished
    // part is hashed from disk.
    if (fetched->digest) {
      got = *fetched->digest;
    } else {
      auto d = fileMD5(part);
      if (!d) return d.error();
      got = *d;
    }
    // Hex digits may come in either case, so both sides are lowered first.
    if (base::toLowerASCII(got) != base::toLowerASCII(fetched->expectedMD5)) {
      // Both go even when resuming: the state would otherwise vouch for the bad bytes and every
      // later attempt would end in the same mismatch.
      removeQuiet(part);
      removeQuiet(statePath);
      return err502("下载文件校验失败（内容不一致）");
    }
  }
  // The part lies beside `dest`, so the rename stays in one directory and replaces an existing
  // `dest` in one step. The state is removed only afterwards, so a failed rename leaves the part
  // and its state together.
  if (::rename(part.c_str(), dest.c_str()) != 0)
    return base::storageFault(Error::fromErrno(errno, "rename " + part), dir.string());
  removeQuiet(statePath);
  return fetched->bytes;
}

}  // namespace velloran::relay
