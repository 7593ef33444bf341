/*
 * Ties the part file on disk to the record of what it holds. `open` reuses a saved state that
 * still fits the file or starts an empty one, and the constructor turns that state into
 * watermarks. While pieces finish, `finishPiece` moves the watermarks up and `finalFrom` reads
 * them; `keepFinal` writes them back for the next `open` to load.
 */
#include "relay/transfer/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace velloran::relay {

base::Result<std::unique_ptr<PartFile>> PartFile::open(const std::string& path, int64_t total,
                                                       const ChunkPlan& plan, bool resume) {
  const std::string statePath = path + ".json";
  std::optional<PartState> st;
  if (resume) {
    st = loadPartState(statePath, total, plan.chunk, plan.parts);
    struct stat sb {};
    // A state without its file, or beside one of another size, would name bytes that are not
    // there, so it is dropped.
    if (st && (::stat(path.c_str(), &sb) != 0 || sb.st_size != total)) st.reset();
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::fromErrno(errno, "open " + path);
  if (!st) {
    if (::ftruncate(fd, total) != 0) {
      const base::Error e = base::Error::fromErrno(errno, "truncate " + path);
      ::close(fd);
      return e;
    }
    st = PartState{total, plan.chunk, plan.parts,
                   std::vector<bool>(static_cast<size_t>(plan.parts), false),
                   std::vector<int64_t>(static_cast<size_t>(plan.parts), 0)};
    if (resume) (void)savePartState(statePath, *st);
  }
  return std::make_unique<PartFile>(fd, statePath, resume, std::move(*st));
}

PartFile::PartFile(int fd, std::string statePath, bool resume, PartState state)
    : fd_(fd),
      statePath_(std::move(statePath)),
      resume_(resume),
      state_(std::move(state)),
      wm_(static_cast<size_t>(state_.parts)),
      finished_(static_cast<size_t>(state_.parts)) {
  const size_t n = static_cast<size_t>(state_.parts);
  state_.done.resize(n, false);
  state_.have.resize(n, 0);
  for (int64_t i = 0; i < state_.parts; ++i) {
    const size_t ui = static_cast<size_t>(i);
    // A count beyond the chunk is cut to its size, and an empty chunk (size 0) comes out done at
    // once.
    const int64_t have = std::clamp<int64_t>(state_.have[ui], 0, size(i));
    if (!state_.done[ui] && have == size(i)) state_.done[ui] = true;
    const int64_t final = state_.done[ui] ? size(i) : have;
    already_ += final;
    wm_[ui].store(final);
  }
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t PartFile::finishPiece(const Piece& p, bool chunkDone) {
  const size_t ui = static_cast<size_t>(p.chunk);
  auto& fin = finished_[ui];
  fin.emplace_back(p.first - first(p.chunk), p.last + 1 - first(p.chunk));
  // Sorted, one pass carries the mark over a whole run: at mark 4 with [4, 8) and [8, 12) listed,
  // `to` goes to 8, then 12. A failed exchange reloads `cur` and the walk starts again, as `wrote`
  // may move the mark meanwhile.
  std::sort(fin.begin(), fin.end());
  int64_t cur = wm_[ui].load();
  for (;;) {
    int64_t to = cur;
    for (const auto& [a, b] : fin) {
      if (a <= to && b > to) to = b;
    }
    if (to == cur || wm_[ui].compare_exchange_weak(cur, to)) break;
  }
  std::erase_if(fin, [&](const auto& r) { return r.second <= wm_[ui].load(); });
  if (chunkDone && !state_.done[ui]) {
    state_.done[ui] = true;
    wm_[ui].store(size(p.chunk));
    if (resume_) (void)savePartState(statePath_, state_);
  }
  return first(p.chunk) + wm_[ui].load();
}

void PartFile::fellBack(int64_t i, int64_t next) {
  const size_t ui = static_cast<size_t>(i);
  const int64_t keep = next - first(i);
  int64_t cur = wm_[ui].load();
  // Only ever lowers the mark; one already at or below `keep` stays.
  while (cur > keep && !wm_[ui].compare_exchange_weak(cur, keep)) {
  }
}

int64_t PartFile::finalFrom(int64_t& cursor) const {
  while (cursor < state_.parts && mark(cursor) >= size(cursor)) ++cursor;
  return cursor >= state_.parts ? state_.total : first(cursor) + mark(cursor);
}

void PartFile::keepFinal() {
  if (!resume_ || ::fdatasync(fd_) != 0) return;
  for (int64_t i = 0; i < state_.parts; ++i) {
    const size_t ui = static_cast<size_t>(i);
    // A done chunk needs no count: the constructor gives it its full size from the flag alone.
    state_.have[ui] = state_.done[ui] ? 0 : mark(i);
  }
  (void)savePartState(statePath_, state_);
}

}  // namespace velloran::relay
