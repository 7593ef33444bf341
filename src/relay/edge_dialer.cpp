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
#include <deque>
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

base::Result<Conn> InnerDialer::dialIP(const Context& ctx, const std::string& ip, int port) const {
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
  if (auto e = ctx.err()) return Error::wrap(where, *e);
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno(errno, where);
  auto fail = [&](Error e) -> base::Result<Conn> {
    ::close(fd);
    return e;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return fail(Error::fromErrno(errno, where));
  }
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
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
  if (soErr != 0) return fail(Error::fromErrno(soErr, where));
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

namespace {
struct RaceResult {
  std::optional<Conn> conn;
  std::string ip;
  std::optional<Error> err;
};
struct RaceState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RaceResult> results;
  void push(RaceResult r) {
    {
      std::lock_guard lk(mu);
      results.push_back(std::move(r));
    }
    cv.notify_all();
  }
  RaceResult pop() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !results.empty(); });
    RaceResult r = std::move(results.front());
    results.pop_front();
    return r;
  }
};
}  // namespace

base::Result<Conn> EdgeDialer::race(const Context& ctx, const std::string& host, int port,
                                    const std::vector<std::string>& ipsIn) {
  std::vector<std::string> ips(ipsIn.begin(), ipsIn.begin() + std::min<size_t>(ipsIn.size(), 8));
  auto [raceCtx, cancel] = Context::withCancel(ctx);
  auto state = std::make_shared<RaceState>();
  const InnerDialer inner = inner_;
  for (size_t k = 0; k < ips.size(); ++k) {
    base::startWorker("dial-race", [state, raceCtx = raceCtx, ip = ips[k], k, port, inner] {
      if (auto e = base::sleepFor(raceCtx, kStagger * static_cast<int>(k))) {
        state->push({std::nullopt, ip, *e});
        return;
      }
      auto [dialCtx, done] = Context::withTimeout(raceCtx, kRaceDialLimit);
      auto c = inner.dialIP(dialCtx, ip, port);
      done();
      if (c) {
        state->push({*c, ip, std::nullopt});
      } else {
        state->push({std::nullopt, ip, c.error()});
      }
    });
  }
  std::optional<Error> firstErr;
  for (size_t received = 0; received < ips.size(); ++received) {
    RaceResult r = state->pop();
    if (r.conn) {
      cancel();
      remember(host, r.ip);
      const size_t outstanding = ips.size() - received - 1;
      // Late winners are closed so that no connection is left open.
      base::startWorker("dial-drain", [state, outstanding] {
        for (size_t i = 0; i < outstanding; ++i) {
          RaceResult late = state->pop();
          if (late.conn) ::close(late.conn->fd);
        }
      });
      return *r.conn;
    }
    if (!firstErr) firstErr = r.err;
  }
  cancel();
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
