// Sign-in, renewal and sign-out of the account panel. The refresh cookie is scoped to
// /api/user/auth so that it never travels with ordinary panel requests; the Origin check on those
// paths stands in for the cross-site protection a browser-facing panel needs for a cookie that
// alone can mint access tokens.
#include <string_view>

#include "base/crypto.h"
#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

constexpr std::string_view kRefreshCookie = "new_api_refresh";

void setRefreshCookie(FaceContext& ctx, httplib::Response& res, const std::string& value,
                      bool clear) {
  std::string cookie = std::string(kRefreshCookie) + "=" + value + "; Path=/api/user/auth";
  if (clear) cookie += "; Max-Age=0";
  cookie += "; HttpOnly; SameSite=Strict";
  // Over plain HTTP a Secure cookie would never come back, and local runs are plain.
  if (ctx.url().rfind("https://", 0) == 0) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
}

Json userJson(const Account& a) {
  return Json{{"id", a.id},
              {"username", a.username},
              {"display_name", a.displayName},
              {"quota", a.quota},
              {"used_quota", a.usedQuota}};
}

Json authPayload(const Account& a, const AccessGrant& g) {
  return Json{{"access_token", g.token},
              {"token_type", "Bearer"},
              {"access_expires_at", g.expiresAtMs / 1000},
              {"user", userJson(a)},
              {"session", {{"id", g.sessionId}}}};
}

// A browser sends Origin on these POSTs; one naming another site is a forged request. Programs
// that send no Origin at all are let through.
bool foreignOrigin(FaceContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("Origin") || req.get_header_value("Origin") == ctx.url()) return false;
  sendError(res, 403, "forbidden_origin", "请求来源不被允许");
  return true;
}

void unauthorized(httplib::Response& res, const std::string& message) {
  sendError(res, 401, "unauthorized", message);
}

}  // namespace

void registerAuthFace(FaceContext& ctx) {
  ctx.post("/api/user/login", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonBody(req);
    if (!body || !body->is_object()) return sendError(res, 400, "bad_request", "请求格式错误");
    const Json user = body->value("username", Json());
    const Json pass = body->value("password", Json());
    if (!user.is_string() || !pass.is_string() || user.get<std::string>().empty() ||
        pass.get<std::string>().empty()) {
      return sendEnvelopeFailure(res, "用户名或密码为空");
    }
    const int64_t lifetimeMs = ctx.knobs().accessLifetimeS() * 1000;
    std::string failure;
    std::string refresh;
    Json payload;
    ctx.withState([&](State& s) {
      const Account* a = s.findAccount(user.get<std::string>());
      // One message for both: the answer must not tell which account names exist.
      if (a == nullptr || a->password != pass.get<std::string>()) {
        failure = "用户名或密码错误";
        return;
      }
      if (!a->enabled) {
        failure = "用户已被封禁";
        return;
      }
      PanelSession& session = s.openSession(a->id, wallClockMs(), lifetimeMs);
      refresh = session.refresh;
      payload = authPayload(*a, s.grants.back());
    });
    if (!failure.empty()) return sendEnvelopeFailure(res, failure);
    setRefreshCookie(ctx, res, refresh, false);
    sendEnvelope(res, payload);
  });

  ctx.post("/api/user/auth/refresh", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (foreignOrigin(ctx, req, res)) return;
    const std::string presented = requestCookie(req, kRefreshCookie);
    const int64_t lifetimeMs = ctx.knobs().accessLifetimeS() * 1000;
    std::string refresh;
    Json payload;
    ctx.withState([&](State& s) {
      PanelSession* session = s.sessionByRefresh(presented);
      if (session == nullptr) return;
      const Account* a = s.accountById(session->userId);
      if (a == nullptr || !a->enabled) return;
      session->refresh = base::randomHex(32);
      refresh = session->refresh;
      payload = authPayload(*a, s.grantAccess(*session, wallClockMs(), lifetimeMs));
    });
    if (refresh.empty()) {
      return unauthorized(res, presented.empty() ? "未登录" : "登录已失效，请重新登录");
    }
    setRefreshCookie(ctx, res, refresh, false);
    sendEnvelope(res, payload);
  });

  ctx.post("/api/user/auth/logout", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (foreignOrigin(ctx, req, res)) return;
    const std::string presented = requestCookie(req, kRefreshCookie);
    const bool known = ctx.withState([&](State& s) {
      const AccessGrant* g = s.bearerGrant(req.get_header_value("Authorization"), wallClockMs());
      if (g == nullptr) return false;
      s.closeSession(g->sessionId);
      // A cookie of another sign-in of the same account ends that one too: it was sent by the
      // same client signing out.
      if (PanelSession* other = s.sessionByRefresh(presented);
          other != nullptr && other->userId == g->userId) {
        s.closeSession(other->id);
      }
      return true;
    });
    if (!known) return unauthorized(res, "未登录或登录已过期");
    setRefreshCookie(ctx, res, "", true);
    sendEnvelope(res, nullptr);
  });

  // Control: {accessLifetimeS: seconds | null}. Applies to access tokens issued afterwards.
  ctx.post("/__dev/auth", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonBody(req);
    if (!body || !body->is_object()) {
      return sendError(res, 400, "bad_request", "expected {accessLifetimeS: seconds | null}");
    }
    const Json life = body->value("accessLifetimeS", Json());
    if (!life.is_null() && (!life.is_number() || life.get<double>() < 0)) {
      return sendError(res, 400, "bad_request", "accessLifetimeS must be a number from 0, or null");
    }
    ctx.knobs().setAccessLifetime(life.is_null() ? std::nullopt
                                                 : std::optional<int64_t>(life.get<int64_t>()));
    sendJson(res, 200, Json{{"ok", true}, {"accessLifetimeS", ctx.knobs().accessLifetimeS()}});
  });
}

}  // namespace velloran::devservice
