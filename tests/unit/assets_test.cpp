/*
 * Exercises the asset library, previews, saved edits, imports, text reading and result posters on
 * real files in a temporary directory. The fixture starts an App whose data directory is that
 * folder, and asset() creates the library folder on first use and fills it. Pictures are built in
 * memory with libpng and TurboJPEG, and thumbnails are decoded again, so they are judged by size
 * and colour rather than exact bytes. An import runs from beginImport through write to commit,
 * first called directly and then over a local HTTP server. Refusals are mostly tables of input and
 * expected message, with checks that the disk was left alone.
 */
#include "app/assets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "app/previews.h"
#include "app_harness.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/text_decode.h"
#include "base/thumbnail.h"
#include "base/video_frame.h"
#include "shell/local_server.h"
#include "task_fixture.h"
#include "test_util.h"

namespace velloran::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// ---- picture fixtures ----

// A w × h PNG: opaque red, or fully transparent when `clear`.
std::string pngBytes(int w, int h, bool clear = false) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  // Four bytes a pixel, all zero at first, so setting only red and alpha below gives pure red.
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 255;
    px[i + 3] = clear ? 0 : 255;
  }
  png_alloc_size_t size = 0;
  // With no buffer, libpng only reports how much room the picture needs; the second call writes
  // into a string of that size. A row stride of 0 means tightly packed rows.
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// A w × h JPEG of noise at the given quality (noise keeps the file large).
std::string jpegBytes(int w, int h, int quality = 90) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  // A fixed seed makes the same noise on every run. The top byte of each step is used, because the
  // low bits of such a generator repeat after short cycles.
  uint32_t x = 12345;
  for (auto& p : px) {
    x = x * 1103515245 + 12345;
    p = static_cast<unsigned char>(x >> 24);
  }
  tjhandle tj = tjInitCompress();
  // Starting from a null pointer lets TurboJPEG allocate the output. The bytes are copied into the
  // string before tjFree releases them.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_444, quality, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// A print-ready JPEG of one colour: CMYK written the Adobe way (inverted), which TurboJPEG stores
// as YCCK (it writes no plain CMYK; a plain one decodes to the same CMYK pixels).
std::string cmykJpegBytes(int w, int h, std::array<unsigned char, 4> inverted) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
  // The four channel values repeat along the buffer. Inverted means 255 is no ink and 0 is full
  // ink: {255, 0, 0, 255} has full magenta and yellow and no cyan or black, which is red.
  for (size_t i = 0; i < px.size(); ++i) px[i] = inverted[i % 4];
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, 0, h, TJPF_CMYK, &buf, &size, TJSAMP_420, 90, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// A 1 × 1 red GIF.
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
                       "\x00\x02\x02\x44\x01\x00;",
                       35);

// Stays 0 × 0 when the URL is not a JPEG data URL or its base64 is damaged, so a size comparison
// in a test fails instead of reading missing pixels.
struct Decoded {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
};

// The JPEG inside a "data:image/jpeg;base64," URL, decoded.
Decoded decodeDataJpeg(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (url.rfind(prefix, 0) != 0) return {};
  auto bytes = base::base64Decode(url.substr(prefix.size()));
  if (!bytes) return {};
  tjhandle tj = tjInitDecompress();
  Decoded d;
  int ss = 0, cs = 0;
  auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  // The header is read first because the pixel buffer has to be sized from it: three bytes for
  // each pixel.
  if (tjDecompressHeader3(tj, b, bytes->size(), &d.w, &d.h, &ss, &cs) == 0) {
    d.rgb.resize(static_cast<size_t>(d.w) * d.h * 3);
    tjDecompress2(tj, b, bytes->size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0);
  }
  tjDestroy(tj);
  return d;
}

// ---- an App on its own data folder ----

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // KeptApp consists of references and cannot be filled in later, hence the pointer created
    // here. The App itself belongs to the harness's list, not to this fixture.
    kept = std::make_unique<testing::KeptApp>(testing::keptApp("http://127.0.0.1:1", dir.path()));
    // Only the path is set. The folder does not exist until EnsureAssetDir runs, which the fresh
    // install test depends on.
    assetDir = dir / "image";
  }
  App& app() { return kept->app; }
  AssetLibrary& assets() { return app().assets(); }
  ResultPosters& posters() { return app().posters(); }
  testing::RecordingShell& shell() { return kept->shell; }
  // Ensures the default asset folder and writes a file in it.
  fs::path asset(const std::string& name, const std::string& bytes = "x") {
    EXPECT_TRUE(assets().EnsureAssetDir().ok());
    // Names may contain folders, as in "sub/clip.mp4", so the parent is created first.
    fs::create_directories((assetDir / name).parent_path());
    writeAll(assetDir / name, bytes);
    return assetDir / name;
  }
  // A success turns into text as well, so a call that should have been refused shows up as a plain
  // mismatch.
  std::string errorOf(const base::Result<Json>& r) { return r ? std::string("(ok)") : r.error().message(); }
  // Finds temporary files by the start of their names. The folder has to exist, since the iterator
  // throws otherwise.
  std::vector<std::string> leftovers(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    }
    return out;
  }

  TempDir dir;
  std::unique_ptr<testing::KeptApp> kept;
  fs::path assetDir;
};

// ---- folders, listing, dialogs ----

