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
#include "base/worker_group.h"
#include "relay/client.h"
#include "relay/scrub.h"
#include "relay/transfer/file_fetch.h"
#include "relay/transfer/follow_digest.h"

namespace velloran::relay {

using base::Error;
namespace fs = std::filesystem;

namespace {

Error err502(const std::string& msg) { return Error::api(502, "", msg); }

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
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

struct Fetcher {
  Client& c;
  const ClientPolicy policy;
  const PlanClients& clients;
  ProgressFunc progress;
  bool wantDigest = false;

  // The whole file in one stream from one source.
  base::Result<int64_t> single(const base::Context& ctx, const DownloadSource& src, const std::string& part,
                               std::optional<std::string>* digestOut) {
    Fd f(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (f.fd < 0) return Error::fromErrno(errno, "open " + part);
    std::unique_ptr<ProgressTracker> tracker;
    std::atomic<int64_t> final{0};
    std::unique_ptr<FollowDigest> digest;
    FileFetchRequest r;
    r.url = src.URL;
    r.headers = mergeHeaders({{"Accept", "application/octet-stream"}}, src.Headers);
    r.fd = f.fd;
    r.accept = [&](const HttpResponse& resp) {
      if (resp.status < 200 || resp.status > 299) return false;
      const std::string len = resp.header("content-length");
      const int64_t total = len.empty() ? -1 : std::atoll(len.c_str());
      tracker = std::make_unique<ProgressTracker>(progress, total, 0);
      if (wantDigest && total > 0) {
        digest = std::make_unique<FollowDigest>(f.fd, total, [&final] { return final.load(); });
      }
      return true;
    };
    r.wrote = [&](int64_t at, int64_t n) {
      final.store(at + n);
      if (digest) digest->wrote(at);
      tracker->add(n);
    };
    FileFetch got = fetchIntoFile(ctx, *clientFor(src), r);
    auto fail = [&](Error e) -> base::Result<int64_t> {
      digest.reset();
      ::close(f.release());
      removeQuiet(part);
      return e;
    };
    if (got.transportErr && got.written == 0 && !got.accepted) return fail(SafeErr(*got.transportErr, "无法连接服务器"));
    if (!got.accepted) return fail(Error::api(parseError(got.resp.status, got.resp.body)));
    if (got.writeErr) return fail(*got.writeErr);
    if (got.transportErr) return fail(SafeErr(*got.transportErr, "无法连接服务器"));
    if (!tracker) tracker = std::make_unique<ProgressTracker>(progress, 0, 0);
    if (digest) *digestOut = digest->finish();
    digest.reset();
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
    std::optional<Error> last;
    for (const auto& p : probes) {
      auto n = single(ctx, p.src, part, digestOut);
      if (n) return n;
      last = n.error();
      if (ctx.err()) break;
    }
    return *last;
  }

  base::Result<int64_t> chunked(const base::Context& ctx, const std::vector<DownloadSource>& sources,
                                const std::string& part, int64_t total, std::optional<std::string>* digestOut);
};

// What the workers of one chunked fetch share.
struct ChunkRun {
  const std::vector<DownloadSource>& sources;
  int fd;
  int64_t total, chunk, parts;
  std::string statePath;
  bool resume;
  PartState state;                       // done[] guarded by mu
  std::vector<std::atomic<int64_t>> wm;  // bytes of each chunk final from its start
  std::mutex mu;
  std::vector<int64_t> failed;
  ProgressTracker* tracker = nullptr;
  FollowDigest* digest = nullptr;

