/*
 * Checks the rules around models: how versions compare, how many reference files a task may carry
 * and how large pictures must be, and what a refresh from the service changes. The first two tests
 * call plain functions on small tables and files made on the spot. The last runs a whole App
 * against the emulated service, whose policy is set before the App starts and takes effect through
 * the refresh.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "dev_service.h"
#include "app_harness.h"
#include "task_fixture.h"
#include "test_util.h"

namespace velloran::app {
namespace {

using base::Json;

// Writes just enough of a PNG for its size to be read: the signature, the IHDR length and type,
// width and height, then zero bytes in place of the rest. There is no picture data.
std::string png(const std::filesystem::path& p, uint32_t w, uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  // The length is given because the literal begins with zero bytes, where a plain C string would
  // end.
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h}) {
    // PNG stores sizes with the highest byte first: 1280 becomes 00 00 05 00.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  b += std::string(16, '\0');
  testing::writeAll(p, b);
  return p.string();
}

TEST(Models, VersionOrder) {
  // Parts compare as numbers, so 10.54 is above 10.6 and 1.2 is below 1.10. A missing part counts
  // as 0, which makes 10.54 and 10.54.0 equal.
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"10.54", "10.60", true}, {"10.54", "10.54.1", true}, {"10.54", "10.54.0", false},
      {"10.54", "10.6", false}, {"10.54", "11", true}, {" 10.54 ", "10.x", false}, {"1.2", "1.10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Models, ReferenceLimits) {
  testing::TempDir dir;
  // A limit for the chosen duration replaces the general one: at "10", 4 + 2 = 6 files pass
  // although the general limit is 4. A limit of 0, or a duration not listed, falls back to the
  // general 4.
  const std::map<std::string, int64_t> byDuration{{"10", 6}, {"8", 0}};
  auto files = [](size_t n) { return std::vector<std::string>(n, "x"); };
  EXPECT_EQ(validateRefAssets(files(4), files(2), {}, 4, 0, byDuration, "10"), "");
  EXPECT_EQ(validateRefAssets(files(5), files(1), files(1), 4, 0, byDuration, " 10 "),
            "当前时长档位参考素材最多 6 个(当前 7 个:图片 5 / 视频 1 / 音频 1),请精简后重试");
  EXPECT_NE(validateRefAssets(files(5), {}, {}, 4, 0, byDuration, "5").find("最多 4 个(当前 5 个"), std::string::npos);
  EXPECT_NE(validateRefAssets(files(5), {}, {}, 4, 0, byDuration, "8").find("最多 4 个"), std::string::npos);

  const std::string wide = png(dir / "wide.png", 1280, 640);
  const std::string big = png(dir / "big.png", 1280, 1280);
  testing::writeAll(dir / "pic.webp", "RIFF\0\0\0\0WEBPVP8 ");
  // Both sides must reach the minimum: wide.png fails on its height of 640. It stands second, so
  // the check has to go past the good picture.
  EXPECT_EQ(validateRefAssets({big, wide}, {}, {}, 0, 720, {}, "5"),
            "参考图片 wide.png 尺寸 1280x640 过小:当前模型要求每张不小于 720×720px,请更换更大的图");
  EXPECT_EQ(validateRefAssets({(dir / "pic.webp").string(), big}, {}, {}, 0, 720, {}, "5"), "");

  EXPECT_EQ(warnImageTooSmall(png(dir / "small.png", 300, 800)),
            std::make_pair(std::string("small.png 尺寸 300x800 过小(建议≥512px),服务端可能拒收,请更换更清晰大图"), true));
  EXPECT_FALSE(warnImageTooSmall(big).second);
  EXPECT_FALSE(warnImageTooSmall((dir / "missing.png").string()).second);
}

TEST(Models, RefreshAgainstTheDevService) {
  devservice::DevService svc;
  ASSERT_TRUE(svc.start(0).ok());
  svc.knobs().setPolicy({devservice::RecordKnob::Mode::kReplaced,
                         Json::parse(R"({"minVersion":"11","maxLocalTasks":2})")});
  testing::TempDir dir;
  // The last argument leaves Startup to the test, which needs to look at the models before
  // anything was fetched.
  auto kept = testing::keptApp(svc.url(), dir.path(), false);
  App* app = &kept.app;
  EXPECT_EQ(app->models().GetModels()["models"], Json::array());  // before any list: an empty list
  app->Startup(&kept.shell);
  for (int i = 0; i < 3; ++i) testing::failSubmission(app->tasks(), app->tasks().add({}).ID, "x");  // ended: trimmable
  app->models().refresh();
  Json models = app->models().GetModels();
  ASSERT_FALSE(models["models"].empty());
  EXPECT_TRUE(models.contains("options"));
  EXPECT_EQ(models["image"]["options"][0]["key"], "1k");
  EXPECT_EQ(app->tasks().List().size(), 2u);  // the policy's local task limit applied
  const std::string first = models["models"][0]["model"];
  auto resolved = app->models().resolve("  " + first + " ");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->kind, "video");
  EXPECT_EQ(resolved->id, first);
  EXPECT_FALSE(app->models().resolve("no-such-model").has_value());
  bool warned = false, changed = false;
  for (const auto& [e, p] : kept.shell.snapshot()) {
    if (e == "app:log" && p["text"] == "当前客户端版本 10.54 低于服务端要求 11，请升级后再使用") warned = true;
    if (e == "models:changed") changed = true;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace velloran::app
