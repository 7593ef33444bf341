#include "dev_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/text.h"

namespace velloran::devservice {

// The faces, in the order their routes are tried. A new face is its file plus one line here.
#define VELLORAN_DEVSERVICE_FACES(X) \
  X(Control)                         \
  X(Caps)                            \
  X(Status)                          \
  X(Auth)                            \
  X(Tokens)                          \
  X(User)                            \
  X(Jobs)                            \
  X(Download)                        \
  X(Upload)                          \
  X(Ledger)                          \
  X(History)                         \
  X(Extras)                          \
  X(UIPacks)                         \
  X(Editor)                          \
  X(Web)

#define VELLORAN_DECLARE_FACE(name) void register##name##Face(FaceContext&);
VELLORAN_DEVSERVICE_FACES(VELLORAN_DECLARE_FACE)
#undef VELLORAN_DECLARE_FACE

namespace {

#define VELLORAN_FACE_ENTRY(name) &register##name##Face,
constexpr void (*kFaces[])(FaceContext&) = {VELLORAN_DEVSERVICE_FACES(VELLORAN_FACE_ENTRY)};
#undef VELLORAN_FACE_ENTRY

using base::Json;

// What tests may want to see of a request; everything else stays out of the log.
constexpr const char* kLoggedHeaders[] = {
    "Authorization", "Cookie",          "Origin", "Referer",  "Content-Type",
    "Accept",        "Accept-Encoding", "Range",  "If-Range", "User-Agent"};
constexpr size_t kLoggedBodyMax = 64 * 1024;

bool isControlPath(const std::string& path) {
  return path == "/__dev" || path.rfind("/__dev/", 0) == 0;
}

// The media type of a Content-Type value, lower case, without its parameters.
std::string mediaType(const std::string& contentType) {
  return base::toLowerASCII(base::trimSpace(contentType.substr(0, contentType.find(';'))));
}

// No page of this service may be shown inside another site's frame (a click there would be a click
// here). A face that must be framed by more origins (the image editor) names them in its own
// frame-ancestors; X-Frame-Options cannot name them, so it is left off there. A face's own policy
// is kept: a second Content-Security-Policy header is enforced beside it, not instead of it.
void denyForeignFraming(httplib::Response& res) {
  bool ownAncestors = false;
  for (auto [it, end] = res.headers.equal_range("Content-Security-Policy"); it != end; ++it) {
    if (base::toLowerASCII(it->second).find("frame-ancestors") != std::string::npos)
      ownAncestors = true;
  }
  if (!ownAncestors) {
    res.headers.emplace("Content-Security-Policy", "frame-ancestors 'self'");
    if (!res.has_header("X-Frame-Options")) res.set_header("X-Frame-Options", "SAMEORIGIN");
  }
  // A JSON or text answer that echoes a request must never be taken for a page.
  if (!res.has_header("X-Content-Type-Options"))
    res.set_header("X-Content-Type-Options", "nosniff");
}

bool textual(const std::string& contentType) {
  return contentType.find("json") != std::string::npos || contentType.rfind("text/", 0) == 0 ||
         contentType.rfind("application/x-www-form-urlencoded", 0) == 0;
}

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

std::string addressOf(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Calls fn(fd, local, peer) for every connected TCP socket of this process.
template <typename F>
void forEachConnection(F&& fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
    n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;
    if (fn(fd, local, peer)) return;
  }
}

// Ends the connection without a word. The socket stays open for the server library to close; its
// own answer then meets a shut socket and goes nowhere.
void closeWithoutAnswer(const httplib::Request& req) {
  const int fd = connectionSocket(req);
  if (fd < 0) {
    std::fprintf(stderr, "devservice: no socket found for %s %s; it will be answered\n",
                 req.method.c_str(), req.path.c_str());
    return;
  }
  ::shutdown(fd, SHUT_RDWR);
}

void setHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

// Rewrites the answer so that its declared length lies ("wrong": more than is sent) or is absent
// ("missing"); either way the connection closes after the bytes that are sent, as a server that
// crashed mid-answer or an old proxy would leave it.
void mangleLength(httplib::Response& res, LengthFault kind) {
  if (kind == LengthFault::kNone || res.is_chunked_content_provider_) return;
  std::string type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");

  // One source for both kinds of answer: a body in memory, or a face's sized provider.
  size_t length = 0;
  httplib::ContentProvider source;
  if (res.content_provider_) {
    length = res.content_length_;
    source = std::move(res.content_provider_);
  } else {
    auto body = std::make_shared<std::string>(std::move(res.body));
    length = body->size();
    source = [body](size_t offset, size_t n, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, std::min(n, body->size() - offset));
    };
  }
  res.body.clear();
  res.content_provider_ = nullptr;

