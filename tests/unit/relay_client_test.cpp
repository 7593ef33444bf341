#include "relay/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "relay/edge_dialer.h"
#include "test_stub_service.h"
#include "test_util.h"

namespace velloran::relay {
namespace {

using base::Context;
using base::Json;
using namespace std::chrono_literals;

using testing::StubService;
namespace fs = std::filesystem;

const base::APIError& apiOf(const base::Status& st) {
  static const base::APIError none{};
  const base::APIError* a = st.ok() ? nullptr : base::findAPIError(st.error());
  return a ? *a : none;
}

TEST(RelayClient, OriginNormalisationAndOwnURLs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"api.example.com/", "http://api.example.com"},
      {"https://api.example.com///", "https://api.example.com"},
      {"HTTPS://Api.Example.com", "https://Api.Example.com"},
      {"  Http://h:8080/ ", "http://h:8080"},
      {"", normalizeBase(defaultOrigin())},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeBase(c.in), c.want) << c.in;
  // The sign-in password and the UI packs go to the built-in origin: never in plain HTTP.
  EXPECT_EQ(defaultOrigin().rfind("https://", 0), 0u) << defaultOrigin();

  Client c("https://api.example.com");
  EXPECT_TRUE(c.transport().isOwnURL("https://api.example.com"));
  EXPECT_TRUE(c.transport().isOwnURL("https://api.example.com/v1/x"));
  EXPECT_FALSE(c.transport().isOwnURL("https://api.example.community/x"));
  EXPECT_FALSE(c.transport().isOwnURL("http://api.example.com/x"));
}

TEST(RelayClient, ErrorBodiesAndEnvelopes) {
  StubService svc;
  auto answer = [&](const std::string& path, int status, const std::string& body) {
    svc.server.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  };
  answer("/api/busy", 429, R"({"message":"slow down"})");
  answer("/api/str", 400, R"({"error":"bad_thing"})");
  answer("/api/obj", 400, R"({"message":"top","error":{"code":"c1","message":"inner"}})");
  answer("/api/empty", 200, "");
  answer("/api/false", 200, R"({"success":false,"message":"  余额不足 "})");
  answer("/api/ok", 200, R"({"success":true,"message":"","data":{"n":7}})");
  answer("/api/plain500", 500, "<html>oops</html>");
  // Envelopes and error bodies of the wrong shape: refusals like any other, never a throw.
  answer("/api/null-success", 200, R"({"success":null,"message":"m"})");
  answer("/api/text-success", 200, R"({"success":"true","data":{"n":1}})");
  answer("/api/array", 200, R"([true])");
  answer("/api/odd-error", 400, R"({"message":5,"error":{"code":3,"message":null}})");
  Client c(svc.url());
  auto ctx = Context::background();
  struct Case {
    std::string path;
    int status;
    std::string code, message;
  } cases[] = {
      {"/api/busy", 429, "", "操作过于频繁，请等 1 分钟后再试"},
      {"/api/str", 400, "bad_thing", "Bad Request"},
      {"/api/obj", 400, "c1", "inner"},
      {"/api/empty", 400, "", "请求失败"},
      {"/api/false", 400, "", "余额不足"},
      {"/api/plain500", 500, "", "Internal Server Error"},
      {"/api/null-success", 400, "", "m"},
      {"/api/text-success", 400, "", "请求失败"},
      {"/api/array", 400, "", "请求失败"},
      {"/api/odd-error", 400, "", "Bad Request"},
  };
  for (const auto& cs : cases) {
    auto st = c.transport().call(ctx, Auth::kPanel, "GET", cs.path, std::nullopt, nullptr);
    ASSERT_FALSE(st.ok()) << cs.path;
    EXPECT_EQ(apiOf(st).Status, cs.status) << cs.path;
    EXPECT_EQ(apiOf(st).Code, cs.code) << cs.path;
    EXPECT_EQ(apiOf(st).Message, cs.message) << cs.path;
  }
  Json out;
  ASSERT_TRUE(c.transport().call(ctx, Auth::kPanel, "GET", "/api/ok", std::nullopt, &out).ok());
  EXPECT_EQ(out, Json::parse(R"({"n":7})"));
  EXPECT_EQ(base::Error::api(418, "", "").message(), "请求失败（HTTP 418）");

  svc.server.Get("/bff/tasks", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  auto bff = c.transport().call(ctx, Auth::kBFF, "GET", "/bff/tasks", std::nullopt, &out);
  EXPECT_EQ(apiOf(bff).Status, 503);
  EXPECT_EQ(apiOf(bff).Message, "提交对账功能未启用");
}

TEST(RelayClient, RequestShapeAndSignedOutSKCallsSendNothing) {
  StubService svc;
  std::atomic<int> hits{0};
  httplib::Headers seen;
  std::string seenBody;
  svc.server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    seen = req.headers;
    seenBody = req.body;
    res.set_content(R"({"success":true,"data":{"access_token":"tok2"}})", "application/json");
  });
  Client c(svc.url());
  auto ctx = Context::background();
  auto sk = c.transport().call(ctx, Auth::kAPIKey, "POST", "/v1/videos", Json{{"a", 1}}, nullptr);
  EXPECT_EQ(apiOf(sk).Status, 401);
  EXPECT_EQ(apiOf(sk).Code, "unauthorized");
  EXPECT_EQ(apiOf(sk).Message, "请先登录");
  EXPECT_EQ(hits, 0);

  ASSERT_TRUE(c.transport().call(ctx, Auth::kPanel, "POST", "/api/user/auth/refresh", Json{{"b", "<&>"}},
                     nullptr, {.renew = false})
                  .ok());
  EXPECT_EQ(hits, 1);
  auto header = [&](const char* k) {
    auto it = seen.find(k);
    return it == seen.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("Origin"), svc.url());
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(seenBody, R"({"b":"\u003c\u0026\u003e"})");

  c.transport().setSessionTokens("", {}, "sk-live-token-0123456789");
  ASSERT_TRUE(c.transport().call(ctx, Auth::kAPIKey, "POST", "/v1/videos", std::nullopt, nullptr).ok());
  EXPECT_EQ(header("Authorization"), "Bearer sk-live-token-0123456789");
  EXPECT_EQ(header("Origin"), "");
}

