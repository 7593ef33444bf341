#include <mutex>

#include "base/text.h"
#include "relay/sign_in.h"
#include "relay/scrub.h"

namespace velloran::relay {

using base::Error;
using base::Json;

namespace {

std::string displayName(const std::string& display, const std::string& username) {
  std::string d = base::trimSpace(display);
  return d.empty() ? base::trimSpace(username) : d;
}

// The panel answered without an account id: worth asking again.
struct IncompleteAccount {};

// A token key we can put in an Authorization header as it is.
bool plausibleKey(const std::string& k) {
  return k.size() >= 16 && k.size() <= 1024 && k.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

base::Result<Json> SignIn::loginWithRetry(const base::Context& ctx, const std::string& account,
                                          const std::string& password) {
  const ClientPolicy p = t_.Policy();
  const int64_t attempts = p.LoginAttempts();
  const auto base = p.LoginRetryBase();
  Json body = Json::object();
  body["password"] = password;
  body["username"] = account;
  for (int64_t i = 1;; ++i) {
    Json payload;
    auto st = t_.call(ctx, Auth::kPanel, "POST", "/api/user/login", body, &payload, {.renew = false});
    if (st) return payload;
    if (ctx.done() || !retryableNetErr(st.errorOpt()) || i >= attempts) return st.error();
    if (auto why = base::sleepFor(ctx, base * (1LL << (i - 1))))
      return SafeErr(*why, "无法连接服务器");
  }
}

base::Result<LoginResult> SignIn::Login(const base::Context& ctx, const std::string& rawAccount,
                                        const std::string& password) {
  const std::string account = base::trimSpace(rawAccount);
  if (account.empty() || password.empty()) return Error::api(400, "", "请输入账号与密码");
  t_.session().dropTokens();
  t_.setJar(std::make_shared<CookieJar>());
  auto payload = loginWithRetry(ctx, account, password);
  if (!payload) return payload.error();
  if (auto st = t_.applyAuth(*payload); !st) return st.error();
  const Json* user = base::optObject(*payload, "user");
  if (user == nullptr || base::optInt64(*user, "id").value_or(0) == 0)
    return Error::api(502, "", "服务器未返回账号信息，请稍后重试");
  return finishAuth(ctx);
}

base::Result<LoginResult> SignIn::RestoreSession(const base::Context& ctx) {
  if (!t_.hasRefreshCookie()) return Error("没有可用的 refresh cookie");
  if (auto st = t_.refreshAccessToken(ctx); !st) return st.error();
  return finishAuth(ctx);
}

void SignIn::fetchQuotaPerUnit(const base::Context& ctx) {
  Json data;
  if (!t_.call(ctx, Auth::kNone, "GET", "/api/status", std::nullopt, &data, {.envelope = true}))
    return;
  const double per = base::optDouble(data, "quota_per_unit").value_or(0);
  if (per > 0) t_.session().setQuotaPerUnit(per);
}

base::Result<LoginResult> SignIn::finishAuth(const base::Context& ctx) {
  fetchQuotaPerUnit(ctx);
  auto sk = ensureAPIToken(ctx);
  if (!sk) return sk.error();
  t_.session().setApiKey(*sk);
  auto me = Me(ctx);
  if (!me) return me.error();
  return LoginResult{me->UserID, me->Name, me->Balance, ""};
}

base::Result<std::string> SignIn::ensureAPIToken(const base::Context& ctx) {
  // Every page of the token list is read: an account may hold more than one page of tokens, and
  // missing ours would create another unlimited token at every sign-in.
  auto findOurs = [&]() -> base::Result<int64_t> {
    constexpr int kPageSize = 100;
    constexpr int kMaxPages = 1000;
    for (int page = 0; page < kMaxPages; ++page) {
      Json data;
      const std::string path =
          "/api/token/?p=" + std::to_string(page) + "&size=" + std::to_string(kPageSize);
      if (auto st = t_.call(ctx, Auth::kPanel, "GET", path, std::nullopt, &data); !st)
        return st.error();
      const Json* items = base::optArray(data, "items");
      if (items == nullptr) return int64_t{0};
      for (const Json& it : *items) {
        if (base::trimmedString(it, "name") == kDesktopTokenName)
          return base::optInt64(it, "id").value_or(0);
      }
      if (items->size() < kPageSize) break;
    }
    return int64_t{0};
  };
  auto id = findOurs();
  if (!id) return id.error();
  if (*id == 0) {
    Json body{{"name", kDesktopTokenName},     {"remain_quota", 0},
              {"unlimited_quota", true},       {"expired_time", -1},
              {"model_limits_enabled", false}, {"group", ""}};
    if (auto st = t_.call(ctx, Auth::kPanel, "POST", "/api/token/", body, nullptr); !st)
      return st.error();
    id = findOurs();
    if (!id) return id.error();
  }
  if (*id == 0) return Error::api(502, "", "无法创建或找到桌面客户端令牌");
  Json data;
  if (auto st = t_.call(ctx, Auth::kPanel, "POST", "/api/token/" + std::to_string(*id) + "/key",
                     std::nullopt, &data);
      !st) {
    return st.error();
  }
  const std::string key = base::trimmedString(data, "key");
  if (!plausibleKey(key)) return Error::api(502, "", "服务器返回的令牌格式异常");
  return key;
}

base::Result<MeResult> SignIn::meOnce(const base::Context& ctx) {
  Json data;
  if (auto st = t_.call(ctx, Auth::kPanel, "GET", "/api/user/self", std::nullopt, &data); !st)
    return st.error();
  const int64_t id = base::optInt64(data, "id").value_or(0);
  if (id == 0)
    return Error::withPayload(std::string("服务器返回的账号信息不完整（余额读取失败），请稍后重试"),
                              IncompleteAccount{});
  const std::string name =
      displayName(base::trimmedString(data, "display_name"), base::trimmedString(data, "username"));
  t_.session().setUser(id, name);
  return MeResult{id, name.empty() ? t_.session().userName() : name,
                  t_.session().quotaToPoints(base::optDouble(data, "quota").value_or(0))};
}

base::Result<MeResult> SignIn::Me(const base::Context& ctx) {
  static const std::chrono::milliseconds waits[] = {std::chrono::milliseconds(800),
                                                    std::chrono::milliseconds(1600)};
  std::optional<Error> last;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (auto why = base::sleepFor(ctx, waits[i - 1])) return *why;
    }
    auto me = meOnce(ctx);
    if (me) return me;
    last = me.error();
    if (!retryableNetErr(last) && !last->has<IncompleteAccount>()) return *last;
  }
  return *last;
}

std::string SignIn::RefreshToken() const {
  auto j = t_.jar();
  if (!j) return "";
  return base::trimSpace(j->cookieValue(t_.BaseURL() + "/api/user/auth/refresh", kRefreshCookie));
}

base::Status SignIn::SetRefreshToken(const std::string& raw) {
  const std::string value = base::trimSpace(raw);
  if (value.empty()) return Error("refresh cookie 为空");
  const std::string base = t_.BaseURL();
  if (base.find("://") == std::string::npos)
    return SafeErr(Error("invalid URL " + base), "服务器地址无效");
  if (!t_.jar()) t_.setJar(std::make_shared<CookieJar>());
  std::string line = std::string(kRefreshCookie) + "=" + value + "; Path=/api/user/auth";
  if (base.rfind("https://", 0) == 0) line += "; Secure";
  t_.jar()->setCookie(base + "/api/user/auth/refresh", line);
  return {};
}

base::Result<double> SignIn::Register(const base::Context& ctx, const std::string& rawAccount,
                                      const std::string& password, const std::string& rawCard) {
  const std::string account = base::trimSpace(rawAccount);
  const std::string card = base::trimSpace(rawCard);
  if (account.empty() || password.empty()) return Error::api(400, "", "请输入账号与密码");
  if (card.empty()) return Error::api(400, "", "首次注册必须填写充值卡密");
  Json body = Json::object();
  body["card"] = card;
  body["password"] = password;
  body["username"] = account;
  auto resp = t_.exchange(ctx, Auth::kBFF, "POST", "/bff/register", body, {.renew = false});
  if (!resp) return resp.error();
  bool ok = false;
  double added = 0;
  std::string msg;
  if (auto doc = base::parseJson(resp->body)) {
    ok = base::optBool(*doc, "ok").value_or(false);
    added = base::optDouble(*doc, "added").value_or(0);
    msg = base::trimmedString(*doc, "msg");
    if (msg.empty()) msg = base::trimmedString(*doc, "message");
  }
  if (resp->status >= 200 && resp->status <= 299 && ok) return added;
  if (msg.empty()) return Error::api(parseError(resp->status, resp->body));
  return Error::api(resp->status, "", base::trimErrText(msg));
}

base::Result<double> SignIn::Topup(const base::Context& ctx, const std::string& rawCode) {
  const std::string code = base::trimSpace(rawCode);
  if (code.empty()) return Error::api(400, "", "请输入兑换码");
  Json data;
  if (auto st = t_.call(ctx, Auth::kPanel, "POST", "/api/user/topup", Json{{"key", code}}, &data); !st)
    return st.error();
  return t_.session().quotaToPoints(data.is_number() ? data.get<double>() : 0);
}

base::Status SignIn::Logout(const base::Context& ctx) {
  if (!t_.accessToken().empty())
    (void)t_.exchange(ctx, Auth::kPanel, "POST", "/api/user/auth/logout", std::nullopt,
                   {.renew = false});
  clearSession();
  return {};
}

void SignIn::clearSession() {
  t_.session().clear();
  t_.setJar(std::make_shared<CookieJar>());
}

}  // namespace velloran::relay