  auto feed = [source, length](size_t offset, httplib::DataSink& sink) {
    // Past the real end there is nothing to give: returning false makes the server close.
    if (offset >= length) return false;
    return source(offset, length - offset, sink);
  };
  if (kind == LengthFault::kWrong) {
    const size_t declared = length + std::max<size_t>(1, length / 2);
    res.set_content_provider(
        declared, type,
        [feed](size_t offset, size_t, httplib::DataSink& sink) { return feed(offset, sink); });
  } else {
    res.set_content_provider(
        type, [feed](size_t offset, httplib::DataSink& sink) { return feed(offset, sink); });
  }
}

}  // namespace

// The socket a request arrived on. The server library does not hand it to handlers; a TLS
// request carries it in its SSL object, a plain one is found by its address pair.
int connectionSocket(const httplib::Request& req) {
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  int found = -1;
  forEachConnection([&](int fd, const sockaddr_storage& local, const sockaddr_storage& peer) {
    if (portOf(local) != req.local_port || portOf(peer) != req.remote_port ||
        addressOf(peer) != req.remote_addr) {
      return false;
    }
    found = fd;
    return true;
  });
  return found;
}

bool peerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#39;";
    } else {
      out += c;
    }
  }
  return out;
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::encodeJson(body), "application/json; charset=utf-8");
}

void sendEnvelope(httplib::Response& res, const Json& data) {
  sendJson(res, 200, Json{{"success", true}, {"message", ""}, {"data", data}});
}

void sendEnvelopeFailure(httplib::Response& res, const std::string& message) {
  sendJson(res, 200, Json{{"success", false}, {"message", message}});
}

void sendError(httplib::Response& res, int status, const std::string& code,
               const std::string& message) {
  sendJson(res, status, Json{{"error", {{"code", code}, {"message", message}}}});
}

std::string requestCookie(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string_view value = pair.substr(eq + 1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

bool cookieAuthenticated(const httplib::Request& req) {
  return !req.has_header("Authorization") && !requestCookie(req, kSessionCookie).empty();
}

Account* requestAccount(State& s, const httplib::Request& req) {
  if (req.has_header("Authorization"))
    return s.accountBySkBearer(req.get_header_value("Authorization"));
  const int64_t id = s.webSessionUser(requestCookie(req, kSessionCookie), wallClockMs());
  return id != 0 ? s.accountById(id) : nullptr;
}

std::optional<int64_t> panelUser(FaceContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const int64_t id = ctx.withState([&](State& s) -> int64_t {
    if (!req.has_header("Authorization"))
      return s.webSessionUser(requestCookie(req, kSessionCookie), wallClockMs());
    const AccessGrant* g = s.bearerGrant(req.get_header_value("Authorization"), wallClockMs());
    return g ? g->userId : 0;
  });
  if (id != 0) return id;
  sendError(res, 401, "unauthorized", "未登录或登录已过期");
  return std::nullopt;
}

void sendMessage(httplib::Response& res, int status, const std::string& message) {
  sendJson(res, status, Json{{"message", message}});
}

std::string stringField(const Json& body, const char* key) {
  const Json v = body.is_object() ? body.value(key, Json()) : Json();
  return v.is_string() ? v.get<std::string>() : std::string();
}

base::Result<Json> jsonBody(const httplib::Request& req) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json(nullptr);
  return base::parseJson(req.body);
}

DevService::DevService(DevServiceOptions opts) : opts_(std::move(opts)) {
  ctx_.reset(new FaceContext(
      [this](const std::string& method, const std::string& pattern, Handler h) {
        auto wrapped = [this, h = std::move(h)](const httplib::Request& req,
                                                httplib::Response& res) { serve(h, req, res); };
        if (method == "GET")
          svr_->Get(pattern, wrapped);
        else if (method == "POST")
          svr_->Post(pattern, wrapped);
        else if (method == "PUT")
          svr_->Put(pattern, wrapped);
        else if (method == "PATCH")
          svr_->Patch(pattern, wrapped);
        else if (method == "DELETE")
          svr_->Delete(pattern, wrapped);
        else if (method == "OPTIONS")
          svr_->Options(pattern, wrapped);
      },
      [this](const std::string& method, const std::string& pattern, ReaderHandler h) {
        auto wrapped = [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
          bool read = false;
          const httplib::ContentReader watched(
              [&](httplib::ContentReceiver receive) {
                read = true;
                return reader(std::move(receive));
              },
              [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receive) {
                read = true;
                return reader(std::move(header), std::move(receive));
              });
          serve([&](const httplib::Request& rq, httplib::Response& rs) { h(rq, rs, watched); }, req,
                res);
          if (read) return;
          // Left on the connection, the body would be read as the next request.
          const int status = res.status;
          const auto discard = [](const char*, size_t) { return true; };
          if (req.is_multipart_form_data()) {
            reader([](const httplib::MultipartFormData&) { return true; }, discard);
          } else {
            reader(discard);
          }
          res.status = status;
        };
        if (method == "POST")
          svr_->Post(pattern, wrapped);
        else if (method == "PUT")
          svr_->Put(pattern, wrapped);
      },
      [this] { return url(); }, knobs_));
}

DevService::~DevService() {
  stop();
  if (ownDataDir_) {
    std::error_code ec;
    std::filesystem::remove_all(ctx_->dataDir_, ec);
  }
}

std::string DevService::url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void DevService::reset() {
  ctx_->resetState();
  knobs_.reset();
}

void DevService::install() {
  // A stalled or slow request holds a thread for as long as it lasts; downloads open many
  // connections at once.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr_->set_keep_alive_max_count(100);
  svr_->set_keep_alive_timeout(5);
  // Answers are written in pieces; without this small ones wait for the peer's delayed ACK.
  svr_->set_tcp_nodelay(true);
  svr_->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "devservice: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                     what.c_str());
        sendError(res, 500, "internal_error", "服务器内部错误");
      });

  // Every answer, the server library's own refusals included, goes out through here.
  svr_->set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& res) { denyForeignFraming(res); });

  for (auto* face : kFaces) face(*ctx_);
  for (auto& face : opts_.extraFaces) face(*ctx_);

  // Last: whatever no face claims, in the service's error shape.
  const Handler notFound = [](const httplib::Request&, httplib::Response& res) {
    sendError(res, 404, "not_found", "接口不存在");
  };
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    ctx_->add(method, ".*", notFound);
}

