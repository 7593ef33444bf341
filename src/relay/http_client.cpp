#include "relay/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stop_token>

#include "base/text.h"
#include "relay/curl_url.h"

namespace velloran::relay {

using base::Error;

void ensureCurl() {
  struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  };
  static CurlInit once;
}

// Gives nullopt when the URL does not parse or has no host. The scheme is lowered but the host
// keeps its case, so callers that compare hosts lower it themselves.
std::optional<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  UrlParts out;
  // With no flags a URL without a scheme is refused rather than guessed at.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  // A successful curl_url_get allocates the part, so it is copied out and then freed with
  // curl_free.
  if (ok && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = base::toLowerASCII(part);
    curl_free(part);
  }
  if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  } else {
    ok = false;
  }
  // The default-port flag fills in the scheme's port when the URL names none: https gives 443,
  // http gives 80.
  if (ok && curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.port = std::atoi(part);
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  // Bracketed IPv6 literals come back with their brackets.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    // "[::1]" becomes "::1".
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

namespace {

// What one transfer needs in its callbacks.
struct Transfer {
  // Borrowed, like the dialer and context below: all of them outlive the transfer because Do()
  // does not return before it has ended.
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  // This flag and the next tell a deliberate stop from a real failure. Both kinds reach Do() as
  // CURLE_WRITE_ERROR, and a set flag turns that back into success.
  bool stoppedByCap = false;
  bool stoppedByReader = false;
  bool headersDone = false;  // the final response's header block has ended
  std::optional<Error> readerErr;  // the request body's source failed
  bool responseSeen = false;  // onResponse has been called
  // Moved forward by received header and body bytes; the idle clock in Do() measures from here.
  std::chrono::steady_clock::time_point lastActivity;
  // Edge dialing.
  EdgeDialer* dialer = nullptr;
  const base::Context* ctx = nullptr;
  std::string host;
  int port = 0;
  // Kept because libcurl can report a refused socket just as a failed connection; Do() puts this
  // underneath as the cause.
  std::optional<Error> dialErr;
  CURL* easy = nullptr;
};

// The response as far as it is known while the body streams.
bool announceResponse(Transfer* t, CURL* e) {
  // Runs from the first piece of body, when the final headers are already collected. Gives false
  // when the callback declines the body, which makes onWrite stop the transfer.
  if (t->responseSeen || !t->req->onResponse) return true;
  t->responseSeen = true;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Do() fills in the status after the transfer, too late for this callback, so it is set here as
  // well.
  t->resp.status = static_cast<int>(status);
  if (!t->req->onResponse(t->resp)) {
    t->stoppedByReader = true;
    return false;
  }
  return true;
}

// Returning fewer bytes than were offered is how a write callback stops libcurl. Pieces go either
// to onBody, where maxBody does not apply, or into resp.body up to the cap.
size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  t->lastActivity = std::chrono::steady_clock::now();
  if (t->req->onResponse && !t->responseSeen && !announceResponse(t, t->easy)) return 0;
  if (t->req->onBody) {
    if (!t->req->onBody(std::string_view(data, len))) {
      t->stoppedByReader = true;
      return 0;
    }
    return len;
  }
  // The min keeps the unsigned subtraction from wrapping. With maxBody 10 and 8 bytes held, room
  // is 2: a piece of 5 adds 2 and marks the body truncated, while a piece of exactly 2 fits and
  // does not.
  const size_t room = t->req->maxBody - std::min(t->req->maxBody, t->resp.body.size());
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    t->stoppedByCap = true;
    return 0;  // stop reading: nothing past the cap is taken in
  }
  t->resp.body.append(data, len);
  return len;
}

// libcurl hands over one complete header line per call, including the status line and the blank
// line that ends a block.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  t->lastActivity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp.headers.clear();  // a new response (after 100 Continue or a redirect)
    t->headersDone = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    // So 103 leaves the header clock running, as does a 302 with a Location, while a 304 without
    // one counts as final.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer or a redirect that will be followed is not the final response.
    if (status >= 200 && !(status >= 300 && status < 400 && !t->resp.header("location").empty())) {
      t->headersDone = true;
    }
    return len;
  }
  // Splitting at the first colon leaves later colons in the value, as in a Location URL. Repeated
  // names stay separate entries, which the cookie storing in Do() depends on.
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(base::toLowerASCII(base::trimSpace(line.substr(0, colon))),
                                 base::trimSpace(line.substr(colon + 1)));
  }
  return len;
}

