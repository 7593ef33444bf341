// The workers of a chunked download and what they share. The choices (which piece, from where,
// which transfer to take over or renew) are the scheduler's; this file carries them out: transfers,
// retries, the part file's watermarks, the digest that follows them and the pacer that sets how
// many workers transfer at once.
#include "relay/transfer/chunked_fetch.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/worker_group.h"
#include "relay/transfer/file_fetch.h"
#include "relay/transfer/follow_digest.h"
#include "relay/transfer/pacing.h"
#include "relay/transfer/part_file.h"
#include "relay/transfer/piece_scheduler.h"

namespace velloran::relay {

using base::Error;

namespace {

using Clock = std::chrono::steady_clock;

void lowerThisThreadPriority() {
  constexpr int kStepBack = 10;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(19, now + kStepBack));
}

// A range being fetched, as its writer sees it. `next` (the first byte not yet claimed by the
// writer) and `last` are guarded by `mu`: lowering `last` hands the bytes above it to another
// worker, and the writer claims each body piece before writing it, so no byte is ever written by
// both.
struct Span {
  uint64_t id = 0;
  int64_t chunk = 0;
  std::mutex mu;
  int64_t next = 0, last = 0;
  std::function<void()> cancel;  // ends the current attempt
};

// What the workers of one chunked fetch share.
struct ChunkRun {
  ChunkRun(const std::vector<DownloadSource>& s, PartFile& p, bool digestFollows)
      : sources(s), part(p), sched(s.size(), digestFollows) {}

  const std::vector<DownloadSource>& sources;
  PartFile& part;
  ProgressTracker* tracker = nullptr;
  FollowDigest* digest = nullptr;
  DownloadStats* stats = nullptr;
  std::atomic<int64_t> arrived{
      0};  // bytes written so far, for the pacer (no lock on the write path)

  // Ends the pass's transfers (set for each pass): a file that refuses a write refuses every
  // source's bytes alike, so the first such refusal stops the download.
  std::function<void()> stopPass;

  std::mutex mu;  // everything below, and the part file's chunk states
  PieceScheduler sched;
  std::vector<Span*> flying;
  std::optional<Error> fileFault;  // the first write the part file refused

  void refused(const Error& e) {
    {
      std::lock_guard lk(mu);
      if (!fileFault) fileFault = e;
    }
    if (stopPass) stopPass();
  }

  // The scheduler's answer for worker w, given with every writer held still (mu held): it sees
  // where each transfer is, and the end it lowers is never being written past meanwhile.
  Next decide(size_t w) {
    // Taken in address order: a worker's span lives in its frame, so the same lock comes back at
    // another place in `flying` with each piece, and only one order for all keeps the lock graph
    // free of cycles (the run's lock already keeps two decisions apart).
    std::vector<Span*> held(flying);
    std::sort(held.begin(), held.end(), std::less<Span*>());
    std::vector<std::unique_lock<std::mutex>> still;
    still.reserve(held.size());
    for (Span* sp : held) {
      still.emplace_back(sp->mu);
      sched.wrote(sp->id, sp->next);
    }
    Next n = sched.next(w, Clock::now());
    if (n.cut != 0) {
      for (Span* sp : flying) {
        if (sp->id != n.cut) continue;
        sp->last = n.cutLast;
        if (n.endAttempt && sp->cancel) sp->cancel();
      }
    }
    return n;
  }
};

// One piece, moving to the next source on every retry and asking only for its missing rest. It
// may lose its upper part to the endgame while it runs; it is finished when its (possibly
// lowered) end is reached.
bool fetchPiece(const base::Context& ctx, const PlanClients& clients, ChunkRun& run, Span& sp,
                size_t source, int64_t attempts) {
  if (attempts < 1) attempts = 1;
  const int64_t chunk = sp.chunk;
  auto wrote = [&run, chunk](int64_t at, int64_t n) {
    run.arrived.fetch_add(n, std::memory_order_relaxed);
    run.part.wrote(chunk, at, n);
    if (run.digest) run.digest->wrote(at);
  };
  auto claim = [&sp](int64_t at, int64_t n) {
    std::lock_guard lk(sp.mu);
    const int64_t mine = std::clamp<int64_t>(sp.last + 1 - at, 0, n);
    sp.next = at + mine;
    return mine;
  };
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
      const auto range = run.sched.attemptBegins(sp.id, source, Clock::now());
      if (!range) return true;
      s = range->first, e = range->last;
      sp.cancel = cancel;
    }
    const DownloadSource& src = run.sources[source];
    RangedAttempt got = rangedAttempt(
        attemptCtx, clients.forSource(src),
        RangedRequest{src.URL, src.Headers, run.part.fd(), s, e, "无法连接下载源", wrote, claim});
    bool emptied;
    {
      std::lock_guard lk(run.mu);
      std::lock_guard sl(sp.mu);
      sp.cancel = nullptr;
      // What arrived in order from the range's start is kept and the next attempt asks only for
      // the rest, unless the source overran the range: then none of its bytes are trusted.
      sp.next = got.outcome == RangedOutcome::kOverflow ? s : s + got.written;
      emptied = run.sched.attemptEnded(sp.id, sp.next, got.written, got.discarded,
                                       got.outcome == RangedOutcome::kComplete, Clock::now());
    }
    if (got.outcome != RangedOutcome::kOverflow && run.tracker) run.tracker->add(got.written);
    if (got.outcome == RangedOutcome::kWriteError) {
      run.refused(got.err ? *got.err : Error("write"));
      return false;
    }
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
    const double rate =
        static_cast<double>(got) / std::chrono::duration<double>(now - windowStart_).count();
    // Final bytes the hash has not read yet: growing, the hash cannot keep up. (Bytes waiting
    // behind a gap do not count: a slow piece at the front holds the hash without its fault.)
    const int64_t grew = hashLag() - windowLag_;
    const bool behind = run_.digest && grew > std::max<int64_t>(kLagSlack, got / 10);
    const size_t next = pacing_.measured(rate, behind);
    {
      std::lock_guard lk(run_.mu);
      run_.sched.allow(next);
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
    return std::max<int64_t>(0, run_.part.finalFrom(cursor_) - run_.digest->hashed());
  }

