/*
 * Sends requests to one service origin and turns the replies into JSON payloads or errors. A
 * request passes from `call` to `exchange`, which may renew the access token and send a second
 * time, and on to `sendOnce`, which builds it and attaches the credential; `call` then decodes the
 * reply by credential kind. Renewal itself goes back through `call` with `renew` off, which keeps
 * it from calling itself. The main and no-keep clients are replaced under `mu_` when the policy
 * changes, while callers work on shared pointers, so an exchange under way keeps the client it
 * started with.
 */
#include "relay/transport.h"

#include <mutex>

#include "base/text.h"
#include "relay/scrub.h"

namespace velloran::relay {

using base::APIError;
using base::Error;
using base::Json;

std::string defaultOrigin() { return VELLORAN_DEFAULT_ORIGIN; }

std::string normalizeBase(const std::string& origin) {
  std::string s = base::trimSpace(origin);
  if (s.empty()) s = defaultOrigin();
  const std::string lower = base::toLowerASCII(s.substr(0, 8));
  if (lower.rfind("https://", 0) == 0) {
    s = "https://" + s.substr(8);
  } else if (lower.rfind("http://", 0) == 0) {
    s = "http://" + s.substr(7);
  } else {
    s = "http://" + s;
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string escapeSegment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a UTF-8 byte such as 0xC3 would be negative as a signed char and `c
  // >> 4` would index before the table. As written it gives "%C3", and a slash (0x2F) gives "%2F".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
        c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 0xF]};
    }
  }
  return out;
}

bool retryableNetErr(const std::optional<Error>& err) {
  if (!err) return false;
  // Tested before the curl code, so a cancelled or expired transfer that also carries one is still
  // not retried.
  if (base::isCanceled(*err) || base::isDeadline(*err)) return false;
  if (err->has<base::CurlCode>()) return true;
  if (const APIError* api = base::findAPIError(*err)) {
    const int s = api->Status;
    return s == 408 || s == 429 || s == 502 || s == 503 || s == 504;
  }
  return false;
}

// Zero or negative policy values mean "not set" and select the default: a DialTimeoutMs of 0 gives
// 15000 ms.
std::shared_ptr<HttpClient> newHTTPClientPolicy(std::shared_ptr<CookieJar> jar, const PolicyNetwork& n) {
  HttpClientConfig c;
  c.connectTimeout = std::chrono::milliseconds(n.DialTimeoutMs > 0 ? n.DialTimeoutMs : 15000);
  c.tcpKeepAlive = std::chrono::seconds(n.KeepAliveS > 0 ? n.KeepAliveS : 30);
  c.tlsHandshakeTimeout = std::chrono::milliseconds(n.TLSHandshakeMs > 0 ? n.TLSHandshakeMs : 20000);
  c.expectContinueTimeout = std::chrono::milliseconds(n.ExpectContinueMs > 0 ? n.ExpectContinueMs : 1000);
  c.http2 = true;
  c.reuseConnections = true;
  c.maxIdleHandles = 16;
  c.idleConnectionLimit = std::chrono::seconds(90);
  c.jar = std::move(jar);
  return std::make_shared<HttpClient>(std::move(c));
}

// Takes only the keep-alive and expect-continue values from the policy; the connect and TLS limits
// are fixed here. No jar is set in its configuration, unlike the main client's.
std::shared_ptr<HttpClient> newNoKeepClient(const PolicyNetwork& n) {
  HttpClientConfig c;
  c.connectTimeout = std::chrono::seconds(20);
  c.tcpKeepAlive = std::chrono::seconds(n.KeepAliveS > 0 ? n.KeepAliveS : 30);
  c.tlsHandshakeTimeout = std::chrono::seconds(30);
  c.expectContinueTimeout = std::chrono::milliseconds(n.ExpectContinueMs > 0 ? n.ExpectContinueMs : 1000);
  c.http2 = false;
  c.reuseConnections = false;
  return std::make_shared<HttpClient>(std::move(c));
}