TEST_F(AssetsTest, FreshInstallListsTheImageFolderOfTheDataDirectory) {
  // A library folder that has not been created yet is an empty list, not an error.
  EXPECT_TRUE(assets().ListAssets().empty());
  auto ensured = assets().EnsureAssetDir();
  ASSERT_TRUE(ensured.ok());
  // The setting is kept relative to the data directory, while the listed paths below are absolute.
  EXPECT_EQ(*ensured, "image");
  EXPECT_TRUE(fs::is_directory(assetDir));
  EXPECT_EQ(app().tasks().Settings().AssetDir, "image");
  EXPECT_EQ(fs::status(assetDir).permissions() & fs::perms::all, fs::perms(0755));
  // A folder that exists keeps its mode: a private one stays private.
  fs::permissions(assetDir, fs::perms(0700));
  ASSERT_TRUE(assets().EnsureAssetDir().ok());
  EXPECT_EQ(fs::status(assetDir).permissions() & fs::perms::all, fs::perms(0700));
  fs::permissions(assetDir, fs::perms(0755));

  // Five of these eight are listed. The text file, the name without an extension and the editor's
  // temporary file are skipped, though that one ends in .png; the capitals in b.PNG make no
  // difference.
  for (const char* n : {"b.PNG", "notes.txt", "c.flac", "a.jpg", "Z.mp4", "clip.avi", "noext", ".vledit-x1.png"}) writeAll(assetDir / n, "x");
  // A folder with a picture's name is no asset, and the listing does not descend into it, so
  // inner.png must stay out too.
  fs::create_directories(assetDir / "sub.png");
  writeAll(assetDir / "sub.png/inner.png", "x");
  std::vector<std::pair<std::string, std::string>> got;
  for (const AssetItem& a : assets().ListAssets()) {
    got.emplace_back(a.name, a.type);
    EXPECT_EQ(a.path, (assetDir / a.name).string());
    EXPECT_GT(a.mtime, 0);
  }
  // Byte order: upper-case letters before lower-case ones.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Z.mp4", "video"}, {"a.jpg", "image"}, {"b.PNG", "image"}, {"c.flac", "audio"}, {"clip.avi", "video"}};
  EXPECT_EQ(got, want);
  // Scanning a named folder follows the same rules as the listing, and a missing folder again
  // gives an empty list.
  EXPECT_EQ(assets().ScanAssetDir(assetDir.string()).size(), want.size());
  EXPECT_TRUE(assets().ScanAssetDir((dir / "missing").string()).empty());
}

TEST_F(AssetsTest, FolderSettingsNeedAnExistingFolder) {
  writeAll(dir / "file", "x");
  // A plain file is refused like a missing path, and the asset setting reports ENOENT for both:
  // what is needed is a folder.
  for (const char* bad : {"missing", "file"}) {
    auto st = assets().ChooseAssetDir((dir / bad).string());
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(base::findErrno(st.error()), ENOENT);
    EXPECT_FALSE(assets().SetDownloadDir((dir / bad).string()).ok()) << bad;
  }
  // The refused choices must not have touched the setting.
  EXPECT_EQ(assets().GetSettings().assetDir, "");

  fs::create_directories(dir / "lib");
  ASSERT_TRUE(assets().ChooseAssetDir("lib").ok());  // relative: inside the data directory
  ASSERT_TRUE(assets().SetDownloadDir((dir / "lib").string()).ok());
  assets().SetAutoMatch(false);
  const Json view = assets().GetSettings().toJson();
  EXPECT_EQ(view, Json::parse(R"({"downloadDir":")" + (dir / "lib").string() +
                              R"(","assetDir":"lib","autoMatch":false})"));
  // Read from the task store rather than the library, to show that the changes reached the
  // settings which are saved with the tasks.
  const StoreSettings saved = app().tasks().Settings();
  EXPECT_EQ(saved.AssetDir, "lib");
  EXPECT_FALSE(saved.AutoMatch);
}

TEST_F(AssetsTest, DialogsGoThroughTheShell) {
  // Folder picker: the choice becomes the asset folder; a cancel is the missing-file error.
  fs::create_directories(dir / "picked");
  shell().folderAnswer = base::Result<std::string>((dir / "picked").string());
  auto chosen = assets().ChooseAssetDirDialog();
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(assets().GetSettings().assetDir, (dir / "picked").string());
  // The picker reports a cancel as an empty path. It must not be taken for a choice, which would
  // replace the folder just set.
  shell().folderAnswer = base::Result<std::string>(std::string());
  ASSERT_FALSE(assets().ChooseAssetDirDialog().ok());

  // File picker: vanished and blank choices are dropped.
  writeAll(dir / "a.png", "x");
  shell().filesAnswer = base::Result<std::vector<std::string>>(
      std::vector<std::string>{" " + (dir / "a.png").string() + " ", (dir / "gone.png").string(), ""});
  // Three choices shrink to one: the first is trimmed and exists, the second has vanished and the
  // third is blank.
  EXPECT_EQ(assets().OpenAssetFiles(), std::vector<std::string>{(dir / "a.png").string()});
  shell().filesAnswer = base::Result<std::vector<std::string>>(base::Error("broken"));
  // A picker that fails looks to the caller like one where nothing was chosen.
  EXPECT_TRUE(assets().OpenAssetFiles().empty());

  shell().fileAnswer = base::Result<std::string>((dir / "script.txt").string());
  EXPECT_EQ(*assets().OpenStoryboardFile(), (dir / "script.txt").string());

  const auto calls = shell().dialogs();
  // The recorded order is two folder pickers, two file pickers and the storyboard picker, so index
  // 2 is the first file picker and index 4 the storyboard one.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].title, "选择资产库目录");
  EXPECT_EQ(calls[2].title, "选择素材文件");
  ASSERT_EQ(calls[2].filters.size(), 2u);
  EXPECT_EQ(calls[2].filters[0].Name, "图片/视频/音频");
  EXPECT_EQ(calls[2].filters[0].Patterns.size(), 15u);
  EXPECT_EQ(calls[2].filters[1].Patterns, std::vector<std::string>{"*"});
  EXPECT_EQ(calls[4].title, "选择分镜剧本(txt)");
  EXPECT_EQ(calls[4].filters[0].Patterns, std::vector<std::string>{"*.txt"});

  // The file manager is shown folders only, never handed a file.
  writeAll(dir / "run.sh", "#!/bin/sh\n");
  EXPECT_EQ(assets().OpenFolder((dir / "run.sh").string()).error().message(), "只能打开文件夹");
  EXPECT_FALSE(assets().OpenFolder((dir / "nowhere").string()).ok());
  ASSERT_TRUE(assets().OpenFolder("picked").ok());
  // A relative name is resolved in the data directory and handed over in canonical form. The
  // single entry also proves that neither refused call reached the shell.
  EXPECT_EQ(shell().shownFolders, std::vector<std::string>{fs::canonical(dir / "picked").string()});
}

// ---- previews ----