TEST(RelayClient, A401IsRenewedAndResentOnlyWithARefreshCookie) {
  StubService svc;
  std::atomic<int> calls{0}, refreshes{0};
  svc.server.Get("/api/user/self", [&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    if (req.get_header_value("Authorization") != "Bearer fresh") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"success":true,"data":{"id":5}})", "application/json");
  });
  svc.server.Post("/api/user/auth/refresh", [&](const httplib::Request& req, httplib::Response& res) {
    ++refreshes;
    if (req.get_header_value("Cookie").find("new_api_refresh=r1") == std::string::npos) {
      res.status = 401;
      return;
    }
    res.set_header("Set-Cookie", "new_api_refresh=r2; Path=/api/user/auth; HttpOnly");
    res.set_content(R"({"success":true,"data":{"access_token":"fresh","access_expires_at":4102444800}})",
                    "application/json");
  });
  auto ctx = Context::background();

  Client without(svc.url());
  without.transport().setSessionTokens("stale", {}, "");
  auto st = without.transport().call(ctx, Auth::kPanel, "GET", "/api/user/self", std::nullopt, nullptr);
  EXPECT_EQ(apiOf(st).Status, 401);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(refreshes, 0);

  Client with(svc.url());
  with.transport().setSessionTokens("stale", {}, "");
  with.transport().jar()->setCookie(svc.url() + "/api/user/auth/refresh", "new_api_refresh=r1; Path=/api/user/auth");
  EXPECT_TRUE(with.transport().hasRefreshCookie());
  Json out;
  ASSERT_TRUE(with.transport().call(ctx, Auth::kPanel, "GET", "/api/user/self", std::nullopt, &out).ok());
  EXPECT_EQ(out["id"], 5);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(with.transport().accessToken(), "fresh");
  // The rotated cookie replaced the old one; it is sent only under /api/user/auth.
  EXPECT_EQ(with.transport().jar()->cookieValue(svc.url() + "/api/user/auth/refresh", kRefreshCookie), "r2");
  EXPECT_EQ(with.transport().jar()->cookieValue(svc.url() + "/api/user/self", kRefreshCookie), "");
}

