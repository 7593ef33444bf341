// Reference files into assets against the emulated upload service: the hash check first, the
// streamed form, the presigned direct path, retries, lost answers, stalls.
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "dev_service.h"
#include "relay/client.h"
#include "relay/upload.h"
#include "test_stub_service.h"
#include "test_util.h"

namespace velloran::relay {
namespace {

using base::Context;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start(0).ok());
    c = std::make_unique<Client>(svc.url());
    ASSERT_TRUE(c->signIn().Login(Context::background(), "demo", "demo-pass-123").ok());
    setPolicy([](ClientPolicy& p) { p.Upload.RetryBaseMs = 100; });
  }
  void setPolicy(const std::function<void(ClientPolicy&)>& edit) {
    ClientPolicy p = c->policy().current();
    edit(p);
    c->policy().set(p);
  }
  // A file of `n` bytes whose content is new to the service.
  std::string file(const std::string& name, size_t n) {
    std::string bytes(n, '\0');
    const std::string salt = base::randomHex(16);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(salt[i % salt.size()] + i * 7);
    const auto p = dir / name;
    testing::writeAll(p, bytes);
    return p.string();
  }
  devservice::UploadCounters counters() { return svc.knobs().uploadCounters(); }
  // The service stops reading form uploads after 1 MiB (the first `count` of them, or all); the
  // client calls one stalled after 5 s (the least the policy takes) and makes `attempts` attempts.
  void stallFormUploads(int64_t attempts, std::optional<int64_t> count) {
    setPolicy([&](ClientPolicy& p) {
      p.Upload.StallTimeoutMs = 5000;
      p.Upload.Attempts = attempts;
    });
    devservice::UploadKnob k;
    k.stallUploadAfterBytes = 1 << 20;
    k.stallUploadCount = count;
    svc.knobs().setUploadKnob(k);
  }
  void fault(const std::string& path, int status, std::optional<int64_t> count, bool drop = false) {
    devservice::Fault f;
    f.path = path;
    f.method = "POST";
    f.status = status;
    f.count = count;
    f.drop = drop;
    svc.knobs().addFault(f);
  }

  devservice::DevService svc;
  std::unique_ptr<Client> c;
  testing::TempDir dir;
};

TEST_F(UploadTest, AFileIsSentOnceAndAfterwardsKnownByItsHash) {
  const std::string path = file("ref.png", 3 << 20);
  auto id = c->uploads().UploadAsset(Context::background(), path);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(counters().formUploads, 1);
  EXPECT_GE(counters().bytesReceived, 3 << 20);
  auto again = c->uploads().UploadAsset(Context::background(), path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(counters().formUploads, 1);  // one small check, nothing uploaded
}

TEST_F(UploadTest, RetriesOnlyWhatIsWorthRetryingAndFindsALostAnswer) {
  fault("/up/", 503, 2);
  auto id = c->uploads().UploadAsset(Context::background(), file("a.jpg", 100000));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(counters().formUploads, 1);  // the two refused ones never reached the face

  fault("/up/", 400, std::nullopt);
  auto bad = c->uploads().UploadAsset(Context::background(), file("b.jpg", 1000));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::findAPIError(bad.error())->Status, 400);
  svc.knobs().clearFaults();

  // The service stores the file, then the answer is lost: the check after the failure finds it.
  fault("/up/", 0, 1, /*drop=*/true);
  const auto before = counters().formUploads;
  auto lost = c->uploads().UploadAsset(Context::background(), file("c.mp4", 200000));
  ASSERT_TRUE(lost.ok()) << lost.error().message();
  EXPECT_EQ(counters().formUploads, before + 1);

  Client signedOut(svc.url());
  auto none = signedOut.uploads().UploadAsset(Context::background(), file("d.png", 10));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "请先登录");
}

TEST_F(UploadTest, AStalledUploadIsGivenUp) {
  stallFormUploads(1, std::nullopt);
  auto id = c->uploads().UploadAsset(Context::background(), file("big.mov", 16 << 20));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "上传长时间无进度");
}

TEST_F(UploadTest, AStallIsRetriedLikeAnyTransportFailure) {
  stallFormUploads(2, /*count=*/1);  // the first attempt only
  auto id = c->uploads().UploadAsset(Context::background(), file("big.mov", 16 << 20));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(counters().formUploads, 2);
}

TEST_F(UploadTest, AnUploadThatRunsOutOfTimeSaysSoInWords) {
  setPolicy([](ClientPolicy& p) { p.Upload.Attempts = 1; });
  devservice::Fault stall;
  stall.path = "/up/";
  stall.method = "POST";
  stall.stall = true;
  svc.knobs().addFault(stall);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(2));
  auto id = c->uploads().UploadAsset(ctx, file("slow.png", 1000));
  cancel();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message().rfind("无法连接服务器: 请求超时，请稍后重试: ", 0), 0u) << id.error().message();
  EXPECT_TRUE(base::isDeadline(id.error()));
}