TEST_F(AssetsTest, PreviewSizesAndPassThrough) {
  struct Case {
    std::string name, bytes;
    int w, h;  // 0: no JPEG thumbnail
    std::string prefix;  // what the URL begins with otherwise ("" = empty answer)
  };
  std::string header60k = pngBytes(1, 1);
  // The same PNG declaring 60000 × 60000 in its header: refused before any pixel is decoded.
  header60k.replace(16, 8, std::string("\0\0\xEA\x60\0\0\xEA\x60", 8));
  // The longer side shrinks to 512 and the other follows: 1920 × 1080 gives 512 × 288. 5000 × 3
  // would give a height of 0.3, so it is held at 1, and 300 × 200 is not enlarged. The content
  // decides how a picture is decoded, as jpeg-named.png shows. Small files that cannot be decoded
  // pass through whole under the type of their extension, while the oversized ones and the video
  // get an empty answer.
  const std::vector<Case> cases = {
      {"wide.png", pngBytes(1920, 1080), 512, 288, ""},
      {"small.png", pngBytes(300, 200), 300, 200, ""},
      {"strip.png", pngBytes(5000, 3), 512, 1, ""},
      {"photo.jpg", jpegBytes(4000, 3000, 30), 512, 384, ""},
      {"tall.JPEG", jpegBytes(300, 1200, 30), 128, 512, ""},
      {"pic.gif", kGif, 1, 1, ""},
      {"jpeg-named.png", jpegBytes(800, 600, 30), 512, 384, ""},
      {"a.webp", "RIFF\x10\0\0\0WEBPVP8 ", 0, 0, "data:image/webp;base64,"},
      {"a.bmp", "BM....", 0, 0, "data:image/bmp;base64,"},
      {"broken.png", "not a picture", 0, 0, "data:image/png;base64,"},
      {"broken.jpg", "not a picture", 0, 0, "data:image/jpeg;base64,"},
      {"bomb.png", header60k, 0, 0, ""},
      {"big.jpg", std::string(9 << 20, 'x'), 0, 0, ""},
      {"clip.mp4", "x", 0, 0, ""},
  };
  for (const Case& c : cases) {
    const fs::path p = asset(c.name, c.bytes);
    const std::string url = app().previews().GetAssetPreview(p.string());
    if (c.w == 0) {
      if (c.prefix.empty()) {
        EXPECT_EQ(url, "") << c.name;
      } else {
        // Passing through means the original bytes in base64, without re-encoding.
        EXPECT_EQ(url, c.prefix + base::base64Encode(c.bytes)) << c.name;
      }
      continue;
    }
    const Decoded d = decodeDataJpeg(url);
    EXPECT_EQ(std::make_pair(d.w, d.h), std::make_pair(c.w, c.h)) << c.name;
  }
  // Transparent parts come out white.
  const Decoded clear = decodeDataJpeg(app().previews().GetAssetPreview(asset("clear.png", pngBytes(40, 30, true)).string()));
  // A failed decode has no pixels, so this has to stop the test before rgb is indexed. The colour
  // limits leave room for JPEG loss, which is why white is not tested as exactly 255.
  ASSERT_EQ(clear.w, 40);
  EXPECT_GT(clear.rgb[0], 250);
  EXPECT_GT(clear.rgb[1], 250);
  // The GIF's one red pixel is red.
  const Decoded gif = decodeDataJpeg(app().previews().GetAssetPreview((assetDir / "pic.gif").string()));
  ASSERT_EQ(gif.w, 1);
  EXPECT_GT(gif.rgb[0], 200);
  EXPECT_LT(gif.rgb[1], 60);
  // A print-ready (CMYK) JPEG gets a thumbnail of its colour, not the whole file passed on.
  const Decoded print = decodeDataJpeg(
      app().previews().GetAssetPreview(asset("print.jpg", cmykJpegBytes(640, 480, {255, 0, 0, 255})).string()));
  // 640 × 480 scales by 0.8 to 512 × 384. The fixture's inverted inks stand for red, so swapped or
  // uninverted channels would fail the colour checks that follow.
  ASSERT_EQ(std::make_pair(print.w, print.h), std::make_pair(512, 384));
  EXPECT_GT(print.rgb[0], 200);
  EXPECT_LT(print.rgb[1], 60);
  EXPECT_LT(print.rgb[2], 60);
}

TEST_F(AssetsTest, PreviewCacheFollowsTheFile) {
  const fs::path p = asset("a.png", pngBytes(600, 600));
  Previews& pv = app().previews();
  const std::string first = pv.GetAssetPreview(p.string());
  EXPECT_EQ(pv.cache().size(), 1u);
  EXPECT_EQ(pv.GetAssetPreview("image/a.png"), first);  // relative: the same file, the same key
  EXPECT_EQ(pv.cache().size(), 1u);
  // The path is the same but the content differs, so the cached answer may not be served. The old
  // entry is not removed, which is why the cache then holds two.
  writeAll(p, pngBytes(100, 50));
  const Decoded d = decodeDataJpeg(pv.GetAssetPreview(p.string()));
  EXPECT_EQ(std::make_pair(d.w, d.h), std::make_pair(100, 50));
  EXPECT_EQ(pv.cache().size(), 2u);
  // A failed render is not kept, so it is tried again.
  writeAll(p, std::string(9 << 20, 'x'));
  EXPECT_EQ(pv.GetAssetPreview(p.string()), "");
  // Still two entries: storing the empty answer would have made a third and hidden the picture
  // even after a later attempt could succeed.
  EXPECT_EQ(pv.cache().size(), 2u);
}

TEST(PreviewLRU, EvictsLeastRecentlyUsedBeyondTheBudget) {
  // The budget counts the bytes of the stored values: three entries of four bytes come to 12, over
  // the limit of 10, and dropping one brings it back to 8.
  PreviewLRU lru(10);
  lru.put("a", "1111");
  lru.put("b", "2222");
  std::string v;
  ASSERT_TRUE(lru.get("a", v));  // a is now the most recent
  lru.put("c", "3333");          // 12 > 10: b goes
  EXPECT_FALSE(lru.get("b", v));
  EXPECT_TRUE(lru.get("a", v));
  lru.put("a", "11");  // replaced: the length difference is accounted
  // a shrank from 4 bytes to 2 and c still holds 4. Adding the new length without subtracting the
  // old one would give 10.
  EXPECT_EQ(lru.bytesInUse(), 6u);
  lru.put("big", std::string(11, 'x'));  // longer than the budget: not stored
  lru.put("empty", "");
  // a and c remain. The 11-byte value is turned away without pushing them out, and an empty value
  // is not stored either.
  EXPECT_EQ(lru.size(), 2u);
}

