// A download plan becomes a verified file: probe the sources, then either stream the file from
// one source at a time or fetch it in chunks spread over all ranged sources, keeping the finished
// chunks in a part-state file so that the next attempt resumes. Only a file whose size (and,
// when the copy announced one, MD5 digest) matches is renamed into place.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>

#include "base/text.h"
#include "base/worker_group.h"
#include "relay/client.h"
#include "relay/scrub.h"
#include "relay/transfer/file_fetch.h"
#include "relay/transfer/follow_digest.h"
#include "relay/transfer/pacing.h"

namespace velloran::relay {

using base::Error;
namespace fs = std::filesystem;

namespace {

Error err502(const std::string& msg) { return Error::api(502, "", msg); }

void lowerThisThreadPriority() {
  constexpr int kStepBack = 10;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(19, now + kStepBack));
}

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
  DownloadStats* stats = nullptr;
  const std::vector<DownloadSource>* planSources = nullptr;

  void addSourceBytes(const DownloadSource& s, int64_t n) const {
    if (!stats || !planSources) return;
    for (size_t j = 0; j < planSources->size(); ++j) {
      if ((*planSources)[j].URL == s.URL && (*planSources)[j].Kind == s.Kind) {
        if (stats->sourceBytes.size() < planSources->size()) stats->sourceBytes.resize(planSources->size());
        stats->sourceBytes[j] += n;
        return;
      }
    }
  }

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
      if (n) {
        addSourceBytes(p.src, *n);
        return n;
      }
      last = n.error();
      if (ctx.err()) break;
    }
    return *last;
  }

  base::Result<int64_t> chunked(const base::Context& ctx, const std::vector<DownloadSource>& sources,
                                const std::string& part, int64_t total, std::optional<std::string>* digestOut);
};

using Clock = std::chrono::steady_clock;

// A range of one chunk, waiting for a worker.
struct Piece {
  int64_t chunk = 0, first = 0, last = 0;
};

// A range being fetched. `next` (the first byte not yet claimed by its writer) and `last` are
// guarded by `mu`: lowering `last` hands the bytes above it to another worker, and the writer
// claims each body piece before writing it, so no byte is ever written by both.
struct Span {
  int64_t chunk = 0;
  size_t src = 0;
  std::mutex mu;
  int64_t next = 0, last = 0;
  int64_t from = 0;  // `next` when the current attempt began
  Clock::time_point started;
  std::function<void()> cancel;  // ends the current attempt
  // The rest of a passed-over source's transfer, asked for afresh: too short to measure a source
  // (many give each answer a burst before their limit bites), so its speed is not counted.
  bool renewed = false;
};

// What the scheduler knows of one source.
struct SourceStat {
  double rate = 0;  // bytes per second of one connection, over its recent attempts
  bool measured = false;
  Clock::time_point measuredAt;
  int inflight = 0;
  int64_t lastPick = 0;
  int64_t bytes = 0;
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
  ProgressTracker* tracker = nullptr;
  FollowDigest* digest = nullptr;
  DownloadStats* stats = nullptr;

  std::mutex mu;  // everything below
  std::deque<Piece> queue;
  std::vector<Piece> failed;
  std::vector<Span*> flying;
  std::vector<int> open;  // pieces of each chunk not yet finished (queued, failed or in flight)
  std::vector<std::vector<std::pair<int64_t, int64_t>>> finished;  // [from, to) of a chunk, above its wm
  std::vector<SourceStat> src;
  int64_t picks = 0, probeEvery = 8, firstRound = 0;
  size_t lead = 0;  // the source expected quickest at the last pick
  std::vector<char> front;  // sources that take pieces from the file's start: the lead and its equals
  int64_t fetched = 0;  // bytes that arrived: written, or dropped past a lowered end
  std::atomic<int64_t> arrived{0};  // bytes written so far, for the pacer (no lock on the write path)
  size_t allowed = 0;               // workers that may hold a transfer now (the pacer's choice)