// Whether the request names this service as its origin. Browsers reach it as 127.0.0.1 or as
// localhost; any other origin is another site.
bool DevService::ownOrigin(const std::string& origin) const {
  const std::string scheme = tls() ? "https://" : "http://";
  const std::string port = ":" + std::to_string(port_);
  return origin == scheme + "127.0.0.1" + port || origin == scheme + "localhost" + port;
}

// Whether a Host header names this service as browsers and programs reach it. Another name
// resolving to 127.0.0.1 (DNS rebinding) would let that name's pages read and drive the control
// API as their own origin.
bool DevService::ownHost(const std::string& host) const {
  const std::string h = base::toLowerASCII(host);
  const std::string port = ":" + std::to_string(port_);
  if (h == "127.0.0.1" + port || h == "localhost" + port) return true;
  // Clients leave the port out when it is the scheme's own.
  const bool defaultPort = port_ == (tls() ? 443 : 80);
  return defaultPort && (h == "127.0.0.1" || h == "localhost");
}

// The control API bends the whole service, so only programs and this service's own pages may
// use it: a foreign page could otherwise post to it (a text/plain form needs no preflight) or,
// through a rebinding name, read it. Answers the refusal itself.
bool DevService::controlAdmitted(const httplib::Request& req, httplib::Response& res) const {
  if (!ownHost(req.get_header_value("Host"))) {
    sendError(res, 403, "forbidden_host",
              "the control API answers only to 127.0.0.1 or localhost on its own port");
    return false;
  }
  if (req.has_header("Origin") && !ownOrigin(req.get_header_value("Origin"))) {
    sendError(res, 403, "forbidden_origin", "the control API answers only to its own origin");
    return false;
  }
  if (!req.body.empty() && mediaType(req.get_header_value("Content-Type")) != "application/json") {
    sendError(res, 415, "unsupported_media_type",
              "a control request body must be application/json");
    return false;
  }
  return true;
}

// A browser attaches the session cookie to any request aimed at this origin, a form posted by
// another site included; a write that the cookie alone would authorise must therefore prove it
// comes from our own pages: Origin naming this service, or, from a browser that sends no Origin,
// Sec-Fetch-Site "same-origin". A request with an Authorization header is a program's and is
// judged by its credential alone. Sign-in and registration carry no cookie yet, but a forged
// sign-in would plant another account in the victim's browser: there only what a browser says
// about another site is refused, so that programs sending neither header still pass.
bool DevService::crossSiteAllowed(const httplib::Request& req) const {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
  if (req.has_header("Authorization")) return true;
  const bool hasOrigin = req.has_header("Origin");
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if (cookieAuthenticated(req)) {
    return hasOrigin ? ownOrigin(req.get_header_value("Origin")) : site == "same-origin";
  }
  if (req.path == "/bff/login" || req.path == "/bff/logout" || req.path == "/bff/register") {
    if (hasOrigin && !ownOrigin(req.get_header_value("Origin"))) return false;
    return !req.has_header("Sec-Fetch-Site") || site == "same-origin" || site == "none";
  }
  return true;
}