TEST_F(UploadTest, AHangingCheckAfterAFailureCannotEatTheFileBudget) {
  setPolicy([](ClientPolicy& p) { p.Upload.Attempts = 2; });
  fault("/up/", 503, 1);
  // The first two checks (before the upload, after its failure) are answered; the one before the
  // second attempt never is.
  devservice::Fault pass;
  pass.path = "/up/check";
  pass.count = 2;
  devservice::Fault hang = pass;
  hang.count = 1;
  hang.stall = true;
  svc.knobs().addFault(pass);
  svc.knobs().addFault(hang);
  // Far more than the check's own limit, far less than a hung check would take.
  auto [budget, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(20));
  auto id = c->uploads().UploadAsset(budget, file("after-hang.png", 5000));
  cancel();
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(counters().formUploads, 1);  // the second attempt ran and delivered
}

TEST_F(UploadTest, TheDirectPathPresignsPutsAndCompletesOrFallsBackToTheForm) {
  setPolicy([](ClientPolicy& p) { p.Features["upload.r2Direct"] = true; });
  const std::string path = file("photo.png", 2 << 20);
  auto id = c->uploads().UploadAsset(Context::background(), path);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(counters().puts, 1);
  EXPECT_EQ(counters().completes, 1);
  EXPECT_EQ(counters().formUploads, 0);

  // The store refuses every PUT: three fresh presigns, then the form.
  devservice::UploadKnob k;
  k.storePutStatus = 403;
  svc.knobs().setUploadKnob(k);
  auto viaForm = c->uploads().UploadAsset(Context::background(), file("other.png", 50000));
  ASSERT_TRUE(viaForm.ok()) << viaForm.error().message();
  EXPECT_EQ(counters().puts, 4);
  EXPECT_EQ(counters().formUploads, 1);

  // No extension: the direct path cannot name the object; the form takes it.
  auto bare = uploadDirect(c->transport(), Context::background(), file("noext", 10), "00");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "素材缺少扩展名");
  EXPECT_TRUE(c->uploads().UploadAsset(Context::background(), file("noext2", 10)).ok());
}

// Answers of the wrong shape are failures of their step, never exceptions.
TEST(UploadAnswers, AnswersThatDoNotDecodeAreNotFoundOrAFailedPass) {
  testing::StubService svc;
  std::string checkAnswer;
  std::atomic<int> forms{0}, presigns{0};
  svc.server.Post("/up/check", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(checkAnswer, "application/json");
  });
  svc.server.Post("/up/presign", [&](const httplib::Request&, httplib::Response& res) {
    ++presigns;
    res.set_content("[]", "application/json");
  });
  svc.server.Post("/up/", [&](const httplib::Request&, httplib::Response& res) {
    ++forms;
    res.set_content(R"({"assetId":" asset_1 "})", "application/json");
  });
  Client c(svc.url());
  c.transport().setSessionTokens("access", {}, "sk-test");
  ClientPolicy p = c.policy().current();
  p.Upload.RetryBaseMs = 100;
  c.policy().set(p);
  testing::TempDir dir;
  const std::string path = (dir / "ref.png").string();
  testing::writeAll(path, "png bytes");

  for (const char* answer : {R"({"exists": null, "assetId": "a9"})", R"({"exists": "yes", "assetId": "a9"})",
                             R"({"exists": 1, "assetId": "a9"})", R"({"exists": true, "assetId": 7})", "[]",
                             R"("exists")", "null"}) {
    checkAnswer = answer;
    const int before = forms;
    auto id = c.uploads().UploadAsset(Context::background(), path);
    ASSERT_TRUE(id.ok()) << answer << ": " << id.error().message();
    EXPECT_EQ(*id, "asset_1") << answer;
    EXPECT_EQ(forms, before + 1) << answer << ": not found, so uploaded";
  }

  // A presign answer that is no object fails the direct path, and the form takes the file.
  checkAnswer = "{}";
  p.Features["upload.r2Direct"] = true;
  c.policy().set(p);
  auto direct = uploadDirect(c.transport(), Context::background(), path, "00");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "预签名响应格式异常");
  auto id = c.uploads().UploadAsset(Context::background(), path);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(presigns, 2);
}

TEST(UploadRules, ExtensionsAndRetryability) {
  EXPECT_EQ(fileExtension("/a/b.c/Photo.PNG"), ".png");
  EXPECT_EQ(fileExtension("C:\\x\\y.jpeg"), ".jpeg");
  EXPECT_EQ(fileExtension("/a.b/noext"), "");
  EXPECT_FALSE(retryableUploadErr(std::nullopt));
  EXPECT_FALSE(retryableUploadErr(base::Error::canceled()));
  EXPECT_TRUE(retryableUploadErr(base::Error("connection reset")));
  EXPECT_TRUE(retryableUploadErr(base::Error::deadlineExceeded()));
  for (int s : {408, 429, 500, 503}) EXPECT_TRUE(retryableUploadErr(base::Error::api(s, "", "x"))) << s;
  for (int s : {400, 401, 403, 404, 413}) EXPECT_FALSE(retryableUploadErr(base::Error::api(s, "", "x"))) << s;
}

}  // namespace
}  // namespace velloran::relay