namespace {

// A client for exchanges that run for minutes (a streamed answer, an image being made): the
// platform's own dialer, no overall timeout (the caller's deadline bounds it), a few idle
// connections. It does not follow the policy's network section.
std::shared_ptr<HttpClient> longRunningClient(std::chrono::milliseconds headers) {
  HttpClientConfig c;
  c.tlsHandshakeTimeout = std::chrono::seconds(20);
  c.responseHeaderTimeout = headers;
  c.maxIdleHandles = 4;
  c.idleConnectionLimit = std::chrono::seconds(120);
  c.edgeDial = false;
  return std::make_shared<HttpClient>(c);
}

}  // namespace

// All members, `session_` included, are constructed before the body runs, so its jar can be handed
// to the main client here. The stream and image clients are built once and are not touched by the
// policy listener.
Transport::Transport(std::string origin, PolicyStore& policy)
    : policy_(policy), baseURL_(normalizeBase(origin)) {
  const ClientPolicy p = policy_.current();
  http_ = newHTTPClientPolicy(session_.jar(), p.Network);
  noKeepHTTP_ = newNoKeepClient(p.Network);
  streamHTTP_ = longRunningClient(std::chrono::seconds(120));
  imageHTTP_ = longRunningClient(std::chrono::seconds(300));
  policy_.listen([this](const ClientPolicy& next) {
    std::unique_lock lk(mu_);
    // The new client takes over the jar of the one it replaces, so a policy change does not drop
    // the session's cookies.
    http_ = newHTTPClientPolicy(http_->jar(), next.Network);
    noKeepHTTP_ = newNoKeepClient(next.Network);
  });
}

std::string Transport::BaseURL() const {
  std::shared_lock lk(mu_);
  return baseURL_;
}

bool Transport::isOwnURL(const std::string& u) const {
  const std::string base = BaseURL();
  return u == base || (u.size() > base.size() && u.compare(0, base.size(), base) == 0 && u[base.size()] == '/');
}

// The returned copy keeps the client alive for the caller even if a new policy or jar replaces
// `http_` meanwhile.
std::shared_ptr<HttpClient> Transport::httpClient() const {
  std::shared_lock lk(mu_);
  return http_;
}

std::shared_ptr<HttpClient> Transport::noKeepClient() const {
  std::shared_lock lk(mu_);
  return noKeepHTTP_;
}

std::shared_ptr<CookieJar> Transport::jar() const { return session_.jar(); }

// The jar is the session's and the main HTTP client's at once: both change under the client's
// lock, so no exchange can see one jar in the client and another in the session.
void Transport::setJar(std::shared_ptr<CookieJar> jar) {
  // The policy is read under the lock: a set that lands meanwhile has stored its policy before
  // its listener waits here, so the client built below never carries an older network section.
  std::unique_lock lk(mu_);
  const ClientPolicy p = policy_.current();
  // The session gets its copy first, because the next line moves `jar` away.
  session_.setJar(jar);
  http_ = newHTTPClientPolicy(std::move(jar), p.Network);
}

HttpRequest Transport::newJSONRequest(const std::string& method, const std::string& path,
                                   const std::optional<Json>& body) const {
  HttpRequest r;
  const std::string base = BaseURL();
  r.method = method;
  r.url = base + path;
  r.headers.emplace_back("Accept", "application/json");
  if (body) {
    r.body = base::encodeJson(*body);
    r.headers.emplace_back("Content-Type", "application/json");
  }
  if (path.rfind("/api/user/auth/", 0) == 0) {
    // scheme://host[:port] of the origin
    const size_t schemeEnd = base.find("://");
    if (schemeEnd != std::string::npos) {
      const size_t hostEnd = base.find('/', schemeEnd + 3);
      const std::string origin = base.substr(0, hostEnd);
      if (origin.size() > schemeEnd + 3) r.headers.emplace_back("Origin", origin);
    }
  }
  return r;
}