TEST(RelayClient, TransportFailuresAreWorded) {
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(s);
  Client c("http://127.0.0.1:" + std::to_string(port));
  auto ctx = Context::background();
  auto panel = c.transport().call(ctx, Auth::kPanel, "GET", "/api/x", std::nullopt, nullptr);
  ASSERT_FALSE(panel.ok());
  EXPECT_EQ(panel.error().message().rfind("无法连接服务器: 无法连接到服务器，请检查网络后重试: ", 0), 0u)
      << panel.error().message();
  EXPECT_TRUE(retryableNetErr(panel.errorOpt()));
  auto pub = c.transport().call(ctx, Auth::kNone, "GET", "/caps", std::nullopt, nullptr);
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error().message().rfind("无法连接服务器：", 0), 0u) << pub.error().message();

  EXPECT_FALSE(retryableNetErr(base::Error::canceled()));
  EXPECT_TRUE(retryableNetErr(base::Error::api(503, "", "")));
  EXPECT_FALSE(retryableNetErr(base::Error::api(404, "", "")));
}

TEST(RelayClient, CancellationAbortsAStalledRequest) {
  StubService svc;
  std::atomic<bool> arrived{false}, release{false};
  // The answer comes only when the test lets it: a request that ends before then was ended by
  // the cancellation.
  svc.server.Get("/caps", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    testing::waitFor([&] { return release.load(); }, 120s);
    res.set_content("{}", "application/json");
  });
  Client c(svc.url());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return c.transport().call(ctx, Auth::kNone, "GET", "/caps", std::nullopt, nullptr);
  });
  const bool reached = testing::waitFor([&] { return arrived.load(); });
  cancel();
  const bool ended = testing::waitFor([&] { return call.wait_for(0s) == std::future_status::ready; });
  release = true;
  ASSERT_TRUE(reached) << "the request never reached the service";
  ASSERT_TRUE(ended) << "the cancelled request did not end while the service held its answer";
  auto st = call.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::isCanceled(st.error()));
}

TEST(RelayClient, BodiesAreCappedInMemory) {
  StubService svc;
  svc.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(9 * 1024 * 1024, 'x'), "application/octet-stream");
  });
  auto client = newHTTPClientPolicy(nullptr, PolicyNetwork{});
  HttpRequest req;
  req.url = svc.url() + "/big";
  auto r = client->Do(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body.size(), 8u * 1024 * 1024);
  EXPECT_TRUE(r->truncated);
}

// ---- edge dialer ----

// A listener on a loopback address. `dead`: it never accepts and its queue is kept full, so
// further connection attempts go unanswered, like an address that drops packets.
class Listener {
 public:
  Listener(const char* ip, int port, bool dead) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, dead ? 0 : 16) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    this->port = ntohs(a.sin_port);
    if (dead) {
      for (int i = 0; i < 2; ++i) {  // fill the accept queue
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Listener() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  int fd, port = 0;
  bool ok = false;
  std::vector<int> fillers;
};

class EdgeDialerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved = addressLookup(); }
  void TearDown() override {
    addressLookup() = saved;
    fallbackTable().clear();
  }
  LookupFunc saved;
};

TEST_F(EdgeDialerTest, ADeadFirstAddressLosesTheRaceAndTheWinnerIsRemembered) {
  Listener live("127.0.0.3", 0, false);
  ASSERT_TRUE(live.ok);
  Listener dead("127.0.0.2", live.port, true);
  ASSERT_TRUE(dead.ok);
  std::atomic<int> lookups{0};
  addressLookup() = [&](const Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    ++lookups;
    return std::vector<std::string>{"127.0.0.2", "127.0.0.3"};
  };
  EdgeDialer d(InnerDialer{std::chrono::seconds(15), std::chrono::seconds(30)});
  auto openFds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const auto before = openFds();
  auto c = d.DialContext(Context::background(), "tcp", "svc.test", live.port);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->ip, "127.0.0.3");
  ::close(c->fd);
  EXPECT_EQ(d.cached("svc.test"), "127.0.0.3");
  // The loser, still connecting when the race was won, is closed by then.
  EXPECT_EQ(openFds(), before);

  // Next time the remembered address is dialled straight away, without resolving.
  auto again = d.DialContext(Context::background(), "tcp", "svc.test", live.port);
  ASSERT_TRUE(again.ok());
  ::close(again->fd);
  EXPECT_EQ(lookups, 1);
}

