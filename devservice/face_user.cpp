// The account itself: who is signed in and their balance, top-up with a card code, and
// registration, which needs a card so that every new account starts with money the service was
// paid.
#include <algorithm>
#include <optional>

#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {


bool validUsername(const std::string& name) {
  return name.size() >= 3 && name.size() <= 20 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
         });
}

bool strongPassword(const std::string& pass) {
  const bool letter = std::any_of(pass.begin(), pass.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  const bool digit =
      std::any_of(pass.begin(), pass.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
  return pass.size() >= 8 && letter && digit;
}

// Registration answers in its own shape, with the text under both names clients read.
void registerAnswer(httplib::Response& res, int status, bool ok, const std::string& text,
                    double added = 0) {
  Json body{{"ok", ok}, {"msg", text}, {"message", text}};
  if (ok) body["added"] = added;
  sendJson(res, status, body);
}

struct Redeemed {
  std::string failure;  // empty on success
  int status = 200;     // the refusal's HTTP status where a status tells it
  int64_t quota = 0;    // units added
  double points = 0;    // the same in points
  double balance = 0;   // points after
};

// Redeems the body's card code `key` for the account: the one set of top-up rules.
Redeemed redeem(FaceContext& ctx, int64_t user, const httplib::Request& req) {
  Redeemed r;
  if (!ctx.knobs().feature("topup", true)) {
    r.failure = "充值功能未开启", r.status = 403;
    return r;
  }
  const auto body = jsonBody(req);
  const std::string code = body ? stringField(*body, "key") : std::string();
  if (code.empty()) {
    r.failure = "请输入兑换码", r.status = 400;
    return r;
  }
  ctx.withState([&](State& s) {
    TopupCard* card = s.findCard(code);
    Account* a = s.accountById(user);
    if (card == nullptr || a == nullptr) {
      r.failure = "兑换码无效", r.status = 400;
      return;
    }
    if (card->used()) {
      r.failure = "该兑换码已被使用", r.status = 409;
      return;
    }
    card->usedBy = a->id;
    a->quota += card->quota;
    s.bill(*a, "topup", card->quota, "充值卡 " + card->code, wallClockMs() / 1000);
    r.quota = card->quota;
    const double unit = static_cast<double>(s.quotaPerUnit);
    r.points = static_cast<double>(card->quota) / unit;
    r.balance = static_cast<double>(a->quota) / unit;
  });
  return r;
}

}  // namespace

void registerUserFace(FaceContext& ctx) {
  ctx.get("/api/user/self", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto user = panelUser(ctx, req, res);
    if (!user) return;
    const Json data = ctx.withState([&](State& s) -> Json {
      const Account* a = s.accountById(*user);
      if (a == nullptr) return nullptr;
      return Json{{"id", a->id},
                  {"username", a->username},
                  {"display_name", a->displayName},
                  {"quota", a->quota},
                  {"used_quota", a->usedQuota}};
    });
    if (data.is_null()) return sendError(res, 401, "unauthorized", "账号不存在");
    sendEnvelope(res, data);
  });

  ctx.post("/api/user/topup", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto user = panelUser(ctx, req, res);
    if (!user) return;
    const Redeemed r = redeem(ctx, *user, req);
    if (!r.failure.empty()) return sendEnvelopeFailure(res, r.failure);
    sendEnvelope(res, r.quota);
  });

  // The browser pages' top-up: the same card rules, but a refusal is a 4xx, since the pages take
  // any 2xx for success; points rather than quota units, as the pages show them.
  ctx.post("/bff/topup", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto user = panelUser(ctx, req, res);
    if (!user) return;
    const Redeemed r = redeem(ctx, *user, req);
    if (!r.failure.empty()) return registerAnswer(res, r.status, false, r.failure);
    Json body{{"ok", true}, {"msg", "充值成功"}, {"message", "充值成功"}, {"added", r.points},
              {"balance", r.balance}};
    sendJson(res, 200, body);
  });

  ctx.post("/bff/register", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonBody(req);
    if (!body || !body->is_object()) return registerAnswer(res, 400, false, "请求格式错误");
    const std::string username = stringField(*body, "username");
    const std::string password = stringField(*body, "password");
    const std::string code = stringField(*body, "card");
    if (username.empty() || password.empty() || code.empty())
      return registerAnswer(res, 400, false, "请填写账号、密码与充值卡密");
    if (!ctx.knobs().feature("register", true))
      return registerAnswer(res, 403, false, "注册功能未开启");
    if (!validUsername(username))
      return registerAnswer(res, 400, false, "用户名需为 3 到 20 位字母、数字或下划线");
    if (!strongPassword(password))
      return registerAnswer(res, 400, false, "密码至少 8 位，且需同时包含字母与数字");

    int status = 200;
    std::string failure;
    double points = 0;
    ctx.withState([&](State& s) {
      // Every check before any change: a refused registration must not use up the card.
      if (s.findAccount(username) != nullptr) {
        status = 409;
        failure = "用户名已被占用";
        return;
      }
      TopupCard* card = s.findCard(code);
      if (card == nullptr || card->used()) {
        failure = card == nullptr ? "充值卡密无效" : "充值卡密已被使用";
        return;
      }
      Account a;
      a.id = s.nextAccountId++;
      a.username = username;
      a.password = password;
      a.displayName = username;
      a.quota = card->quota;
      card->usedBy = a.id;
      s.accounts.push_back(std::move(a));
      s.bill(s.accounts.back(), "topup", card->quota, "注册充值卡 " + card->code, wallClockMs() / 1000);
      points = static_cast<double>(card->quota) / static_cast<double>(s.quotaPerUnit);
    });
    if (!failure.empty()) return registerAnswer(res, status, false, failure);
    registerAnswer(res, 200, true, "注册成功", points);
  });
}

}  // namespace velloran::devservice
