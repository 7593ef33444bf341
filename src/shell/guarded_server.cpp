#include "shell/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/worker.h"

namespace velloran::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The server library hands each accepted socket to its task queue. This one runs the hand-over at
// once on the accepting thread: it only registers the socket with the gate.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

constexpr const char kHeadTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: "
    "0\r\n\r\n";
constexpr const char kHeadTimeout[] =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

int millisUntil(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    port = ntohs(v6.sin6_port);
  }
  ip = buf;
}

}  // namespace

// One served connection as the server library's stream: reads come from what the gate gathered
// first, then from the socket; every wait also ends when the server stops.
struct GuardedServer::Conn : httplib::Stream {
  Conn(int fd, int wake, std::string first, const ConnectionLimits& limits, int readMs, int writeMs)
      : fd(fd),
        wake(wake),
        buf(std::move(first)),
        limits(limits),
        readMs(readMs),
        writeMs(writeMs) {}

  // Waits for `events` on the socket; false on time-out or when the server stops.
  bool wait(short events, int ms) const {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(p, 2, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (p[1].revents & POLLIN) != 0) return false;
      return p[0].revents != 0;
    }
  }

  // The next request's head is about to be read: it gets the same bounds the gate gave the first.
  void beginHead() {
    inHead = true;
    headCount = 0;
    crlf = 0;
    headDeadline = Clock::now() + limits.headTime;
  }

  bool waitForNext(int seconds) { return pos < buf.size() || wait(POLLIN, seconds * 1000); }

  bool is_readable() const override { return pos < buf.size() || wait(POLLIN, readMs); }
  bool is_writable() const override { return wait(POLLOUT, writeMs); }

  ssize_t read(char* ptr, size_t size) override {
    while (pos == buf.size()) {
      const int ms = inHead ? std::min(readMs, millisUntil(headDeadline)) : readMs;
      if (!wait(POLLIN, ms)) return -1;
      buf.resize(4096);
      pos = 0;
      ssize_t n;
      do n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        n = 0, buf.clear();
      else if (n <= 0) {
        buf.clear();
        return n;
      } else {
        buf.resize(static_cast<size_t>(n));
      }
    }
    size_t n = std::min(size, buf.size() - pos);
    if (inHead) {
      // Counted as the library takes it (a byte at a time for the head), so the bound is exact.
      for (size_t i = 0; i < n; ++i) {
        if (++headCount > limits.headBytes) return -1;
        const char c = buf[pos + i];
        crlf = c == '\r'                               ? (crlf == 2 ? 3 : 1)
               : c == '\n' && (crlf == 1 || crlf == 3) ? crlf + 1
                                                       : 0;
        if (crlf == 4) {
          inHead = false;
          n = i + 1;
          break;
        }
      }
    }
    std::memcpy(ptr, buf.data() + pos, n);
    pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd, false, ip, port);
  }
  socket_t socket() const override { return fd; }

  const int fd, wake;
  std::string buf;
  size_t pos = 0;
  const ConnectionLimits& limits;
  const int readMs, writeMs;
  bool inHead = false;  // the first head arrived whole through the gate
  size_t headCount = 0;
  int crlf = 0;  // how much of "\r\n\r\n" the last bytes were
  Clock::time_point headDeadline;
  bool trusted = false, closeAfter = false;
};

namespace {
thread_local GuardedServer::Conn* tCurrent = nullptr;
std::atomic<uint64_t> gSequence{0};
}  // namespace

void GuardedServer::trustConnection() {
  if (tCurrent != nullptr) tCurrent->trusted = true;
}

void GuardedServer::closeAfterAnswer() {
  if (tCurrent != nullptr) tCurrent->closeAfter = true;
}

GuardedServer::GuardedServer(ConnectionLimits limits)
    : limits_(limits), pool_(std::make_unique<httplib::ThreadPool>(limits.threads)) {
  new_task_queue = [] { return new InlineQueue(); };
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  gate_ = std::thread([this] {
    base::nameThisThread("http-gate");
    gateLoop();
  });
}

GuardedServer::~GuardedServer() {
  shutdown();
  ::close(epoll_);
  ::close(wake_);
}

