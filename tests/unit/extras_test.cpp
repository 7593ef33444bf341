// Storyboard parsing, images, billing and API tokens: the stream reader on its own, then the
// client and the console commands against the emulated service.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "app/console.h"
#include "dev_service.h"
#include "relay/client.h"
#include "relay/storyboard.h"
#include "test_stub_service.h"
#include "test_util.h"

namespace velloran::relay {
namespace {

using base::Context;
using base::Json;
using namespace std::chrono_literals;

TEST(StoryboardModel, ModeAndQualityPickTheModel) {
  // Blanks around the mode are dropped, as " fixed_15 " shows, and an unknown mode picks the same
  // model as an empty one. The gpt models appear only in the rows whose quality is exactly
  // "expensive"; " expensive" with its leading blank gets plain sb-v14.
  const struct {
    const char *mode, *quality, *model;
  } cases[] = {
      {"", "expensive", "sb-v14-gpt"},         {"fixed_30", "cheap", "sb-v14-30s"},
      {"fixed_15", "expensive", "sb-v14-gpt-15s"}, {" fixed_15 ", "", "sb-v14-15s"},
      {"smart", " expensive", "sb-v14"},       {"whatever", "expensive", "sb-v14-gpt"},
  };
  for (const auto& c : cases) EXPECT_EQ(storyboardModel(c.mode, c.quality), c.model) << c.mode << "/" << c.quality;
}

TEST(StreamedContent, ReadsTheStreamLineByLine) {
  // Each row is one stream, cut into the pieces that feed receives in order. A cut may fall inside
  // a line, even inside a JSON key as in "choi" + "ces", so an unfinished line has to be kept
  // until the rest arrives.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string content;
    std::string error;  // empty: none
  } cases[] = {
      {"deltas joined",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"a\\\":\"}}]}\n\n", "data: {\"choices\":[{\"delta\":{\"content\":\"1\"}}]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"}\"}}]}\n", "data: [DONE]\n"},
       "{\"a\":1}",
       ""},
      {"a line split across reads, CRLF, comments and other fields",
       {": hello\r\nevent: x\r\ndata: {\"choi", "ces\":[{\"delta\":{\"content\":\"ab\"}},{\"delta\":{\"content\":\"c\"}}]}\r\n"},
       "abc",
       ""},
      {"data: without a space is not a chunk", {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, "", ""},
      {"invalid chunks skipped", {"data: {nope\n", "data: [1,2]\n", "data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n"}, "y", ""},
      {"only [DONE]", {"data: [DONE]\n"}, "", ""},
      {"error after content",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n", "data: {\"error\":{\"message\":\"忙\"}}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}\n"},
       "y",
       "解析服务：忙"},
      {"last line without a newline", {"data: {\"choices\":[{\"delta\":{\"content\":\"end\"}}]}"}, "end", ""},
  };
  // Content collected before an error chunk is kept and nothing is added after it: that row ends
  // with "y" although "z" is still fed.
  for (const auto& c : cases) {
    StreamedContent s;
    for (const auto& p : c.pieces) s.feed(p);
    // Takes in what is left after the last newline; without it the last row would lose "end".
    s.finish();
    EXPECT_EQ(s.content(), c.content) << c.name;
    EXPECT_EQ(s.error() ? s.error()->message() : "", c.error) << c.name;
  }
  StreamedContent longLine;
  const std::string mib(1 << 20, 'x');
  // Nine pieces of 1 MiB without a newline: the eighth brings the line to exactly 8 MiB and the
  // ninth goes past it, so feed must have answered false by then.
  bool ok = true;
  for (int i = 0; i < 9 && ok; ++i) ok = longLine.feed(mib);
  EXPECT_FALSE(ok) << "a line past 8 MiB must end the reading";
  // Running over the line limit is kept apart from an error chunk sent by the service, which lets
  // the client word the two differently.
  EXPECT_FALSE(longLine.serviceError());
}

