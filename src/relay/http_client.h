// HTTP over libcurl for the service client (and later the transfer engine). One HttpClient is a
// small pool of reusable transfer handles sharing one cookie jar: a handle keeps its connections
// between requests, so keep-alive and TLS session reuse come for free. Every request runs under a
// Context and is aborted promptly when it ends. Connections are opened by the edge dialer and
// handed to libcurl already connected, so TLS still verifies the URL's host name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "relay/edge_dialer.h"

namespace velloran::relay {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  size_t maxBody = 8 * 1024 * 1024;  // bytes kept in memory; the rest is not read
  // Streaming instead of buffering: called with each piece; false stops the transfer.
  std::function<bool(std::string_view)> onBody;
  // A body produced while it is sent (a file, a form around a file) instead of `body`: fills the
  // buffer and answers the count, 0 at the end, or an error that aborts the request.
  std::function<base::Result<size_t>(char* buf, size_t cap)> bodyReader;
  int64_t bodySize = -1;  // with bodyReader; -1: unknown (sent in chunks)
  // Called once the final response's headers are in, before any of its body; false closes the
  // body unread (a probe that learns what it needs from the headers alone).
  std::function<bool(const struct HttpResponse&)> onResponse;
};

// Marks a failure that came after the response headers (the body could not be read): the
// exchange reached the service, so it is not a connection failure.
struct BodyReadFailed {
  int status = 0;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool truncated = false;  // the body went past maxBody and was cut there

  std::string header(std::string_view name) const;
};

// Cookies shared by the requests of one client, in memory only.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // A cookie as a server would set it for `url`: "name=value; Path=/x; HttpOnly".
  void setCookie(const std::string& url, const std::string& setCookieLine);
  // The value of cookie `name` that would be sent to `url`, or empty.
  std::string cookieValue(const std::string& url, const std::string& name) const;
  // Every cookie that would be sent to `url`, as (name, value).
  std::vector<std::pair<std::string, std::string>> cookiesFor(const std::string& url) const;
  void* shareHandle() const { return share_; }

 private:
  struct Locks;
  std::unique_ptr<Locks> locks_;
  void* share_;
};

struct HttpClientConfig {
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds tlsHandshakeTimeout{20000};
  std::chrono::seconds tcpKeepAlive{30};
  std::chrono::milliseconds expectContinueTimeout{1000};
  bool http2 = true;             // attempted over TLS
  bool reuseConnections = true;  // false: one fresh connection per request
  size_t maxIdleHandles = 16;
  std::chrono::seconds idleConnectionLimit{90};
  // 0: none. The wait from a ready connection to the response headers.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // 0: none. The longest silence of the peer once the request is out: a slow but steady body
  // never trips it, a stalled one does.
  std::chrono::milliseconds idleReadTimeout{0};
  bool acceptEncoding = true;  // ask for compressed answers (never for byte ranges of files)
  long receiveBuffer = 0;      // bytes per read; 0: libcurl's default
  std::shared_ptr<CookieJar> jar;  // none: no cookies at all
  // false: libcurl resolves and dials itself (the platform's plain dialer), for the clients that
  // do not go through the edge dialer.
  bool edgeDial = true;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure is an error (with the CurlCode and any system errno in its chain); any
  // HTTP status is a response.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req);

  const HttpClientConfig& config() const { return config_; }
  std::shared_ptr<CookieJar> jar() const { return config_.jar; }

 private:
  struct Handle;
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);

  HttpClientConfig config_;
  EdgeDialer dialer_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// True when a proxy from the environment applies to `url` (the edge dialer then stays out of
// the way: the connection goes to the proxy, which libcurl dials itself).
bool proxyConfiguredFor(const std::string& url);

}  // namespace velloran::relay