void GuardedServer::listenInBackground() {
  listener_ = std::thread([this] {
    base::nameThisThread("http-accept");
    listen_after_bind();
  });
}

void GuardedServer::shutdown() {
  stop();
  if (listener_.joinable()) listener_.join();
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (gate_.joinable()) gate_.join();
  pool_->shutdown();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  admit(sock);
  return true;
}

void GuardedServer::admit(int fd) {
  std::lock_guard lk(mu_);
  if (stopping_) {
    ::close(fd);
    return;
  }
  auto live = [this](const std::pair<int, uint64_t>& e) {
    auto it = waiting_.find(e.first);
    return it != waiting_.end() && it->second.seq == e.second;
  };
  // Full: the connection that has waited longest makes room. A request that arrives whole passes
  // the gate at once, so those that wait are the slow ones.
  for (;;) {
    while (!order_.empty() && !live(order_.front())) order_.pop_front();
    if (waiting_.size() < limits_.waitingHeads || order_.empty()) break;
    dropWaiting(order_.front().first, nullptr);
  }
  const uint64_t seq = ++gSequence;
  waiting_[fd] = Waiting{std::string(), Clock::now() + limits_.headTime, seq};
  order_.emplace_back(fd, seq);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    waiting_.erase(fd);
    ::close(fd);
  }
}

void GuardedServer::dropWaiting(int fd, const char* answer) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  if (answer != nullptr) {
    (void)!::send(fd, answer, std::strlen(answer), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Closing with unread bytes would reset the connection and could lose the answer on its way:
    // what has already arrived is read away first (a little, without waiting).
    char scratch[4096];
    for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  ::close(fd);
  waiting_.erase(fd);
}

void GuardedServer::gateLoop() {
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lk(mu_);
      for (const auto& [fd, w] : waiting_) {
        const int ms = millisUntil(w.deadline);
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    const int n = ::epoll_wait(epoll_, events, 64, timeout);
    std::lock_guard lk(mu_);
    if (stopping_) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      auto it = waiting_.find(fd);
      if (fd == wake_ || it == waiting_.end()) continue;
      std::string& head = it->second.head;
      const size_t had = head.size();
      char chunk[4096];
      const size_t room = std::min(sizeof chunk, limits_.headBytes + 1 - had);
      ssize_t got;
      do got = ::recv(fd, chunk, room, MSG_DONTWAIT);
      while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) {
        dropWaiting(fd, nullptr);
        continue;
      }
      head.append(chunk, static_cast<size_t>(got));
      if (head.find("\r\n\r\n", had >= 3 ? had - 3 : 0) != std::string::npos) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        std::string whole = std::move(head);
        waiting_.erase(it);
        pool_->enqueue(
            [this, fd, whole = std::move(whole)]() mutable { serve(fd, std::move(whole)); });
      } else if (head.size() > limits_.headBytes) {
        dropWaiting(fd, kHeadTooLarge);
      }
    }
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const int fd = it->first;
      ++it;
      if (waiting_.at(fd).deadline <= now) dropWaiting(fd, kHeadTimeout);
    }
  }
  std::lock_guard lk(mu_);
  while (!waiting_.empty()) dropWaiting(waiting_.begin()->first, nullptr);
}

void GuardedServer::serve(int fd, std::string head) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
  }
  Conn conn(fd, wake_, std::move(head), limits_,
            static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
            static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  tCurrent = &conn;
  try {
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
      if (count != keep_alive_max_count_) {
        if (!conn.waitForNext(static_cast<int>(keep_alive_timeout_sec_))) break;
        conn.beginHead();
      }
      conn.trusted = conn.closeAfter = false;
      bool closed = false;
      const bool ok = process_request(conn, count == 1, closed, nullptr);
      // Only a request that proved who sent it keeps the connection: anyone else gets one answer
      // per connection, each head through the gate.
      if (!ok || closed || !conn.trusted || conn.closeAfter) break;
    }
  } catch (...) {
    // The library answers a handler's exception itself; anything else ends only this connection.
  }
  tCurrent = nullptr;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace velloran::shell
