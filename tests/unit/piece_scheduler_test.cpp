// The chunked download's piece policy, played through on made-up times: which end of the file a
// source takes, the early take-over of a slow transfer the digest waits for, the endgame split of
// a slow source's tail, the renewal of a passed-over source's transfer and the probes that notice
// a source that recovered; and what of the part file is final for the digest.
#include "relay/transfer/piece_scheduler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "relay/transfer/part_file.h"

namespace velloran::relay {
namespace {

using Kind = Next::Kind;
constexpr int64_t kKiB = 1 << 10;
constexpr int64_t kMiB = 1 << 20;
const Instant kT0 = Instant{} + std::chrono::hours(1);

Instant at(double secs) {
  return kT0 + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(secs));
}

bool transfers(const Next& n) {
  return n.kind == Kind::kFetch || n.kind == Kind::kTakeOver || n.kind == Kind::kRenew;
}

// Worker w's next step at t; a transfer's first attempt begins at once, as a worker's does.
Next start(PieceScheduler& s, size_t w, Instant t) {
  Next n = s.next(w, t);
  if (transfers(n)) s.attemptBegins(n.transfer, n.source, t);
  return n;
}

// The transfer's writer reached the end of its piece at t.
void complete(PieceScheduler& s, const Next& n, Instant t) {
  const int64_t end = n.piece.last + 1;
  s.wrote(n.transfer, end);
  s.attemptEnded(n.transfer, end, end - n.piece.first, 0, true, t);
  s.finished(n.transfer);
}

// Two sources and two workers over one chunk of `pieces` pieces of `piece` bytes, both workers
// started at kT0. Nothing is known yet, so the first round goes round the sources: the first to
// answer (source 0) takes the file's start, source 1 its end.
struct TwoSources {
  PieceScheduler s;
  Next a, b;
  TwoSources(bool digest, int pieces, int64_t piece = 4 * kMiB) : s(2, digest) {
    s.addChunk(0, 0, pieces * piece - 1, piece);
    s.beginPass(2);
    a = start(s, 0, kT0);
    b = start(s, 1, kT0);
  }
};

TEST(PieceScheduler, FirstRoundGivesTheFileStartToTheFirstSourceAndItsEndToTheOther) {
  TwoSources r(false, 4);
  EXPECT_EQ(r.a.kind, Kind::kFetch);
  EXPECT_EQ(r.a.source, 0u);
  EXPECT_EQ(r.a.piece.first, 0);
  EXPECT_EQ(r.b.kind, Kind::kFetch);
  EXPECT_EQ(r.b.source, 1u);
  EXPECT_EQ(r.b.piece.first, 12 * kMiB);
  EXPECT_EQ(r.s.waiting(), 2u);
}

// The endgame: nothing queued, the fast source's worker is idle, the slow source's transfer has
// `slowGot` of its 4 MiB after a second. Its upper part goes to the fast source, split so that both
// end together, or all of its rest (and the slow attempt ended) when its share would be tiny.
TEST(PieceScheduler, SlowSourcesTailIsSplitSoBothEndTogether) {
  struct Case {
    const char* name;
    int64_t slowGot;  // bytes the slow transfer wrote in its first second
    Kind want;
    bool wholeRest;
  } cases[] = {
      {"clearly slower: split", 512 * kKiB, Kind::kTakeOver, false},
      {"a trickle: its whole rest", 16 * kKiB, Kind::kTakeOver, true},
      {"a little slower: still split", 3 * kMiB, Kind::kTakeOver, false},
      {"almost done: not worth a request", 4 * kMiB - 300 * kKiB, Kind::kWait, false},
      {"rest below a piece's worth", 4 * kMiB - 200 * kKiB, Kind::kWait, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoSources r(false, 2);
    r.s.wrote(r.b.transfer, r.b.piece.first + c.slowGot);
    complete(r.s, r.a, at(1));  // 4 MiB in a second
    const Next n = start(r.s, 0, at(1));
    ASSERT_EQ(n.kind, c.want);
    if (n.kind != Kind::kTakeOver) continue;
    EXPECT_EQ(n.source, 0u);
    EXPECT_EQ(n.cut, r.b.transfer);
    EXPECT_EQ(n.cutLast, n.piece.first - 1);
    EXPECT_EQ(n.piece.last, r.b.piece.last);
    EXPECT_EQ(n.endAttempt, c.wholeRest);
    const int64_t keep = n.piece.first - (r.b.piece.first + c.slowGot);
    if (c.wholeRest) {
      EXPECT_EQ(keep, 0);
      continue;
    }
    // Both shares take the same time at their sources' speeds (4 MiB/s and slowGot/s).
    const double slowTime = static_cast<double>(keep) / static_cast<double>(c.slowGot);
    const double fastTime = static_cast<double>(n.piece.last + 1 - n.piece.first) / (4.0 * kMiB);
    EXPECT_NEAR(slowTime, fastTime, 0.01);
  }
}

// In the endgame the transfer expected to end last is taken over first, whichever source it is
// on and wherever it lies in the file.
TEST(PieceScheduler, TheEndgameTakesTheTransferExpectedToEndLast) {
  struct Case {
    const char* name;
    int64_t got1, got2;  // what sources 1 and 2 wrote of their 4 MiB in the first second
    size_t wantCut;      // the source whose transfer is cut
  } cases[] = {
      {"the one at the end is slower", 512 * kKiB, 1 * kMiB, 1},
      {"the one in the middle is slower", 1 * kMiB, 512 * kKiB, 2},
      {"slower, but with less left", 3 * kMiB + 512 * kKiB, 2 * kMiB, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceScheduler s(3, false);
    s.addChunk(0, 0, 12 * kMiB - 1, 4 * kMiB);
    s.beginPass(3);
    const Next a = start(s, 0, kT0), b = start(s, 1, kT0), d = start(s, 2, kT0);
    ASSERT_EQ(b.piece.first, 8 * kMiB);
    ASSERT_EQ(d.piece.first, 4 * kMiB);
    s.wrote(b.transfer, b.piece.first + c.got1);
    s.wrote(d.transfer, d.piece.first + c.got2);
    complete(s, a, at(1));
    const Next n = start(s, 0, at(1));
    ASSERT_EQ(n.kind, Kind::kTakeOver);
    EXPECT_EQ(n.cut, (c.wantCut == 1 ? b : d).transfer);
  }
}

// Pieces are still queued and a digest may follow the writers. Source 0 got the file's start in
// the first round and turned out slow; source 1 finished its piece at the end in `fastTook`.
TEST(PieceScheduler, ASlowTransferTheDigestWaitsForIsHandedOnEarly) {
  struct Case {
    const char* name;
    bool digest;
    int64_t slowGot;  // by the time of asking
    double askAt;     // seconds after both began
    Kind want;
    int64_t wantFirst;  // the piece's first byte
  } cases[] = {
      {"clearly slower, digest waiting", true, 128 * kKiB, 1, Kind::kTakeOver, -1},
      {"less than twice slower: left be", true, 3 * kMiB, 1, Kind::kFetch, 4 * kMiB},
      {"no digest: the endgame's job", false, 128 * kKiB, 1, Kind::kFetch, 4 * kMiB},
      {"too young to judge", true, 4 * kKiB, 0.2, Kind::kFetch, 4 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoSources r(c.digest, 4);
    r.s.wrote(r.a.transfer, c.slowGot);
    complete(r.s, r.b, at(c.askAt));
    const Next n = start(r.s, 1, at(c.askAt));
    ASSERT_EQ(n.kind, c.want);
    EXPECT_EQ(n.source, 1u);
    if (n.kind == Kind::kFetch) {
      EXPECT_EQ(n.piece.first, c.wantFirst);
      continue;
    }
    // The fast source takes the upper part of the slow piece at the file's front.
    EXPECT_EQ(n.cut, r.a.transfer);
    EXPECT_GT(n.piece.first, c.slowGot);
    EXPECT_EQ(n.piece.last, r.a.piece.last);
    EXPECT_EQ(n.cutLast, n.piece.first - 1);
  }
}

// Once speeds are known, a piece goes to the source expected to finish it first; sources within
// half again of the quickest count as equals (the one with fewer transfers wins) and take the
// file's start with it, where the digest reads. A clearly slower one is passed over.
TEST(PieceScheduler, SourcesWithinHalfAgainOfTheQuickestShareTheFileStart) {
  struct Case {
    const char* name;
    int64_t slowPerSecond;  // source 1's speed; source 0 does 4 MiB/s
    size_t secondGoesTo;
  } cases[] = {
      {"equal", 4 * kMiB, 1},
      {"within half again", 3 * kMiB, 1},
      {"clearly slower", 1 * kMiB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceScheduler s(2, false);
    s.addChunk(0, 0, 64 * kMiB - 1, kMiB);
    s.beginPass(8);
    const Next a = start(s, 0, kT0), b = start(s, 1, kT0);
    // Source 1 measured on an eighth of a second (its attempt broke off), source 0 on a piece.
    const int64_t slowGot = c.slowPerSecond / 8;
    s.attemptEnded(b.transfer, b.piece.first + slowGot, slowGot, 0, false, at(0.125));
    s.failed(b.transfer);
    complete(s, a, at(0.25));
    const Next first = start(s, 0, at(0.25));
    ASSERT_EQ(first.kind, Kind::kFetch);
    EXPECT_EQ(first.source, 0u);
    EXPECT_EQ(first.piece.first, 1 * kMiB);
    const Next second = start(s, 1, at(0.25));
    ASSERT_EQ(second.kind, Kind::kFetch);
    EXPECT_EQ(second.source, c.secondGoesTo);
    EXPECT_EQ(second.piece.first, 2 * kMiB);
  }
}

// Source 1 has one long transfer on its way while source 0 takes piece after piece, each in
// `step` seconds. Once source 1 was passed over long enough, its transfer's rest is asked for
// afresh by the asking worker (the old attempt ends), provided the transfer had time to show its
// pace and its rest is worth a request.
TEST(PieceScheduler, APassedOverSourcesTransferIsRenewed) {
  struct Case {
    const char* name;
    double step;
    int64_t slowSize, slowGot;  // source 1's piece, and what it has written of it
    bool renewed;
  } cases[] = {
      {"passed over, long rest", 0.1, 4 * kMiB, 512 * kKiB, true},
      {"passed over, rest not worth a request", 0.1, 384 * kKiB, 256 * kKiB, false},
      {"not long enough on its way to show its pace", 0.02, 4 * kMiB, 16 * kKiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceScheduler s(2, false);
    s.addChunk(0, 0, 32 * kMiB - 1, kMiB);
    s.addChunk(1, 32 * kMiB, 32 * kMiB + c.slowSize - 1, 4 * kMiB);  // source 1's, at the end
    s.beginPass(2);
    Next fast = start(s, 0, kT0);
    const Next slow = start(s, 1, kT0);
    ASSERT_EQ(slow.piece.chunk, 1);
    s.wrote(slow.transfer, slow.piece.first + c.slowGot);
    std::optional<Next> renewal;
    for (int k = 1; k <= 10; ++k) {
      complete(s, fast, at(k * c.step));
      fast = start(s, 0, at(k * c.step));
      if (fast.kind == Kind::kRenew) {
        renewal = fast;
        break;
      }
      ASSERT_EQ(fast.kind, Kind::kFetch);
      ASSERT_EQ(fast.source, 0u);
    }
    ASSERT_EQ(renewal.has_value(), c.renewed);
    if (!renewal) continue;
    EXPECT_EQ(renewal->source, 1u);
    EXPECT_EQ(renewal->cut, slow.transfer);
    EXPECT_TRUE(renewal->endAttempt);
    EXPECT_EQ(renewal->piece.first, slow.piece.first + c.slowGot);
    EXPECT_EQ(renewal->piece.last, slow.piece.last);
    EXPECT_EQ(renewal->cutLast, renewal->piece.first - 1);
  }
}

// A renewed transfer is too short to measure its source. When it runs to its end the source may
// have recovered, so its next piece is a probe (a whole piece, from the file's end, though the
// source was measured slow); when it broke off it showed nothing, and the slow source waits.
TEST(PieceScheduler, ARenewedTransferThatRunsToItsEndEarnsItsSourceAProbe) {
  struct Case {
    const char* name;
    bool ranToItsEnd;
    size_t wantSource;
    int64_t wantFirst;
  } cases[] = {
      {"ran to its end", true, 1, 31 * kMiB},
      {"broke off", false, 0, 6 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceScheduler s(2, false);
    s.addChunk(0, 0, 32 * kMiB - 1, kMiB);
    s.addChunk(1, 32 * kMiB, 36 * kMiB - 1, 4 * kMiB);
    s.beginPass(2);
    Next fast = start(s, 0, kT0);
    const Next slow = start(s, 1, kT0);
    // Source 1's first attempt broke off after 256 KiB in a tenth of a second; its retry stays
    // there and brings nothing more.
    const int64_t kept = slow.piece.first + 256 * kKiB;
    s.attemptEnded(slow.transfer, kept, 256 * kKiB, 0, false, at(0.1));
    ASSERT_TRUE(s.attemptBegins(slow.transfer, 1, at(0.1)));
    Next renewal;
    double t = 0;
    for (int k = 1; k <= 10 && renewal.kind != Kind::kRenew; ++k) {
      t = k * 0.1;
      complete(s, fast, at(t));
      renewal = start(s, 0, at(t));
      if (renewal.kind == Kind::kFetch) fast = renewal;
    }
    ASSERT_EQ(renewal.kind, Kind::kRenew);
    // The old attempt ends at its lowered end: finished, and no word on its source's speed.
    EXPECT_TRUE(s.attemptEnded(slow.transfer, kept, 0, 0, false, at(t)));
    s.finished(slow.transfer);
    const int64_t end = c.ranToItsEnd ? renewal.piece.last + 1 : renewal.piece.first + 64 * kKiB;
    EXPECT_EQ(s.attemptEnded(renewal.transfer, end, end - renewal.piece.first, 0, c.ranToItsEnd,
                             at(t + 0.1)),
              c.ranToItsEnd);
    if (c.ranToItsEnd) {
      s.finished(renewal.transfer);
    } else {
      s.failed(renewal.transfer);
    }
    const Next next = start(s, 1, at(t + 0.1));
    ASSERT_EQ(next.kind, Kind::kFetch);
    EXPECT_EQ(next.source, c.wantSource);
    EXPECT_EQ(next.piece.first, c.wantFirst);
  }
}

// Source 1 did 80 KiB/s on its first piece; source 0 does 10 MiB/s and has taken `fastPieces`
// since. A source passed over while it has nothing on its way gets a whole piece anyway (a probe,
// from the file's end as it is not among the quickest), so one that recovered is noticed.
// Measurements are averaged, so it takes a probe well above the quickest's pace to count as its
// equal at once.
struct Probed {
  PieceScheduler s{2, false};
  Next fast, probe;
  explicit Probed(int fastPieces) {
    s.addChunk(0, 0, 32 * kMiB - 1, kMiB);
    s.beginPass(2);  // a probe after more than four picks
    fast = start(s, 0, kT0);
    const Next slow = start(s, 1, kT0);
    s.attemptEnded(slow.transfer, slow.piece.first + 8 * kKiB, 8 * kKiB, 0, false, at(0.1));
    s.failed(slow.transfer);
    for (int k = 1; k <= fastPieces && probe.kind != Kind::kFetch; ++k) {
      complete(s, fast, at(k * 0.1));
      const Next n = start(s, 0, at(k * 0.1));
      (n.source == 0 ? fast : probe) = n;
    }
  }
};

TEST(PieceScheduler, AnIdleSourcePassedOverLongEnoughIsProbed) {
  struct Case {
    int fastPieces;
    bool probed;
  } cases[] = {{4, false}, {5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fastPieces);
    Probed r(c.fastPieces);
    EXPECT_EQ(r.probe.kind == Kind::kFetch, c.probed);
    if (!c.probed) continue;
    EXPECT_EQ(r.probe.source, 1u);
    EXPECT_EQ(r.probe.piece.first, 30 * kMiB);
    EXPECT_EQ(r.probe.piece.last, 31 * kMiB - 1);
  }
}

TEST(PieceScheduler, ARecoveredSourceIsUsedAgainOnceItsProbeShowsIt) {
  struct Case {
    const char* name;
    int64_t probePerSecond;
    size_t secondGoesTo;
  } cases[] = {
      {"still slow", 256 * kKiB, 0},
      {"as quick as the other: half the average", 10 * kMiB, 0},
      {"quick enough to count as an equal", 18 * kMiB, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probed r(5);
    ASSERT_EQ(r.probe.kind, Kind::kFetch);
    const double took = static_cast<double>(kMiB) / static_cast<double>(c.probePerSecond);
    complete(r.s, r.fast, at(0.5));
    complete(r.s, r.probe, at(0.5 + took));
    const Instant now = at(0.5 + took);
    const Next first = start(r.s, 0, now);
    ASSERT_EQ(first.kind, Kind::kFetch);
    EXPECT_EQ(first.source, 0u);
    const Next second = start(r.s, 1, now);
    ASSERT_EQ(second.kind, Kind::kFetch);
    EXPECT_EQ(second.source, c.secondGoesTo);
  }
}

TEST(PieceScheduler, PiecesSplitChunksEvenlyUpToEightAndTheLastIsShorter) {
  struct Case {
    int64_t chunk, piece;
  } sizes[] = {
      {1 * kMiB, 1 * kMiB},        // below the least piece: the chunk itself
      {4 * kMiB, 4 * kMiB},        // one piece
      {10 * kMiB, 5 * kMiB},       // two pieces of 5 MiB, not 4 + 4 + 2
      {64 * kMiB, 8 * kMiB},       // eight
      {100 * kMiB, 12800 * kKiB},  // eight at the most
  };
  for (const auto& c : sizes) EXPECT_EQ(PieceScheduler::pieceSize(c.chunk), c.piece) << c.chunk;

  struct Queue {
    const char* name;
    int64_t from, last, piece;
    std::vector<int64_t> lengths;
  } queues[] = {
      {"whole chunk", 0, 10 * kMiB - 1, 4 * kMiB, {4 * kMiB, 4 * kMiB, 2 * kMiB}},
      {"the file's last, short chunk", 30 * kMiB, 31 * kMiB + 9, 4 * kMiB, {kMiB + 10}},
      {"resumed after 3 MiB", 3 * kMiB, 10 * kMiB - 1, 4 * kMiB, {4 * kMiB, 3 * kMiB}},
  };
  for (const auto& q : queues) {
    SCOPED_TRACE(q.name);
    PieceScheduler s(1, false);
    s.addChunk(0, q.from, q.last, q.piece);
    ASSERT_EQ(s.waiting(), q.lengths.size());
    s.beginPass(1);
    int64_t expectFirst = q.from;
    for (int64_t len : q.lengths) {
      const Next n = start(s, 0, kT0);
      ASSERT_EQ(n.kind, Kind::kFetch);
      EXPECT_EQ(n.piece.first, expectFirst);
      EXPECT_EQ(n.piece.last - n.piece.first + 1, len);
      expectFirst += len;
      complete(s, n, at(1));
    }
    EXPECT_EQ(start(s, 0, at(1)).kind, Kind::kFinish);
  }
}

// A chunk is complete only when each of its pieces, including those split off by a take-over or
// renewal, finished; a failed piece keeps it open and comes back on the next pass.
TEST(PieceScheduler, AChunkIsDoneOnlyOnceEveryPieceOfItFinished) {
  TwoSources r(false, 2);
  r.s.wrote(r.b.transfer, r.b.piece.first + 512 * kKiB);
  complete(r.s, r.a, at(1));
  const Next tail = start(r.s, 0, at(1));
  ASSERT_EQ(tail.kind, Kind::kTakeOver);
  EXPECT_FALSE(r.s.attemptEnded(r.b.transfer, tail.piece.first - 10,
                                tail.piece.first - 10 - r.b.piece.first, 0, false, at(2)));
  EXPECT_EQ(r.s.failed(r.b.transfer).first, tail.piece.first - 10);
  complete(r.s, tail, at(2));
  EXPECT_EQ(start(r.s, 0, at(2)).kind, Kind::kFinish);
  const auto pass = r.s.beginPass(8);
  EXPECT_EQ(pass.workers, 1u);
  const Next retry = start(r.s, 0, at(3));
  ASSERT_EQ(retry.kind, Kind::kFetch);
  EXPECT_EQ(retry.piece.first, tail.piece.first - 10);
  EXPECT_EQ(retry.piece.last, tail.piece.first - 1);
  r.s.wrote(retry.transfer, retry.piece.last + 1);
  r.s.attemptEnded(retry.transfer, retry.piece.last + 1, 10, 0, true, at(4));
  EXPECT_TRUE(r.s.finished(retry.transfer).chunkDone);
}

// What the digest may read: the leading bytes that are final. A piece finished above a gap does
// not count until the gap is filled, and finished pieces that join the watermark carry it on.
TEST(PieceScheduler, TheDigestReadsOnlyTheLeadingFinalBytes) {
  struct Step {
    Piece finished;
    bool chunkDone;
    int64_t wantFinal;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> have;  // kept from an earlier download: chunks of 100 and 50 bytes
    std::vector<Step> steps;
  } cases[] = {
      {"in order",
       {0, 0},
       {{{0, 0, 49}, false, 50}, {{0, 50, 99}, true, 100}, {{1, 100, 149}, true, 150}}},
      {"above a gap first", {0, 0}, {{{0, 50, 99}, false, 0}, {{0, 0, 49}, true, 100}}},
      {"second chunk first", {0, 0}, {{{1, 100, 149}, true, 0}, {{0, 0, 99}, true, 150}}},
      {"resumed chunk", {40, 0}, {{{0, 40, 99}, true, 100}}},
      {"a kept rest that fills its chunk", {100, 30}, {{{1, 130, 149}, true, 150}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartState st{150, 100, 2, {false, false}, c.have};
    PartFile part(-1, "", false, st);
    int64_t cursor = 0;
    EXPECT_EQ(part.already(), std::min<int64_t>(c.have[0], 100) + std::min<int64_t>(c.have[1], 50));
    for (const auto& step : c.steps) {
      part.finishPiece(step.finished, step.chunkDone);
      EXPECT_EQ(part.finalFrom(cursor), step.wantFinal);
    }
  }
}

}  // namespace
}  // namespace velloran::relay
