#include "relay/transfer/follow_digest.h"

#include <unistd.h>

#include <vector>

#include "base/crypto.h"

namespace velloran::relay {

FollowDigest::FollowDigest(int fd, int64_t total, std::function<int64_t()> frontier)
    : fd_(fd), total_(total), frontier_(std::move(frontier)) {
  thread_.start("follow-digest", [this] { run(); });
}

FollowDigest::~FollowDigest() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  (void)thread_.wait();
}

void FollowDigest::wrote(int64_t offset) {
  if (offset < claimed_.load()) spoilt_.store(true);
  {
    // Taken so that the hasher, between finding nothing new and going to sleep, cannot miss this.
    std::lock_guard lk(mu_);
    ++writes_;
  }
  cv_.notify_one();
}

std::optional<std::string> FollowDigest::finish() {
  std::unique_lock lk(mu_);
  finishing_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return done_; });
  if (spoilt_.load()) return std::nullopt;
  return digest_;
}

void FollowDigest::run() {
  base::Hasher h(base::Hasher::Kind::MD5);
  // Small enough to stay in the cache between the copy out of the page cache and the hash.
  std::vector<char> buf(256 * 1024);
  int64_t pos = 0;
  bool failed = false;
  uint64_t seen = 0;
  for (;;) {
    int64_t limit;
    {
      std::unique_lock lk(mu_);
      seen = writes_;
    }
    limit = std::min(frontier_(), total_);
    if (limit <= pos) {
      std::unique_lock lk(mu_);
      if (stop_) break;
      if (finishing_) {
        // The writer is done: whatever is final now is all there will be.
        limit = std::min(frontier_(), total_);
        if (limit <= pos) break;
      } else {
        // Every move of the frontier comes with a write after it, so a write since the frontier
        // was read is what is worth waking for.
        cv_.wait(lk, [&] { return stop_ || finishing_ || writes_ != seen; });
        continue;
      }
    }
    while (pos < limit && !spoilt_.load()) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - pos));
      claimed_.store(pos + static_cast<int64_t>(want));
      const ssize_t n = ::pread(fd_, buf.data(), want, pos);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        failed = true;
        break;
      }
      h.update(buf.data(), static_cast<size_t>(n));
      pos += n;
    }
    if (failed || spoilt_.load()) break;
  }
  std::lock_guard lk(mu_);
  if (!failed && !spoilt_.load() && pos == total_) digest_ = h.finishHex();
  done_ = true;
  cv_.notify_all();
}

}  // namespace velloran::relay