TEST_F(AssetsTest, FullImageIsTheFileItself) {
  const std::string bytes = jpegBytes(64, 64);
  EXPECT_EQ(app().previews().GetAssetImage(asset("a.jpg", bytes).string()), "data:image/jpeg;base64," + base::base64Encode(bytes));
  // 40 MB: neither a full image nor a preview.
  const fs::path big = asset("big.jpg", "\xFF\xD8\xFF" + std::string(40'000'000, 'x'));
  EXPECT_EQ(app().previews().GetAssetImage(big.string()), "");
  EXPECT_EQ(app().previews().GetAssetPreview(big.string()), "");
  EXPECT_EQ(app().previews().GetAssetImage(asset("empty.png", "").string()), "");
  // Audio is an asset but has no image, so the answer is empty, as it is for an empty picture
  // file.
  EXPECT_EQ(app().previews().GetAssetImage(asset("a.mp3").string()), "");
}

// ---- saving edited images ----

TEST_F(AssetsTest, SaveAssetImageRefusals) {
  const std::string png = pngBytes(4, 4), jpg = jpegBytes(4, 4);
  const fs::path target = asset("pic.jpg", jpg);
  asset("anim.gif", kGif);
  writeAll(dir / "outside.jpg", jpg);
  const std::string jpegURL = "data:image/jpeg;base64,";
  struct Case {
    std::string path, url, error;
  };
  // The table also fixes the order of the checks. a.txt does not exist, yet its extension is what
  // gets reported, so the format is checked before the file. The type named in the URL has to fit
  // the extension, then the base64 has to decode to something, and the decoded bytes have to begin
  // like that type.
  const std::vector<Case> cases = {
      {"  ", jpegURL + base::base64Encode(jpg), "素材路径为空"},
      {(assetDir / "anim.gif").string(), "data:image/gif;base64,", "该格式不支持保存：.gif"},
      {(assetDir / "a.txt").string(), "", "该格式不支持保存：.txt"},
      {(assetDir / "gone.jpg").string(), jpegURL + base::base64Encode(jpg), "素材不存在或已被移动"},
      {target.string(), "data:image/png;base64," + base::base64Encode(png), "图片数据格式不匹配"},
      {target.string(), jpegURL + "!!!!", "图片数据损坏"},
      {target.string(), jpegURL, "图片数据损坏"},
      {target.string(), jpegURL + base::base64Encode(png), "图片内容与扩展名不匹配"},
      {(dir / "outside.jpg").string(), jpegURL + base::base64Encode(jpg), "只能回存素材库目录内的图片"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(assets().SaveAssetImage(c.path, c.url)), c.error) << c.path;
  // All those refusals, five of them aimed at this very file, must leave its bytes as they were.
  EXPECT_EQ(readAll(target), jpg);

  // Exactly 48 MiB is accepted; one byte more is not.
  std::string max = "\xFF\xD8\xFF" + std::string(kMaxSavedImageBytes - 3, 'x');
  EXPECT_EQ(errorOf(assets().SaveAssetImage(target.string(), jpegURL + base::base64Encode(max + "x"))),
            "图片过大（超过 48MB），未保存");
  auto saved = assets().SaveAssetImage(target.string(), jpegURL + base::base64Encode(max));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ((*saved)["size"], static_cast<int64_t>(kMaxSavedImageBytes));
  EXPECT_EQ((*saved)["msg"], "已保存");
  EXPECT_EQ(fs::file_size(target), kMaxSavedImageBytes);
  // The replaced picture has to end up readable for others, whatever mode its temporary file had.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_TRUE(leftovers(assetDir, ".vledit-").empty());
}

TEST_F(AssetsTest, FailedSaveLeavesTheFileAndNoTemporary) {
  const std::string jpg = jpegBytes(4, 4);
  const fs::path target = asset("pic.jpg", jpg);
  // A file-size limit makes the write itself fail.
  ::signal(SIGXFSZ, SIG_IGN);
  // Exceeding the limit normally kills the process with SIGXFSZ. With the signal ignored, the
  // write returns an error instead, which is the path under test.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit low = old;
  // Only the soft limit is lowered, so the process may raise it again without privileges. The 5003
  // bytes of the new picture do not fit into 1000.
  low.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &low);
  auto r = assets().SaveAssetImage(target.string(),
                                   "data:image/jpeg;base64," + base::base64Encode("\xFF\xD8\xFF" + std::string(5000, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit covers the whole process and is already restored at this point, since a failing
  // ASSERT would leave the test early and break file writes in later tests.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("写入失败：", 0), 0u) << r.error().message();
  // The old picture survives complete, so the new data cannot have been written over it in place.
  EXPECT_EQ(readAll(target), jpg);
  EXPECT_TRUE(leftovers(assetDir, ".vledit-").empty());
}

TEST_F(AssetsTest, EditorFileInfoAndWindow) {
  asset("a.bmp");
  ASSERT_TRUE(assets().SetEditorPath("image/a.bmp").ok());
  // A BMP can be opened but not written back, so the editor gets PNG as its type, a false writable
  // flag and the reason to show.
  EXPECT_EQ(assets().EditorAssetInfo(), Json::parse(R"({"path":")" + (assetDir / "a.bmp").string() +
                                                    R"(","name":"a.bmp","mime":"image/png","writable":false,)"
                                                    R"("reason":"该格式不支持回存，请先在编辑器里导出为 PNG/JPG"})"));
  // This hands over a picture outside the library, which SetEditorPath would refuse. The file does
  // not exist yet: the type comes from the extension alone.
  assets().HandEditorPath((dir / "own.jpg").string());
  EXPECT_EQ(assets().EditorAssetInfo()["mime"], "image/jpeg");
  // The editor's own file may be saved even outside the asset folder.
  const std::string jpg = jpegBytes(4, 4);
  writeAll(dir / "own.jpg", "old");
  EXPECT_TRUE(assets().SaveAssetImage((dir / "own.jpg").string(), "data:image/jpeg;base64," + base::base64Encode(jpg)).ok());
  EXPECT_EQ(readAll(dir / "own.jpg"), jpg);

  // A page cannot name another picture outside the library as the editor's: that would let it be
  // saved over. The handed picture and the library's stay nameable.
  writeAll(dir / "other.jpg", "old");
  EXPECT_FALSE(assets().SetEditorPath((dir / "other.jpg").string()).ok());
  // A refused name leaves the previous picture in place instead of clearing it.
  EXPECT_EQ(assets().EditorAssetInfo()["path"], (dir / "own.jpg").string());
  EXPECT_EQ(errorOf(assets().SaveAssetImage((dir / "other.jpg").string(), "data:image/jpeg;base64," + base::base64Encode(jpg))),
            "只能回存素材库目录内的图片");
  EXPECT_EQ(readAll(dir / "other.jpg"), "old");
  // The handed picture can be named again, and then the library's: being handed over is what
  // admits a path from outside.
  EXPECT_TRUE(assets().SetEditorPath((dir / "own.jpg").string()).ok());
  EXPECT_TRUE(assets().SetEditorPath("image/a.bmp").ok());

  // The window is for pictures only, so a video is refused although the file exists.
  EXPECT_EQ(errorOf(assets().OpenEditorWindow(asset("a.mp4").string())), "只有图片支持预览编辑");
  EXPECT_EQ(errorOf(assets().OpenEditorWindow((assetDir / "gone.png").string())), "素材不存在或已被移动");
}

// ---- media access and removal ----

TEST_F(AssetsTest, MediaOnlyFromTheAssetAndDownloadFolders) {
  asset("sub/clip.mp4");
  asset("song.mp3");
  asset("pic.png");
  fs::create_directories(dir / "elsewhere");
  writeAll(dir / "elsewhere/secret.mp4", "x");
  // Both links lie inside the library but lead out of it, one as a file and one as a folder on the
  // way. Comparing only the spelling of the path would let them through.
  fs::create_symlink(dir / "elsewhere/secret.mp4", assetDir / "link.mp4");
  fs::create_symlink(dir / "elsewhere", assetDir / "out");
  fs::create_directories(assetDir / "dir.mp4");
  // Startup has created the download folder already, so it can be written to straight away.
  const std::string downloads = assets().GetSettings().downloadDir;
  writeAll(fs::path(downloads) / "result.mp4", "x");
  struct Case {
    std::string path;
    bool ok;
  };
  // A path has to resolve to an existing regular file with a media extension inside one of the two
  // folders. Pictures are not served this way, and a folder named dir.mp4 is no media either.
  const std::vector<Case> cases = {
      {(assetDir / "sub/clip.mp4").string(), true},
      {"image/song.mp3", true},
      {(fs::path(downloads) / "result.mp4").string(), true},
      {(assetDir / "pic.png").string(), false},
      {(dir / "elsewhere/secret.mp4").string(), false},
      {(assetDir / "link.mp4").string(), false},
      {(assetDir / "out/secret.mp4").string(), false},
      {(assetDir / "../elsewhere/secret.mp4").string(), false},
      {(assetDir / "gone.mp4").string(), false},
      {(assetDir / "dir.mp4").string(), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(assets().ResolveMediaPath(c.path).second, c.ok) << c.path;

  // The address depends on the port of the running server, so it is set from outside before links
  // can be made.
  assets().setLocalOrigin("http://127.0.0.1:4321");
  asset("my clip.mp4");
  EXPECT_EQ(assets().GetAssetMediaURL("image/my clip.mp4"),
            "http://127.0.0.1:4321/media?path=" + shell::queryEscape((assetDir / "my clip.mp4").string()));
  // Query escaping writes the space as a plus sign.
  EXPECT_NE(assets().GetAssetMediaURL("image/my clip.mp4").find("my+clip.mp4"), std::string::npos);
  // A refused path gives an empty link, not one that fails once it is opened.
  EXPECT_EQ(assets().GetAssetMediaURL((dir / "elsewhere/secret.mp4").string()), "");
}

TEST_F(AssetsTest, RemoveAssetRefusals) {
  // No asset folder has been set up at this point, so even a path that is not blank gets this
  // answer.
  EXPECT_EQ(errorOf(assets().RemoveAsset("x.png")), "素材路径为空");
  asset("keep.png");
  asset("notes.txt");
  fs::create_directories(dir / "elsewhere");
  writeAll(dir / "elsewhere/x.png", "x");
  fs::create_symlink(dir / "elsewhere", assetDir / "out");
  struct Case {
    std::string path, error;
  };
  // The folder is recognised when spelled with a trailing dot and slash too. The ".." path and the
  // one through the link both really lead to elsewhere/x.png, so they count as outside, and a file
  // in the library that is not a media type is not deleted.
  const std::vector<Case> cases = {
      {"  ", "素材路径为空"},
      {assetDir.string(), "不能删除素材目录本身"},
      {(assetDir / ".").string() + "/", "不能删除素材目录本身"},
      {(assetDir / "../elsewhere/x.png").string(), "只能删除素材库目录内的文件"},
      {(assetDir / "out/x.png").string(), "只能删除素材库目录内的文件"},
      {(assetDir / "notes.txt").string(), "不是可识别的素材文件"},
      {(assetDir / "gone.png").string(), "素材不存在或已被移动"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(assets().RemoveAsset(c.path)), c.error) << c.path;
  EXPECT_TRUE(fs::exists(dir / "elsewhere/x.png"));
}

TEST_F(AssetsTest, RemoveWaitsForUnfinishedTasks) {
  const fs::path pic = asset("ref.PNG");
  TaskStore& store = app().tasks();
  const int done = store.add({.Prompt = "done", .Images = {pic.string()}}).ID;  // finished: no obstacle
  testing::editRecord(store, done, [](TaskRecord& t) { t.Status = testing::statusText(status::kDownloaded); });
  // The same file, spelled in other letters.
  const int draft = store.add({.Prompt = "draft", .Audios = {"  image/REF.png "}}).ID;

  // Each of these states may still need the reference, and the refusal names the task that holds
  // it.
  for (std::string_view st : {status::kDraft, status::kQueued, status::kGenerating, status::kRecheck, status::kDownloading}) {
    testing::editRecord(store, draft, [&](TaskRecord& t) { t.Status = testing::statusText(st); });
    EXPECT_EQ(errorOf(assets().RemoveAsset(pic.string())),
              "素材正被在途任务 #" + std::to_string(draft) + " 使用，暂不能删除")
        << st;
  }
  // Once the task is completed, the same reference no longer holds the file back.
  testing::editRecord(store, draft, [](TaskRecord& t) { t.Status = testing::statusText(status::kCompleted); });
  auto removed = assets().RemoveAsset(pic.string());
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ((*removed)["msg"], "已删除素材");
  EXPECT_FALSE(fs::exists(pic));
}

// ---- text decoding ----

TEST(DecodeText, EncodingsAndDamagedInput) {
  const std::string text = "分镜 1：A😀";
  // Builds UTF-16 in either byte order without a mark, so that each case can put its own in front.
  auto utf16 = [](const std::string& s, bool le) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      // Returns the code point and how many bytes it took, which moves the loop on to the next
      // character.
      auto [cp, n] = base::decodeUtf8(s, i);
      i += n;
      std::vector<char16_t> units;
      if (cp >= 0x10000) {
        // Code points above 0xFFFF need two units. For U+1F600 the remainder is 0xF600: its upper
        // bits, 0x3D, give 0xD83D, and its lower ten bits, 0x200, give 0xDE00.
        units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(cp));
      }
      for (char16_t u : units) {
        out += le ? static_cast<char>(u & 0xFF) : static_cast<char>(u >> 8);
        out += le ? static_cast<char>(u >> 8) : static_cast<char>(u & 0xFF);
      }
    }
    return out;
  };
  struct Case {
    std::string name, bytes, want;
  };
  // Split literals such as "\x80" "5" keep the digit from being read as part of the hex escape. In
  // the lone surrogate case 0xD83D is followed by a plain A, so it turns into one replacement
  // character and the A survives; its length is given because the bytes include a zero. Text
  // without a mark is tried as UTF-8 first, and a single invalid sequence sends the whole text to
  // GBK.
  const std::vector<Case> cases = {
      {"utf-8 with mark", "\xEF\xBB\xBF" + text, text},
      {"utf-8", text, text},
      {"only the mark", "\xEF\xBB\xBF", ""},
      {"utf-16 le", "\xFF\xFE" + utf16(text, true), text},
      {"utf-16 be", "\xFE\xFF" + utf16(text, false), text},
      {"utf-16 odd byte dropped", "\xFF\xFE" + utf16("ab", true) + "c", "ab"},
      {"utf-16 lone surrogate", std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), "\xEF\xBF\xBD" "A"},
      {"utf-16 mark only", "\xFF\xFE", ""},
      {"gbk", "\xD6\xD0\xCE\xC4\xBE\xE7\xB1\xBE", "中文剧本"},
      {"gbk euro", "\x80" "5", "€5"},
      {"utf-8 with stray bytes read as gbk", "\xD6\xD0" "ab\xB1\xBE", "中ab本"},
      {"invalid gbk", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"overlong utf-8 is not taken as utf-8", "\xC0\xAF", "蜡"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::DecodeText(c.bytes), c.want) << c.name;
}

TEST_F(AssetsTest, ReadTextFileDecodesAndReportsReadErrors) {
  // Two characters in GBK; these bytes are not valid UTF-8.
  writeAll(dir / "script.txt", "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(*assets().ReadTextFile((dir / "script.txt").string()), "中文");
  // Exactly at the limit is still read in full; big.txt below has one byte more and is refused.
  writeAll(dir / "max.txt", std::string(kMaxScriptImportBytes, 'a'));
  EXPECT_EQ(assets().ReadTextFile((dir / "max.txt").string())->size(), static_cast<size_t>(kMaxScriptImportBytes));

  // Only regular files, and only up to the script limit: a FIFO would block the calling thread
  // for good, /dev/zero read without end, a folder fail deep inside the stream library.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  writeAll(dir / "big.txt", std::string(kMaxScriptImportBytes + 1, 'a'));
  fs::create_directories(dir / "folder");
  const std::pair<std::string, std::string> refused[] = {
      {(dir / "missing.txt").string(), "No such file"},
      {(dir / "pipe").string(), "只能读取普通文本文件"},
      {"/dev/zero", "只能读取普通文本文件"},
      {(dir / "folder").string(), "只能读取普通文本文件"},
      {(dir / "big.txt").string(), "剧本文件过大（超过 16MB），未读取"},
  };
  for (const auto& [path, want] : refused) {
    auto r = assets().ReadTextFile(path);
    ASSERT_FALSE(r.ok()) << path;
    // Only a part of the message is compared, since the missing file is reported with the system's
    // own wording and more text around it.
    EXPECT_NE(r.error().message().find(want), std::string::npos) << path << ": " << r.error().message();
  }
}

// ---- imports ----

TEST_F(AssetsTest, ImportsStoreUnderSafeNonClobberingNames) {
  // Runs one import from begin to commit and turns whichever outcome it meets into text: the
  // stored path, the refusal's number or the error message.
  auto store = [&](const std::string& name, const std::string& kind, const std::string& bytes) -> std::string {
    auto begun = assets().beginImport(name, kind, static_cast<int64_t>(bytes.size()));
    // beginImport answers with either a refusal or an open import, which is the first alternative
    // of the variant.
    if (auto* e = std::get_if<ImportError>(&begun)) return "refused " + std::to_string(static_cast<int>(e->kind));
    auto& f = std::get<0>(begun);
    if (!f->write(bytes.data(), bytes.size())) return "write failed";
    auto s = f->commit();
    return s ? s->path : s.error().message();
  };
  EXPECT_EQ(store("../../x.png", "", "one"), (assetDir / "x.png").string());
  // Only the last part of a name counts, with backslashes as separators too. That leaves x.png
  // again, which is taken, so a number is added before the extension.
  EXPECT_EQ(store("C:\\Users\\me\\x.png", "", "two"), (assetDir / "x_1.png").string());
  EXPECT_EQ(store("x.png", "", "three"), (assetDir / "x_2.png").string());
  EXPECT_EQ(readAll(assetDir / "x.png"), "one");
  EXPECT_EQ(readAll(assetDir / "x_2.png"), "three");
  // Scripts go to their own folder beside the library, under the data directory.
  EXPECT_EQ(store("plot.txt", "script", "剧本"), (dir / "scripts/plot.txt").string());
  const std::string badName = "refused " + std::to_string(static_cast<int>(ImportRefusal::BadName));
  const std::string badType = "refused " + std::to_string(static_cast<int>(ImportRefusal::UnsupportedType));
  // Nothing usable is left of these names once the folders are cut off: an empty string, or dots
  // that would name a folder.
  for (const char* n : {"", "..", "dir/..", "a/."}) EXPECT_EQ(store(n, "", "x"), badName) << n;
  EXPECT_EQ(store("tool.exe", "", "x"), badType);
  EXPECT_EQ(store("x.png", "script", "x"), badType);
  // An unknown kind is refused as a bad name, whereas a picture sent as a script is an unsupported
  // type.
  EXPECT_EQ(store("x.png", "other", "x"), badName);

  // Declared too large: refused before anything is written; arriving too large: stopped there.
  auto declared = assets().beginImport("a.mp4", "", kMaxImportBytes + 1);
  ASSERT_TRUE(std::holds_alternative<ImportError>(declared));
  EXPECT_EQ(std::get<ImportError>(declared).kind, ImportRefusal::TooLarge);
  {
    // A length of -1 says the size is not known in advance, so the limit can only take effect
    // while the bytes arrive.
    auto begun = assets().beginImport("long.txt", "script", -1);
    auto& f = std::get<0>(begun);
    const std::string mib(1 << 20, 'x');
    bool ok = true;
    // Seventeen writes of 1 MiB at most: sixteen fill the 16 MiB allowed for a script, and the
    // next one has to fail.
    for (int i = 0; i <= 16 && ok; ++i) ok = f->write(mib.data(), mib.size());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(f->tooLarge());
    // An import that went over its limit cannot be committed, which would store a truncated file.
    EXPECT_FALSE(f->commit().ok());
  }
  // An import dropped before its end leaves nothing.
  { auto begun = assets().beginImport("half.png", "", 10); }
  // Data is collected under a temporary name that has to disappear whether the import was
  // committed, stopped for its size or simply dropped.
  EXPECT_TRUE(leftovers(assetDir, ".vlimport-").empty());
  EXPECT_TRUE(leftovers(dir / "scripts", ".vlimport-").empty());
  EXPECT_FALSE(fs::exists(assetDir / "half.png"));
  EXPECT_FALSE(fs::exists(dir / "scripts/long.txt"));
}

// The import route over HTTP: refusals by status, and a connection cut mid-body leaves no file.
TEST_F(AssetsTest, ImportRoute) {
  shell::EventHub hub;
  shell::RouteDeps deps;
  // The route reaches the library only through this callback, so the test wires in the real one.
  deps.beginImport = [this](const std::string& n, const std::string& k, int64_t len) {
    return assets().beginImport(n, k, len);
  };
  shell::LocalServer server(app().methods(), hub, deps, shell::LocalServer::Mode::kMain);
  // Port 0 lets the system pick a free port, which the client then asks for.
  ASSERT_TRUE(server.start(0).ok());
  httplib::Client client("127.0.0.1", server.port());
  client.set_default_headers({{"Authorization", "Bearer " + server.token()}});

  // The percent escapes are the UTF-8 bytes of 图, so the route has to decode the name before
  // storing the file.
  auto ok = client.Post("/__import?name=%E5%9B%BE.png", std::string("png bytes"), "application/octet-stream");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body), Json::parse(R"({"path":")" + (assetDir / "图.png").string() +
                                               R"(","name":"图.png","type":"image"})"));
  auto wrongType = client.Post("/__import?name=a.png", std::string("x"), "text/plain");
  ASSERT_TRUE(wrongType);
  // The body has to be sent as plain binary: another content type is refused even though the file
  // name is fine.
  EXPECT_EQ(wrongType->status, 415);
  auto exe = client.Post("/__import?name=a.exe", std::string("x"), "application/octet-stream");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->status, 415);
  EXPECT_EQ(Json::parse(exe->body)["error"], "不支持的文件类型，只能导入图片、视频或音频");

  // Raw requests: a declared length over 2 GiB, and a body cut short.
  // `cut`: the client stops sending (its half of the connection closed) after the request bytes.
  auto raw = [&](const std::string& request, bool cut) {
    // A plain socket is used because an HTTP client would send a length that matches its body, and
    // both requests below need one that does not.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Closes the sending half only: the server sees the body end early, while its answer can still
    // be received.
    if (cut) ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    ssize_t n;
    // Until the answer is complete: the server may keep the connection open after it.
    auto complete = [&] {
      // The answer is complete when the blank line has arrived and the announced number of body
      // bytes follows it. The 16 skips the header name, its colon and the space.
      const size_t end = answer.find("\r\n\r\n");
      const size_t cl = answer.find("Content-Length: ");
      return end != std::string::npos && cl != std::string::npos &&
             answer.size() >= end + 4 + std::stoul(answer.substr(cl + 16));
    };
    while (!complete() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return answer;
  };
  const std::string head = "POST /__import?name=cut.mp4 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nAuthorization: Bearer " + server.token() +
                           "\r\nContent-Type: application/octet-stream\r\n";
  // 3,000,000,000 is above 2^31 = 2,147,483,648. No body is sent, so the refusal has to come from
  // the declared length alone.
  const std::string huge = raw(head + "Content-Length: 3000000000\r\n\r\n", false);
  EXPECT_EQ(huge.rfind("HTTP/1.1 413", 0), 0u) << huge;
  // Declares 100000 bytes but sends 5000 before closing its side.
  raw(head + "Content-Length: 100000\r\n\r\n" + std::string(5000, 'v'), true);
  // The server cleans up on its own thread, so the disappearance of the temporary file is awaited,
  // not checked once.
  EXPECT_TRUE(testing::waitFor([&] { return leftovers(assetDir, ".vlimport-").empty(); }))
      << "a temporary file of the cut import is still there";
  EXPECT_FALSE(fs::exists(assetDir / "cut.mp4"));
  server.stop();
}


