#include "relay/edge_dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <set>

#include "base/text.h"
#include "base/worker.h"

namespace velloran::relay {

using base::Context;
using base::Error;
using Clock = std::chrono::steady_clock;

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

namespace {

std::string joinHostPort(const std::string& ip, int port) {
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

bool isIPv4(const std::string& ip) {
  in_addr a{};
  return inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

// An IPv4-mapped IPv6 address counts as IPv4; written in its dotted form.
std::string canonical(const std::string& ip) {
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return buf;
  }
  return ip;
}

}  // namespace

std::map<std::string, std::vector<std::string>>& fallbackTable() {
  static std::map<std::string, std::vector<std::string>> table;
  return table;
}

base::Result<std::vector<std::string>> systemLookup(const Context& ctx, const std::string& host) {
  if (auto e = ctx.err()) return *e;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Error::withPayload("lookup " + host + ": " + gai_strerror(rc), base::NameNotResolved{});
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

LookupFunc& addressLookup() {
  static LookupFunc fn = systemLookup;
  return fn;
}

namespace {
// The resolver cannot be interrupted, so a lookup runs in a worker of its own and its caller stops
// waiting when its context ends. The worker owns the job: a lookup that finishes after its caller
// has gone writes into memory that is still there, and nothing else.
struct LookupJob {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Result<std::vector<std::string>>> result;
};
}  // namespace

base::Result<std::vector<std::string>> lookupUnder(const Context& ctx, LookupFunc fn, const std::string& host) {
  if (auto e = ctx.err()) return Error::wrap("lookup " + host, *e);
  auto job = std::make_shared<LookupJob>();
  base::startWorker("name-lookup", [job, fn = std::move(fn), host, ctx] {
    std::optional<base::Result<std::vector<std::string>>> r;
    const auto fault = base::faultOf([&] { r.emplace(fn(ctx, host)); });
    if (!r) r.emplace(Error("lookup " + host + ": " + fault.value_or("failed")));
    {
      std::lock_guard lk(job->mu);
      job->result = std::move(r);
    }
    job->cv.notify_all();
  });
  std::unique_lock lk(job->mu);
  if (!ctx.waitFor(job->cv, lk, [&] { return job->result.has_value(); })) {
    return Error::wrap("lookup " + host, ctx.err().value_or(Error::deadlineExceeded()));
  }
  return std::move(*job->result);
}

namespace {
// Starts a non-blocking connect; the descriptor becomes writable once the connect has an outcome.
base::Result<int> startConnect(const std::string& ip, int port) {
  const std::string where = "dial tcp " + joinHostPort(ip, port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family;
  if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return Error(where + ": not an IP address");
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno(errno, where);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno(err, where);
  }
  return fd;
}
}  // namespace

base::Result<Conn> InnerDialer::finishConnect(int fd, const std::string& ip, int port) const {
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
  if (soErr != 0) {
    ::close(fd);
    return Error::fromErrno(soErr, "dial tcp " + joinHostPort(ip, port));
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (keepAlive.count() > 0) {
    int secs = static_cast<int>(keepAlive.count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  return Conn{fd, canonical(ip)};
}

base::Result<Conn> InnerDialer::dialIP(const Context& ctx, const std::string& ip, int port) const {
  const std::string where = "dial tcp " + joinHostPort(ip, port);
  if (auto e = ctx.err()) return Error::wrap(where, *e);
  auto started = startConnect(ip, port);
  if (!started) return started.error();
  const int fd = *started;
  auto fail = [&](Error e) -> base::Result<Conn> {
    ::close(fd);
    return e;
  };
  // The cancellation's descriptor wakes the wait at once; the context's deadline bounds it.
  const base::CancelFd canceled(ctx);
  auto timeoutAt = Clock::now() + connectTimeout;
  if (auto dl = ctx.deadline()) timeoutAt = std::min(timeoutAt, *dl);
  for (;;) {
    if (auto e = ctx.err()) return fail(Error::wrap(where, *e));
    const auto now = Clock::now();
    if (now >= timeoutAt) return fail(Error::fromErrno(ETIMEDOUT, where));
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timeoutAt - now);
    pollfd p[2] = {{fd, POLLOUT, 0}, {canceled.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX)));
    if (n < 0 && errno != EINTR) return fail(Error::fromErrno(errno, where));
    if (n > 0 && p[0].revents != 0) break;
  }
  return finishConnect(fd, ip, port);
}

base::Result<Conn> InnerDialer::dialHost(const Context& ctx, const std::string& network,
                                         const std::string& host, int port) const {
  if (isIPLiteral(host)) return dialIP(ctx, host, port);
  auto ips = lookupUnder(ctx, systemLookup, host);
  if (!ips) return Error::wrap("dial tcp", ips.error());
  std::optional<Error> first;
  for (const std::string& ip : *ips) {
    if (network == "tcp4" && !isIPv4(canonical(ip))) continue;
    if (network == "tcp6" && isIPv4(canonical(ip))) continue;
    auto c = dialIP(ctx, ip, port);
    if (c) return c;
    if (!first) first = c.error();
    if (auto e = ctx.err()) break;
  }
  if (first) return *first;
  return Error("dial tcp " + host + ": no suitable address found");
}

std::vector<std::string> mergeIPs(const std::vector<std::string>& first,
                                  const std::vector<std::string>& second) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    for (const auto* list : {&first, &second}) {
      if (i < list->size() && !(*list)[i].empty() && seen.insert((*list)[i]).second) {
        out.push_back((*list)[i]);
      }
    }
  }
  return out;
}

std::vector<std::string> EdgeDialer::fallbackIPs(const std::string& host, const std::string& network) const {
  if (network == "tcp6") return {};
  std::string h = base::toLowerASCII(base::trimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  auto it = fallbackTable().find(h);
  return it == fallbackTable().end() ? std::vector<std::string>{} : it->second;
}

base::Result<std::vector<std::string>> EdgeDialer::resolve(const Context& ctx, const std::string& host,
                                                           const std::string& network) const {
  const auto fallback = fallbackIPs(host, network);
  auto found = lookupUnder(ctx, addressLookup(), host);
  if (!found) {
    if (!fallback.empty()) return fallback;
    return found.error();
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : *found) {
    const std::string ip = canonical(raw);
    if (network == "tcp4" && !isIPv4(ip)) continue;
    if (network == "tcp6" && isIPv4(ip)) continue;
    if (seen.insert(ip).second) out.push_back(ip);
  }
  if (out.empty() && !fallback.empty()) return fallback;
  return out;
}

std::string EdgeDialer::cached(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = wins_.find(host);
  if (it == wins_.end() || Clock::now() > it->second.expire) return "";
  return it->second.ip;
}

void EdgeDialer::remember(const std::string& host, const std::string& ip) {
  std::lock_guard lk(mu_);
  wins_[host] = {ip, Clock::now() + kWinnerMemory};
}

void EdgeDialer::forget(const std::string& host) {
  std::lock_guard lk(mu_);
  wins_.erase(host);
}

base::Result<Conn> EdgeDialer::race(const Context& ctx, const std::string& host, int port,
                                    const std::vector<std::string>& ipsIn) {
  // All attempts are non-blocking connects watched by one poll in the caller's thread: nothing
  // outlives the race, and the losers are closed before it returns.
  std::vector<std::string> ips(ipsIn.begin(), ipsIn.begin() + std::min<size_t>(ipsIn.size(), 8));
  struct Attempt {
    int fd;
    size_t k;
    Clock::time_point until;
  };
  std::vector<Attempt> flying;
  auto closeFlying = [&] {
    for (const Attempt& a : flying) ::close(a.fd);
    flying.clear();
  };
  std::optional<Error> firstErr;
  auto note = [&](Error e) {
    if (!firstErr) firstErr = std::move(e);
  };
  const auto dialLimit = std::min<Clock::duration>(kRaceDialLimit, inner_.connectTimeout);
  const base::CancelFd canceled(ctx);
  const auto begin = Clock::now();
  size_t next = 0;
  std::vector<pollfd> fds;
  for (;;) {
    if (auto e = ctx.err()) {
      closeFlying();
      return Error::wrap("dial tcp " + joinHostPort(host, port), *e);
    }
    const auto now = Clock::now();
    while (next < ips.size() && now >= begin + kStagger * static_cast<int>(next)) {
      auto fd = startConnect(ips[next], port);
      if (fd) {
        flying.push_back({*fd, next, now + dialLimit});
      } else {
        note(fd.error());
      }
      ++next;
    }
    for (auto it = flying.begin(); it != flying.end();) {
      if (now < it->until) {
        ++it;
        continue;
      }
      note(Error::fromErrno(ETIMEDOUT, "dial tcp " + joinHostPort(ips[it->k], port)));
      ::close(it->fd);
      it = flying.erase(it);
    }
    if (flying.empty() && next >= ips.size()) break;

    auto wake = Clock::time_point::max();
    if (next < ips.size()) wake = begin + kStagger * static_cast<int>(next);
    for (const Attempt& a : flying) wake = std::min(wake, a.until);
    if (auto dl = ctx.deadline()) wake = std::min(wake, *dl);
    fds.clear();
    for (const Attempt& a : flying) fds.push_back({a.fd, POLLOUT, 0});
    fds.push_back({canceled.fd(), POLLIN, 0});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero()));
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX)));
    if (n < 0 && errno != EINTR) {
      note(Error::fromErrno(errno, "dial tcp " + host));
      closeFlying();
      break;
    }
    if (n <= 0) continue;
    // Answered attempts in the order they were started; `fds` and `flying` line up.
    std::vector<Attempt> still;
    for (size_t i = 0; i < flying.size(); ++i) {
      if (fds[i].revents == 0) {
        still.push_back(flying[i]);
        continue;
      }
      auto c = inner_.finishConnect(flying[i].fd, ips[flying[i].k], port);
      if (!c) {
        note(c.error());
        continue;
      }
      remember(host, ips[flying[i].k]);
      for (size_t j = i + 1; j < flying.size(); ++j) ::close(flying[j].fd);
      for (const Attempt& a : still) ::close(a.fd);
      return c;
    }
    flying = std::move(still);
  }
  if (firstErr) return *firstErr;
  if (auto e = ctx.err()) return *e;
  return Error("所有地址均不可达");
}

base::Result<Conn> EdgeDialer::DialContext(const Context& ctx, const std::string& network,
                                           const std::string& host, int port) {
  if ((network == "tcp" || network == "tcp4" || network == "tcp6") && !host.empty() && !isIPLiteral(host)) {
    if (std::string ip = cached(host); !ip.empty()) {
      auto [c, done] = Context::withTimeout(ctx, kCachedDialLimit);
      auto conn = inner_.dialIP(c, ip, port);
      done();
      if (conn) return conn;
      forget(host);
    }
    auto ips = resolve(ctx, host, network);
    if (ips) {
      auto merged = mergeIPs(*ips, fallbackIPs(host, network));
      if (!merged.empty()) {
        auto won = race(ctx, host, port, merged);
        if (won) return won;
      }
    }
    // Whatever failed above is not reported: the ordinary dial decides, unless the caller has
    // given up meanwhile.
    if (auto e = ctx.err()) return Error::wrap("dial tcp " + host, *e);
  }
  return inner_.dialHost(ctx, network, host, port);
}

}  // namespace velloran::relay
