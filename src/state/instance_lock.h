// One program per data directory: a lock file in the directory, held with flock(2) for as long as
// the process lives. The kernel drops the lock with the last descriptor, so a process killed
// without warning leaves a file behind but never a lock: the next start takes it at once.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace velloran::state {

inline constexpr const char* kInstanceLockName = "velloran.lock";

class InstanceLock {
 public:
  enum class Outcome { Held, Busy };

  // Held: this process owns the directory until the lock is destroyed (the file then records our
  // pid). Busy: another process holds it; `holder` is the pid it wrote (0 when unreadable). An
  // error means the lock file could not be opened at all.
  static base::Result<InstanceLock> acquire(const std::filesystem::path& dataDir);

  InstanceLock(InstanceLock&& o) noexcept : outcome_(o.outcome_), holder_(o.holder_), fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  Outcome outcome() const { return outcome_; }
  bool held() const { return outcome_ == Outcome::Held; }
  long holder() const { return holder_; }

 private:
  InstanceLock(Outcome o, long holder, int fd) : outcome_(o), holder_(holder), fd_(fd) {}
  Outcome outcome_;
  long holder_;
  int fd_;
};

}  // namespace velloran::state