// ---- posters of finished videos ----

// GStreamer's threads and locks live in libraries not built for the race detector, which then
// misreads their own locking (unlocks "by a wrong thread", double locks); the decoding is theirs,
// and what our side does around it is covered by the other builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_RACE_DETECTOR() GTEST_SKIP() << "GStreamer is not built for the race detector"
#else
// Expands to a statement without effect, so the tests can write it like a call in either build.
#define SKIP_UNDER_RACE_DETECTOR() (void)0
#endif

TEST(VideoFrame, AFrameOfARealClipAndRefusalsOfWhatIsNoVideo) {
  SKIP_UNDER_RACE_DETECTOR();
  auto frame = base::videoFrame(VELLORAN_SAMPLE_CLIP, {.maxWidth = 120});
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->durationMs, 3000);
  EXPECT_EQ(frame->width, 120);
  // The height follows the reduced width: 320 × 120 / 180 = 213.3, rounded down to 213.
  EXPECT_EQ(frame->height, 213);  // the clip is 180 × 320
  EXPECT_EQ(frame->jpeg.substr(0, 3), "\xFF\xD8\xFF");
  // Decoding the frame again shows that it is a whole JPEG and not just three matching bytes.
  auto decoded = base::makeThumbnail(frame->jpeg, base::ThumbFormat::Jpeg, {.maxSide = 1000});
  EXPECT_EQ(decoded.outcome, base::ThumbOutcome::Written);

  testing::TempDir dir;
  writeAll(dir / "not-a-video.mp4", std::string(5000, 'x'));
  for (const fs::path& p : {dir / "not-a-video.mp4", dir / "missing.mp4"}) {
    // A shorter time limit keeps the test from hanging should the decoder wait for data that never
    // comes.
    auto bad = base::videoFrame(p.string(), {.timeoutMs = 3000});
    ASSERT_FALSE(bad.ok()) << p;
    EXPECT_EQ(bad.error().message().rfind("无法", 0), 0u) << bad.error().message();
  }
}

