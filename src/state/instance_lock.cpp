#include "state/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velloran::state {

namespace {

long readPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(buf, nullptr, 10);
}

}  // namespace

base::Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& dataDir) {
  const std::filesystem::path file = dataDir / kInstanceLockName;
  // Close-on-exec: the editor window and opened programs must not inherit the lock and keep the
  // directory busy after we are gone.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::fromErrno(errno, "open " + file.string());
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const long holder = readPid(fd);
      ::close(fd);
      return InstanceLock(Outcome::Busy, holder, -1);
    }
    ::close(fd);
    return base::Error::fromErrno(err, "lock " + file.string());
  }
  // Only a note for whoever finds the directory busy; the lock itself is the flock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return InstanceLock(Outcome::Held, ::getpid(), fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velloran::state