  ChunkRun(const std::vector<DownloadSource>& s, int64_t p)
      : sources(s), wm(static_cast<size_t>(p)), open(static_cast<size_t>(p)), finished(static_cast<size_t>(p)),
        src(s.size()), front(s.size(), 0) {}
  int64_t first(int64_t i) const { return chunk * i; }
  int64_t last(int64_t i) const { return std::min(total - 1, chunk * (i + 1) - 1); }
  int64_t size(int64_t i) const { return std::max<int64_t>(0, last(i) - first(i) + 1); }

  // A connection's speed on source s: what its attempts measured, or what its transfers begun
  // since show when that is less (the freshest word on a source that slowed down; older ones
  // would hold a recovered source down); below zero when nothing is known yet.
  double rateOf(size_t s, Clock::time_point now) {
    double sum = 0;
    int n = 0;
    for (Span* sp : flying) {
      if (sp->src != s) continue;
      std::lock_guard lk(sp->mu);
      if (!sp->cancel || (src[s].measured && sp->started < src[s].measuredAt)) continue;
      const double secs = std::chrono::duration<double>(now - sp->started).count();
      if (secs < 0.1) continue;
      sum += static_cast<double>(sp->next - sp->from) / secs;
      ++n;
    }
    if (!src[s].measured) return n ? sum / n : -1;
    return n ? std::min(src[s].rate, sum / n) : src[s].rate;
  }

  // The source expected to finish `bytes` first. A source nothing is known of yet counts as
  // fastest while it has no transfer, so that each is tried; once one is on its way it waits for
  // what that shows, as piling pieces on a source before a word of its speed would hand a slow one
  // every worker. Between equals the one with fewer transfers wins. A source passed over for a
  // while gets the next piece anyway (a probe), so one that was slow and recovered is noticed.
  size_t pick(int64_t bytes, bool allowProbe) {
    const Clock::time_point now = Clock::now();
    ++picks;
    if (allowProbe) {
      for (size_t s = 0; s < src.size(); ++s) {
        // A source with a transfer on its way is being measured already: a second probe would
        // only tie up another worker (with few workers, every one of them) on a slow source.
        if (picks - src[s].lastPick > probeEvery && s != lead && src[s].inflight == 0) {
          src[s].lastPick = picks;
          return s;
        }
      }
    }
    // Sources within half again of the quickest count as equals: measurements are noisy, and
    // spreading over equals keeps every one in use.
    constexpr double kTrying = std::numeric_limits<double>::infinity();
    std::vector<double> t(src.size());
    double quickest = kTrying;
    for (size_t s = 0; s < src.size(); ++s) {
      // The first round, which starts before anything could be measured, goes round the sources.
      const double r = picks <= firstRound ? -1 : rateOf(s, now);
      if (r >= 0) {
        t[s] = static_cast<double>(bytes) / std::max(r, 1.0);
      } else {
        t[s] = picks <= firstRound || src[s].inflight == 0 ? 0 : kTrying;
      }
      quickest = std::min(quickest, t[s]);
    }
    size_t best = src.size();
    for (size_t s = 0; s < src.size(); ++s) {
      if (quickest < kTrying && t[s] > quickest * 1.5) continue;
      if (best == src.size() || src[s].inflight < src[best].inflight ||
          (src[s].inflight == src[best].inflight && t[s] < t[best])) {
        best = s;
      }
    }
    src[best].lastPick = picks;
    // The lead is the quickest source (the first to answer the probe race while nothing is known).
    lead = 0;
    for (size_t s = 1; s < src.size(); ++s) {
      if (t[s] < t[lead]) lead = s;
    }
    // Its equals take the file's start with it, so that the digest, which follows the leading
    // final bytes, is fed at their joint speed. Before anything is measured only the lead does: a
    // slow source among the first would hold the start until it is found out.
    for (size_t s = 0; s < src.size(); ++s) {
      front[s] = s == lead || (picks > firstRound && quickest < kTrying && t[s] <= quickest * 1.5);
    }
    return best;
  }