// One service for the suite: every test signs in as its own account of the seeded ones or resets.
class ExtrasTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new devservice::DevService();
    ASSERT_TRUE(svc_->start(0).ok());
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    svc_->reset();
    ASSERT_TRUE(client.signIn().Login(Context::background(), "demo", "demo-pass-123").ok());
  }
  void feature(const std::string& name, Json value) { svc_->knobs().patchFeatures(Json{{name, value}}); }
  Json lastRequest(const std::string& prefix) {
    Json all = svc_->knobs().requests(prefix);
    return all.empty() ? Json() : all.back();
  }

  static devservice::DevService* svc_;
  // Built anew with each test object, so no sign-in carries over to the next test. SetUpTestSuite
  // has run by then, so svc_ is set and its address is known.
  Client client{svc_->url()};
};
devservice::DevService* ExtrasTest::svc_ = nullptr;

TEST_F(ExtrasTest, StoryboardStreamsAStoryboardOfTheScript) {
  const std::string script = "场景：雨夜街头\n小明：你来了。\n小红：嗯，带了「雨伞」。\n\n两人并肩走远。";
  auto text = client.storyboard().Parse(Context::background(), script, "fixed_15", "cheap");
  ASSERT_TRUE(text.ok()) << text.error().message();
  const Json sb = Json::parse(*text);
  ASSERT_EQ(sb["shots"].size(), 2u);
  EXPECT_EQ(sb["shots"][0]["duration"], 15);
  EXPECT_EQ(sb["characters"].size(), 2u);
  EXPECT_EQ(sb["scenes"][0]["name"], "雨夜街头");
  EXPECT_EQ(sb["props"][0]["name"], "雨伞");
  const Json sent = Json::parse(lastRequest("/v1/chat/completions")["body"].get<std::string>());
  EXPECT_EQ(sent["model"], "sb-v14-15s");
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["metadata"]["duration_mode"], "fixed_15");
}

TEST_F(ExtrasTest, StoryboardFailuresAreWordedByWhereTheyStruck) {
  const struct {
    const char* name;
    const char* knob;
    Json value;
    std::string error;  // the start of the message
  } cases[] = {
      {"error chunk after content", "storyboard.errorAfterChunks", 3, "解析服务：模型服务繁忙"},
      {"only [DONE]", "storyboard.empty", true, "解析服务未返回内容"},
      {"a line past 8 MiB", "storyboard.longLineBytes", 9 << 20, "读取解析结果失败："},
  };
  for (const auto& c : cases) {
    svc_->knobs().reset();
    feature(c.knob, c.value);
    auto r = client.storyboard().Parse(Context::background(), "一段剧本", "", "");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().message();
  }
  svc_->knobs().reset();
  feature("storyboard.malformed", true);
  auto tolerant = client.storyboard().Parse(Context::background(), "甲：你好\n\n乙：再见", "", "");
  ASSERT_TRUE(tolerant.ok()) << tolerant.error().message();
  EXPECT_EQ(Json::parse(*tolerant)["shots"].size(), 2u);

  svc_->knobs().reset();
  devservice::Fault pay;
  pay.path = "/v1/chat/completions";
  pay.status = 402;
  pay.body = R"({"error":{"code":"insufficient_balance","message":"余额不足"}})";
  svc_->knobs().addFault(pay);
  auto paid = client.storyboard().Parse(Context::background(), "剧本", "", "");
  ASSERT_FALSE(paid.ok());
  const base::APIError* api = base::findAPIError(paid.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 402);

  // Answers without a body byte: their status still decides (it used to be read only with the
  // first byte, which left "HTTP 0").
  for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
           {200, "解析服务未返回内容"}, {204, "解析服务未返回内容"}, {402, ""}, {503, ""}}) {
    svc_->knobs().reset();
    devservice::Fault empty;
    empty.path = "/v1/chat/completions";
    empty.status = code;
    svc_->knobs().addFault(empty);
    auto r = client.storyboard().Parse(Context::background(), "剧本", "", "");
    ASSERT_FALSE(r.ok()) << code;
    if (!text.empty()) {
      EXPECT_EQ(r.error().message(), text) << code;
    }
    EXPECT_EQ(r.error().message().find("HTTP 0"), std::string::npos) << code;
    if (code >= 300) {
      const base::APIError* e = base::findAPIError(r.error());
      ASSERT_NE(e, nullptr) << code;
      EXPECT_EQ(e->Status, code);
    }
  }
}

