#include "relay/transfer/piece_scheduler.h"

#include <algorithm>
#include <limits>

namespace velloran::relay {

namespace {

double secondsBetween(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

PieceScheduler::PieceScheduler(size_t sources, bool digestFollows)
    : digest_(digestFollows), src_(sources), front_(sources, 0) {}

int64_t PieceScheduler::pieceSize(int64_t chunk) {
  constexpr int64_t kPieceMin = 4 << 20;
  const int64_t perChunk = std::clamp<int64_t>(chunk / kPieceMin, 1, 8);
  return (chunk + perChunk - 1) / perChunk;
}

void PieceScheduler::addChunk(int64_t chunk, int64_t from, int64_t last, int64_t piece) {
  const size_t ui = static_cast<size_t>(chunk);
  if (open_.size() <= ui) open_.resize(ui + 1, 0);
  for (int64_t a = from; a <= last; a += piece) {
    queue_.push_back(Piece{chunk, a, std::min(last, a + piece - 1)});
    ++open_[ui];
  }
}

PieceScheduler::Pass PieceScheduler::beginPass(size_t mostWorkers) {
  if (passes_ > 0) {
    queue_.assign(failed_.begin(), failed_.end());
    failed_.clear();
  }
  Pass p;
  p.workers = std::min(queue_.size(), std::max<size_t>(1, mostWorkers));
  probeEvery_ = std::max<int64_t>(4, 2 * static_cast<int64_t>(p.workers));
  p.firstCount = std::min(p.workers, src_.size());
  allowed_ = p.firstCount;
  if (passes_ == 0) firstRound_ = static_cast<int64_t>(p.firstCount);
  ++passes_;
  return p;
}

Next PieceScheduler::next(size_t worker, Instant now) {
  using namespace std::chrono_literals;
  Next n;
  std::optional<std::pair<Piece, size_t>> t;
  bool renewed = false;
  if (worker >= allowed_) {
    // Held back by the pacer: it may yet let this worker in, until there is nothing left.
    if (queue_.empty() && flying_.empty()) return n;
    n.kind = Next::Kind::kWait;
    n.wait = 20ms;
    return n;
  } else if (!queue_.empty() && digest_ && (t = takeOver(true, now, n))) {
    n.kind = Next::Kind::kTakeOver;
  } else if (!queue_.empty() && (t = renew(digest_, now, n))) {
    n.kind = Next::Kind::kRenew;
    renewed = true;
  } else if (!queue_.empty()) {
    // A probe is a whole piece: a short one would measure only how a source starts (some give each
    // answer a burst before their limit bites), and the endgame bounds its cost.
    n.source = pick(queue_.front().last - queue_.front().first + 1, true, now);
    // The lead takes the file from its start, the others from its end: a slower piece low in the
    // file would hold the digest, which follows the leading bytes that are final.
    if (front_[n.source]) {
      n.piece = queue_.front();
      queue_.pop_front();
    } else {
      n.piece = queue_.back();
      queue_.pop_back();
    }
    n.kind = Next::Kind::kFetch;
  } else if ((t = takeOver(false, now, n))) {
    n.kind = Next::Kind::kTakeOver;
  } else if (flying_.empty()) {
    return n;
  } else {
    // Nothing worth taking over yet (a transfer only just begun shows no speed): look again soon.
    n.kind = Next::Kind::kWait;
    n.wait = 5ms;
    return n;
  }
  if (t) {
    n.piece = t->first;
    n.source = t->second;
  }
  Transfer tr;
  tr.id = n.transfer = ++lastId_;
  tr.chunk = n.piece.chunk;
  tr.src = n.source;
  tr.first = tr.next = tr.from = n.piece.first;
  tr.end = tr.last = n.piece.last;
  tr.started = now;
  tr.renewed = renewed;
  ++src_[n.source].inflight;
  flying_.push_back(tr);
  return n;
}

// A connection's speed on source s: what its attempts measured, or what its transfers begun since
// show when that is less (the freshest word on a source that slowed down; older ones would hold a
// recovered source down); below zero when nothing is known yet.
double PieceScheduler::rateOf(size_t s, Instant now) const {
  double sum = 0;
  int n = 0;
  for (const Transfer& tr : flying_) {
    if (tr.src != s) continue;
    if (!tr.active || (src_[s].measured && tr.started < src_[s].measuredAt)) continue;
    const double secs = secondsBetween(tr.started, now);
    if (secs < 0.1) continue;
    sum += static_cast<double>(tr.next - tr.from) / secs;
    ++n;
  }
  if (!src_[s].measured) return n ? sum / n : -1;
  return n ? std::min(src_[s].rate, sum / n) : src_[s].rate;
}

// The source expected to finish `bytes` first. A source nothing is known of yet counts as fastest
// while it has no transfer, so that each is tried; once one is on its way it waits for what that
// shows, as piling pieces on a source before a word of its speed would hand a slow one every
// worker. Between equals the one with fewer transfers wins. A source passed over for a while gets
// the next piece anyway (a probe), so one that was slow and recovered is noticed.
size_t PieceScheduler::pick(int64_t bytes, bool allowProbe, Instant now) {
  ++picks_;
  if (allowProbe) {
    for (size_t s = 0; s < src_.size(); ++s) {
      // A source with a transfer on its way is being measured already: a second probe would only
      // tie up another worker (with few workers, every one of them) on a slow source.
      if (picks_ - src_[s].lastPick > probeEvery_ && s != lead_ && src_[s].inflight == 0) {
        src_[s].lastPick = picks_;
        return s;
      }
    }
  }
  // Sources within half again of the quickest count as equals: measurements are noisy, and
  // spreading over equals keeps every one in use.
  constexpr double kTrying = std::numeric_limits<double>::infinity();
  std::vector<double> t(src_.size());
  double quickest = kTrying;
  for (size_t s = 0; s < src_.size(); ++s) {
    // The first round, which starts before anything could be measured, goes round the sources.
    const double r = picks_ <= firstRound_ ? -1 : rateOf(s, now);
    if (r >= 0) {
      t[s] = static_cast<double>(bytes) / std::max(r, 1.0);
    } else {
      t[s] = picks_ <= firstRound_ || src_[s].inflight == 0 ? 0 : kTrying;
    }
    quickest = std::min(quickest, t[s]);
  }
  size_t best = src_.size();
  for (size_t s = 0; s < src_.size(); ++s) {
    if (quickest < kTrying && t[s] > quickest * 1.5) continue;
    if (best == src_.size() || src_[s].inflight < src_[best].inflight ||
        (src_[s].inflight == src_[best].inflight && t[s] < t[best])) {
      best = s;
    }
  }
  src_[best].lastPick = picks_;
  // The lead is the quickest source (the first to answer the probe race while nothing is known).
  lead_ = 0;
  for (size_t s = 1; s < src_.size(); ++s) {
    if (t[s] < t[lead_]) lead_ = s;
  }
  // Its equals take the file's start with it, so that the digest, which follows the leading final
  // bytes, is fed at their joint speed. Before anything is measured only the lead does: a slow
  // source among the first would hold the start until it is found out.
  for (size_t s = 0; s < src_.size(); ++s) {
    front_[s] =
        s == lead_ || (picks_ > firstRound_ && quickest < kTrying && t[s] <= quickest * 1.5);
  }
  return best;
}

// A source passed over for a while is probed (see `pick`) even while a transfer of its own is on
// its way, but not with another worker: that transfer's rest is asked for again on a fresh request,
// which the asking worker takes, and the old request ends. A transfer keeps the rate it began with
// on many paths (a connection throttled on its own, a congested route), so only a new one shows
// whether the source recovered; the number of workers on the source stays the same, and every byte
// already written is kept. Transfers below the next queued piece are left to the early takeover,
// which hands them to a quicker source (the digest waits for them), and a transfer only just begun
// (or renewed) has shown nothing yet.
std::optional<std::pair<Piece, size_t>> PieceScheduler::renew(bool front, Instant now, Next& out) {
  const int64_t below = front && !queue_.empty() ? queue_.front().first : -1;
  for (size_t s = 0; s < src_.size(); ++s) {
    if (s == lead_ || src_[s].inflight == 0 || picks_ - src_[s].lastPick <= probeEvery_) continue;
    Transfer* oldest = nullptr;
    for (Transfer& tr : flying_) {
      if (tr.src != s || (oldest && tr.started >= oldest->started)) continue;
      if (secondsBetween(tr.started, now) < kShownAfter) continue;
      if (tr.active && tr.next >= below && tr.last - tr.next + 1 >= kMinPiece) oldest = &tr;
    }
    if (!oldest) continue;
    Piece p{oldest->chunk, oldest->next, oldest->last};
    oldest->last = p.first - 1;
    out.cut = oldest->id;
    out.cutLast = oldest->last;
    out.endAttempt = true;
    ++open_[static_cast<size_t>(p.chunk)];
    src_[s].lastPick = picks_;
    return std::make_pair(p, s);
  }
  return std::nullopt;
}

// The endgame: with nothing left to start, the upper part of the transfer expected to finish last
// goes to the source expected to be quickest, split so that both end about together. The slow
// writer keeps the lower part and stops at its new end; when its share would be tiny it gives up
// the whole rest and its attempt is ended.
//
// Before that (`front`), only transfers below the next queued piece are taken over, lowest first,
// and only from a source clearly slower than the one taking it: the digest follows the leading
// final bytes and would wait for each of them in turn. Every one of them is a candidate, not just
// the lowest, so several slow transfers at the front (a first round that gave the slow source the
// file's start) are all handed on at once.
std::optional<std::pair<Piece, size_t>> PieceScheduler::takeOver(bool front, Instant now,
                                                                 Next& out) {
  constexpr int64_t kMinKeep = 64 << 10;
  constexpr double kRequestCost = 0.05;  // seconds a new request costs before bytes flow
  const int64_t below =
      front && !queue_.empty() ? queue_.front().first : std::numeric_limits<int64_t>::max();
  // Taking from the front goes to the source measured quickest, which the first round's lead
  // (chosen before anything was known) need not be.
  size_t quick = lead_;
  double quickest = -1;
  if (front) {
    for (size_t s = 0; s < src_.size(); ++s) {
      const double r = rateOf(s, now);
      if (r > quickest) quickest = r, quick = s;
    }
  }
  Transfer* worst = nullptr;
  double worstT = 0, worstRate = 0;
  int64_t worstAt = 0;
  for (Transfer& tr : flying_) {
    const int64_t left = tr.last - tr.next + 1;
    // A transfer between attempts waits out its back-off on purpose; its next source is chosen.
    if (left < kMinPiece || !tr.active || tr.next >= below) continue;
    // Taking over fresh transfers would end ones that were never slow.
    const double secs = secondsBetween(tr.started, now);
    if (secs < kShownAfter) continue;
    const double r = std::max(1.0, static_cast<double>(tr.next - tr.from) / secs);
    const double t = static_cast<double>(left) / r;
    if (front) {
      // Only a clearly slow one is worth a request; of those the digest needs the lowest first.
      if (tr.src == quick || quickest < 2 * r || (worst && tr.next > worstAt)) continue;
    } else if (worst && t <= worstT) {
      continue;
    }
    worst = &tr;
    worstT = t;
    worstRate = r;
    worstAt = tr.next;
  }
  if (!worst) return std::nullopt;
  const size_t to = front ? quick : pick(static_cast<int64_t>(worstT * worstRate), false, now);
  double rb = rateOf(to, now);
  if (rb < 0) rb = worstRate;
  rb = std::max(rb, 1.0);
  const int64_t left = worst->last - worst->next + 1;
  const double both = static_cast<double>(left) / (worstRate + rb);
  if (worstT - both < kRequestCost || (front && rb < 2 * worstRate)) return std::nullopt;
  int64_t keep = static_cast<int64_t>(static_cast<double>(left) * worstRate / (worstRate + rb));
  if (keep < kMinKeep) keep = 0;
  if (left - keep < kMinPiece) return std::nullopt;
  Piece p{worst->chunk, worst->next + keep, worst->last};
  worst->last = p.first - 1;
  out.cut = worst->id;
  out.cutLast = worst->last;
  out.endAttempt = keep == 0;
  ++open_[static_cast<size_t>(p.chunk)];
  return std::make_pair(p, to);
}

void PieceScheduler::wrote(uint64_t transfer, int64_t next) {
  if (Transfer* t = find(transfer)) t->next = next;
}

std::optional<PieceScheduler::Range> PieceScheduler::attemptBegins(uint64_t transfer, size_t source,
                                                                   Instant now) {
  Transfer* t = find(transfer);
  if (!t || t->next > t->last) return std::nullopt;
  if (t->src != source) {
    --src_[t->src].inflight;
    ++src_[source].inflight;
    t->src = source;
  }
  t->from = t->next;
  t->started = now;
  t->active = true;
  return Range{t->next, t->last};
}

bool PieceScheduler::attemptEnded(uint64_t transfer, int64_t next, int64_t written,
                                  int64_t discarded, bool complete, Instant now) {
  Transfer* t = find(transfer);
  if (!t) return true;
  t->active = false;
  t->next = next;
  const bool emptied = t->next > t->last;
  Source& st = src_[t->src];
  // An attempt ended by a takeover says nothing of its source's speed.
  if (!t->renewed && (!emptied || complete)) {
    const double secs = std::max(1e-3, secondsBetween(t->started, now));
    const double sample = static_cast<double>(written) / secs;
    st.rate = st.measured ? (st.rate + sample) / 2 : sample;
    st.measured = true;
    st.measuredAt = now;
  }
  st.bytes += written;
  fetched_ += written + discarded;
  return emptied;
}

PieceScheduler::Finished PieceScheduler::finished(uint64_t transfer) {
  const Transfer* t = find(transfer);
  if (!t) return {};
  const Transfer tr = *t;
  leave(transfer);
  // A renewed transfer that ran to its end (nothing took it over) may show a source that
  // recovered: the source's next piece is a probe, a whole piece that measures it.
  if (tr.renewed && tr.last == tr.end) src_[tr.src].lastPick = picks_ - probeEvery_ - 1;
  Finished f{Piece{tr.chunk, tr.first, tr.last}, false};
  f.chunkDone = --open_[static_cast<size_t>(tr.chunk)] == 0;
  return f;
}

Piece PieceScheduler::failed(uint64_t transfer) {
  const Transfer* t = find(transfer);
  if (!t) return {};
  const Piece p{t->chunk, t->next, t->last};
  leave(transfer);
  failed_.push_back(p);
  return p;
}

void PieceScheduler::dropped(uint64_t transfer) { leave(transfer); }

PieceScheduler::Transfer* PieceScheduler::find(uint64_t id) {
  for (Transfer& t : flying_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

void PieceScheduler::leave(uint64_t id) {
  for (auto it = flying_.begin(); it != flying_.end(); ++it) {
    if (it->id != id) continue;
    --src_[it->src].inflight;
    flying_.erase(it);
    return;
  }
}

}  // namespace velloran::relay