// A count of 0 ends the body. A source error is saved first, because the abort code returned to
// libcurl cannot carry it.
size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  auto got = t->req->bodyReader(buf, size * n);
  if (!got) {
    t->readerErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// libcurl asks for a socket; the edge dialer answers with one that is already connected.
curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // The address libcurl offers is ignored; the dialer works from the host name and port. This runs
  // for new connections, so a kept-alive one involves no dialing.
  auto conn = t->dialer->DialContext(*t->ctx, "tcp", t->host, t->port);
  if (!conn) {
    t->dialErr = conn.error();
    return CURL_SOCKET_BAD;
  }
  // libcurl closes this descriptor when it drops the connection, since no close callback is set.
  return conn->fd;
}

// Without this answer libcurl would call connect() on a socket that is already connected.
int onSockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

}  // namespace

// Gives the first match when a name occurs more than once. The query is lowered because onHeader
// stores names that way.
std::string HttpResponse::header(std::string_view name) const {
  const std::string want = base::toLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

// The scheme's own variable comes first, then the all-schemes one, and a match in the no_proxy
// list cancels either. An unparsable URL counts as having no proxy.
bool proxyConfiguredFor(const std::string& url) {
  auto parts = parseUrl(url);
  if (!parts) return false;
  auto env = [](const char* a, const char* b) {
    const char* v = std::getenv(a);
    // A variable that is set but empty counts as unset, so the upper-case spelling still gets its
    // turn.
    if (v == nullptr || *v == '\0') v = std::getenv(b);
    return std::string(v ? v : "");
  };
  std::string proxy = parts->scheme == "https" ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = env("all_proxy", "ALL_PROXY");
  if (proxy.empty()) return false;
  const std::string noProxy = env("no_proxy", "NO_PROXY");
  std::stringstream ss(noProxy);
  std::string item;
  const std::string host = base::toLowerASCII(parts->host);
  while (std::getline(ss, item, ',')) {
    item = base::toLowerASCII(base::trimSpace(item));
    if (item == "*") return false;
    if (!item.empty() && item.front() == '.') item.erase(0, 1);
    // Matches the host itself or a subdomain at a dot: "b.test" covers "b.test" and "a.b.test" but
    // not "ab.test". A leading dot in the entry has already been dropped, so it makes no
    // difference.
    if (!item.empty() && (host == item || (host.size() > item.size() &&
                                           host.compare(host.size() - item.size(), item.size(), item) == 0 &&
                                           host[host.size() - item.size() - 1] == '.'))) {
      return false;
    }
  }
  return true;
}

// ---- client ----

struct HttpClient::Handle {
  // Open connections are cached in the multi handle, so each easy handle stays paired with its own
  // multi to find them again on the next request.
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(HttpClientConfig config)
    : config_(std::move(config)), dialer_(InnerDialer{config_.connectTimeout, config_.tcpKeepAlive}) {
  ensureCurl();
}

HttpClient::~HttpClient() = default;

// Takes the most recently returned handle, whose connections are likeliest to be still open. An
// empty pool leads to a new handle rather than a wait, so maxIdleHandles does not limit parallel
// requests.
std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  if (config_.reuseConnections) {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

// A handle that is not stored is destroyed on return, which closes its connections.
void HttpClient::release(std::unique_ptr<Handle> h) {
  if (!config_.reuseConnections) return;
  std::lock_guard lk(mu_);
  if (idle_.size() < config_.maxIdleHandles) idle_.push_back(std::move(h));
}

// Blocks until the exchange ends. Parallel calls work on different handles and meet only at the
// pool, the jar and the dialer. Both arguments must stay unchanged until it returns, since libcurl
// and the callbacks read from them directly.
base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx, const HttpRequest& req) {
  if (auto e = ctx.err()) return Error::wrap(req.method + " " + req.url, *e);
  auto parts = parseUrl(req.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return Error("invalid URL: " + req.url);
  }
  auto h = acquire();
  CURL* e = h->easy;
  // It also clears the previous request's options, whose pointers led to locals of a finished
  // call.
  curl_easy_reset(e);  // keeps the handle's live connections and TLS sessions

  curl_slist* headers = nullptr;
  Transfer t;
  t.req = &req;
  t.dialer = &dialer_;
  t.ctx = &ctx;
  t.host = parts->host;
  t.port = parts->port;
  t.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  if (config_.acceptEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (config_.receiveBuffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, config_.receiveBuffer);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   config_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // The TCP connect is bounded by the dialer; this bounds connect plus TLS handshake.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((config_.connectTimeout + config_.tlsHandshakeTimeout).count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(config_.expectContinueTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(config_.idleConnectionLimit.count()));
  // The first option refuses an existing connection, the second closes the new one afterwards.
  if (!config_.reuseConnections) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  // Cookies are sent and stored by us rather than by libcurl's cookie engine on the transfer
  // handles (which keeps per-handle state across resets that it does not always free).
  if (config_.jar) {
    std::string cookie;
    for (const auto& [k, v] : config_.jar->cookiesFor(req.url)) {
      // Two cookies become "a=1; b=2" in a single header.
      cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    }
    if (!cookie.empty()) headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
  }
  // Trust anchors may be given the way OpenSSL tools take them (tests use their own CA).
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  }

  // curl_slist_append copies the text, so the temporary string may go.
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // bodyReader takes precedence when a request has both it and body.
  if (req.bodyReader) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    if (req.method == "PUT") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (req.body) {
    // The explicit size lets the body hold zero bytes. libcurl does not copy the data, so req.body
    // must last until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // These methods announce a length of 0 when there is no body.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  // The edge dialer opens the connection; libcurl must not resolve the name itself (our own
  // resolution has fallbacks), so it is told an address it will never use.
  curl_slist* resolve = nullptr;
  // With a proxy the socket must lead to the proxy, which libcurl dials, so none of the edge
  // options are set.
  const bool edge = config_.edgeDial && !proxyConfiguredFor(req.url);
  if (edge && !isIPLiteral(parts->host)) {
    // The entry reads host:port:address. An IP literal needs no lookup and therefore no entry.
    resolve = curl_slist_append(nullptr, (parts->host + ":" + std::to_string(parts->port) + ":127.0.0.1").c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  }
  if (edge) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockOpt);
  }

  curl_multi_add_handle(h->multi, e);
  // A cancellation wakes the wait below at once, from the cancelling thread; the callback is gone
  // (and not running) before the handle is given back.
  CURLM* const multi = h->multi;
  std::optional<std::stop_callback<std::function<void()>>> wake;
  // Of the multi functions, curl_multi_wakeup is the one another thread may call. If the stop came
  // before this point, the callback runs right here and the first wait returns at once.
  if (std::stop_token token = ctx.stopToken(); token.stop_possible()) {
    wake.emplace(std::move(token), std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  }
  const std::optional<std::chrono::steady_clock::time_point> deadline = ctx.deadline();
  CURLcode rc = CURLE_OK;
  std::optional<Error> ended;
  const auto started = std::chrono::steady_clock::now();
  t.lastActivity = started;
  bool ready = false;  // connected, request on its way: the silence clocks run from here
  std::chrono::steady_clock::time_point readyAt;
  for (;;) {
    int running = 0;
    curl_multi_perform(h->multi, &running);
    // Completion is checked before the context, so a transfer that has just finished counts even
    // if the context ended meanwhile.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h->multi, &left)) {
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      }
      break;
    }
    if (auto why = ctx.err()) {
      ended = why;
      break;
    }
    if (config_.idleReadTimeout.count() > 0 || config_.responseHeaderTimeout.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (!ready) {
        curl_off_t pre = 0;
        // Stays 0 until the transfer is about to start, then gives microseconds since the start:
        // 120000 sets the clocks' origin 120 ms after started. The max keeps bytes already
        // received from being set back.
        curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre > 0) {
          ready = true;
          t.lastActivity = std::max(t.lastActivity, started + std::chrono::microseconds(pre));
          readyAt = t.lastActivity;
        }
      }
      if (ready && !t.headersDone && config_.responseHeaderTimeout.count() > 0 &&
          now - readyAt > config_.responseHeaderTimeout) {
        // Carries the code libcurl gives for its own timeouts, as does the idle timeout below.
        ended = Error::withPayload("timeout awaiting response headers", base::CurlCode{CURLE_OPERATION_TIMEDOUT});
        break;
      }
      if (ready && config_.idleReadTimeout.count() > 0 && now - t.lastActivity > config_.idleReadTimeout) {
        ended = Error::withPayload("read timed out: the peer sent nothing for " +
                                       std::to_string(config_.idleReadTimeout.count()) + " ms",
                                   base::CurlCode{CURLE_OPERATION_TIMEDOUT});
        break;
      }
    }
    // Until the socket or curl's own timers need us, the context's deadline or one of the silence
    // clocks runs out, or a cancellation wakes the wait; at most a second, so a clock misread
    // costs no more.
    const auto now = std::chrono::steady_clock::now();
    // The earliest of the limits wins; the two silence clocks join in once ready.
    auto until = now + std::chrono::seconds(1);
    if (deadline) until = std::min(until, *deadline);
    if (ready && !t.headersDone && config_.responseHeaderTimeout.count() > 0) {
      until = std::min(until, readyAt + config_.responseHeaderTimeout);
    }
    if (ready && config_.idleReadTimeout.count() > 0) until = std::min(until, t.lastActivity + config_.idleReadTimeout);
    // Rounding up and adding 1 makes the wait end just past the limit, as the clock checks above
    // use a strict comparison: 2.3 ms left becomes 4. A limit already passed clamps to 0, and the
    // plain second gives 1001, clamped to 1000.
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count() + 1;
    // Unlike curl_multi_wait, this call can be woken by curl_multi_wakeup.
    curl_multi_poll(h->multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(waitMs, 0, 1000)), nullptr);
  }
  wake.reset();
  // The easy handle leaves the multi before the header and resolve lists are freed, because
  // libcurl uses them without a copy during the transfer.
  curl_multi_remove_handle(h->multi, e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);

  const std::string what = req.method + " " + req.url;
  if (ended) {
    // The handle's connection was cut mid-transfer; it is not reused.
    return Error::wrap(what, *ended);
  }
  if (rc == CURLE_WRITE_ERROR && (t.stoppedByCap || t.stoppedByReader)) rc = CURLE_OK;
  // The source's own error replaces libcurl's less telling "aborted by callback".
  if (t.readerErr && rc != CURLE_OK) {
    release(std::move(h));
    return Error::wrap(what, *t.readerErr);
  }
  if (rc != CURLE_OK) {
    std::string text = what + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    // libcurl's code says what failed, the system's errno why (a refused port and an unreachable
    // network are both "couldn't connect"); keep both in the chain.
    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    // The dialer's error is preferred over the errno, since it comes from where the connection was
    // attempted.
    std::optional<Error> why = t.dialErr;
    if (!why && osErrno != 0) why = Error::fromErrno(static_cast<int>(osErrno), "socket");
    Error err = why ? Error::withPayload(text, base::CurlCode{rc}, *why) : Error::withPayload(text, base::CurlCode{rc});
    // A known status means the failure came after headers. A reset in the middle of a 200 body
    // gives BodyReadFailed with 200 outside, the CurlCode beneath it and the errno, if there is
    // one, innermost.
    if (status > 0) err = Error::withPayload(err.message(), BodyReadFailed{static_cast<int>(status)}, err);
    // Must follow the last read from e: once pooled, the handle can be taken and reset by another
    // thread.
    release(std::move(h));
    return err;
  }
  t.resp.status = static_cast<int>(status);
  if (config_.jar) {
    char* effective = nullptr;
    // After redirects the cookies belong to the last URL, not the requested one. The string is
    // owned by the handle, so it is copied before the release below.
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string from = effective ? effective : req.url;
    for (const auto& [k, v] : t.resp.headers) {
      if (k == "set-cookie") config_.jar->setCookie(from, v);
    }
  }
  release(std::move(h));
  // The move is spelled out because a member of a local is not moved implicitly, and the body may
  // be large.
  return std::move(t.resp);
}

}  // namespace velloran::relay