TEST_F(ExtrasTest, AStoryboardDeadlineStrikesBeforeTheAnswerOrWhileReading) {
  devservice::Fault stall;
  stall.path = "/v1/chat/completions";
  stall.stall = true;
  svc_->knobs().addFault(stall);
  auto [before, c1] = Context::withTimeout(Context::background(), 300ms);
  auto r1 = client.storyboard().Parse(before, "剧本", "", "");
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(base::isDeadline(r1.error())) << r1.error().message();
  EXPECT_EQ(r1.error().message().find("读取解析结果失败"), std::string::npos) << r1.error().message();

  svc_->knobs().reset();
  feature("storyboard.stallAfterChunks", 2);
  auto [during, c2] = Context::withTimeout(Context::background(), 500ms);
  auto r2 = client.storyboard().Parse(during, "剧本", "", "");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message().rfind("读取解析结果失败：", 0), 0u) << r2.error().message();
}

TEST_F(ExtrasTest, ImagesAnswerTheirURL) {
  auto url = client.images().GenerateImage(Context::background(), "img-1k", "一只猫", "  ");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->rfind(svc_->url() + "/store/images/", 0), 0u) << *url;
  EXPECT_EQ(Json::parse(lastRequest("/v1/images/generations")["body"].get<std::string>())["size"], "1024x1024");

  devservice::Fault b64;
  b64.path = "/v1/images/generations";
  b64.status = 200;
  b64.body = R"({"data":[{"b64_json":"AAAA"}]})";
  svc_->knobs().addFault(b64);
  auto none = client.images().GenerateImage(Context::background(), "img-1k", "一只猫", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "生图服务没有返回图片地址");
}

TEST_F(ExtrasTest, BillingPagesBackwardsWithItsCursor) {
  EXPECT_EQ(billingPath(20, 0), "/bff/billing?limit=20");
  EXPECT_EQ(billingPath(0, 0), "/bff/billing");
  EXPECT_EQ(billingPath(20, 7), "/bff/billing?before=7&limit=20");

  auto first = client.console().Billing(Context::background(), 50, 0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_DOUBLE_EQ(first->Balance, 100);
  ASSERT_EQ(first->Items.size(), 50u);
  ASSERT_GT(first->NextBefore, 0);
  auto second = client.console().Billing(Context::background(), 50, first->NextBefore);
  ASSERT_TRUE(second.ok());
  ASSERT_FALSE(second->Items.empty());
  EXPECT_LT(second->Items.front().ID, first->Items.back().ID);
  EXPECT_EQ(second->NextBefore, 0);
  EXPECT_EQ(first->Items.size() + second->Items.size(), 62u);  // gift, top-up, 60 charges

  feature("billing.disabled", true);
  auto off = client.console().Billing(Context::background(), 50, 0);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(), "账单功能未启用");
}

TEST_F(ExtrasTest, ACreatedTokenIsTheNewOneEvenWhenAnOlderSharesItsName) {
  auto older = client.console().CreateAPIToken(Context::background(), "  同名  ");
  ASSERT_TRUE(older.ok()) << older.error().message();
  auto newer = client.console().CreateAPIToken(Context::background(), "同名");
  ASSERT_TRUE(newer.ok()) << newer.error().message();
  EXPECT_GT(newer->ID, older->ID);
  EXPECT_NE(newer->Key, older->Key);
  EXPECT_EQ(newer->Key.rfind("sk-", 0), 0u);

  auto reveal = client.console().RevealAPIToken(Context::background(), older->ID);
  ASSERT_TRUE(reveal.ok());
  EXPECT_EQ(*reveal, older->Key);
  ASSERT_TRUE(client.console().DeleteAPIToken(Context::background(), older->ID).ok());
  auto list = client.console().ListAPITokens(Context::background());
  ASSERT_TRUE(list.ok());
  for (const APIToken& t : *list) EXPECT_NE(t.ID, older->ID);

  const size_t sent = svc_->knobs().requests("/api/token/").size();
  EXPECT_EQ(client.console().RevealAPIToken(Context::background(), 0).error().message(), "令牌编号不合法");
  EXPECT_EQ(client.console().DeleteAPIToken(Context::background(), -3).error().message(), "令牌编号不合法");
  EXPECT_EQ(client.console().CreateAPIToken(Context::background(), "  ").error().message(), "令牌名称不能为空");
  EXPECT_EQ(svc_->knobs().requests("/api/token/").size(), sent) << "refused calls must send nothing";
}