  ChunkRun(const std::vector<DownloadSource>& s, int64_t p) : sources(s), wm(static_cast<size_t>(p)) {}
  int64_t first(int64_t i) const { return chunk * i; }
  int64_t last(int64_t i) const { return std::min(total - 1, chunk * (i + 1) - 1); }
  int64_t size(int64_t i) const { return std::max<int64_t>(0, last(i) - first(i) + 1); }
};

}  // namespace

// One chunk, moving to the next source on every retry; only the missing rest of the range is
// asked for again.
base::Status fetchChunkMulti(const base::Context& ctx, const PlanClients& clients,
                             const std::vector<DownloadSource>& sources, int64_t i, int fd, int64_t s, int64_t e,
                             int64_t attempts, ProgressTracker* tracker,
                             const std::function<void(int64_t, int64_t)>& wrote) {
  if (attempts < 1) attempts = 1;
  std::optional<Error> last;
  for (int64_t k = 0; k < attempts; ++k) {
    if (k > 0) {
      if (auto why = base::sleepFor(ctx, std::chrono::milliseconds(500 * k))) return *why;
    }
    if (e < s) return {};
    const DownloadSource& src = sources[static_cast<size_t>((i + k) % static_cast<int64_t>(sources.size()))];
    RangedAttempt got =
        rangedAttempt(ctx, clients.forSource(src), RangedRequest{src.URL, src.Headers, fd, s, e, "无法连接下载源", wrote});
    // What arrived in order from the range's start is kept and the next attempt asks only for the
    // rest, unless the source overran the range: then none of its bytes are trusted.
    if (got.outcome != RangedOutcome::kOverflow) {
      if (tracker) tracker->add(got.written);
      s += got.written;
    }
    if (got.outcome == RangedOutcome::kComplete) return {};
    last = got.err;
  }
  return *last;
}

base::Result<int64_t> Fetcher::chunked(const base::Context& ctx, const std::vector<DownloadSource>& sources,
                                       const std::string& part, int64_t total,
                                       std::optional<std::string>* digestOut) {
  const ChunkPlan cp = planChunks(total, policy.DownloadChunkMinSize(), policy.DownloadChunkMinCount(),
                                  policy.DownloadChunkMax());
  const bool resume = policy.DownloadResume();
  const std::string statePath = part + ".json";
  std::optional<PartState> st;
  if (resume) {
    st = loadPartState(statePath, total, cp.chunk, cp.parts);
    struct stat sb {};
    if (st && (::stat(part.c_str(), &sb) != 0 || sb.st_size != total)) st.reset();
  }
  Fd f(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (f.fd < 0) return Error::fromErrno(errno, "open " + part);
  if (!st) {
    if (::ftruncate(f.fd, total) != 0) return Error::fromErrno(errno, "truncate " + part);
    st = PartState{total, cp.chunk, cp.parts, std::vector<bool>(static_cast<size_t>(cp.parts), false)};
    if (resume) (void)savePartState(statePath, *st);
  }
  ChunkRun run(sources, cp.parts);
  run.fd = f.fd;
  run.total = total;
  run.chunk = cp.chunk;
  run.parts = cp.parts;
  run.statePath = statePath;
  run.resume = resume;
  run.state = *st;
  std::vector<int64_t> pending;
  int64_t already = 0;
  for (int64_t i = 0; i < cp.parts; ++i) {
    if (run.state.done[static_cast<size_t>(i)]) {
      already += run.size(i);
      run.wm[static_cast<size_t>(i)].store(run.size(i));
    } else {
      pending.push_back(i);
    }
  }
  ProgressTracker tracker(progress, total, already);
  run.tracker = &tracker;
  struct Flush {
    ProgressTracker& t;
    ~Flush() { t.flush(); }
  } flushOnExit{tracker};
  if (pending.empty()) return total;

  std::unique_ptr<FollowDigest> digest;
  if (wantDigest) {
    // The hasher follows the leading chunks that are final, reading behind the writers.
    auto cursor = std::make_shared<int64_t>(0);
    digest = std::make_unique<FollowDigest>(f.fd, total, [&run, cursor] {
      int64_t& i = *cursor;
      while (i < run.parts && run.wm[static_cast<size_t>(i)].load() >= run.size(i)) ++i;
      return i >= run.parts ? run.total : run.first(i) + run.wm[static_cast<size_t>(i)].load();
    });
    run.digest = digest.get();
  }

  int64_t attempts = policy.DownloadChunkAttempts();
  for (int pass = 0; pass < 2; ++pass) {
    run.failed.clear();
    const size_t workers = std::min<size_t>(pending.size(), static_cast<size_t>(std::max<int64_t>(1, policy.DownloadChunkMax())));
    // The workers use this frame (the run, the pending list, the tracker): the group joins them
    // before any of it goes, and one worker's fault stops the others' transfers.
    auto [workCtx, stop] = base::Context::withCancel(ctx);
    std::mutex feedMu;
    size_t next = 0;
    base::WorkerGroup group(stop);
    for (size_t w = 0; w < workers; ++w) {
      group.start("chunk", [&] {
        for (;;) {
          int64_t i;
          {
            std::lock_guard lk(feedMu);
            if (next >= pending.size() || workCtx.err()) break;
            i = pending[next++];
          }
          const size_t ui = static_cast<size_t>(i);
          const int64_t s0 = run.first(i);
          auto wrote = [&run, s0, ui](int64_t at, int64_t n) {
            // Bytes of a chunk are final up to the highest point written from its start on.
            int64_t want = at + n - s0, cur = run.wm[ui].load();
            while (want > cur && !run.wm[ui].compare_exchange_weak(cur, want)) {
            }
            if (run.digest) run.digest->wrote(at);
          };
          // A retried chunk starts again from its first byte; the bytes it had are no longer final.
          if (pass > 0) {
            run.wm[ui].store(0);
            if (run.digest) run.digest->wrote(s0);
          }
          base::Status st = fetchChunkMulti(workCtx, clients, run.sources, i, run.fd, s0, run.last(i), attempts,
                                            run.tracker, wrote);
          std::lock_guard lk(run.mu);
          if (!st) {
            run.failed.push_back(i);
          } else if (!run.state.done[ui]) {
            run.state.done[ui] = true;
            run.wm[ui].store(run.size(i));
            if (run.resume) (void)savePartState(run.statePath, run.state);
          }
        }
      });
    }
    // A chunk a faulting worker held is not marked done, so the part state names only whole chunks.
    if (auto fault = group.wait()) return downloadWorkerFault(*fault);
    if (auto why = ctx.err()) return *why;
    if (run.failed.empty()) {
      if (digest) *digestOut = digest->finish();
      return total;
    }
    if (!policy.DownloadRetryQueue()) break;
    pending = run.failed;
    attempts += 2;
  }
  return err502("仍有 " + std::to_string(run.failed.size()) + " 个分片下载失败");
}

base::Result<int64_t> Client::SavePlan(const base::Context& ctx, const relay::DownloadPlan& plan,
                                       const std::string& dest) {
  return SavePlanWithProgress(ctx, plan, dest, nullptr);
}

base::Result<int64_t> Client::SavePlanWithProgress(const base::Context& ctx, const relay::DownloadPlan& plan,
                                                   const std::string& dest, ProgressFunc progress) {
  if (plan.Sources.empty()) return err502("没有可用的下载源");
  std::error_code ec;
  const fs::path dir = fs::path(dest).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Error::fromErrno(ec.value(), "mkdir " + dir.string());
  }
  const std::string part = dest + ".part", statePath = part + ".json";
  const ClientPolicy policy = Policy();
  const bool resume = policy.DownloadResume();
  if (!resume) {
    removeQuiet(part);
    removeQuiet(statePath);
  }

  PlanClients clients = newPlanClients();
  struct Close {
    PlanClients& c;
    ~Close() { c.close(); }
  } closeOnExit{clients};

  // Choosing the way to fetch.
  auto fetched = [&]() -> base::Result<PartFetch> {
    std::vector<PlanProbe> probes = probePlanSources(ctx, clients, plan.Sources);
    if (probes.empty()) return err502("所有下载源都不可用");
    PartFetch pf;
    for (const auto& p : probes) {
      if (!p.md5.empty()) {
        pf.expectedMD5 = p.md5;
        break;
      }
    }
    if (pf.expectedMD5.empty()) pf.expectedMD5 = plan.ExpectedMD5;
    Fetcher f{*this, policy, clients, progress, !pf.expectedMD5.empty() && policy.DownloadVerify()};
    const PlanProbe& first = probes.front();
    if (!first.ranged) {
      // The fastest source ignores ranges: whole-file from each in turn, and no digest to check.
      f.wantDigest = false;
      auto n = f.eachWhole(ctx, probes, part, &pf.digest);
      if (!n) return n.error();
      return PartFetch{*n, "", std::nullopt};
    }
    if (first.total <= 0) return err502("无法确定文件大小");
    if (first.total >= policy.DownloadParallelMin() && probes.size() >= 2) {
      std::vector<DownloadSource> sources;
      for (const auto& p : probes) sources.push_back(p.src);
      auto n = f.chunked(ctx, sources, part, first.total, &pf.digest);
      if (n) {
        pf.bytes = *n;
        return pf;
      }
      if (n.error().has<base::WorkerFault>() || (resume && partStateDone(statePath) > 0)) return n.error();
      removeQuiet(part);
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
    if (!resume) {
      removeQuiet(part);
      removeQuiet(statePath);
    }
    return fetched.error();
  }
  if (fetched->bytes == 0) return err502("服务器返回空文件");
  struct stat sb {};
  if (::stat(part.c_str(), &sb) != 0 || sb.st_size != fetched->bytes) return err502("下载文件大小不符");
  if (!fetched->expectedMD5.empty() && policy.DownloadVerify()) {
    std::string got;
    if (fetched->digest) {
      got = *fetched->digest;
    } else {
      auto d = fileMD5(part);
      if (!d) return d.error();
      got = *d;
    }
    if (base::toLowerASCII(got) != base::toLowerASCII(fetched->expectedMD5)) {
      removeQuiet(part);
      removeQuiet(statePath);
      return err502("下载文件校验失败（内容不一致）");
    }
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) return Error::fromErrno(errno, "rename " + part);
  removeQuiet(statePath);
  return fetched->bytes;
}

}  // namespace velloran::relay