  ChunkRun& run_;
  ConnectionPacing pacing_;
  bool measuring_ = false;
  Clock::time_point windowStart_, settleUntil_;
  int64_t windowBytes_ = 0, windowLag_ = 0;
  int64_t cursor_ = 0;
};

// One worker: asks the scheduler, carries out its answer, reports back, until nothing is left.
void runWorker(const base::Context& workCtx, const PlanClients& clients, ChunkRun& run, size_t w,
               int64_t attempts) {
  for (;;) {
    Span sp;
    Next n;
    {
      std::lock_guard lk(run.mu);
      if (workCtx.err()) break;
      n = run.decide(w);
      if (n.kind == Next::Kind::kFinish) break;
      if (n.kind != Next::Kind::kWait) {
        sp.id = n.transfer;
        sp.chunk = n.piece.chunk;
        sp.next = n.piece.first;
        sp.last = n.piece.last;
        run.flying.push_back(&sp);
        if (run.stats) {
          if (n.kind == Next::Kind::kTakeOver) ++run.stats->takeovers;
          if (n.kind == Next::Kind::kRenew) ++run.stats->renewals;
          run.stats->mostTransfers =
              std::max(run.stats->mostTransfers, static_cast<int64_t>(run.flying.size()));
        }
      }
    }
    if (n.kind == Next::Kind::kWait) {
      if (base::sleepFor(workCtx, n.wait)) break;
      continue;
    }
    // Others look at the span while it flies: it leaves their sight on every way out, a worker's
    // fault included.
    struct Leave {
      ChunkRun& run;
      Span& sp;
      bool reported = false;
      ~Leave() {
        if (reported) return;
        std::lock_guard lk(run.mu);
        std::erase(run.flying, &sp);
        run.sched.dropped(sp.id);
      }
    } leave{run, sp};
    if (n.kind == Next::Kind::kTakeOver && run.stats && run.stats->onTakeover)
      run.stats->onTakeover();
    const bool ok = fetchPiece(workCtx, clients, run, sp, n.source, attempts);
    std::lock_guard lk(run.mu);
    std::lock_guard sl(sp.mu);
    std::erase(run.flying, &sp);
    run.sched.wrote(sp.id, sp.next);
    if (ok) {
      const auto done = run.sched.finished(sp.id);
      const int64_t final = run.part.finishPiece(done.piece, done.chunkDone);
      // After the watermark's last move: the hasher wakes for writes, not for watermarks.
      if (run.digest) run.digest->wrote(final);
    } else {
      // Only what is missing is asked for again.
      run.sched.failed(sp.id);
      run.part.fellBack(sp.chunk, sp.next);
      if (run.digest) run.digest->wrote(sp.next);
    }
    leave.reported = true;
  }
}

