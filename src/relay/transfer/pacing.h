// How many transfers a chunked download runs at once. More connections help where each one is
// held to a rate of its own (a remote server or a proxy pacing every connection); where the
// bottleneck is shared (the machine's cores, which the digest following the writers needs too, or
// one link) they only split it finer and cost CPU. So a run starts with one per source and doubles
// while the rate grows with it and the hash keeps up; the first doubling that does not pay is
// undone and the count stays for the rest of the run.
#pragma once

#include <algorithm>
#include <cstddef>

namespace velloran::relay {

class ConnectionPacing {
 public:
  // A doubling must bring this much more to be kept: measurements are noisy, and a few per cent
  // are not worth the CPU of twice the connections.
  static constexpr double kWorthIt = 1.2;

  ConnectionPacing(size_t first, size_t most) : allowed_(std::max<size_t>(1, first)), most_(most), good_(allowed_) {}

  size_t allowed() const { return allowed_; }
  bool settled() const { return settled_; }

  // One window at the current count brought bytes at `rate`; `behind` says the hash of a digest
  // that follows the writers fell further behind the final bytes meanwhile. Answers the count for
  // what follows.
  size_t measured(double rate, bool behind = false) {
    if (settled_) return allowed_;
    if (behind) {
      // The verification is the bottleneck, not the transfers: more of them would only take its
      // share of the cores. A doubling that left it behind is undone for good; otherwise the
      // count holds and the next window looks again (a hash that only waited for a slow piece
      // at the file's front catches up once that piece is taken over).
      if (allowed_ > good_) {
        allowed_ = good_;
        settled_ = true;
      }
      return allowed_;
    }
    if (best_ > 0 && rate < best_ * kWorthIt) {
      allowed_ = good_;
      settled_ = true;
      return allowed_;
    }
    best_ = rate;
    good_ = allowed_;
    if (allowed_ >= most_) {
      settled_ = true;
      return allowed_;
    }
    allowed_ = std::min(most_, allowed_ * 2);
    return allowed_;
  }

 private:
  size_t allowed_;
  const size_t most_;
  size_t good_;
  double best_ = 0;
  bool settled_ = false;
};

}  // namespace velloran::relay
