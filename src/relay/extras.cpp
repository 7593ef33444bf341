#include "relay/extras.h"

#include <algorithm>

#include "base/text.h"
#include "relay/scrub.h"

namespace velloran::relay {

using base::Error;
using base::Json;

namespace {

BillingItem billingItemOf(const Json& j) {
  BillingItem it;
  it.ID = base::optInt64(j, "id").value_or(0);
  it.Kind = base::optString(j, "kind").value_or("");
  it.Amount = base::optDouble(j, "amount").value_or(0);
  it.Note = base::optString(j, "note").value_or("");
  it.At = base::optString(j, "at").value_or("");
  it.BalanceAfter = base::optDouble(j, "balanceAfter").value_or(0);
  return it;
}

APIToken tokenOf(const Json& j) {
  APIToken t;
  t.ID = base::optInt64(j, "id").value_or(0);
  t.Name = base::optString(j, "name").value_or("");
  t.Key = base::optString(j, "key").value_or("");
  t.RemainQuota = base::optDouble(j, "remain_quota").value_or(0);
  t.UnlimitedQuota = base::optBool(j, "unlimited_quota").value_or(false);
  return t;
}

// Reads the body of an answer into `out` up to `cap` bytes; the rest is not read.
HttpRequest capped(HttpRequest req, size_t cap) {
  req.maxBody = cap;
  return req;
}

}  // namespace

Json BillingItem::toJson() const {
  return Json{{"id", ID}, {"kind", Kind}, {"amount", Amount}, {"note", Note}, {"at", At}, {"balanceAfter", BalanceAfter}};
}

Json APIToken::toJson() const {
  return Json{{"id", ID}, {"name", Name}, {"key", Key}, {"remain_quota", RemainQuota}, {"unlimited_quota", UnlimitedQuota}};
}

std::string billingPath(int64_t limit, int64_t before) {
  std::string q;
  if (before > 0) q += "before=" + std::to_string(before);
  if (limit > 0) q += std::string(q.empty() ? "" : "&") + "limit=" + std::to_string(limit);
  return "/bff/billing" + (q.empty() ? "" : "?" + q);
}

base::Result<std::string> Images::GenerateImage(const base::Context& ctx, const std::string& model,
                                                const std::string& prompt, const std::string& size) {
  const std::string sz = base::trimSpace(size).empty() ? "1024x1024" : size;
  auto sk = t_.skTokenOrErr();
  if (!sk) return sk.error();
  HttpRequest req = capped(t_.newJSONRequest("POST", "/v1/images/generations",
                                          Json{{"model", model}, {"prompt", prompt}, {"n", 1}, {"size", sz}}),
                           1 << 20);
  req.headers.emplace_back("Authorization", "Bearer " + *sk);
  std::shared_ptr<HttpClient> client = t_.imageClient();
  auto resp = client->Do(ctx, req);
  if (!resp) {
    if (resp.error().has<BodyReadFailed>()) return resp.error();
    return SafeErr(resp.error(), "无法连接服务器");
  }
  if (resp->status < 200 || resp->status > 299) return Error::api(parseError(resp->status, resp->body));
  auto doc = base::parseJson(resp->body);
  if (!doc || !doc->is_object()) return Error("生图服务返回格式异常");
  const Json* data = base::optArray(*doc, "data");
  if (!data || data->empty() || base::trimmedString((*data)[0], "url").empty()) {
    return Error("生图服务没有返回图片地址");
  }
  return base::trimmedString((*data)[0], "url");
}

base::Result<BillingPage> ConsoleAPI::Billing(const base::Context& ctx, int64_t limit, int64_t before) {
  (void)t_.ensureFreshToken(ctx);
  auto once = [&]() -> base::Result<HttpResponse> {
    HttpRequest req = capped(t_.newJSONRequest("GET", billingPath(limit, before), std::nullopt), 4 << 20);
    const std::string at = t_.accessToken();
    if (!at.empty()) req.headers.emplace_back("Authorization", "Bearer " + at);
    auto r = t_.httpClient()->Do(ctx, req);
    // A body cut short is read as far as it came: the decode below judges it.
    if (!r && !r.error().has<BodyReadFailed>()) return SafeErr(r.error(), "无法连接服务器");
    if (!r) {
      // Only a success's body is read for its content; any other status decides the text alone,
      // whatever became of its body.
      const int status = r.error().find<BodyReadFailed>()->status;
      if (status >= 200 && status <= 299) return Error::api(status, "", "账单响应无法解析");
      HttpResponse bare;
      bare.status = status;
      return bare;
    }
    return r;
  };
  auto resp = once();
  if (resp && resp->status == 401 && t_.hasRefreshCookie() && t_.refreshAccessToken(ctx)) resp = once();
  if (!resp) return resp.error();
  const int st = resp->status;
  if (st == 401) return Error::api(401, "", "登录已失效，请重新登录");
  if (st == 503) return Error::api(503, "", "账单功能未启用");
  if (st < 200 || st > 299) return Error::api(st, "", "账单加载失败");
  auto doc = base::parseJson(resp->body);
  if (!doc || !doc->is_object()) return Error::api(st, "", "账单响应无法解析");
  BillingPage page;
  page.Balance = base::optDouble(*doc, "balance").value_or(0);
  page.NextBefore = base::optInt64(*doc, "nextBefore").value_or(0);
  if (const Json* items = base::optArray(*doc, "items")) {
    for (const Json& it : *items) page.Items.push_back(billingItemOf(it));
  }
  return page;
}

base::Result<std::vector<APIToken>> ConsoleAPI::ListAPITokens(const base::Context& ctx) {
  Json data;
  if (auto st = t_.call(ctx, Auth::kPanel, "GET", "/api/token/?p=0&size=100", std::nullopt, &data);
      !st)
    return st.error();
  std::vector<APIToken> out;
  if (const Json* items = base::optArray(data, "items")) {
    for (const Json& t : *items) out.push_back(tokenOf(t));
  }
  return out;
}

base::Result<APIToken> ConsoleAPI::CreateAPIToken(const base::Context& ctx, const std::string& name) {
  const std::string n = base::trimSpace(name);
  if (n.empty()) return Error("令牌名称不能为空");
  // The new token is the one of this name that was not there before: an older token may share it.
  std::vector<int64_t> before;
  if (auto had = ListAPITokens(ctx)) {
    for (const APIToken& t : *had) before.push_back(t.ID);
  }
  const Json body{{"name", n},           {"remain_quota", 0}, {"unlimited_quota", true},
                  {"expired_time", -1}, {"model_limits_enabled", false}, {"group", ""}};
  if (auto st = t_.call(ctx, Auth::kPanel, "POST", "/api/token/", body, nullptr); !st)
    return st.error();
  auto listed = ListAPITokens(ctx);
  if (!listed) return listed.error();
  const APIToken* found = nullptr;
  for (const APIToken& t : *listed) {
    if (base::trimSpace(t.Name) != n) continue;
    const bool isNew = std::find(before.begin(), before.end(), t.ID) == before.end();
    const bool foundNew = found && std::find(before.begin(), before.end(), found->ID) == before.end();
    // Prefer one absent before the call; among equals, the highest id (the latest made).
    if (!found || (isNew && !foundNew) || (isNew == foundNew && t.ID > found->ID)) found = &t;
  }
  if (!found) return Error("令牌已创建，但未能定位到新令牌，请点「刷新」查看");
  APIToken t = *found;
  auto key = RevealAPIToken(ctx, t.ID);
  if (!key) return key.error();
  t.Key = *key;
  return t;
}

base::Result<std::string> ConsoleAPI::RevealAPIToken(const base::Context& ctx, int64_t id) {
  if (id <= 0) return Error("令牌编号不合法");
  Json data;
  if (auto st = t_.call(ctx, Auth::kPanel, "POST", "/api/token/" + std::to_string(id) + "/key",
                     std::nullopt, &data);
      !st) {
    return st.error();
  }
  const std::string key = base::trimmedString(data, "key");
  if (key.empty()) return Error("服务端没有返回令牌明文");
  return key;
}

base::Status ConsoleAPI::DeleteAPIToken(const base::Context& ctx, int64_t id) {
  if (id <= 0) return Error("令牌编号不合法");
  return t_.call(ctx, Auth::kPanel, "DELETE", "/api/token/" + std::to_string(id), std::nullopt,
              nullptr);
}

base::Result<std::string> RemoteFiles::FetchBytes(const base::Context& ctx, const std::string& url) {
  if (!t_.isOwnURL(url)) return Error::api(400, "", "远程 UI 地址不在网关内");
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.maxBody = static_cast<size_t>(kRemoteFileMax) + 1;
  // Only a 200's body is wanted; any other answer is closed unread rather than read into memory.
  req.onResponse = [](const HttpResponse& r) { return r.status == 200; };
  auto resp = t_.httpClient()->Do(ctx, req);
  if (!resp) {
    if (resp.error().has<BodyReadFailed>()) return SafeErr(resp.error(), "读取响应失败");
    return SafeErr(resp.error(), "无法连接服务器");
  }
  if (resp->status != 200) {
    return Error::api(resp->status, "", "远程 UI 拉取失败（HTTP " + std::to_string(resp->status) + "）");
  }
  if (static_cast<int64_t>(resp->body.size()) > kRemoteFileMax) {
    return Error::api(200, "", "远程 UI 文件过大，已中止");
  }
  return std::move(resp->body);
}

}  // namespace velloran::relay