  // A transfer is judged by what it shows itself, and only once its first bytes had time to come.
  static constexpr double kShownAfter = 0.25;  // seconds
  // Less than this left is not worth a fresh request: its start costs more than it could save.
  static constexpr int64_t kMinPiece = 256 << 10;

  // A source passed over for a while is probed (see `pick`) even while a transfer of its own is
  // on its way, but not with another worker: that transfer's rest is asked for again on a fresh
  // request, which the asking worker takes, and the old request ends. A transfer keeps the rate it
  // began with on many paths (a connection throttled on its own, a congested route), so only a
  // new one shows whether the source recovered; the number of workers on the source stays the
  // same, and every byte already written is kept. Transfers below the next queued piece are left
  // to the early takeover, which hands them to a quicker source (the digest waits for them), and
  // a transfer only just begun (or renewed) has shown nothing yet.
  std::optional<std::pair<Piece, size_t>> renew(bool front) {
    const Clock::time_point now = Clock::now();
    const int64_t below = front && !queue.empty() ? queue.front().first : -1;
    for (size_t s = 0; s < src.size(); ++s) {
      if (s == lead || src[s].inflight == 0 || picks - src[s].lastPick <= probeEvery) continue;
      Span* oldest = nullptr;
      for (Span* sp : flying) {
        // `started` is written with run.mu held, as here; the rest of a span needs its own lock.
        if (sp->src != s || (oldest && sp->started >= oldest->started)) continue;
        if (std::chrono::duration<double>(now - sp->started).count() < kShownAfter) continue;
        std::lock_guard lk(sp->mu);
        if (sp->cancel && sp->next >= below && sp->last - sp->next + 1 >= kMinPiece) oldest = sp;
      }
      if (!oldest) continue;
      std::lock_guard lk(oldest->mu);
      Piece p{oldest->chunk, oldest->next, oldest->last};
      oldest->last = p.first - 1;
      oldest->cancel();
      ++open[static_cast<size_t>(p.chunk)];
      src[s].lastPick = picks;
      if (stats) ++stats->renewals;
      return std::make_pair(p, s);
    }
    return std::nullopt;
  }

