// The account facade against the emulated service: sign-in, renewal, automatic sign-in across
// runs, registration, top-up, sign-out, and what the saved credentials file may contain.
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/crypto.h"
#include "dev_service.h"
#include "app_harness.h"
#include "task_fixture.h"
#include "test_util.h"

namespace velloran::app {
namespace {

using base::Json;

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credential key goes to a key file inside this test's own folder, never the user's.
    ::setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(svc.start(0).ok());
  }
  // Every sign-in merges the history in the background: the Apps (and those merges) end before
  // the service does.
  void TearDown() override { testing::destroyKeptApps(); }
  App& newApp() { return newAppFor(svc.url()); }
  App& newAppFor(const std::string& origin) {
    auto kept = testing::keptApp(origin, data.path());
    sinks.push_back(&kept.shell);
    return kept.app;
  }
  testing::TempDir home, data;
  devservice::DevService svc;
  std::vector<testing::RecordingShell*> sinks;
};

TEST_F(AccountTest, SignInSavesSealedCredentialsAndRestoresInTheNextRun) {
  App& first = newApp();
  EXPECT_EQ(first.account().Login("  ", "x").Msg, "请输入账号与密码");
  LoginResult bad = first.account().Login("demo", "wrong-password");
  EXPECT_FALSE(bad.OK);
  EXPECT_FALSE(bad.Msg.empty());
  EXPECT_EQ(bad.Msg.find("wrong-password"), std::string::npos);

  LoginResult ok = first.account().Login(" demo ", "demo-pass-123");
  ASSERT_TRUE(ok.OK) << ok.Msg;
  EXPECT_EQ(ok.Msg, "登录成功");
  EXPECT_GT(ok.Balance, 0);
  EXPECT_EQ(first.account().AuthState()["authed"], true);
  const std::string refresh = first.relay().signIn().RefreshToken();
  ASSERT_FALSE(refresh.empty());

  // The file holds neither secret in any form one could search for.
  const std::string file = testing::readAll(data / kCredentialFileName);
  ASSERT_FALSE(file.empty());
  for (const std::string& secret : {std::string("demo-pass-123"), refresh}) {
    for (const std::string& form : {secret, base::base64Encode(secret), base::toHex(secret)}) {
      EXPECT_EQ(file.find(form), std::string::npos);
    }
  }

  // A second run over the same data directory restores the session from the saved refresh value.
  App& second = newApp();
  LoginResult again = second.account().TryAutoLogin();
  ASSERT_TRUE(again.OK) << again.Msg;
  EXPECT_EQ(again.Msg, "自动登录成功");
  EXPECT_TRUE(sinks.back()->logged("自动登录成功（会话续期）"));

  // A third run whose refresh value the service rejects falls back to the password.
  devservice::Fault reject;
  reject.path = "/api/user/auth/refresh";
  reject.status = 401;
  reject.count = 1;
  svc.knobs().addFault(reject);
  App& third = newApp();
  LoginResult fallback = third.account().TryAutoLogin();
  ASSERT_TRUE(fallback.OK) << fallback.Msg;
  EXPECT_TRUE(sinks.back()->logged("会话续期失败，改用账号密码登录: "));
  EXPECT_TRUE(sinks.back()->logged("自动登录成功："));

  third.account().Logout();
  EXPECT_FALSE(std::filesystem::exists(data / kCredentialFileName));
  EXPECT_EQ(third.account().AuthState(), Json::parse(R"({"authed":false,"account":"","balance":0})"));
  EXPECT_EQ(newApp().account().TryAutoLogin().Msg, "无本地保存的账号密码");
}

TEST_F(AccountTest, AForced401IsRenewedOnceAndTheRequestResent) {
  App& app = newApp();
  ASSERT_TRUE(app.account().Login("demo", "demo-pass-123").OK);
  devservice::Fault expired;
  expired.path = "/api/user/self";
  expired.status = 401;
  expired.count = 1;
  svc.knobs().addFault(expired);
  auto me = app.relay().signIn().Me(base::Context::background());
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_GT(me->UserID, 0);
}

TEST_F(AccountTest, RegistrationTopUpAndTheirMessages) {
  svc.context().withState([](devservice::State& s) {
    s.cards.push_back({"ZERO-POINT-CARD", 0, 0});
    s.cards.push_back({"TWELVE-AND-HALF", 6250000, 0});
    return 0;
  });
  App& app = newApp();
  EXPECT_EQ(app.account().Register("newbie", "pass-12345", "").Msg, "首次注册必须填写充值卡密（注册即充值）");
  LoginResult zero = app.account().Register("newbie", "pass-12345", "ZERO-POINT-CARD");
  ASSERT_TRUE(zero.OK) << zero.Msg;
  EXPECT_EQ(zero.Msg, "注册成功，请登录");
  LoginResult half = app.account().Register("another", "pass-12345", "TWELVE-AND-HALF");
  ASSERT_TRUE(half.OK) << half.Msg;
  EXPECT_EQ(half.Msg, "注册成功，已到账 12.50 积分，请登录");
  EXPECT_FALSE(app.account().Register("another", "pass-12345", "VLDEV-0010-USED-0005").OK);

  EXPECT_EQ(app.account().Topup("VLDEV-0010-AAAA-0001").Msg, "请先登录");
  ASSERT_TRUE(app.account().Login("demo", "demo-pass-123").OK);
  const double before = app.account().AuthState()["balance"].get<double>();
  LoginResult topped = app.account().Topup("VLDEV-0010-AAAA-0001");
  ASSERT_TRUE(topped.OK) << topped.Msg;
  EXPECT_EQ(topped.Msg, "充值成功，到账 10 积分");
  EXPECT_DOUBLE_EQ(topped.Balance, before + 10);
  EXPECT_FALSE(app.account().Topup("VLDEV-0010-AAAA-0001").OK);  // used now
}