namespace {
Error connectFailed(const Error& err) {
  // The exchange reached the service and broke while the answer was read.
  if (err.has<BodyReadFailed>()) return Error::withCause("读取响应失败：" + err.message(), err);
  return SafeErr(err, "无法连接服务器");
}
}  // namespace

// A missing API key fails here before anything is sent, whereas a missing access token lets the
// request go out without an Authorization header, leaving the verdict to the server.
base::Result<HttpResponse> Transport::sendOnce(const base::Context& ctx, Auth auth,
                                            const std::string& method, const std::string& path,
                                            const std::optional<Json>& body, HttpClient* client) {
  HttpRequest req = newJSONRequest(method, path, body);
  if (auth == Auth::kAPIKey) {
    auto sk = skTokenOrErr();
    if (!sk) return sk.error();
    req.headers.emplace_back("Authorization", "Bearer " + *sk);
  } else if (auth != Auth::kNone) {
    if (std::string token = accessToken(); !token.empty()) {
      req.headers.emplace_back("Authorization", "Bearer " + token);
    }
  }
  // The temporary shared pointer from `httpClient()` lives until the end of this statement, so the
  // client outlasts `Do` without `mu_` being held.
  auto resp = client != nullptr ? client->Do(ctx, req) : httpClient()->Do(ctx, req);
  if (!resp) {
    if (auth == Auth::kNone) {
      return Error::withCause("无法连接服务器：" + resp.error().message(), resp.error());
    }
    return connectFailed(resp.error());
  }
  return resp;
}

// Sends at most twice. The second send happens only after a 401 with a refresh cookie present and
// a successful renewal, and its answer is final, even another 401.
base::Result<HttpResponse> Transport::exchange(const base::Context& ctx, Auth auth,
                                            const std::string& method, const std::string& path,
                                            const std::optional<Json>& body, const Via& via) {
  const bool renewing = via.renew && (auth == Auth::kPanel || auth == Auth::kBFF);
  // A failed early renewal is ignored on purpose: the request still goes out, and a 401 leads to
  // the renewal below.
  if (renewing) (void)ensureFreshToken(ctx);
  auto first = sendOnce(ctx, auth, method, path, body, via.client);
  if (!renewing || !first || first->status != 401 || !hasRefreshCookie()) return first;
  // When renewal fails the caller gets the original 401 reply, not the renewal's error.
  if (!refreshAccessToken(ctx)) return first;
  return sendOnce(ctx, auth, method, path, body, via.client);
}

base::Status Transport::call(const base::Context& ctx, Auth auth, const std::string& method,
                          const std::string& path, const std::optional<Json>& body, Json* out,
                          const Via& via) {
  auto resp = exchange(ctx, auth, method, path, body, via);
  if (!resp) return resp.error();
  switch (auth) {
    case Auth::kPanel:
      return decodePanelEnvelope(*resp, out);
    case Auth::kBFF:
      // Checked ahead of the general status test, which would otherwise report 503 as an ordinary
      // server error.
      if (resp->status == 503) return Error::api(503, "", "提交对账功能未启用");
      if (resp->status < 200 || resp->status > 299) {
        return Error::api(parseError(resp->status, resp->body));
      }
      if (out != nullptr && !resp->body.empty()) {
        auto doc = base::parseJson(resp->body);
        if (!doc) return Error::withCause("服务器响应解析失败", doc.error());
        *out = std::move(*doc);
      }
      return {};
    case Auth::kAPIKey:
    case Auth::kNone:
      // `envelope` is consulted only for these two kinds; the panel kind is decoded as an envelope
      // regardless.
      return via.envelope ? decodePanelEnvelope(*resp, out) : decodePlainAnswer(*resp, out);
  }
  return {};
}

