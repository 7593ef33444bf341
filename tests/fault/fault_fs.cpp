// See fault_fs.h. Each replaced function decides, then hands the call to the next definition in
// the process (the sanitizer's interceptor or the C library), found once with dlsym(RTLD_NEXT).
#include "fault_fs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// What counts as a match and how it fails. The folder is compared as plain text, so the closing
// '/' matters: "/tmp/a/" covers "/tmp/a/x" but neither "/tmp/ab/x" nor the folder "/tmp/a" itself.
struct Config {
  std::string dir;  // a prefix of absolute paths: a folder ends in '/'
  std::string switchFile;
  int ops = 0;
  long nth = 1;
  int err = ENOSPC;
};

// Not recursive, so code holding it must not call vl_fault_arm or any function replaced below:
// either would lock it again.
std::mutex mu;
Config cfg;                        // guarded by mu
std::atomic<bool> armed{false};
std::atomic<long> seen{0}, failedOps{0};
std::once_flag fromEnv;

// An unset or unknown name falls back to ENOSPC.
int errnoNamed(const char* s) {
  if (s == nullptr || std::strcmp(s, "ENOSPC") == 0) return ENOSPC;
  if (std::strcmp(s, "EIO") == 0) return EIO;
  if (std::strcmp(s, "EROFS") == 0) return EROFS;
  if (std::strcmp(s, "EDQUOT") == 0) return EDQUOT;
  return ENOSPC;
}

// Runs inside call_once from active(), so nothing here may reach active() again, which rules out
// the replaced functions. Without an absolute folder nothing is armed.
void readEnvironment() {
  const char* dir = std::getenv("VELLORAN_FAULT_DIR");
  if (dir == nullptr || dir[0] != '/') return;
  int ops = 0;
  const char* list = std::getenv("VELLORAN_FAULT_OPS");
  if (list == nullptr || *list == 0) {
    ops = VL_FAULT_ALL;
  } else {
    // Words are found as substrings, so any separator works. A list with no known word gives 0,
    // which matches no operation.
    if (std::strstr(list, "create")) ops |= VL_FAULT_CREATE;
    if (std::strstr(list, "write")) ops |= VL_FAULT_WRITE;
    if (std::strstr(list, "fsync")) ops |= VL_FAULT_FSYNC;
    if (std::strstr(list, "rename")) ops |= VL_FAULT_RENAME;
  }
  const char* nth = std::getenv("VELLORAN_FAULT_NTH");
  std::string folder = dir;
  if (folder.back() != '/') folder += '/';
  // vl_fault_arm takes mu itself, which is why the lock for the switch file is taken only after it
  // returns. A count that is not a number reads as 0 and is raised to 1 there.
  vl_fault_arm(folder.c_str(), ops, nth ? std::atol(nth) : 1, errnoNamed(std::getenv("VELLORAN_FAULT_ERRNO")));
  if (const char* sw = std::getenv("VELLORAN_FAULT_SWITCH")) {
    std::lock_guard lk(mu);
    cfg.switchFile = sw;
  }
}

// RTLD_NEXT skips this definition; an ordinary lookup could find the replacement again and recurse
// without end.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// An absolute form of `path` as seen from `dirfd` (AT_FDCWD: the working folder), without
// resolving links: enough to tell whether it lies under the folder the test named.
std::string absolute(int dirfd, const char* path) {
  if (path == nullptr) return {};
  if (path[0] == '/') return path;
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (::getcwd(base, sizeof base) == nullptr) return {};
  } else {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    // readlink does not terminate its result, so one byte is held back for the 0.
    const ssize_t n = ::readlink(link, base, sizeof base - 1);
    if (n <= 0) return {};
    base[n] = 0;
  }
  return std::string(base) + "/" + path;
}

