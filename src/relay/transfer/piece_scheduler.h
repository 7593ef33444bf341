// Which range of a chunked download a worker fetches next, and from which source. Chunks stay the
// part state's unit; workers take pieces of them, small enough that the choice is made often and
// speed can tell. The scheduler only decides: the caller holds the lock around it, tells it what
// happened (bytes written, attempts begun and ended, pieces finished or failed) and carries out its
// answers (opening transfers, lowering the end of one in flight). It reads no clock of its own, so
// its policy can be played through on made-up times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace velloran::relay {

using Instant = std::chrono::steady_clock::time_point;

// A range of one chunk: bytes [first, last] of the file.
struct Piece {
  int64_t chunk = 0, first = 0, last = 0;
};

// What a worker does next.
struct Next {
  enum class Kind {
    kFetch,     // a queued piece
    kTakeOver,  // the upper part of a slower transfer in flight
    kRenew,     // the rest of a passed-over source's transfer, asked for afresh
    kWait,      // nothing worth starting now: ask again after `wait`
    kFinish,    // nothing is left for this worker
  };
  Kind kind = Kind::kFinish;
  Piece piece;
  size_t source = 0;
  uint64_t transfer = 0;  // the new transfer, named in every report about it
  // A take-over or renewal lowers the end of the transfer `cut` to `cutLast`, so its writer stops
  // there; `endAttempt` ends its attempt as well (it keeps nothing, or its rest is renewed).
  uint64_t cut = 0;
  int64_t cutLast = 0;
  bool endAttempt = false;
  std::chrono::milliseconds wait{0};
};

class PieceScheduler {
 public:
  // A transfer is judged by what it shows itself, and only once its first bytes had time to come.
  static constexpr double kShownAfter = 0.25;  // seconds
  // Less than this left is not worth a fresh request: its start costs more than it could save.
  static constexpr int64_t kMinPiece = 256 << 10;

  // `digestFollows`: a digest hashes the leading final bytes while the writers go on, so a slow
  // transfer low in the file holds up the check and is worth handing on early.
  PieceScheduler(size_t sources, bool digestFollows);

  // How large the pieces of a chunk are: at least 4 MiB, at most eight a chunk.
  static int64_t pieceSize(int64_t chunk);
  // Queues bytes [from, last] of a chunk in pieces of `piece` bytes (the last one shorter).
  void addChunk(int64_t chunk, int64_t from, int64_t last, int64_t piece);
  size_t waiting() const { return queue_.size(); }

  // A pass begins with as many workers as there are pieces, `mostWorkers` at most; the first
  // `firstCount` of them may transfer (one per source, as nothing is measured yet), the pacer lets
  // in more. A later pass retries the pieces that failed.
  struct Pass {
    size_t workers = 0, firstCount = 0;
  };
  Pass beginPass(size_t mostWorkers);
  // How many workers may hold a transfer now (the pacer's choice).
  void allow(size_t workers) { allowed_ = workers; }

  // The next thing worker `worker` does. A piece handed out is in flight from here on.
  Next next(size_t worker, Instant now);

  // Where the writer of a transfer has got to: the first byte it has not claimed.
  void wrote(uint64_t transfer, int64_t next);
  // An attempt of the transfer begins on `source` (retries move on to another): the range to ask
  // for, or nothing when the transfer has no bytes left.
  struct Range {
    int64_t first = 0, last = 0;
  };
  std::optional<Range> attemptBegins(uint64_t transfer, size_t source, Instant now);
  // The attempt ended with the writer at `next`, `written` bytes kept and `discarded` dropped
  // past a lowered end; `complete` says it ran to its end. Answers whether no bytes are left.
  bool attemptEnded(uint64_t transfer, int64_t next, int64_t written, int64_t discarded,
                    bool complete, Instant now);

  // The transfer's bytes are all written. Answers its piece and whether its chunk is now complete.
  struct Finished {
    Piece piece;
    bool chunkDone = false;
  };
  Finished finished(uint64_t transfer);
  // The transfer gave up: its missing rest waits for the next pass.
  Piece failed(uint64_t transfer);
  // The transfer's worker ended without a word on it (a fault).
  void dropped(uint64_t transfer);

  const std::vector<Piece>& failedPieces() const { return failed_; }
  size_t inFlight() const { return flying_.size(); }
  int64_t sourceBytes(size_t source) const { return src_[source].bytes; }
  // Bytes that arrived: written, or dropped past a lowered end.
  int64_t fetched() const { return fetched_; }

 private:
  struct Transfer {
    uint64_t id = 0;
    int64_t chunk = 0;
    size_t src = 0;
    int64_t first = 0, end = 0;  // as handed out
    int64_t next = 0, last = 0;  // `last` is lowered when another transfer takes the upper part
    int64_t from = 0;            // `next` when the current attempt began
    Instant started;
    bool active = false;  // an attempt is on its way
    // The rest of a passed-over source's transfer, asked for afresh: too short to measure a source
    // (many give each answer a burst before their limit bites), so its speed is not counted.
    bool renewed = false;
  };
  struct Source {
    double rate = 0;  // bytes per second of one connection, over its recent attempts
    bool measured = false;
    Instant measuredAt;
    int inflight = 0;
    int64_t lastPick = 0;
    int64_t bytes = 0;
  };

  double rateOf(size_t s, Instant now) const;
  size_t pick(int64_t bytes, bool allowProbe, Instant now);
  std::optional<std::pair<Piece, size_t>> renew(bool front, Instant now, Next& out);
  std::optional<std::pair<Piece, size_t>> takeOver(bool front, Instant now, Next& out);
  Transfer* find(uint64_t id);
  void leave(uint64_t id);

  const bool digest_;
  std::deque<Piece> queue_;
  std::vector<Piece> failed_;
  std::vector<Transfer> flying_;  // in the order they were handed out
  std::vector<int> open_;  // pieces of each chunk not yet finished (queued, failed or in flight)
  std::vector<Source> src_;
  int64_t picks_ = 0, probeEvery_ = 8, firstRound_ = 0;
  size_t lead_ = 0;  // the source expected quickest at the last pick
  std::vector<char>
      front_;  // sources that take pieces from the file's start: the lead and its equals
  size_t allowed_ = 0;
  int passes_ = 0;
  uint64_t lastId_ = 0;
  int64_t fetched_ = 0;
};

}  // namespace velloran::relay