TEST_F(AssetsTest, ResultsListDownloadedFilesAndKeepTheirPostersByFile) {
  SKIP_UNDER_RACE_DETECTOR();
  // Goes through the method table, as a page does, so the JSON form of the answer is checked too.
  // A failed call is noted and yields null.
  const auto callMethod = [](App& a, const std::string& name, Json args) {
    auto r = a.methods().call(name, args);
    EXPECT_TRUE(r.has_value() && r->ok()) << name;
    return r.has_value() && r->ok() ? r->value() : Json();
  };
  const fs::path downloads = assets().GetSettings().downloadDir;
  fs::create_directories(downloads);
  fs::copy_file(VELLORAN_SAMPLE_CLIP, downloads / "a.mp4");
  TaskStore& store = app().tasks();
  const int first = store.add({.Prompt = "a"}).ID;
  const int second = store.add({.Prompt = "b"}).ID;
  // A task without a downloaded file must not appear among the results, so the list below has two
  // entries, not three.
  store.add({.Prompt = "draft"});
  const auto downloaded = [&](int id, const fs::path& file) {
    testing::editRecord(store, id, [&](TaskRecord& t) {
      t.Status = testing::statusText(status::kDownloaded);
      t.VideoPath = file.string();
    });
  };
  downloaded(first, downloads / "a.mp4");
  // This file does not exist. The task is still listed, marked as missing, so that the page can
  // say so.
  downloaded(second, downloads / "gone.mp4");

  Json list = callMethod(app(), "ListResults", Json::array());
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], second);  // newest first
  EXPECT_EQ(list[0]["exists"], false);
  EXPECT_EQ(list[1]["exists"], true);
  EXPECT_EQ(list[1]["size"], static_cast<int64_t>(fs::file_size(downloads / "a.mp4")));
  EXPECT_GT(list[1]["modifiedMs"].get<int64_t>(), 0);
  // Listing must not decode videos: the poster stays empty until MakeResultPoster is called for
  // the file.
  EXPECT_EQ(list[1]["poster"], "");  // none made yet

  auto made = posters().MakeResultPoster((downloads / "a.mp4").string());
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ((*made)["durationMs"], 3000);
  const std::string poster = (*made)["poster"];
  EXPECT_EQ(poster.rfind("data:image/jpeg;base64,", 0), 0u);
  list = callMethod(app(), "ListResults", Json::array());
  EXPECT_EQ(list[1]["poster"], poster);  // kept: the next opening paints it at once
  EXPECT_EQ(list[1]["durationMs"], 3000);
  // A damaged note beside a kept poster loses only the length.
  for (const auto& e : fs::directory_iterator(dir / "posters")) {
    // The length is text where a number belongs, so reading the note has to tolerate a wrong type
    // without failing the list.
    if (e.path().extension() == ".json") writeAll(e.path(), R"({"durationMs":"three"})");
  }
  list = callMethod(app(), "ListResults", Json::array());
  EXPECT_EQ(list[1]["poster"], poster);
  EXPECT_EQ(list[1]["durationMs"], 0);

  // Another file under the same name is another poster; what is not a video in the download or
  // asset folder is not read.
  writeAll(downloads / "a.mp4", std::string(4000, 'x'));
  EXPECT_EQ(callMethod(app(), "ListResults", Json::array())[1]["poster"], "");
  // The replacement is no video, so no frame can be taken from it, and the old poster must not be
  // given out in its place.
  EXPECT_FALSE(posters().MakeResultPoster((downloads / "a.mp4").string()).ok());
  writeAll(dir / "elsewhere.mp4", "x");
  // One file exists outside the permitted folders and the other is gone. Both get the same answer,
  // for the poster and for showing the file.
  for (const fs::path& p : {dir / "elsewhere.mp4", downloads / "gone.mp4"}) {
    auto refused = posters().MakeResultPoster(p.string());
    ASSERT_FALSE(refused.ok()) << p;
    EXPECT_EQ(refused.error().message(), "文件已不存在");
    auto hidden = assets().RevealFile(p.string());
    ASSERT_FALSE(hidden.ok()) << p;
    EXPECT_EQ(hidden.error().message(), "文件已不存在");
  }

  // Shown selected in its folder; the folder alone where the file manager cannot select it.
  const std::string real = fs::canonical(downloads / "a.mp4").string();
  ASSERT_TRUE(assets().RevealFile((downloads / "a.mp4").string()).ok());
  EXPECT_EQ(shell().shownFiles, std::vector<std::string>{real});
  shell().selectsFiles = false;
  ASSERT_TRUE(assets().RevealFile((downloads / "a.mp4").string()).ok());
  // The call still succeeds when selecting fails. One entry only: the first call selected the file
  // and did not open the folder as well.
  EXPECT_EQ(shell().shownFolders, std::vector<std::string>{fs::canonical(downloads).string()});
}

}  // namespace
}  // namespace velloran::app