TEST_F(ExtrasTest, ConsoleCommandsNeedASignInAndAParseEndsWithTheSignOut) {
  Client signedOut(svc_->url());
  app::Console idle(signedOut.console(), signedOut.storyboard(), signedOut.transport(), base::Context::background());
  const size_t sent = svc_->knobs().requests("").size();
  EXPECT_EQ(idle.Billing(0, 0).error().message(), "请先登录");
  EXPECT_EQ(idle.ListAPITokens().error().message(), "请先登录");
  EXPECT_EQ(idle.CreateAPIToken("x").error().message(), "请先登录");
  EXPECT_EQ(idle.RevealAPIToken(1).error().message(), "请先登录");
  EXPECT_EQ(idle.DeleteAPIToken(1).error().message(), "请先登录");
  EXPECT_EQ(idle.StoryboardParse("剧本", "", "").error().message(), "请先登录");
  EXPECT_EQ(svc_->knobs().requests("").size(), sent);
  EXPECT_EQ(idle.GetAPIBaseURL(), svc_->url());

  app::Console console(client.console(), client.storyboard(), client.transport(), base::Context::background());
  EXPECT_EQ(console.StoryboardParse(" \n ", "", "").error().message(), "剧本内容为空");
  feature("storyboard.stallAfterChunks", 1);
  auto parse = std::async(std::launch::async, [&] { return console.StoryboardParse("剧本", "", ""); });
  ASSERT_TRUE(testing::waitFor([&] { return svc_->knobs().requests("/v1/chat/completions").size() == 1; }));
  console.signedOut();
  ASSERT_TRUE(testing::waitFor([&] { return parse.wait_for(0s) == std::future_status::ready; }))
      << "the parse went on after the sign-out";
  auto r = parse.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::isCanceled(r.error())) << r.error().message();
}


// A status other than 200 decides the billing text even when its body breaks off; only a
// success's body is read for what it holds.
TEST(BillingAnswers, TheStatusDecidesWhenTheBodyBreaksOff) {
  testing::StubService stub;
  std::atomic<int> status{200};
  stub.server.Get("/bff/billing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status.load();
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"items\":[", 10);
      return false;  // the connection ends with 990 bytes still owed
    });
  });
  Client client{stub.url()};
  const std::pair<int, std::string> cases[] = {
      {401, "登录已失效，请重新登录"}, {503, "账单功能未启用"}, {500, "账单加载失败"}, {200, "账单响应无法解析"}};
  for (const auto& [code, text] : cases) {
    status = code;
    auto r = client.console().Billing(Context::background(), 50, 0);
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_EQ(r.error().message(), text) << code;
  }
}

// A refused remote file is not read into memory: at most what was already on its way arrives.
TEST(RemoteFiles, AnAnswerOtherThan200IsClosedUnread) {
  // Small socket buffers on the server's side, so that what the kernel holds on the way stays far
  // below what reading the answer on would take.
  httplib::Server server;
  server.set_socket_options([](socket_t sock) {
    int yes = 1, small = 64 * 1024;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::atomic<size_t> offered{0};
  std::promise<void> ended;
  server.Get("/ui-packs/v/index.html", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    static const std::string chunk(64 * 1024, 'x');
    res.set_content_provider(
        size_t{64} << 20, "text/plain",
        [&](size_t, size_t, httplib::DataSink& sink) {
          offered += chunk.size();
          return sink.write(chunk.data(), chunk.size());
        },
        [&](bool) { ended.set_value(); });
  });
  Client client{url};
  auto r = client.remoteFiles().FetchBytes(Context::background(), url + "/ui-packs/v/index.html");
  EXPECT_FALSE(r.ok());
  if (!r.ok()) {
    EXPECT_EQ(r.error().message(), "远程 UI 拉取失败（HTTP 404）");
  }
  const bool done = ended.get_future().wait_for(30s) == std::future_status::ready;
  server.stop();
  listener.join();
  ASSERT_TRUE(done) << "the server is still sending";
  EXPECT_LT(static_cast<int64_t>(offered.load()), kRemoteFileMax) << "the refused answer was read on";
}

}  // namespace
}  // namespace velloran::relay