// An empty 2xx body leaves `env` an empty object, which has no `success` and so ends as the 400
// error below.
base::Status decodePanelEnvelope(const HttpResponse& resp, Json* out) {
  if (resp.status < 200 || resp.status > 299) return Error::api(parseError(resp.status, resp.body));
  Json env = Json::object();
  if (!resp.body.empty()) {
    auto doc = base::parseJson(resp.body);
    if (!doc) return doc.error();
    env = std::move(*doc);
  }
  // A `success` that is missing, null or not a boolean is no success.
  if (base::optBool(env, "success") != true) {
    const std::string msg = base::trimmedString(env, "message");
    return Error::api(400, "", msg.empty() ? "请求失败" : base::trimErrText(msg));
  }
  if (out != nullptr) {
    // Missing or null `data` still counts as success and leaves `*out` as the caller set it, so
    // callers must be ready for an unchanged value.
    if (auto d = env.find("data"); d != env.end() && !d->is_null()) *out = *d;
  }
  return {};
}

base::Status decodePlainAnswer(const HttpResponse& resp, Json* out) {
  if (resp.status < 200 || resp.status > 299) return Error::api(parseError(resp.status, resp.body));
  if (out != nullptr && !resp.body.empty()) {
    auto doc = base::parseJson(resp.body);
    if (!doc) return doc.error();
    *out = std::move(*doc);
  }
  return {};
}

// ---- session pieces ----

std::string Transport::accessToken() const { return session_.accessToken(); }

std::string Transport::skTokenValue() const { return session_.apiKey(); }

base::Result<std::string> Transport::skTokenOrErr() const {
  std::string sk = skTokenValue();
  if (sk.empty()) return Error::api(401, "unauthorized", "请先登录");
  return sk;
}

void Transport::setSessionTokens(std::string access, std::chrono::system_clock::time_point expiresAt,
                              std::string sk) {
  session_.setTokens(std::move(access), expiresAt, std::move(sk));
}

bool Transport::hasRefreshCookie() const {
  auto j = jar();
  if (!j) return false;
  // The jar is asked with the full renewal URL, since cookies can be limited to a path. A value of
  // only whitespace counts as no cookie.
  return !base::trimSpace(j->cookieValue(BaseURL() + "/api/user/auth/refresh", kRefreshCookie)).empty();
}

base::Status Transport::ensureFreshToken(const base::Context& ctx) {
  if (!session_.accessEndsWithin(std::chrono::seconds(120))) return {};
  return refreshAccessToken(ctx);
}

// `renew = false` is essential: with it on, `exchange` would call `ensureFreshToken`, which leads
// back here. If the answer carries no `data`, `payload` stays null and `applyAuth` is left to
// judge it.
base::Status Transport::refreshAccessToken(const base::Context& ctx) {
  Json payload;
  auto st = call(ctx, Auth::kPanel, "POST", "/api/user/auth/refresh", std::nullopt, &payload,
                 {.renew = false});
  if (!st) return st;
  return applyAuth(payload);
}

base::Status Transport::applyAuth(const Json& payload) {
  const std::string token = base::trimmedString(payload, "access_token");
  if (token.empty()) return Error::api(502, "", "服务器未下发访问凭据，请稍后重试");
  // Read as seconds since the epoch. A missing, zero or negative value gives the token 900 seconds
  // from now; with the 120-second margin in `ensureFreshToken`, renewal then falls due after about
  // 780 seconds.
  const int64_t exp = base::optInt64(payload, "access_expires_at").value_or(0);
  const auto expiresAt = exp > 0 ? std::chrono::system_clock::time_point(std::chrono::seconds(exp))
                                 : std::chrono::system_clock::now() + std::chrono::seconds(900);
  // Without a `user` object the session is given id 0 and an empty name; the username stands in
  // only when the display name is blank.
  int64_t id = 0;
  std::string name;
  if (const Json* u = base::optObject(payload, "user")) {
    id = base::optInt64(*u, "id").value_or(0);
    const std::string display = base::trimmedString(*u, "display_name");
    name = display.empty() ? base::trimmedString(*u, "username") : display;
  }
  session_.setAccess(token, expiresAt, id, name);
  return {};
}

}  // namespace velloran::relay