void DevService::serve(const Handler& face, const httplib::Request& req, httplib::Response& res) {
  if (isControlPath(req.path)) {
    if (controlAdmitted(req, res)) face(req, res);
    return;
  }
  auto& mreq = const_cast<httplib::Request&>(req);

  Knobs::LoggedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  if (size_t q = req.target.find('?'); q != std::string::npos)
    entry.query = req.target.substr(q + 1);
  for (const char* name : kLoggedHeaders) {
    if (req.has_header(name)) entry.headers.emplace_back(name, req.get_header_value(name));
  }
  // A body-reading route has not read its body yet: the declared length is all there is to log.
  entry.bodySize = req.body.empty()
                       ? static_cast<size_t>(req.get_header_value<uint64_t>("Content-Length"))
                       : req.body.size();
  if (!req.body.empty() && req.body.size() <= kLoggedBodyMax &&
      textual(req.get_header_value("Content-Type"))) {
    entry.body = req.body;
  }
  knobs_.logRequest(std::move(entry));

  if (!crossSiteAllowed(req)) {
    sendError(res, 403, "forbidden_origin", "请求来源不被允许：跨站请求已拒绝");
    return;
  }

  // Ranges and compression are the faces' to decide, not the server library's.
  mreq.ranges.clear();
  mreq.headers.erase("Accept-Encoding");

  const std::optional<Fault> fault = knobs_.takeFault(req.method, req.path);
  if (fault && fault->delayMs > 0) knobs_.pause(std::chrono::milliseconds(fault->delayMs));
  if (fault && fault->stall) {
    const int fd = connectionSocket(req);
    knobs_.waitUntilReleased([fd] { return fd >= 0 && peerClosed(fd); });
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return;
  }
  auto addHeaders = [&] {
    for (const auto& [k, v] : fault->headers) setHeader(res, k, v);
  };
  if (fault && fault->status != 0 && !fault->drop) {
    res.status = fault->status;
    const std::string body = fault->body.value_or("");
    const bool json = !body.empty() && base::parseJson(body).ok();
    if (!body.empty())
      res.set_content(body, json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    addHeaders();
    mangleLength(res, fault->contentLength);
    return;
  }

  if (!knobs_.admit(req.path)) {
    sendError(res, 429, "rate_limited", "请求过于频繁，请稍后再试");
    res.set_header("Retry-After", "1");
    return;
  }

  face(req, res);
  if (!fault) return;
  addHeaders();
  if (fault->drop) {
    closeWithoutAnswer(req);
    return;
  }
  mangleLength(res, fault->contentLength);
}

base::Status DevService::start(int port) {
  if (thread_.joinable()) return base::Error("the dev service is already running");
  if (tls() != !opts_.tlsKeyFile.empty())
    return base::Error("TLS needs both a certificate and a key");

  ctx_->pagesDir_ = opts_.uiPagesDir.empty() ? std::filesystem::path(VELLORAN_SOURCE_PAGES_DIR) : opts_.uiPagesDir;
  if (!ctx_->dataDir_.empty()) {
    // Started before: the folder stays.
  } else if (opts_.dataDir.empty()) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "velloran-devservice-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      return base::Error::fromErrno(errno, "create a temporary data folder");
    ctx_->dataDir_ = tmpl;
    ownDataDir_ = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(opts_.dataDir, ec);
    if (ec) return base::Error("create " + opts_.dataDir.string() + ": " + ec.message());
    ctx_->dataDir_ = opts_.dataDir;
  }

  if (tls()) {
    svr_ =
        std::make_unique<httplib::SSLServer>(opts_.tlsCertFile.c_str(), opts_.tlsKeyFile.c_str());
    if (!svr_->is_valid()) return base::Error("cannot load the TLS certificate or key");
  } else {
    svr_ = std::make_unique<httplib::Server>();
  }
  install();

  if (port == 0) {
    port_ = svr_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return base::Error("cannot listen on 127.0.0.1");
  } else if (!svr_->bind_to_port("127.0.0.1", port)) {
    return base::Error("cannot listen on 127.0.0.1:" + std::to_string(port));
  } else {
    port_ = port;
  }

  knobs_.endStop();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    svr_->listen_after_bind();
    *ended = true;
  });
  // Until the accept loop runs, a stop would not reach it.
  while (!svr_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*ended) {
    thread_.join();
    return base::Error("the server ended at start");
  }
  return {};
}

void DevService::stop() {
  if (!thread_.joinable()) return;
  knobs_.beginStop();
  svr_->stop();
  // Idle keep-alive connections would otherwise hold the server's threads until they time out.
  forEachConnection([this](int fd, const sockaddr_storage& local, const sockaddr_storage&) {
    if (portOf(local) == port_) ::shutdown(fd, SHUT_RDWR);
    return false;
  });
  thread_.join();
}

}  // namespace velloran::devservice
