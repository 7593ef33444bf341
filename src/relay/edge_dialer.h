// The edge dialer: how every HTTP client of the program opens its TCP connections. For a host
// name it resolves all addresses itself, adds built-in fallback addresses for the service's own
// hosts, dials several addresses in a staggered race (200 ms apart) and keeps the first connection
// that succeeds. The winner is remembered for five minutes and tried first next time. If all of
// that fails it falls back to an ordinary dial. Connections thus get past slow or unreachable
// addresses quickly and keep working when name resolution fails for the service's own hosts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace velloran::relay {

// A connected socket, owned by whoever holds it (close it or hand it on).
struct Conn {
  int fd = -1;
  std::string ip;  // the address it is connected to
};

// The ordinary dialer: connect timeout and keep-alive period set by the client that builds it.
struct InnerDialer {
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::seconds keepAlive{30};

  // Connects to a literal address and port.
  base::Result<Conn> dialIP(const base::Context& ctx, const std::string& ip, int port) const;
  // The outcome of a non-blocking connect whose descriptor became writable: the connection with
  // its options set, or the connect's error (the descriptor closed).
  base::Result<Conn> finishConnect(int fd, const std::string& ip, int port) const;
  // Resolves the host the system's way and connects to the first address that answers.
  base::Result<Conn> dialHost(const base::Context& ctx, const std::string& network,
                              const std::string& host, int port) const;
};

// Address lookup, replaceable by tests.
using LookupFunc = std::function<base::Result<std::vector<std::string>>(const base::Context&,
                                                                         const std::string& host)>;
LookupFunc& addressLookup();
base::Result<std::vector<std::string>> systemLookup(const base::Context& ctx, const std::string& host);
// Runs `fn` in a worker and waits for it under `ctx`: a hung resolver holds no dial past its
// deadline or cancellation (the worker finishes on its own and its answer is dropped).
base::Result<std::vector<std::string>> lookupUnder(const base::Context& ctx, LookupFunc fn,
                                                   const std::string& host);

// Host names (lower case) mapped to fallback IPv4 addresses; a build setting, empty by default.
std::map<std::string, std::vector<std::string>>& fallbackTable();

std::vector<std::string> mergeIPs(const std::vector<std::string>& first,
                                  const std::vector<std::string>& second);

class EdgeDialer {
 public:
  explicit EdgeDialer(InnerDialer inner) : inner_(inner) {}

  // network: "tcp", "tcp4" or "tcp6" (anything else gets the ordinary dial).
  base::Result<Conn> DialContext(const base::Context& ctx, const std::string& network,
                                 const std::string& host, int port);

  std::vector<std::string> fallbackIPs(const std::string& host, const std::string& network) const;
  base::Result<std::vector<std::string>> resolve(const base::Context& ctx, const std::string& host,
                                                 const std::string& network) const;
  base::Result<Conn> race(const base::Context& ctx, const std::string& host, int port,
                          const std::vector<std::string>& ips);
  std::string cached(const std::string& host);
  void remember(const std::string& host, const std::string& ip);
  void forget(const std::string& host);

  // Timing of the race; tests shorten nothing, these are the product's values.
  static constexpr std::chrono::milliseconds kStagger{200};
  static constexpr std::chrono::seconds kRaceDialLimit{6};
  static constexpr std::chrono::seconds kCachedDialLimit{4};
  static constexpr std::chrono::seconds kWinnerMemory{300};

 private:
  InnerDialer inner_;
  std::mutex mu_;
  struct Win {
    std::string ip;
    std::chrono::steady_clock::time_point expire;
  };
  std::map<std::string, Win> wins_;
};

// True when the text is a literal IPv4 or IPv6 address.
bool isIPLiteral(const std::string& host);

}  // namespace velloran::relay