  // The endgame: with nothing left to start, the upper part of the transfer expected to finish
  // last goes to the source expected to be quickest, split so that both end about together. The
  // slow writer keeps the lower part and stops at its new end; when its share would be tiny it
  // gives up the whole rest and its attempt is ended.
  //
  // Before that (`front`), only transfers below the next queued piece are taken over, lowest
  // first, and only from a source clearly slower than the one taking it: the digest follows the
  // leading final bytes and would wait for each of them in turn. Every one of them is a
  // candidate, not just the lowest, so several slow transfers at the front (a first round that
  // gave the slow source the file's start) are all handed on at once.
  std::optional<std::pair<Piece, size_t>> takeOver(bool front) {
    constexpr int64_t kMinKeep = 64 << 10;
    constexpr double kRequestCost = 0.05;  // seconds a new request costs before bytes flow
    const Clock::time_point now = Clock::now();
    const int64_t below = front && !queue.empty() ? queue.front().first : std::numeric_limits<int64_t>::max();
    // Taking from the front goes to the source measured quickest, which the first round's lead
    // (chosen before anything was known) need not be.
    size_t quick = lead;
    double quickest = -1;
    if (front) {
      for (size_t s = 0; s < src.size(); ++s) {
        const double r = rateOf(s, now);
        if (r > quickest) quickest = r, quick = s;
      }
    }
    Span* worst = nullptr;
    double worstT = 0, worstRate = 0;
    int64_t worstAt = 0;
    for (Span* sp : flying) {
      std::lock_guard lk(sp->mu);
      const int64_t left = sp->last - sp->next + 1;
      // A span between attempts waits out its back-off on purpose; its next source is chosen.
      if (left < kMinPiece || !sp->cancel || sp->next >= below) continue;
      // Taking over fresh transfers would end ones that were never slow.
      const double secs = std::chrono::duration<double>(now - sp->started).count();
      if (secs < kShownAfter) continue;
      const double r = std::max(1.0, static_cast<double>(sp->next - sp->from) / secs);
      const double t = static_cast<double>(left) / r;
      if (front) {
        // Only a clearly slow one is worth a request; of those the digest needs the lowest first.
        if (sp->src == quick || quickest < 2 * r || (worst && sp->next > worstAt)) continue;
      } else if (worst && t <= worstT) {
        continue;
      }
      worst = sp;
      worstT = t;
      worstRate = r;
      worstAt = sp->next;
    }
    if (!worst) return std::nullopt;
    const size_t to = front ? quick : pick(static_cast<int64_t>(worstT * worstRate), false);
    double rb = rateOf(to, now);
    if (rb < 0) rb = worstRate;
    rb = std::max(rb, 1.0);
    std::lock_guard lk(worst->mu);
    const int64_t left = worst->last - worst->next + 1;
    if (left < kMinPiece) return std::nullopt;
    const double both = static_cast<double>(left) / (worstRate + rb);
    if (worstT - both < kRequestCost || (front && rb < 2 * worstRate)) return std::nullopt;
    int64_t keep = static_cast<int64_t>(static_cast<double>(left) * worstRate / (worstRate + rb));
    if (keep < kMinKeep) keep = 0;
    if (left - keep < kMinPiece) return std::nullopt;
    Piece p{worst->chunk, worst->next + keep, worst->last};
    worst->last = p.first - 1;
    if (keep == 0 && worst->cancel) worst->cancel();
    ++open[static_cast<size_t>(p.chunk)];
    if (stats) ++stats->takeovers;
    return std::make_pair(p, to);
  }

  // A piece's bytes are all written: its chunk's watermark moves over every finished piece that
  // now joins it, and the chunk is done once no piece of it is left.
  void finishPiece(const Piece& p) {
    const size_t ui = static_cast<size_t>(p.chunk);
    auto& fin = finished[ui];
    fin.emplace_back(p.first - first(p.chunk), p.last + 1 - first(p.chunk));
    std::sort(fin.begin(), fin.end());
    int64_t cur = wm[ui].load();
    for (;;) {
      int64_t to = cur;
      for (const auto& [a, b] : fin) {
        if (a <= to && b > to) to = b;
      }
      if (to == cur || wm[ui].compare_exchange_weak(cur, to)) break;
    }
    std::erase_if(fin, [&](const auto& r) { return r.second <= wm[ui].load(); });
    if (--open[ui] == 0 && !state.done[ui]) {
      state.done[ui] = true;
      wm[ui].store(size(p.chunk));
      if (resume) (void)savePartState(statePath, state);
    }
    // After the watermark's last move: the hasher wakes for writes, not for watermarks.
    if (digest) digest->wrote(first(p.chunk) + wm[ui].load());
  }
};