TEST_F(AccountTest, AnAccountWithMoreThanOnePageOfTokensGetsNoNewToken) {
  App& app = newApp();
  auto count = [&] {
    return svc.context().withState([](devservice::State& s) {
      size_t n = 0;
      for (const auto& t : s.tokens) n += t.name == relay::kDesktopTokenName ? 1 : 0;
      return n;
    });
  };
  // "buried" already has its token, but only on the second page of its token list.
  const size_t before = count();
  ASSERT_TRUE(app.account().Login("buried", "buried-pass-123").OK);
  EXPECT_EQ(count(), before);
  // "hoarder" has none: one is created, then found again beyond the first page.
  ASSERT_TRUE(app.account().Login("hoarder", "hoarder-pass-123").OK);
  EXPECT_EQ(count(), before + 1);
  ASSERT_TRUE(app.account().Login("hoarder", "hoarder-pass-123").OK);
  EXPECT_EQ(count(), before + 1);
}

TEST_F(AccountTest, BadAnswersAndBadFilesGiveMessagesNeverSecrets) {
  App& app = newApp();
  struct Case {
    int status;
    std::string body;
    std::string want;  // a prefix of the message
  } cases[] = {
      {429, R"({"message":"slow"})", "操作过于频繁，请等 1 分钟后再试"},
      {200, "<html>not json</html>", "invalid JSON"},
      {200, R"({"success":true,"data":{"access_token":"  "}})", "服务器未下发访问凭据，请稍后重试"},
  };
  for (const auto& c : cases) {
    devservice::Fault f;
    f.path = "/api/user/login";
    f.status = c.status;
    f.body = c.body;
    svc.knobs().addFault(f);
    LoginResult r = app.account().Login("demo", "demo-pass-123");
    svc.knobs().clearFaults();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Msg.rfind(c.want, 0), 0u) << r.Msg;
  }
  // The service is down: a worded message without the address.
  {
    App& offline = newAppFor("http://127.0.0.1:9");
    LoginResult r = offline.account().Login("demo", "demo-pass-123");
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Msg.find("127.0.0.1"), std::string::npos) << r.Msg;
    EXPECT_NE(r.Msg.find("无法连接服务器"), std::string::npos) << r.Msg;
  }
  for (testing::RecordingShell* sink : sinks) {
    for (const auto& line : sink->logs()) EXPECT_EQ(line.find("demo-pass-123"), std::string::npos) << line;
  }

  // A damaged file is simply not usable (a file sealed under another user's key fails the same
  // way: the credential protection tests show that).
  testing::writeAll(data / kCredentialFileName, "VLC1Fgarbage-that-is-long-enough-to-parse");
  EXPECT_EQ(newApp().account().TryAutoLogin().Msg, "无本地保存的账号密码");
  ASSERT_TRUE(app.account().Login("demo", "demo-pass-123").OK);
  std::string sealed = testing::readAll(data / kCredentialFileName);
  sealed[sealed.size() / 2] ^= 0x01;
  testing::writeAll(data / kCredentialFileName, sealed);
  EXPECT_EQ(newApp().account().TryAutoLogin().Msg, "无本地保存的账号密码");
}

TEST_F(AccountTest, JobsMadeOnTheServiceArriveAsReadOnlyTasksAfterSignIn) {
  const int64_t demo = svc.context().withState([](devservice::State& s) { return s.findAccount("demo")->id; });
  svc.context().withState([&](devservice::State& s) {
    for (const char* prompt : {"older job", "newer job"}) {
      devservice::Job j;
      j.userId = demo;
      j.model = "vl-video-2";
      j.prompt = prompt;
      j.createdMs = svc.knobs().virtualNowMs();
      s.addJob(j);
    }
    return 0;
  });
  svc.knobs().advance(60000);  // both have finished on the service's clock
  App& app = newApp();
  app.tasks().add({.Prompt = "local draft"});
  // The merge runs in the background after sign-in.
  ASSERT_TRUE(testing::signInAndSettle(app));
  const std::vector<TaskView> list = app.tasks().List();
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(list[i].ReadOnly);
    EXPECT_FALSE(list[i].TaskID.empty());
    EXPECT_EQ(list[i].Status, "已完成");
  }
  EXPECT_EQ(list[2].Prompt, "local draft");
  EXPECT_FALSE(list[2].ReadOnly);
  EXPECT_TRUE(sinks.back()->logged("任务历史已同步（新增 2 条，清理 0 条过期记录）"));
}

}  // namespace
}  // namespace velloran::app