Error err502(const std::string& msg) { return Error::api(502, "", msg); }

}  // namespace

base::Result<int64_t> fetchChunked(const base::Context& ctx, const ChunkedFetch& how,
                                   const std::vector<DownloadSource>& sources,
                                   const std::string& partPath, int64_t total,
                                   std::optional<std::string>* digestOut) {
  const ClientPolicy& policy = how.policy;
  const ChunkPlan cp = planChunks(total, policy.DownloadChunkMinSize(),
                                  policy.DownloadChunkMinCount(), policy.DownloadChunkMax());
  auto opened = PartFile::open(partPath, total, cp, policy.DownloadResume());
  if (!opened) return opened.error();
  PartFile& part = **opened;
  ChunkRun run(sources, part, how.wantDigest);
  // Chunks stay the unit of the part state; the pieces a worker takes are smaller, so that the
  // scheduler decides often enough for speed to tell. What an earlier download that stopped short
  // left of a chunk is kept; only the rest is asked for.
  const int64_t piece = PieceScheduler::pieceSize(cp.chunk);
  for (int64_t i = 0; i < part.parts(); ++i) {
    if (!part.done(i)) run.sched.addChunk(i, part.first(i) + part.mark(i), part.last(i), piece);
  }
  const int64_t already = part.already();
  ProgressTracker tracker(how.progress, total, already);
  run.tracker = &tracker;
  run.stats = how.stats;
  struct Flush {
    ProgressTracker& t;
    ~Flush() { t.flush(); }
  } flushOnExit{tracker};
  auto report = [&] {
    if (!how.stats) return;
    std::lock_guard lk(run.mu);
    how.stats->fetchedTwice += std::max<int64_t>(0, run.sched.fetched() - (total - already));
    if (!how.countBytes) return;
    for (size_t j = 0; j < sources.size(); ++j)
      how.countBytes(sources[j], run.sched.sourceBytes(j));
  };
  if (run.sched.waiting() == 0) return total;

  std::unique_ptr<FollowDigest> digest;
  if (how.wantDigest) {
    // The hasher follows the leading chunks that are final, reading behind the writers.
    auto cursor = std::make_shared<int64_t>(0);
    digest = std::make_unique<FollowDigest>(part.fd(), total,
                                            [&part, cursor] { return part.finalFrom(*cursor); });
    run.digest = digest.get();
  }

  int64_t attempts = policy.DownloadChunkAttempts();
  for (int pass = 0; pass < 2; ++pass) {
    PieceScheduler::Pass p;
    {
      std::lock_guard lk(run.mu);
      p = run.sched.beginPass(static_cast<size_t>(std::max<int64_t>(1, policy.DownloadChunkMax())));
    }
    const size_t workers = p.workers, firstCount = p.firstCount;
    // The workers use this frame (the run, the tracker): the group joins them before any of it
    // goes, and one worker's fault stops the others' transfers.
    // Named apart (not a structured binding): the workers' lambdas capture them.
    auto work = base::Context::withCancel(ctx);
    const base::Context& workCtx = work.first;
    const auto& stop = work.second;
    base::WorkerGroup group(stop);
    run.stopPass = stop;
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
        runWorker(workCtx, how.clients, run, w, attempts);
      });
    }
    // A chunk a faulting worker held is not marked done, so the part state names only whole chunks.
    if (auto fault = group.wait()) return downloadWorkerFault(*fault);
    run.stopPass = nullptr;
    if (run.fileFault) {
      // What is final stays for the retry once the disk takes writes again.
      part.keepFinal();
      return *run.fileFault;
    }
    if (auto why = ctx.err()) {
      // Stopped short (the task deleted, the program stopping).
      part.keepFinal();
      return *why;
    }
    if (run.sched.failedPieces().empty()) {
      if (digest) *digestOut = digest->finish();
      report();
      return total;
    }
    if (!policy.DownloadRetryQueue()) break;
    attempts += 2;
  }
  std::vector<int64_t> chunks;
  for (const Piece& p : run.sched.failedPieces()) chunks.push_back(p.chunk);
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  return err502("仍有 " + std::to_string(chunks.size()) + " 个分片下载失败");
}

}  // namespace velloran::relay
