// Text-to-image: the file naming, then whole generations through the App against the emulated
// service, where the picture lands in the asset folder or nothing does.
#include "app/image_maker.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "app_harness.h"
#include "dev_service.h"
#include "test_util.h"

namespace velloran::app {
namespace {

namespace fs = std::filesystem;
using base::Json;

TEST(ImageBaseName, CleansTheWishedName) {
  // 画 takes three bytes in UTF-8, so the sixty characters are 180 bytes and the expected cut after
  // 40 characters is the first 40 * 3 = 120 bytes.
  const std::string sixty = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "画";
    return s;
  }();
  // Endings such as .JPG and .png are dropped, while x.tar.gz and v1.2 keep theirs with the dots
  // turned into underscores. Underscores at either end go, and a wished name with nothing usable
  // in it, such as !!!, falls back to t2i.
  const struct {
    std::string wished, base;
  } cases[] = {
      {"猫咪.JPG", "猫咪"},   {" a b.png ", "a_b"},   {"!!!", "t2i"},  {"", "t2i"},
      {"x.tar.gz", "x_tar_gz"}, {"_角色-1_", "角色-1"}, {"v1.2", "v1_2"}, {sixty, sixty.substr(0, 40 * 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(imageBaseName(c.wished), c.base) << c.wished;
}

TEST(CreateImageFile, SuffixesUpToFiftyThenRefuses) {
  testing::TempDir dir;
  for (int n = 1; n <= 50; ++n) {
    // The result pairs the path with an open descriptor that the caller has to close. The file
    // itself stays, so the next round finds the name taken: round 1 gives 猫.png, round 2 gives
    // 猫_2.png, and there is no 猫_1.png.
    auto f = createImageFile(dir.path(), "猫.jpg");
    ASSERT_TRUE(f.ok()) << n;
    ::close(f->second);
    EXPECT_EQ(f->first.filename(), n == 1 ? "猫.png" : "猫_" + std::to_string(n) + ".png");
  }
  auto full = createImageFile(dir.path(), "猫");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "同名图片过多");
}

class GenerateImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service starts first because the App is built with its address. A failed ASSERT in SetUp
    // keeps the test body from running, so the tests use app and assets without checking them.
    ASSERT_TRUE(svc.start(0).ok());
    app = &testing::keptApp(svc.url(), data.path()).app;
    ASSERT_TRUE(testing::signInAndSettle(*app));
    auto dir = app->assets().EnsureAssetDir();
    ASSERT_TRUE(dir.ok());
    assets = app->assets().resolve(*dir);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // A directory is listed in no particular order; sorting lets a test compare with a fixed list.
    for (const auto& e : fs::directory_iterator(assets)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void feature(const std::string& name, Json v) { svc.knobs().patchFeatures(Json{{name, v}}); }

  devservice::DevService svc;
  testing::TempDir data;
  App* app = nullptr;
  fs::path assets;
};

TEST_F(GenerateImageTest, APictureLandsInTheAssetFolderUnderItsWishedName) {
  auto first = app->images().GenerateImage({"一只橘猫", "", "橘猫.jpg", "1k"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(fs::path(first->path).filename(), "橘猫.png");
  // With a start position of 0, rfind can only match at the beginning, so this is a prefix check.
  EXPECT_EQ(first->url.rfind(svc.url(), 0), 0u);
  auto second = app->images().GenerateImage({"一只橘猫", "", "橘猫.jpg", ""});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(fs::path(second->path).filename(), "橘猫_2.png");
  EXPECT_EQ(files(), (std::vector<std::string>{"橘猫.png", "橘猫_2.png"}));
  const std::string bytes = testing::readAll(first->path);
  // The PNG signature has its letters after one leading byte. The wished .jpg changes neither the
  // content nor the ending.
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
}

TEST_F(GenerateImageTest, FailuresLeaveNoFileBehind) {
  EXPECT_EQ(app->images().GenerateImage({"  ", "", "", ""}).error().message(), "生图提示词不能为空");
  const struct {
    const char* knob;
    Json value;
    std::string error;
  } cases[] = {
      {"images.tinyBytes", 500, "生成的图片为空"},
      {"images.hugeBytes", (64 << 20) + 1, "生成的图片过大（超过 64 MiB），未保存"},
      {"images.url", "file:///etc/passwd", "图片地址无效"},
  };
  for (const auto& c : cases) {
    // Reset first, or the knob of the previous case would still be in force and could cause this
    // failure.
    svc.knobs().reset();
    feature(c.knob, c.value);
    auto r = app->images().GenerateImage({"一只橘猫", "", "猫", ""});
    ASSERT_FALSE(r.ok()) << c.knob;
    EXPECT_EQ(r.error().message(), c.error) << c.knob;
    EXPECT_TRUE(files().empty()) << c.knob;
  }
  // The download's own failures: a 200 without a body is an empty picture; a body cut short is a
  // copy that failed, not a download that did.
  const struct {
    // The faults match only the picture's download path, so the generation request before it still
    // succeeds.
    const char* name;
    devservice::Fault fault;
    std::string error;
  } downloads[] = {
      {"empty 200", [] { devservice::Fault f; f.path = "/store/images/*"; f.status = 200; f.body = ""; return f; }(),
       "生成的图片为空"},
      {"cut short", [] { devservice::Fault f; f.path = "/store/images/*"; f.contentLength = devservice::LengthFault::kWrong; return f; }(),
       "保存图片失败"},
      {"refused", [] { devservice::Fault f; f.path = "/store/images/*"; f.status = 404; return f; }(),
       "下载生成的图片失败：404"},
  };
  for (const auto& c : downloads) {
    svc.knobs().reset();
    svc.knobs().addFault(c.fault);
    auto r = app->images().GenerateImage({"一只橘猫", "", "猫", ""});
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the beginning is compared, as the message may go on after the expected text.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_TRUE(files().empty()) << c.name;
  }
  svc.knobs().reset();
  // This comes last because the policy stays in the client, where resetting the service's knobs
  // does not reach it. The prompt is a valid one, so the refusal can only come from the policy.
  app->relay().policy().set(relay::ClientPolicy::fromJson(Json{{"image", Json{{"enabled", false}}}}));
  EXPECT_EQ(app->images().GenerateImage({"一只橘猫", "", "", ""}).error().message(), "文生图功能已关闭");
}

}  // namespace
}  // namespace velloran::app
