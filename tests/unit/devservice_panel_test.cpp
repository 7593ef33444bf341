// The account panel of the dev service as the client's sign-in meets it: sessions, renewal,
// tokens, balance, top-up and registration.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>

#include "dev_service.h"
#include "test_pki.h"
#include "test_util.h"

namespace velloran::devservice {
namespace {

using base::Json;

// Balances are kept in quota units and cards are counted in points, so a 10-point card adds 10 *
// kUnit.
constexpr int64_t kUnit = kDefaultQuotaPerUnit;

// Text that is not JSON is kept as a JSON string, so a comparison with an object fails and shows
// the raw answer.
Json parse(const std::string& text) {
  auto j = base::parseJson(text);
  return j ? *j : Json("<not JSON: " + text + ">");
}

// The refresh value a Set-Cookie header carries, and the header itself.
struct SetCookie {
  // Empty when the answer set no refresh cookie; the header beside it still holds what was sent,
  // for failure messages and attribute checks.
  std::string value;
  std::string header;
};
// Looks at the first Set-Cookie header only and expects the refresh cookie at its start. For
// "new_api_refresh=abc; Path=/" the prefix is 16 long and the semicolon sits at 19, so three
// characters are taken: "abc". With no semicolon the count is huge and substr takes the rest.
SetCookie refreshCookie(const httplib::Response& r) {
  const std::string h = r.get_header_value("Set-Cookie");
  const std::string prefix = "new_api_refresh=";
  if (h.rfind(prefix, 0) != 0) return {"", h};
  return {h.substr(prefix.size(), h.find(';') - prefix.size()), h};
}

// The two halves of a sign-in travel separately: the access token comes in the JSON body, the
// refresh value in the Set-Cookie header.
struct Session {
  std::string access;
  std::string refresh;
};

// The helpers return httplib's own result rather than a parsed one, because these tests check
// headers as well. No cookie is remembered between calls: a test sends each one explicitly, which
// lets it replay an old value.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start(0).ok()); }

  httplib::Result post(const std::string& path, const Json& body = nullptr,
                       httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", svc.port());
    return c.Post(path, headers, body.is_null() ? "" : base::encodeJson(body), "application/json");
  }
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", svc.port());
    return c.Get(path, headers);
  }
  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
  // Places another cookie in front, so the service has to pick its own out of the list instead of
  // reading the header from the start.
  static httplib::Headers cookie(const std::string& value) {
    return {{"Cookie", "theme=dark; new_api_refresh=" + value}};
  }

  // Uses EXPECT because ASSERT may only appear in functions that return void; the plain check for
  // a missing answer then keeps the code below from dereferencing an empty result.
  Session login(const std::string& user, const std::string& pass) {
    auto r = post("/api/user/login", {{"username", user}, {"password", pass}});
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    const Json j = parse(r->body);
    EXPECT_EQ(j["success"], true) << r->body;
    return {j["data"].value("access_token", ""), refreshCookie(*r).value};
  }
  // Bundles the status with the parsed body so one call serves both checks. No answer gives null,
  // whose "status" equals no number.
  Json self(const std::string& access) {
    auto r = get("/api/user/self", bearer(access));
    return r ? Json{{"status", r->status}, {"body", parse(r->body)}} : Json();
  }

  DevService svc;
};