// One piece, moving to the next source on every retry and asking only for its missing rest. It
// may lose its upper part to the endgame while it runs; it is finished when its (possibly
// lowered) end is reached.
bool fetchPiece(const base::Context& ctx, const PlanClients& clients, ChunkRun& run, Span& sp, int64_t attempts) {
  if (attempts < 1) attempts = 1;
  const size_t ui = static_cast<size_t>(sp.chunk);
  const int64_t s0 = run.first(sp.chunk);
  auto wrote = [&run, s0, ui](int64_t at, int64_t n) {
    run.arrived.fetch_add(n, std::memory_order_relaxed);
    // The watermark follows only a writer that continues it: a piece above a gap leaves it be.
    int64_t cur = at - s0;
    run.wm[ui].compare_exchange_strong(cur, at + n - s0);
    if (run.digest) run.digest->wrote(at);
  };
  auto claim = [&sp](int64_t at, int64_t n) {
    std::lock_guard lk(sp.mu);
    const int64_t mine = std::clamp<int64_t>(sp.last + 1 - at, 0, n);
    sp.next = at + mine;
    return mine;
  };
  size_t source = sp.src;
  for (int64_t k = 0; k < attempts; ++k) {
    if (k > 0) {
      if (base::sleepFor(ctx, std::chrono::milliseconds(500 * k))) return false;
      source = (source + 1) % run.sources.size();
    }
    auto [attemptCtx, cancel] = base::Context::withCancel(ctx);
    int64_t s, e;
    {
      std::lock_guard lk(run.mu);
      std::lock_guard sl(sp.mu);
      if (sp.next > sp.last) return true;
      if (sp.src != source) {
        --run.src[sp.src].inflight;
        ++run.src[source].inflight;
        sp.src = source;
      }
      s = sp.next, e = sp.last;
      sp.from = s;
      sp.started = Clock::now();
      sp.cancel = cancel;
    }
    const DownloadSource& src = run.sources[source];
    RangedAttempt got = rangedAttempt(attemptCtx, clients.forSource(src),
                                      RangedRequest{src.URL, src.Headers, run.fd, s, e, "无法连接下载源", wrote, claim});
    bool emptied;
    {
      std::lock_guard lk(run.mu);
      std::lock_guard sl(sp.mu);
      sp.cancel = nullptr;
      // What arrived in order from the range's start is kept and the next attempt asks only for
      // the rest, unless the source overran the range: then none of its bytes are trusted.
      sp.next = got.outcome == RangedOutcome::kOverflow ? s : s + got.written;
      emptied = sp.next > sp.last;
      SourceStat& st = run.src[source];
      // An attempt ended by a takeover says nothing of its source's speed.
      if (!sp.renewed && (!emptied || got.outcome == RangedOutcome::kComplete)) {
        const double secs = std::max(1e-3, std::chrono::duration<double>(Clock::now() - sp.started).count());
        const double sample = static_cast<double>(got.written) / secs;
        st.rate = st.measured ? (st.rate + sample) / 2 : sample;
        st.measured = true;
        st.measuredAt = Clock::now();
      }
      st.bytes += got.written;
      run.fetched += got.written + got.discarded;
    }
    if (got.outcome != RangedOutcome::kOverflow && run.tracker) run.tracker->add(got.written);
    if (ctx.err()) return false;
    if (got.outcome == RangedOutcome::kComplete || emptied) return true;
  }
  return false;
}

// Measures the run in windows for the pacing, and applies what it decides to the workers' gate.
class Pacer {
 public:
  Pacer(ChunkRun& run, size_t most, size_t first) : run_(run), pacing_(first, most) {}

  // Looks at the run and answers when it next wants to, or nothing once the count is settled.
  std::optional<Clock::time_point> tick(Clock::time_point now) {
    const int64_t bytes = run_.arrived.load(std::memory_order_relaxed);
    if (!measuring_) {
      // A window opens once the transfers of the last change had time to open: their connecting
      // says nothing of the rate (and before the first bytes, nothing at all is known).
      if (now < settleUntil_) return settleUntil_;
      if (bytes == 0) return now + kFirstBytesLook;
      measuring_ = true;
      windowStart_ = now;
      windowBytes_ = bytes;
      windowLag_ = hashLag();
      return windowStart_ + kWindow;
    }
    if (now < windowStart_ + kWindow) return windowStart_ + kWindow;
    const int64_t got = bytes - windowBytes_;
    const double rate = static_cast<double>(got) / std::chrono::duration<double>(now - windowStart_).count();
    // Final bytes the hash has not read yet: growing, the hash cannot keep up. (Bytes waiting
    // behind a gap do not count: a slow piece at the front holds the hash without its fault.)
    const int64_t grew = hashLag() - windowLag_;
    const bool behind = run_.digest && grew > std::max<int64_t>(kLagSlack, got / 10);
    const size_t next = pacing_.measured(rate, behind);
    {
      std::lock_guard lk(run_.mu);
      run_.allowed = next;
    }
    measuring_ = false;
    settleUntil_ = now + kSettle;
    if (pacing_.settled()) return std::nullopt;
    return settleUntil_;
  }

