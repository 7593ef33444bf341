// Hashing a file while it is being written, so that verifying a download costs little after the
// last byte arrives. A background thread hashes bytes [0, frontier) of the open file as the
// frontier (given by the writer's side) moves forward, reading straight from the page cache.
// A write below what has already been read spoils the digest; the caller then hashes the file
// again from the start, so the result always describes the bytes on disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/worker_group.h"

namespace velloran::relay {

class FollowDigest {
 public:
  // `frontier` answers how many leading bytes of the file are final; it is asked from the hashing
  // thread whenever it is woken and must be cheap and thread-safe.
  FollowDigest(int fd, int64_t total, std::function<int64_t()> frontier);
  ~FollowDigest();
  FollowDigest(const FollowDigest&) = delete;
  FollowDigest& operator=(const FollowDigest&) = delete;

  // The writer has written at `offset`: wakes the hasher, and notices a rewrite of hashed bytes.
  void wrote(int64_t offset);
  // Waits until the whole file is hashed (the frontier must have reached the total) and gives
  // the lower-case hex MD5, or nothing when the digest was spoilt or the file could not be read.
  std::optional<std::string> finish();
  // Leading bytes read into the hash so far: how fast verification keeps up.
  int64_t hashed() const { return claimed_.load(std::memory_order_relaxed); }

 private:
  void run();

  const int fd_;
  const int64_t total_;
  std::function<int64_t()> frontier_;
  std::atomic<int64_t> claimed_{0};  // bytes the hasher has read or is reading
  std::atomic<bool> spoilt_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool finishing_ = false;
  uint64_t writes_ = 0;  // calls of wrote(); the hasher sleeps until it changes
  bool done_ = false;
  std::optional<std::string> digest_;
  base::WorkerGroup thread_;  // the hasher; joined by the destructor
};

}  // namespace velloran::relay