// Refusals come with HTTP 200 and success false, so a client has to read the envelope and not the
// status. A wrong password and an unknown name get the same message, which keeps the answer from
// telling which names exist.
TEST_F(PanelTest, LoginAnswersAuthPayloadOrOneRefusalForBadCredentials) {
  struct Case {
    std::string user, pass;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {"demo", "demo-pass-123", true, ""},
      {"demo", "wrong-pass-123", false, "用户名或密码错误"},
      {"nobody", "demo-pass-123", false, "用户名或密码错误"},
      {"demo", "", false, "用户名或密码为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.pass);
    auto r = post("/api/user/login", {{"username", c.user}, {"password", c.pass}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const Json j = parse(r->body);
    EXPECT_EQ(j["success"], c.ok);
    if (!c.ok) {
      EXPECT_EQ(j["message"], c.message);
      EXPECT_FALSE(r->has_header("Set-Cookie"));
      continue;
    }
    const Json& d = j["data"];
    EXPECT_FALSE(d["access_token"].get<std::string>().empty());
    EXPECT_EQ(d["token_type"], "Bearer");
    // The expiry is in seconds and the wall clock in milliseconds, hence the division.
    EXPECT_GT(d["access_expires_at"].get<int64_t>(), wallClockMs() / 1000);
    EXPECT_EQ(d["user"]["id"], 1);
    EXPECT_EQ(d["user"]["username"], "demo");
    EXPECT_EQ(d["user"]["quota"], 100 * kUnit);
    const SetCookie sc = refreshCookie(*r);
    EXPECT_FALSE(sc.value.empty());
    // With this path a browser sends the cookie to the auth endpoints alone, not with every panel
    // request.
    EXPECT_NE(sc.header.find("; Path=/api/user/auth"), std::string::npos) << sc.header;
    EXPECT_NE(sc.header.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(sc.header.find("; SameSite=Strict"), std::string::npos);
    EXPECT_EQ(sc.header.find("Secure"), std::string::npos) << "plain HTTP never gets Secure";
  }
}

TEST_F(PanelTest, RefreshRotatesTheCookieAndTheOldValueStopsWorking) {
  const Session s = login("veteran", "veteran-pass-123");
  auto r = post("/api/user/auth/refresh", nullptr, cookie(s.refresh));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const Json d = parse(r->body)["data"];
  const std::string rotated = refreshCookie(*r).value;
  EXPECT_FALSE(rotated.empty());
  EXPECT_NE(rotated, s.refresh);
  EXPECT_EQ(d["user"]["username"], "veteran");
  EXPECT_EQ(self(d["access_token"].get<std::string>())["status"], 200);

  // Tries the value already exchanged, then no cookie at all. Both fail alike.
  for (const httplib::Headers& h : {cookie(s.refresh), httplib::Headers{}}) {
    auto stale = post("/api/user/auth/refresh", nullptr, h);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401);
    EXPECT_EQ(parse(stale->body)["error"]["code"], "unauthorized");
  }
  // Coming after the replay, this also shows that presenting the old value does not end the
  // session: the current value goes on working.
  EXPECT_EQ(post("/api/user/auth/refresh", nullptr, cookie(rotated))->status, 200);
}

TEST_F(PanelTest, LogoutEndsBothTheAccessTokenAndTheRefreshCookie) {
  // The request carries both credentials, and the checks at the end try each alone, so a logout
  // that ended just one of them would be noticed.
  const Session s = login("demo", "demo-pass-123");
  httplib::Headers h = bearer(s.access);
  h.emplace("Cookie", "new_api_refresh=" + s.refresh);
  auto r = post("/api/user/auth/logout", nullptr, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(parse(r->body)["success"], true);
  // Max-Age=0 tells a browser to delete the cookie at once; the service must forget the value too,
  // which the last check covers.
  EXPECT_NE(refreshCookie(*r).header.find("Max-Age=0"), std::string::npos);

  EXPECT_EQ(self(s.access)["status"], 401);
  EXPECT_EQ(post("/api/user/auth/refresh", nullptr, cookie(s.refresh))->status, 401);
}

TEST_F(PanelTest, ExpiredUnknownOrMissingAccessTokensAreRefusedOnEveryPanelEndpoint) {
  // Must precede the sign-in: with a lifetime of zero the token is issued normally but is already
  // expired when first used.
  auto knob = post("/__dev/auth", {{"accessLifetimeS", 0}});
  ASSERT_TRUE(knob && knob->status == 200);
  const Session s = login("demo", "demo-pass-123");
  // An empty token would turn the expired case below into a second run of the missing one.
  ASSERT_FALSE(s.access.empty());

  struct Endpoint {
    std::string method, path;
  };
  const Endpoint endpoints[] = {{"GET", "/api/user/self"},   {"GET", "/api/token/?p=0&size=100"},
                                {"POST", "/api/token/"},     {"POST", "/api/token/1/key"},
                                {"POST", "/api/user/topup"}, {"POST", "/api/user/auth/logout"}};
  // Three tokens against six endpoints make eighteen requests, all with the same answer: the
  // client can't tell expired from unknown, and renewing is its way forward in either case.
  for (const std::string& token : {s.access, std::string("not-a-token"), std::string()}) {
    for (const Endpoint& e : endpoints) {
      SCOPED_TRACE(e.method + " " + e.path + " with '" + token + "'");
      const httplib::Headers h = token.empty() ? httplib::Headers{} : bearer(token);
      // The POST endpoints get a body that doesn't fit most of them; the 401 has to come before
      // any complaint about its content.
      auto r = e.method == "GET" ? get(e.path, h) : post(e.path, Json{{"name", "x"}}, h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(parse(r->body)["error"]["code"], "unauthorized");
    }
  }

  // Renewal is how a client gets going again once the lifetime is back to normal.
  svc.knobs().setAccessLifetime(std::nullopt);
  // The refresh cookie outlived its expired access token. It also outlived the logout attempts
  // above, which were refused and so must not have ended the session.
  auto r = post("/api/user/auth/refresh", nullptr, cookie(s.refresh));
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(self(parse(r->body)["data"]["access_token"].get<std::string>())["status"], 200);
}

TEST_F(PanelTest, TokenListPagesInAscendingIdsAndCapsThePageSize) {
  // This account is seeded with 120 tokens. Pages count from 0, so a size of 100 gives 100, then
  // 20, then an empty page that still reports the total.
  const Session hoarder = login("hoarder", "hoarder-pass-123");
  std::vector<int64_t> ids;
  for (int page = 0; page < 3; ++page) {
    auto r = get("/api/token/?p=" + std::to_string(page) + "&size=100", bearer(hoarder.access));
    ASSERT_TRUE(r && r->status == 200);
    const Json d = parse(r->body)["data"];
    EXPECT_EQ(d["total"], 120);
    EXPECT_EQ(d["items"].size(), page == 0 ? 100u : page == 1 ? 20u : 0u);
    for (const Json& item : d["items"]) {
      EXPECT_FALSE(item.contains("key")) << "keys are read one at a time";
      ids.push_back(item["id"].get<int64_t>());
    }
  }
  EXPECT_EQ(ids.size(), 120u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Sorted order alone would allow repeats. With as many distinct ids as ids, no token shows up on
  // two pages.
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());

  // A size above 100 is cut to 100 without an error, so a client can't avoid paging by asking for
  // more.
  auto big = get("/api/token/?p=0&size=1000", bearer(hoarder.access));
  ASSERT_TRUE(big);
  EXPECT_EQ(parse(big->body)["data"]["items"].size(), 100u);

  // Where the client's own token sits decides whether a first-page-only search finds it.
  struct Case {
    std::string user;
    int pageWithOwn;  // -1: nowhere
  };
  // The three accounts put the token on the first page, nowhere and on the second page. The -1 for
  // hoarder is conclusive because two pages of 100 cover its 120 tokens.
  for (const Case& c : {Case{"veteran", 0}, Case{"hoarder", -1}, Case{"buried", 1}}) {
    SCOPED_TRACE(c.user);
    const Session s = login(c.user, c.user + "-pass-123");
    int found = -1;
    for (int page = 0; page < 2; ++page) {
      auto r = get("/api/token/?p=" + std::to_string(page) + "&size=100", bearer(s.access));
      ASSERT_TRUE(r && r->status == 200);
      const Json items = parse(r->body)["data"]["items"];
      for (const Json& item : items) {
        // Testing found first keeps the earliest page when the name occurs more than once.
        if (item["name"] == "桌面客户端" && found < 0) found = page;
      }
    }
    EXPECT_EQ(found, c.pageWithOwn);
  }
}

TEST_F(PanelTest, CreatedTokenIsListedAndItsKeyGoesToItsOwnerOnly) {
  const Session s = login("demo", "demo-pass-123");
  auto created = post("/api/token/",
                      {{"name", "桌面客户端"},
                       {"remain_quota", 0},
                       {"unlimited_quota", true},
                       {"expired_time", -1},
                       {"model_limits_enabled", false},
                       {"group", ""}},
                      bearer(s.access));
  ASSERT_TRUE(created && created->status == 200);
  EXPECT_EQ(parse(created->body)["success"], true) << created->body;

  auto list = get("/api/token/?p=0&size=100", bearer(s.access));
  ASSERT_TRUE(list);
  const Json items = parse(list->body)["data"]["items"];
  // The seeded service token, then the new one.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "系统令牌");
  EXPECT_EQ(items[1]["name"], "桌面客户端");
  EXPECT_EQ(items[1]["unlimited_quota"], true);
  const int64_t id = items[1]["id"].get<int64_t>();

  auto key = post("/api/token/" + std::to_string(id) + "/key", nullptr, bearer(s.access));
  ASSERT_TRUE(key);
  // The list leaves the key out, so this call on the token's id is how it is obtained.
  const std::string k = parse(key->body)["data"].value("key", "");
  EXPECT_EQ(k.rfind("sk-", 0), 0u) << k;
  EXPECT_GE(k.size(), 48u);
  // The key goes into an Authorization header as it stands, where whitespace or a line break would
  // spoil it.
  EXPECT_EQ(k.find_first_of(" \t\r\n"), std::string::npos);

  // Token 1 is veteran's.
  for (const std::string& other : {std::string("1"), std::string("999999")}) {
    auto refused = post("/api/token/" + other + "/key", nullptr, bearer(s.access));
    ASSERT_TRUE(refused);
    EXPECT_EQ(parse(refused->body), (Json{{"success", false}, {"message", "令牌不存在"}}));
  }
  // An empty name is refused, so a token can't be created that a search by name would never find.
  EXPECT_EQ(parse(post("/api/token/", {{"name", ""}}, bearer(s.access))->body)["success"], false);
}

TEST_F(PanelTest, TopupCreditsAnUnusedCardOnceAndRefusesUsedOrUnknownCodes) {
  const Session s = login("broke", "broke-pass-123");
  const Json me = self(s.access)["body"]["data"];
  // Compares the whole object, so an added field fails here as well as a changed value.
  EXPECT_EQ(me, (Json{{"id", 2},
                      {"username", "broke"},
                      {"display_name", "余额为零"},
                      {"quota", 0},
                      {"used_quota", 0}}));

  struct Case {
    std::string code;
    Json expected;
  };
  // The order matters: the first case spends the card and the second sends the same code again.
  // Used, unknown and empty codes each have their own message, all under HTTP 200.
  const Case cases[] = {
      {"VLDEV-0010-AAAA-0001", {{"success", true}, {"message", ""}, {"data", 10 * kUnit}}},
      {"VLDEV-0010-AAAA-0001", {{"success", false}, {"message", "该兑换码已被使用"}}},
      {"VLDEV-0010-USED-0005", {{"success", false}, {"message", "该兑换码已被使用"}}},
      {"VLDEV-NOPE", {{"success", false}, {"message", "兑换码无效"}}},
      {"", {{"success", false}, {"message", "请输入兑换码"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = post("/api/user/topup", {{"key", c.code}}, bearer(s.access));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(parse(r->body), c.expected);
  }
  // Exactly the one accepted card was credited; the four refusals changed nothing.
  EXPECT_EQ(self(s.access)["body"]["data"]["quota"], 10 * kUnit);
}

TEST_F(PanelTest, RegisterAnswersInItsOwnShapeAndNeverWastesACardOnARefusal) {
  struct Case {
    std::string user, pass, card;
    int status;
    bool ok;
    std::string msg;
  };
  // The order carries the test. The 50-point card goes into two refused attempts, is still good
  // for the sixth case and is spent by the seventh. A taken name answers 409 and bad form input
  // 400, while trouble with the card answers 200 with ok false.
  const Case cases[] = {
      {"demo", "good-pass-1", "VLDEV-0050-BBBB-0002", 409, false, "用户名已被占用"},
      {"newbie", "short1", "VLDEV-0050-BBBB-0002", 400, false,
       "密码至少 8 位，且需同时包含字母与数字"},
      {"newbie", "good-pass-1", "", 400, false, "请填写账号、密码与充值卡密"},
      {"newbie", "good-pass-1", "VLDEV-0010-USED-0005", 200, false, "充值卡密已被使用"},
      {"newbie", "good-pass-1", "VLDEV-NOPE", 200, false, "充值卡密无效"},
      {"newbie", "good-pass-1", "VLDEV-0050-BBBB-0002", 200, true, "注册成功"},
      {"other", "good-pass-1", "VLDEV-0050-BBBB-0002", 200, false, "充值卡密已被使用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.card);
    auto r = post("/bff/register", {{"username", c.user}, {"password", c.pass}, {"card", c.card}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    const Json j = parse(r->body);
    EXPECT_EQ(j["ok"], c.ok);
    // The text is sent under both names, so a reader of either field gets it.
    EXPECT_EQ(j["msg"], c.msg);
    EXPECT_EQ(j["message"], c.msg);
    EXPECT_FALSE(j.contains("success")) << "registration is not enveloped";
    if (c.ok) {
      // Given in points, while the balance checked below is in quota units: 50 * kUnit.
      EXPECT_EQ(j["added"], 50);
    }
  }
  const Session s = login("newbie", "good-pass-1");
  EXPECT_EQ(self(s.access)["body"]["data"]["quota"], 50 * kUnit);
}

TEST_F(PanelTest, AuthPathsRefuseAForeignOrigin) {
  const Session s = login("demo", "demo-pass-123");
  // Nothing but the Origin header separates this request from the accepted one at the end, so the
  // 403 can't be due to the cookie.
  auto foreign = cookie(s.refresh);
  foreign.emplace("Origin", "http://evil.example");
  for (const char* path : {"/api/user/auth/refresh", "/api/user/auth/logout"}) {
    auto r = post(path, nullptr, foreign);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
  }
  // Succeeding with the same cookie shows that neither refused call took effect: the refresh did
  // not rotate it and the logout did not end the session.
  auto own = cookie(s.refresh);
  own.emplace("Origin", svc.url());
  auto r = post("/api/user/auth/refresh", nullptr, own);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "the refused attempts must not have rotated the cookie";
}

TEST(PanelTls, RefreshCookieIsSecureOverTls) {
  // Declared before the service so that it is destroyed after it; the certificate files stay on
  // disk for as long as the service lives.
  testing::TempDir dir;
  velloran::testing::TestPki pki(dir.path());
  DevServiceOptions opts;
  opts.tlsCertFile = pki.cert;
  opts.tlsKeyFile = pki.key;
  DevService svc(opts);
  ASSERT_TRUE(svc.start(0).ok());
  httplib::SSLClient c("127.0.0.1", svc.port());
  // The certificate comes from a CA made for the test, which no system store knows, so
  // verification passes only with this CA named.
  c.set_ca_cert_path(pki.ca.string());
  c.enable_server_certificate_verification(true);
  auto r = c.Post("/api/user/login", R"({"username":"demo","password":"demo-pass-123"})",
                  "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  // The counterpart of the plain HTTP check in the login test: the attribute follows the
  // transport, because browsers don't send a Secure cookie back over plain HTTP.
  EXPECT_NE(refreshCookie(*r).header.find("; Secure"), std::string::npos)
      << refreshCookie(*r).header;
}

}  // namespace
}  // namespace velloran::devservice