 private:
  static constexpr auto kSettle = std::chrono::milliseconds(150);
  static constexpr auto kWindow = std::chrono::milliseconds(350);
  // How soon the first bytes are looked for again: a window's start is only that late.
  static constexpr auto kFirstBytesLook = std::chrono::milliseconds(20);
  static constexpr int64_t kLagSlack = 8 << 20;

  // The leading final bytes (as the hash sees them) less what it has read.
  int64_t hashLag() {
    if (!run_.digest) return 0;
    while (cursor_ < run_.parts && run_.wm[static_cast<size_t>(cursor_)].load() >= run_.size(cursor_)) ++cursor_;
    const int64_t final =
        cursor_ >= run_.parts ? run_.total : run_.first(cursor_) + run_.wm[static_cast<size_t>(cursor_)].load();
    return std::max<int64_t>(0, final - run_.digest->hashed());
  }

  ChunkRun& run_;
  ConnectionPacing pacing_;
  bool measuring_ = false;
  Clock::time_point windowStart_, settleUntil_;
  int64_t windowBytes_ = 0, windowLag_ = 0;
  int64_t cursor_ = 0;
};

}  // namespace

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
    st = PartState{total, cp.chunk, cp.parts, std::vector<bool>(static_cast<size_t>(cp.parts), false),
                   std::vector<int64_t>(static_cast<size_t>(cp.parts), 0)};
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
  // Chunks stay the unit of the part state; the pieces a worker takes are smaller, so that the
  // scheduler decides often enough for speed to tell.
  constexpr int64_t kPieceMin = 4 << 20;
  const int64_t perChunk = std::clamp<int64_t>(cp.chunk / kPieceMin, 1, 8);
  const int64_t piece = (cp.chunk + perChunk - 1) / perChunk;
  int64_t already = 0;
  run.state.have.resize(static_cast<size_t>(cp.parts), 0);
  for (int64_t i = 0; i < cp.parts; ++i) {
    const size_t ui = static_cast<size_t>(i);
    // What an earlier download that stopped short left of the chunk is kept; only the rest is asked for.
    const int64_t have = std::clamp<int64_t>(run.state.have[ui], 0, run.size(i));
    if (!run.state.done[ui] && have == run.size(i)) run.state.done[ui] = true;
    if (run.state.done[ui]) {
      already += run.size(i);
      run.wm[ui].store(run.size(i));
      continue;
    }
    already += have;
    run.wm[ui].store(have);
    for (int64_t a = run.first(i) + have; a <= run.last(i); a += piece) {
      run.queue.push_back(Piece{i, a, std::min(run.last(i), a + piece - 1)});
      ++run.open[static_cast<size_t>(i)];
    }
  }
  ProgressTracker tracker(progress, total, already);
  run.tracker = &tracker;
  run.stats = stats;
  struct Flush {
    ProgressTracker& t;
    ~Flush() { t.flush(); }
  } flushOnExit{tracker};
  auto report = [&] {
    if (!stats) return;
    std::lock_guard lk(run.mu);
    stats->fetchedTwice += std::max<int64_t>(0, run.fetched - (total - already));
    for (size_t j = 0; j < sources.size(); ++j) addSourceBytes(sources[j], run.src[j].bytes);
  };
  if (run.queue.empty()) return total;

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
    if (pass > 0) {
      run.queue.assign(run.failed.begin(), run.failed.end());
      run.failed.clear();
    }
    const size_t workers =
        std::min<size_t>(run.queue.size(), static_cast<size_t>(std::max<int64_t>(1, policy.DownloadChunkMax())));
    run.probeEvery = std::max<int64_t>(4, 2 * static_cast<int64_t>(workers));
    const size_t firstCount = std::min(workers, sources.size());
    {
      std::lock_guard lk(run.mu);
      run.allowed = firstCount;
    }
    if (pass == 0) run.firstRound = static_cast<int64_t>(firstCount);
    // The workers use this frame (the run, the tracker): the group joins them before any of it
    // goes, and one worker's fault stops the others' transfers.
    // Named apart (not a structured binding): the workers' lambdas capture them.
    auto work = base::Context::withCancel(ctx);
    const base::Context& workCtx = work.first;
    const auto& stop = work.second;
    base::WorkerGroup group(stop);
    size_t live = workers;  // guarded by run.mu
    // Ended by the last worker to leave, so that the pacer's sleep does not hold up the join.
    auto pacerLife = base::Context::withCancel(workCtx);
    const base::Context& pacerCtx = pacerLife.first;
    const auto& pacerDone = pacerLife.second;
    if (firstCount < workers) {
      group.start("chunk-pacer", [&] {
        Pacer pacer(run, workers, firstCount);
        for (;;) {
          const auto next = pacer.tick(Clock::now());
          if (!next) break;
          if (base::sleepFor(pacerCtx, *next - Clock::now())) break;
        }
      });
    }
    for (size_t w = 0; w < workers; ++w) {
      group.start("chunk", [&, w] {
        // On a machine with few cores the writers outnumber the one thread that hashes behind
        // them; left equal they starve it, and its backlog becomes the download's tail. The
        // writers step back a little (the thread's own nice value; nothing else changes).
        if (run.digest) lowerThisThreadPriority();
        struct Gone {
          ChunkRun& run;
          size_t& live;
          const std::function<void()>& last;
          ~Gone() {
            std::lock_guard lk(run.mu);
            if (--live == 0) last();
          }
        } gone{run, live, pacerDone};
        for (;;) {
          Span sp;
          bool tookOver = false, idle = false, held = false, renewed = false;
          int64_t end = 0;  // the span's end as handed out (others may lower it once it flies)
          {
            std::lock_guard lk(run.mu);
            if (workCtx.err()) break;
            Piece p;
            std::optional<std::pair<Piece, size_t>> t;
            if (w >= run.allowed) {
              // Held back by the pacer: it may yet let this worker in, until there is nothing left.
              if (run.queue.empty() && run.flying.empty()) break;
              idle = held = true;
            } else if (!run.queue.empty() && run.digest && (t = run.takeOver(true))) {
              p = t->first;
              sp.src = t->second;
              tookOver = true;
            } else if (!run.queue.empty() && (t = run.renew(run.digest != nullptr))) {
              p = t->first;
              sp.src = t->second;
              renewed = true;
            } else if (!run.queue.empty()) {
              // A probe is a whole piece: a short one would measure only how a source starts (some
              // give each answer a burst before their limit bites), and the endgame bounds its cost.
              sp.src = run.pick(run.queue.front().last - run.queue.front().first + 1, true);
              // The lead takes the file from its start, the others from its end: a slower piece low
              // in the file would hold the digest, which follows the leading bytes that are final.
              if (run.front[sp.src]) {
                p = run.queue.front();
                run.queue.pop_front();
              } else {
                p = run.queue.back();
                run.queue.pop_back();
              }
            } else if ((t = run.takeOver(false))) {
              p = t->first;
              sp.src = t->second;
              tookOver = true;
            } else if (run.flying.empty()) {
              break;
            } else {
              // Nothing worth taking over yet (a transfer only just begun shows no speed): look again soon.
              idle = true;
            }
            if (!idle) {
              sp.chunk = p.chunk;
              sp.next = p.first;
              sp.last = end = p.last;
              sp.started = Clock::now();
              sp.from = p.first;
              sp.renewed = renewed;
              ++run.src[sp.src].inflight;
              run.flying.push_back(&sp);
              if (run.stats) {
                run.stats->mostTransfers = std::max(run.stats->mostTransfers, static_cast<int64_t>(run.flying.size()));
              }
            }
          }
          if (idle) {
            if (base::sleepFor(workCtx, std::chrono::milliseconds(held ? 20 : 5))) break;
            continue;
          }
          const int64_t first = sp.next;
          bool ok;
          {
            // Others look at the span while it flies: it leaves their sight on every way out,
            // a worker's fault included.
            struct Leave {
              ChunkRun& run;
              Span& sp;
              ~Leave() {
                std::lock_guard lk(run.mu);
                std::erase(run.flying, &sp);
                --run.src[sp.src].inflight;
              }
            } leave{run, sp};
            if (tookOver && run.stats && run.stats->onTakeover) run.stats->onTakeover();
            ok = fetchPiece(workCtx, clients, run, sp, attempts);
          }
          std::lock_guard lk(run.mu);
          std::lock_guard sl(sp.mu);
          if (ok) {
            run.finishPiece(Piece{sp.chunk, first, sp.last});
            // A renewed transfer that ran to its end (nothing took it over) may show a source that
            // recovered: the source's next piece is a probe, a whole piece that measures it.
            if (sp.renewed && sp.last == end) run.src[sp.src].lastPick = run.picks - run.probeEvery - 1;
          } else {
            // Only what is missing is asked for again; bytes above it may be untrusted (an
            // overrun), so the watermark goes back to it.
            const size_t ui = static_cast<size_t>(sp.chunk);
            const int64_t keep = sp.next - run.first(sp.chunk);
            int64_t cur = run.wm[ui].load();
            while (cur > keep && !run.wm[ui].compare_exchange_weak(cur, keep)) {
            }
            if (run.digest) run.digest->wrote(sp.next);
            run.failed.push_back(Piece{sp.chunk, sp.next, sp.last});
          }
        }
      });
    }
    // A chunk a faulting worker held is not marked done, so the part state names only whole chunks.
    if (auto fault = group.wait()) return downloadWorkerFault(*fault);
    if (auto why = ctx.err()) {
      // Stopped short (the task deleted, the program stopping): every chunk's final bytes are
      // kept, on disk before the state that names them, so the next download fetches only the rest.
      if (resume && ::fdatasync(f.fd) == 0) {
        for (int64_t i = 0; i < run.parts; ++i) {
          const size_t ui = static_cast<size_t>(i);
          run.state.have[ui] = run.state.done[ui] ? 0 : run.wm[ui].load();
        }
        (void)savePartState(statePath, run.state);
      }
      return *why;
    }
    if (run.failed.empty()) {
      if (digest) *digestOut = digest->finish();
      report();
      return total;
    }
    if (!policy.DownloadRetryQueue()) break;
    attempts += 2;
  }
  std::vector<int64_t> chunks;
  for (const Piece& p : run.failed) chunks.push_back(p.chunk);
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  return err502("仍有 " + std::to_string(chunks.size()) + " 个分片下载失败");
}

base::Result<int64_t> Client::SavePlan(const base::Context& ctx, const relay::DownloadPlan& plan,
                                       const std::string& dest) {
  return SavePlanWithProgress(ctx, plan, dest, nullptr);
}

base::Result<int64_t> Client::SavePlanWithProgress(const base::Context& ctx, const relay::DownloadPlan& plan,
                                                   const std::string& dest, ProgressFunc progress,
                                                   DownloadStats* stats) {
  if (plan.Sources.empty()) return err502("没有可用的下载源");
  if (stats) stats->sourceBytes.assign(plan.Sources.size(), 0);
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
    Fetcher f{*this, policy, clients, progress, !pf.expectedMD5.empty() && policy.DownloadVerify(), stats,
              &plan.Sources};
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
      // A stop keeps the part for the next download; it is no reason to fetch another way.
      if (ctx.err() || n.error().has<base::WorkerFault>() || (resume && partStateDone(statePath) > 0)) {
        return n.error();
      }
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
