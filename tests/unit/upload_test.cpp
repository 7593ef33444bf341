// Reference files into assets against the emulated upload service: the hash check first, the
// streamed form, the presigned direct path, retries, lost answers, stalls.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "dev_service.h"
#include "relay/client.h"
#include "relay/upload.h"
#include "test_util.h"

namespace velloran::relay {
namespace {

using base::Context;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start(0).ok());
    c = std::make_unique<Client>(svc.url());
    ASSERT_TRUE(c->Login(Context::background(), "demo", "demo-pass-123").ok());
    setPolicy([](ClientPolicy& p) { p.Upload.RetryBaseMs = 100; });
  }
  void setPolicy(const std::function<void(ClientPolicy&)>& edit) {
    ClientPolicy p = c->Policy();
    edit(p);
    c->SetPolicy(p);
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
  auto id = c->UploadAsset(Context::background(), path);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(counters().formUploads, 1);
  EXPECT_GE(counters().bytesReceived, 3 << 20);
  auto again = c->UploadAsset(Context::background(), path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(counters().formUploads, 1);  // one small check, nothing uploaded
}

TEST_F(UploadTest, RetriesOnlyWhatIsWorthRetryingAndFindsALostAnswer) {
  fault("/up/", 503, 2);
  auto id = c->UploadAsset(Context::background(), file("a.jpg", 100000));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(counters().formUploads, 1);  // the two refused ones never reached the face

  fault("/up/", 400, std::nullopt);
  auto bad = c->UploadAsset(Context::background(), file("b.jpg", 1000));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::findAPIError(bad.error())->Status, 400);
  svc.knobs().clearFaults();

  // The service stores the file, then the answer is lost: the check after the failure finds it.
  fault("/up/", 0, 1, /*drop=*/true);
  const auto before = counters().formUploads;
  auto lost = c->UploadAsset(Context::background(), file("c.mp4", 200000));
  ASSERT_TRUE(lost.ok()) << lost.error().message();
  EXPECT_EQ(counters().formUploads, before + 1);

  Client signedOut(svc.url());
  auto none = signedOut.UploadAsset(Context::background(), file("d.png", 10));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "请先登录");
}

TEST_F(UploadTest, AStalledUploadIsGivenUp) {
  setPolicy([](ClientPolicy& p) {
    p.Upload.StallTimeoutMs = 5000;
    p.Upload.Attempts = 1;
  });
  devservice::UploadKnob k;
  k.stallUploadAfterBytes = 1 << 20;
  svc.knobs().setUploadKnob(k);
  auto id = c->UploadAsset(Context::background(), file("big.mov", 16 << 20));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "上传长时间无进度");
}

TEST_F(UploadTest, TheDirectPathPresignsPutsAndCompletesOrFallsBackToTheForm) {
  setPolicy([](ClientPolicy& p) { p.Features["upload.r2Direct"] = true; });
  const std::string path = file("photo.png", 2 << 20);
  auto id = c->UploadAsset(Context::background(), path);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(counters().puts, 1);
  EXPECT_EQ(counters().completes, 1);
  EXPECT_EQ(counters().formUploads, 0);

  // The store refuses every PUT: three fresh presigns, then the form.
  devservice::UploadKnob k;
  k.storePutStatus = 403;
  svc.knobs().setUploadKnob(k);
  auto viaForm = c->UploadAsset(Context::background(), file("other.png", 50000));
  ASSERT_TRUE(viaForm.ok()) << viaForm.error().message();
  EXPECT_EQ(counters().puts, 4);
  EXPECT_EQ(counters().formUploads, 1);

  // No extension: the direct path cannot name the object; the form takes it.
  auto bare = uploadDirect(*c, Context::background(), file("noext", 10), "00");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "素材缺少扩展名");
  EXPECT_TRUE(c->UploadAsset(Context::background(), file("noext2", 10)).ok());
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