// The kernel reports the real path with links resolved, unlike absolute(), so a folder reached
// through a link has to be named by its real path for writes and flushes to match. Pipes and
// sockets give names such as "pipe:[123]", which do not start with '/' and so lie under no
// absolute folder.
std::string pathOfFd(int fd) {
  char link[64], buf[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

// Armed at all (the environment is read at the first call: no constructor order to rely on).
bool active() {
  std::call_once(fromEnv, readEnvironment);
  return armed.load(std::memory_order_acquire);
}

// Whether this operation fails; counts it when it matches.
bool shouldFail(int op, const std::string& path) {
  if (!active() || path.empty()) return false;
  long nth;
  {
    std::lock_guard lk(mu);
    if ((cfg.ops & op) == 0 || path.compare(0, cfg.dir.size(), cfg.dir) != 0) return false;
    // While a switch file is named but absent, calls neither fail nor count, so creating it starts
    // the fault in a process already running. access is not replaced here, so calling it under mu
    // is fine.
    if (!cfg.switchFile.empty() && ::access(cfg.switchFile.c_str(), F_OK) != 0) return false;
    nth = cfg.nth;
  }
  // fetch_add gives each matching call its own number, even across threads. With nth = 3, calls 1
  // and 2 go through, and call 3 and the later ones fail until the fault is lifted or armed anew.
  const long n = seen.fetch_add(1) + 1;
  if (n < nth) return false;
  failedOps.fetch_add(1);
  return true;
}

// errno is set last, after the lock is released, so nothing in between can overwrite it.
int failWith() {
  int e;
  {
    std::lock_guard lk(mu);
    e = cfg.err;
  }
  errno = e;
  return -1;
}

// Only the flag is looked at: opening an existing file with O_CREAT counts as a creation too.
bool createsFile(int flags) { return (flags & O_CREAT) != 0; }

}  // namespace

extern "C" {

// Arming again restarts both counts. The release store pairs with the acquire load in active().
void vl_fault_arm(const char* dir, int ops, long nth, int err) {
  std::lock_guard lk(mu);
  cfg.dir = dir;
  cfg.ops = ops;
  cfg.nth = nth < 1 ? 1 : nth;
  cfg.err = err;
  seen = 0;
  failedOps = 0;
  armed.store(true, std::memory_order_release);
}

// Settings and counts stay, so a test can still read the counts after lifting.
void vl_fault_lift(void) { armed.store(false, std::memory_order_release); }
long vl_fault_seen(void) { return seen.load(); }
long vl_fault_failed(void) { return failedOps.load(); }

}  // extern "C"

namespace {
// The mode argument, present only when the flags ask for a file to be made.
#define VL_MODE_OF(flags)                                       \
  mode_t mode = 0;                                              \
  if (createsFile(flags) || ((flags) & O_TMPFILE) == O_TMPFILE) { \
    va_list ap;                                                 \
    va_start(ap, flags);                                        \
    mode = static_cast<mode_t>(va_arg(ap, int));                \
    va_end(ap);                                                 \
  }

// One of the open calls: refused when it makes a file the fault covers, else the next one's.
template <class Real, class... Args>
int openThrough(Real real, int dirfd, const char* path, int flags, mode_t mode, Args... head) {
  if (createsFile(flags) && shouldFail(VL_FAULT_CREATE, absolute(dirfd, path))) return failWith();
  // `head` is empty for open and carries the folder descriptor for openat. A mode of 0 is passed
  // on when none was given; the real call ignores it then.
  return real(head..., path, flags, mode);
}
}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  // O_TMPFILE contains the O_DIRECTORY bit, so the macro compares the whole mask. Testing for any
  // shared bit would make a plain folder open read an argument the caller never passed.
  VL_MODE_OF(flags)
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return openThrough(real, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  VL_MODE_OF(flags)
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return openThrough(real, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  VL_MODE_OF(flags)
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return openThrough(real, dirfd, path, flags, mode, dirfd);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  VL_MODE_OF(flags)
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  return openThrough(real, dirfd, path, flags, mode, dirfd);
}

// creat implies O_CREAT, so there are no flags to test.
int creat(const char* path, mode_t mode) {
  if (shouldFail(VL_FAULT_CREATE, absolute(AT_FDCWD, path))) return failWith();
  static auto real = next<int (*)(const char*, mode_t)>("creat");
  return real(path, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  // Asking active() first spares unarmed processes a readlink on each write. A refused call writes
  // nothing at all; no short write is simulated.
  if (active() && shouldFail(VL_FAULT_WRITE, pathOfFd(fd))) return failWith();
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (active() && shouldFail(VL_FAULT_WRITE, pathOfFd(fd))) return failWith();
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return real(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  if (active() && shouldFail(VL_FAULT_WRITE, pathOfFd(fd))) return failWith();
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return real(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  if (active() && shouldFail(VL_FAULT_WRITE, pathOfFd(fd))) return failWith();
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return real(fd, iov, count);
}

int fsync(int fd) {
  if (active() && shouldFail(VL_FAULT_FSYNC, pathOfFd(fd))) return failWith();
  static auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

// Shares the fsync bit and its count.
int fdatasync(int fd) {
  if (active() && shouldFail(VL_FAULT_FSYNC, pathOfFd(fd))) return failWith();
  static auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

// Either end under the folder is enough, so moves into it and out of it are both covered.
int rename(const char* from, const char* to) {
  if (active() &&
      (shouldFail(VL_FAULT_RENAME, absolute(AT_FDCWD, to)) ||
       shouldFail(VL_FAULT_RENAME, absolute(AT_FDCWD, from))))
    return failWith();
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  if (active() &&
      (shouldFail(VL_FAULT_RENAME, absolute(tofd, to)) || shouldFail(VL_FAULT_RENAME, absolute(fromfd, from))))
    return failWith();
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return real(fromfd, from, tofd, to, flags);
}

// Counted as a rename, since it also puts a name in place. Only the new name is tested, because
// the old one stays as it was.
int link(const char* from, const char* to) {
  if (active() && shouldFail(VL_FAULT_RENAME, absolute(AT_FDCWD, to))) return failWith();
  static auto real = next<int (*)(const char*, const char*)>("link");
  return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (active() &&
      (shouldFail(VL_FAULT_RENAME, absolute(tofd, to)) || shouldFail(VL_FAULT_RENAME, absolute(fromfd, from))))
    return failWith();
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(fromfd, from, tofd, to);
}

}  // extern "C"
