// The panel's API tokens: the list the desktop client searches for its own token, creation, and
// the key of one token. Only the owner sees or reads a token.
#include <algorithm>
#include <charconv>
#include <optional>

#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

constexpr int64_t kPageSizeMax = 100;
constexpr int64_t kPageSizeDefault = 10;


// A query parameter as a whole number; anything else reads as `fallback`.
int64_t intParam(const httplib::Request& req, const char* name, int64_t fallback) {
  // A missing parameter should read as empty text, which from_chars rejects, so it takes the
  // fallback like any malformed one.
  const std::string text = req.get_param_value(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "12" gives 12, while "12abc", "+5" and a number too large for
  // int64_t all give the fallback.
  return ec == std::errc() && end == text.data() + text.size() ? v : fallback;
}

// The list never carries keys: they are read one at a time through /key, as the client does.
Json tokenJson(const ApiToken& t) {
  return Json{{"id", t.id},
              {"user_id", t.userId},
              {"name", t.name},
              {"status", 1},
              {"remain_quota", t.remainQuota},
              {"unlimited_quota", t.unlimitedQuota},
              {"expired_time", t.expiredTime},
              {"model_limits_enabled", t.modelLimitsEnabled},
              {"group", t.group},
              {"created_time", t.createdTime}};
}

}  // namespace

// Every handler here asks panelUser for the account first and just returns when there is none,
// leaving `res` as panelUser set it. State is touched only inside withState, and what leaves it is
// a finished value, so no pointer into the token store outlives the call.
void registerTokensFace(FaceContext& ctx) {
  ctx.get("/api/token/?", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto user = panelUser(ctx, req, res);
    if (!user) return;
    // Pages count from 0, and a negative one reads as 0.
    const int64_t page = std::max<int64_t>(0, intParam(req, "p", 0));
    // A size outside the range is pulled in, not refused: 0 becomes 1 and 500 becomes 100.
    const int64_t size =
        std::clamp<int64_t>(intParam(req, "size", kPageSizeDefault), 1, kPageSizeMax);
    const Json data = ctx.withState([&](State& s) {
      std::vector<ApiToken*> mine = s.tokensOf(*user);
      // Sorted by id so that successive pages follow one order.
      std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->id < b->id; });
      Json items = Json::array();
      const int64_t total = static_cast<int64_t>(mine.size());
      // With 25 tokens, page 2 of size 10 covers indexes 20 to 24; page 3 gives no items but still
      // the total of 25.
      for (int64_t i = page * size; i < total && i < (page + 1) * size; ++i)
        items.push_back(tokenJson(*mine[static_cast<size_t>(i)]));
      return Json{{"items", items}, {"total", total}, {"page", page}, {"page_size", size}};
    });
    sendEnvelope(res, data);
  });

  ctx.post("/api/token/?", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto user = panelUser(ctx, req, res);
    if (!user) return;
    const auto body = jsonBody(req);
    if (!body || !body->is_object()) return sendEnvelopeFailure(res, "请求格式错误");
    // A missing name becomes null here, so it fails the same string test as a name of the wrong
    // type.
    const Json name = body->value("name", Json());
    if (!name.is_string() || name.get<std::string>().empty())
      return sendEnvelopeFailure(res, "令牌名称不能为空");
    // The limit counts bytes: in UTF-8, 16 Chinese characters (48 bytes) pass and 17 (51 bytes) do
    // not.
    if (name.get<std::string>().size() > 50) return sendEnvelopeFailure(res, "令牌名称过长");
    // The fallback's type picks the branch, so integers must be passed as int64_t: a plain 0 would
    // be an int and land in the string branch. A value of the wrong type is replaced by the
    // fallback without an error.
    auto field = [&](const char* key, auto fallback) {
      const Json v = body->value(key, Json());
      using T = decltype(fallback);
      if constexpr (std::is_same_v<T, bool>) {
        return v.is_boolean() ? v.get<bool>() : fallback;
      } else if constexpr (std::is_same_v<T, int64_t>) {
        return v.is_number() ? v.get<int64_t>() : fallback;
      } else {
        return v.is_string() ? v.get<std::string>() : fallback;
      }
    };
    const Json data = ctx.withState([&](State& s) {
      // `t` refers to the stored token, so its remaining fields are filled before the state is let
      // go.
      ApiToken& t = s.addToken(*user, name.get<std::string>(), wallClockMs() / 1000);
      t.remainQuota = field("remain_quota", int64_t{0});
      t.unlimitedQuota = field("unlimited_quota", false);
      t.expiredTime = field("expired_time", int64_t{-1});
      t.modelLimitsEnabled = field("model_limits_enabled", false);
      t.group = field("group", std::string());
      return tokenJson(t);
    });
    sendEnvelope(res, data);
  });

  ctx.post(R"(/api/token/(\d+)/key)", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto user = panelUser(ctx, req, res);
    if (!user) return;
    int64_t id = 0;
    const std::string text = req.matches[1];
    // The route admits digits only; a number too large for int64_t leaves id at 0.
    std::from_chars(text.data(), text.data() + text.size(), id);
    const std::string key = ctx.withState([&](State& s) -> std::string {
      for (ApiToken* t : s.tokensOf(*user)) {
        // The prefix keeps a found key from ever being empty, so an empty result can only mean no
        // match.
        if (t->id == id) return "sk-" + t->key;
      }
      return {};
    });
    // Someone else's token is answered like a missing one: ids must not reveal other accounts.
    if (key.empty()) return sendEnvelopeFailure(res, "令牌不存在");
    sendEnvelope(res, Json{{"key", key}});
  });
}

}  // namespace velloran::devservice
