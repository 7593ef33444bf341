// The file a chunked download writes into, and what is final in it: which chunks are done (the
// part state, saved as it changes when downloads resume) and, for each unfinished chunk, how many
// bytes from its start are final (its watermark). Writers move a watermark without a lock, so the
// hasher and the pacer can read the leading final bytes at any time; everything else here is
// guarded by the lock of the run that owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "relay/transfer/download.h"
#include "relay/transfer/piece_scheduler.h"

namespace velloran::relay {

class PartFile {
 public:
  // Opens (or creates, sized to `total`) the part file at `path`. With `resume`, the part state
  // beside it is kept when it describes this file and these chunks, and a fresh one is saved
  // otherwise.
  static base::Result<std::unique_ptr<PartFile>> open(const std::string& path, int64_t total,
                                                      const ChunkPlan& plan, bool resume);

  // Takes the descriptor. What an earlier download that stopped short left of a chunk (its
  // `have`) is kept, clamped to the chunk; a chunk it fills is done.
  PartFile(int fd, std::string statePath, bool resume, PartState state);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  int fd() const { return fd_; }
  int64_t total() const { return state_.total; }
  int64_t parts() const { return state_.parts; }
  int64_t first(int64_t i) const { return state_.chunk * i; }
  int64_t last(int64_t i) const { return std::min(state_.total - 1, state_.chunk * (i + 1) - 1); }
  int64_t size(int64_t i) const { return std::max<int64_t>(0, last(i) - first(i) + 1); }
  bool done(int64_t i) const { return state_.done[static_cast<size_t>(i)]; }
  // Bytes of chunk i final from its start.
  int64_t mark(int64_t i) const { return wm_[static_cast<size_t>(i)].load(); }
  // Bytes final when the download began.
  int64_t already() const { return already_; }

  // A writer wrote n bytes at `at` in chunk i. The watermark follows only a writer that continues
  // it: a piece above a gap leaves it be.
  void wrote(int64_t i, int64_t at, int64_t n) {
    int64_t cur = at - first(i);
    wm_[static_cast<size_t>(i)].compare_exchange_strong(cur, at + n - first(i));
  }
  // A piece's bytes are all written: its chunk's watermark moves over every finished piece that
  // now joins it; `chunkDone` (no piece of it is left) marks the chunk done in the part state.
  // Answers the end of the chunk's final bytes.
  int64_t finishPiece(const Piece& p, bool chunkDone);
  // A transfer gave up at `next`: bytes above it may be untrusted (an overrun), so the watermark
  // goes back to it.
  void fellBack(int64_t i, int64_t next);
  // The leading bytes of the file that are final. `cursor` (the reader's own) skips the chunks
  // already seen complete.
  int64_t finalFrom(int64_t& cursor) const;
  // The download stops short: every chunk's final bytes are kept, on disk before the state that
  // names them, so that the next download fetches only the rest.
  void keepFinal();

 private:
  const int fd_;
  const std::string statePath_;
  const bool resume_;
  PartState state_;
  std::vector<std::atomic<int64_t>> wm_;
  std::vector<std::vector<std::pair<int64_t, int64_t>>>
      finished_;  // [from, to) of a chunk, above its wm
  int64_t already_ = 0;
};

}  // namespace velloran::relay
