#include "state/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velloran::state {

namespace fs = std::filesystem;
using base::Error;

namespace {
base::Status writeAll(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A write may take only part of the bytes: if 6 of 10 are accepted, the next round sends the
    // remaining 4.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write " + path.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

base::Status makeParents(const fs::path& dir) {
  // A bare file name has no parent part and lands in the current directory.
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // create_directories uses 0777 & ~umask, which is 0755 under the usual umask.
  fs::create_directories(dir, ec);
  if (ec) return Error::fromErrno(ec.value(), "mkdir " + dir.string());
  return {};
}
}  // namespace

namespace {
// The replace itself; any failure leaves what was there before untouched and no temporary file.
base::Status replaceFile(const fs::path& path, std::string_view bytes) {
  if (auto st = makeParents(path.parent_path()); !st) return st;
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno(errno, "open " + tmp.string());
  base::Status st = writeAll(fd, bytes, tmp);
  // Without the flush a crash right after the rename can leave an empty file under the real name.
  if (st && ::fsync(fd) != 0) st = Error::fromErrno(errno, "fsync " + tmp.string());
  if (::close(fd) != 0 && st) st = Error::fromErrno(errno, "close " + tmp.string());
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Error::fromErrno(errno, "rename " + tmp.string());
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Make the rename itself durable. Failure here does not undo a completed replace.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}
}  // namespace

base::Status WriteFileAtomic(const fs::path& path, std::string_view bytes) {
  auto st = replaceFile(path, bytes);
  if (!st) return base::storageFault(st.error(), path.parent_path().string());
  return st;
}

base::Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open " + path.string());
  std::string out;
  struct stat sb{};
  // The size is only a hint for the allocation; the loop reads to the end whatever fstat said.
  if (::fstat(fd, &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<size_t>(sb.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which could overwrite errno.
      Error e = Error::fromErrno(errno, "read " + path.string());
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velloran::state
