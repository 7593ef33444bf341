/*
 * Carries one request line and one answer line between two processes of the same user that share a
 * data directory. Both ends derive the same abstract socket name from the directory, so nothing
 * else has to be agreed. listenForActivation binds that name and hands the descriptor to an
 * ActivationListener, whose thread answers one peer after another through the two callbacks.
 * requestActivation and requestBridge are the asking side, and either end checks the peer's user
 * id before it reads or writes.
 */
#include "shell/activation.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/worker.h"

namespace velloran::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRequest = "activate\n";
constexpr const char* kBridgeRequest = "bridge\n";

// The returned length is part of the address: an abstract name is counted, not NUL-ended, so
// passing sizeof(sockaddr_un) would name another socket. Here it is 2 + 1 + 49 = 52 bytes, 49
// being "velloran-" and 40 hex digits.
socklen_t abstractAddress(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the abstract namespace. The name is a fixed-length digest, well inside.
  std::memcpy(addr->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// One short line from a peer, within a second: a silent peer cannot hold either side.
std::string readLine(int fd, size_t most = 64) {
  std::string line;
  char c = 0;
  while (line.size() < most) {
    pollfd p{fd, POLLIN, 0};
    // Reads byte by byte up to the line break. A timeout, a closed peer and a read error all end
    // the loop with what has arrived, so callers see an empty string from a silent peer.
    if (::poll(&p, 1, 1000) <= 0) break;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE that would end
    // the program; the rest of the text is then dropped.
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::string activationName(const fs::path& dataDir) {
  std::error_code ec;
  // Resolves links and relative parts, so different spellings of one directory give one name; the
  // weak form also accepts a path that does not exist yet.
  fs::path real = fs::weakly_canonical(dataDir, ec);
  if (ec) real = fs::absolute(dataDir, ec);
  return "velloran-" + base::sha256Hex(std::to_string(::getuid()) + ":" + real.string()).substr(0, 40);
}

ActivationListener::ActivationListener(int fd, std::function<std::string()> onActivate,
                                       std::function<std::string()> bridge)
    : fd_(fd) {
  thread_.start("activation", [fd, onActivate = std::move(onActivate), bridge = std::move(bridge)] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // ECONNABORTED is a peer that left before it was accepted, no reason to stop listening.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down by the destructor
      }
      if (sameUser(c)) {
        // readLine drops the line break the constants contain, so it is put back. An unknown or
        // empty request matches neither and is closed unanswered.
        const std::string request = readLine(c) + "\n";
        if (request == kRequest) writeAll(c, onActivate() + "\n");
        if (request == kBridgeRequest) writeAll(c, (bridge ? bridge() : std::string()) + "\n");
      }
      ::close(c);
    }
  });
}

ActivationListener::~ActivationListener() {
  ::shutdown(fd_, SHUT_RDWR);  // a listening socket shut down fails the accept it waits in
  (void)thread_.wait();
  ::close(fd_);
}

base::Result<std::unique_ptr<ActivationListener>> listenForActivation(const fs::path& dataDir,
                                                                      std::function<std::string()> onActivate,
                                                                      std::function<std::string()> bridge) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::fromErrno(errno, "activation socket");
  sockaddr_un addr;
  const socklen_t len = abstractAddress(activationName(dataDir), &addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    // Saved first, because close() may change errno.
    const int err = errno;
    ::close(fd);
    return base::Error::fromErrno(err, "activation socket");
  }
  return std::make_unique<ActivationListener>(fd, std::move(onActivate), std::move(bridge));
}

base::Result<std::string> requestActivation(const fs::path& dataDir, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  sockaddr_un addr;
  const socklen_t len = abstractAddress(activationName(dataDir), &addr);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error::fromErrno(errno, "activation socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (!sameUser(fd)) {
        ::close(fd);
        return base::Error("the program listening for this data directory belongs to another user");
      }
      writeAll(fd, kRequest);
      std::string answer = readLine(fd);
      ::close(fd);
      if (answer.empty()) return base::Error("the running program did not answer");
      return answer;
    }
    const int err = errno;
    ::close(fd);
    // These two mean that nobody listens yet and are retried until the deadline. It is checked
    // after an attempt, so a `wait` of 0 still tries once.
    if (err != ECONNREFUSED && err != ENOENT) return base::Error::fromErrno(err, "activation socket");
    if (std::chrono::steady_clock::now() >= deadline) return base::Error("the running program does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

base::Result<std::optional<std::string>> requestBridge(const fs::path& dataDir) {
  sockaddr_un addr;
  const socklen_t len = abstractAddress(activationName(dataDir), &addr);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::fromErrno(errno, "activation socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ECONNREFUSED || err == ENOENT) return std::optional<std::string>();
    return base::Error::fromErrno(err, "activation socket");
  }
  // The name can be taken by anyone on the machine: what answers must be of this user, since it
  // is about to be handed the user's commands (and, for a sign-in, a password).
  if (!sameUser(fd)) {
    ::close(fd);
    return base::Error("the program listening for this data directory belongs to another user");
  }
  writeAll(fd, kBridgeRequest);
  // Longer than the default 64 characters, since the answer is an address with its token.
  std::string answer = readLine(fd, 512);
  ::close(fd);
  if (answer.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(answer));
}

}  // namespace velloran::shell
