#include "state/data_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace velloran::state {

namespace fs = std::filesystem;

namespace {
std::mutex mu;
fs::path remembered;
fs::path overrideDir;

// A folder we may keep files in: it exists and we can create entries in it. access(2) alone is
// not enough on read-only mounts seen through a writable-looking mode, so we probe for real.
bool writableDir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return false;
  return probeWritable(dir).ok();
}

// The system's program folders belong to the package manager: even a process that can write
// there (root) keeps its state in the user's data folder, never among installed programs.
bool systemProgramDir(const fs::path& dir) {
  const fs::path d = dir.lexically_normal();
  for (const char* sys : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin", "/usr/games"}) {
    if (d == fs::path(sys) || d == fs::path(std::string(sys) + "/")) return true;
  }
  return false;
}

std::optional<fs::path> executableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path dir = exe.parent_path();
  if (dir.empty()) return std::nullopt;
  return dir;
}
}  // namespace

base::Status probeWritable(const fs::path& dir) {
  const fs::path probe = dir / (".velloran-probe-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::fromErrno(errno, "create " + probe.string());
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

fs::path userDataDir(const char* xdgDataHome, const char* home) {
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (xdgDataHome != nullptr && xdgDataHome[0] == '/') return fs::path(xdgDataHome) / "velloran";
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".local" / "share" / "velloran";
  return {};
}

fs::path chooseDataDir(const std::optional<fs::path>& exeDir, const char* xdgDataHome,
                       const char* home) {
  if (exeDir && !exeDir->empty() && !systemProgramDir(*exeDir) && writableDir(*exeDir)) return *exeDir;
  fs::path user = userDataDir(xdgDataHome, home);
  if (!user.empty()) return user;
  std::error_code ec;
  return fs::current_path(ec);
}

void SetDataDirOverride(const fs::path& dir) {
  std::lock_guard lk(mu);
  if (remembered.empty()) overrideDir = dir.empty() ? dir : fs::absolute(dir);
}

fs::path DefaultDataDir() {
  std::lock_guard lk(mu);
  if (!remembered.empty()) return remembered;
  fs::path dir = !overrideDir.empty()
                     ? overrideDir
                     : chooseDataDir(executableDir(), std::getenv("XDG_DATA_HOME"),
                                     std::getenv("HOME"));
  if (!dir.empty()) remembered = dir;  // an empty answer is not remembered
  return dir;
}

}  // namespace velloran::state