TEST_F(EdgeDialerTest, AFailingWinnerIsForgottenAndFallbacksStandInForResolution) {
  auto live = std::make_unique<Listener>("127.0.0.4", 0, false);
  const int port = live->port;
  addressLookup() = [](const Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    return base::Error("lookup " + host + ": no such host");
  };
  fallbackTable()["svc.test"] = {"127.0.0.4"};
  EdgeDialer d(InnerDialer{std::chrono::seconds(15), std::chrono::seconds(30)});
  // Upper case and a trailing dot still find the fallback addresses; "tcp6" never uses them.
  EXPECT_EQ(d.fallbackIPs(" SVC.Test. ", "tcp"), std::vector<std::string>{"127.0.0.4"});
  EXPECT_TRUE(d.fallbackIPs("svc.test", "tcp6").empty());
  auto c = d.DialContext(Context::background(), "tcp", "SVC.TEST.", port);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ::close(c->fd);
  EXPECT_EQ(d.cached("SVC.TEST."), "127.0.0.4");

  live.reset();  // the remembered address stops answering
  auto gone = d.DialContext(Context::background(), "tcp", "SVC.TEST.", port);
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(d.cached("SVC.TEST."), "");

  auto none = d.race(Context::background(), "x", port, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "所有地址均不可达");
}

TEST_F(EdgeDialerTest, AHungLookupHoldsNoDialPastItsDeadline) {
  // The lookup ignores its context, as a resolver stuck in the C library does, and keeps what it
  // touches alive by itself.
  struct Gate {
    std::atomic<int> entered{0}, finished{0};
    std::atomic<bool> release{false};
  };
  auto gate = std::make_shared<Gate>();
  addressLookup() = [gate](const Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    ++gate->entered;
    testing::waitFor([&] { return gate->release.load(); }, 120s);
    ++gate->finished;
    return std::vector<std::string>{"127.0.0.1"};
  };
  EdgeDialer d(InnerDialer{});
  struct Case {
    const char* what;
    bool cancelled;
  } cases[] = {{"deadline", false}, {"cancellation", true}};
  int dials = 0;
  for (const auto& cs : cases) {
    const int lookup = ++dials;
    auto [deadlined, endDeadline] = Context::withTimeout(Context::background(), 300ms);
    auto [cancelled, cancel] = Context::withCancel(Context::background());
    const Context& ctx = cs.cancelled ? cancelled : deadlined;
    if (cs.cancelled) {
      std::thread([cancel = cancel, gate, lookup] {
        testing::waitFor([&] { return gate->entered.load() >= lookup; });
        cancel();
      }).detach();
    }
    auto dial = std::async(std::launch::async, [&] { return d.DialContext(ctx, "tcp", "hung.test", 9); });
    const bool ended = testing::waitFor([&] { return dial.wait_for(0s) == std::future_status::ready; });
    if (!ended) gate->release = true;  // so that the test can end
    ASSERT_TRUE(ended) << cs.what << ": the dial waited for the hung lookup";
    auto c = dial.get();
    ASSERT_FALSE(c.ok()) << cs.what;
    EXPECT_TRUE(cs.cancelled ? base::isCanceled(c.error()) : base::isDeadline(c.error()))
        << cs.what << ": " << c.error().message();
    endDeadline();
    cancel();
  }
  EXPECT_EQ(gate->finished, 0) << "the lookups were still blocked when the dials returned";
  gate->release = true;
  EXPECT_TRUE(testing::waitFor([&] { return gate->finished.load() == dials; })) << "the lookups never finished";
  EXPECT_EQ(d.cached("hung.test"), "");  // a late answer leaves nothing behind
}

TEST_F(EdgeDialerTest, MergeAlternatesAndLiteralsSkipTheRace) {
  EXPECT_EQ(mergeIPs({"a", "b", "", "c"}, {"x", "a", "y"}), (std::vector<std::string>{"a", "x", "b", "y", "c"}));
  Listener live("127.0.0.5", 0, false);
  addressLookup() = [](const Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    ADD_FAILURE() << "a literal address must not be resolved";
    return std::vector<std::string>{};
  };
  EdgeDialer d(InnerDialer{});
  auto c = d.DialContext(Context::background(), "tcp", "127.0.0.5", live.port);
  ASSERT_TRUE(c.ok());
  ::close(c->fd);
  EXPECT_EQ(d.cached("127.0.0.5"), "");
}

}  // namespace
}  // namespace velloran::relay
