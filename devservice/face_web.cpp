// The service as a web site: the client's pages served from its own origin, and the browser's
// sign-in, which lives in a session cookie the pages' scripts cannot read. The cookie holds a random
// session id and nothing else; what it may authorise, and the same-origin proof its writes need,
// is the frame's and requestAccount's business (dev_service.cpp).
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

namespace fs = std::filesystem;

// Answers in the shape of registration (`{ok, msg, message}`), which the pages already read.
void webAnswer(httplib::Response& res, int status, bool ok, const std::string& text) {
  sendJson(res, status, Json{{"ok", ok}, {"msg", text}, {"message", text}});
}

void setSessionCookie(FaceContext& ctx, httplib::Response& res, const std::string& value) {
  std::string cookie = std::string(kSessionCookie) + "=" + value + "; Path=/";
  cookie += value.empty() ? "; Max-Age=0"
                          : "; Max-Age=" + std::to_string(kWebSessionLifetimeMs / 1000);
  // Lax, not Strict: a link to the console from elsewhere should arrive signed in; writes from
  // other sites are refused by the frame's origin check.
  cookie += "; HttpOnly; SameSite=Lax";
  if (ctx.url().rfind("https://", 0) == 0) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
}

const char* contentTypeOf(std::string_view path) {
  struct Ext {
    std::string_view ext;
    const char* type;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".webp", "image/webp"},
      {".ico", "image/x-icon"},                {".woff2", "font/woff2"},
      {".woff", "font/woff"},                  {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},            {".wasm", "application/wasm"},
  };
  for (const Ext& e : kTypes) {
    if (path.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

// The file of the page tree at a request's relative path, or nothing. Only plain segments pass
// (no "..", ".", empty or hidden ones, no backslashes), and the resolved file must still lie under
// the tree, so that neither a crafted path nor a link leads out of it.
std::optional<fs::path> pageFile(const fs::path& root, std::string_view rel) {
  if (rel.empty() || rel.find('\\') != std::string_view::npos ||
      rel.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path p = root;
  for (size_t start = 0; start <= rel.size();) {
    const size_t slash = std::min(rel.find('/', start), rel.size());
    const std::string_view seg = rel.substr(start, slash - start);
    if (seg.empty() || seg.front() == '.') return std::nullopt;
    p /= std::string(seg);
    start = slash + 1;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (b != base.end()) return std::nullopt;
  return real;
}

void servePage(FaceContext& ctx, httplib::Response& res,
               std::string_view rel) {
  // The desktop program injects its bridge under this name; its absence is how the pages know
  // they run in a browser.
  const auto file = rel.starts_with("__bridge/") ? std::nullopt : pageFile(ctx.pagesDir(), rel);
  if (!file) return sendError(res, 404, "not_found", "接口不存在");
  std::ifstream in(*file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) return sendError(res, 500, "internal_error", "服务器内部错误");
  // The pages change with every build; a browser must ask again rather than run yesterday's.
  res.set_header("Cache-Control", "no-cache");
  res.status = 200;
  res.set_content(std::move(bytes), contentTypeOf(rel));
}

}  // namespace

void registerWebFace(FaceContext& ctx) {
  ctx.get("/bff/session", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string sid = requestCookie(req, kSessionCookie);
    Json body{{"loggedIn", false}, {"name", ""}, {"balance", 0}};
    ctx.withState([&](State& s) {
      const Account* a = s.accountById(s.webSessionUser(sid, wallClockMs()));
      if (a == nullptr || !a->enabled) return;
      body = Json{{"loggedIn", true},
                  // The name a person reads, as the panel's account answer gives it.
                  {"name", a->displayName.empty() ? a->username : a->displayName},
                  {"balance", static_cast<double>(a->quota) / static_cast<double>(s.quotaPerUnit)}};
    });
    // Renewed in the browser as on the service; a dead cookie is cleared so that it stops
    // travelling.
    if (!sid.empty()) setSessionCookie(ctx, res, body["loggedIn"] == true ? sid : "");
    res.set_header("Cache-Control", "no-store");
    sendJson(res, 200, body);
  });

  // The panel's rules and texts, but refusals are 4xx (not 401, which the pages read as an expired
  // sign-in) so that the page shows the message.
  ctx.post("/bff/login", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonBody(req);
    if (!body || !body->is_object()) return webAnswer(res, 400, false, "请求格式错误");
    const std::string user = stringField(*body, "username");
    const std::string pass = stringField(*body, "password");
    if (user.empty() || pass.empty()) return webAnswer(res, 400, false, "用户名或密码为空");
    const std::string previous = requestCookie(req, kSessionCookie);
    std::string failure, sid;
    ctx.withState([&](State& s) {
      const Account* a = s.findAccount(user);
      // One message for both: the answer must not tell which account names exist.
      if (a == nullptr || a->password != pass) {
        failure = "用户名或密码错误";
        return;
      }
      if (!a->enabled) {
        failure = "用户已被封禁";
        return;
      }
      if (!previous.empty()) s.closeWebSession(previous);
      sid = s.openWebSession(a->id, wallClockMs()).id;
    });
    if (!failure.empty()) return webAnswer(res, 403, false, failure);
    setSessionCookie(ctx, res, sid);
    webAnswer(res, 200, true, "登录成功");
  });

  ctx.post("/bff/logout", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string sid = requestCookie(req, kSessionCookie);
    if (!sid.empty()) ctx.withState([&](State& s) { s.closeWebSession(sid); });
    setSessionCookie(ctx, res, "");
    webAnswer(res, 200, true, "已退出登录");
  });

  // The pages' entry routes all get the page shell; the router inside picks the screen.
  ctx.get(R"(/|/(tutorial|studio|gallery|console|docs)/?)",
          [&ctx](const httplib::Request&, httplib::Response& res) {
            servePage(ctx, res, "index.html");
          });
  // The rest of the page tree: top-level files and the folders of the pages. Anything else is left
  // to the other faces and the service's 404.
  ctx.get(R"(/((?:rules|views|host-web|vendor)/.+|[^/]+\.[A-Za-z0-9]+))",
          [&ctx](const httplib::Request& req, httplib::Response& res) {
            servePage(ctx, res, std::string(req.matches[1]));
          });
}

}  // namespace velloran::devservice
