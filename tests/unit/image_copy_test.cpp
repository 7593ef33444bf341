// JPEG copies of large PNG references: what the copy looks like, when none is made, and that no
// temporary file outlives its use.
#include <stdio.h>  // before jpeglib.h, which uses FILE without including it
#include <stdlib.h>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <optional>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/image_copy.h"
#include "test_util.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using Pixel = std::function<void(int x, int y, unsigned char* out)>;

// Call sites fill this by position, so the field order is part of its use. `writePng` divides
// `depth` by 8 to size its samples, so only whole-byte depths, 8 or 16, work here.
struct PngSpec {
  int width, height;
  int color = PNG_COLOR_TYPE_RGBA;
  int depth = 8;
  bool interlaced = false;
  int level = 6;
};

// Writes a PNG whose pixels come from `pixel`, which fills as many samples as the colour type has
// (two bytes each, big-endian, at depth 16).
void writePng(const fs::path& path, const PngSpec& s, const Pixel& pixel) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion returns from this helper only; the calling test goes on and then fails at
  // its own checks.
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  // Level 0 stores the pixels uncompressed, which the grain picture below relies on to get a large
  // file.
  png_set_compression_level(png, s.level);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.color,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // An indexed PNG needs its palette set before `png_write_info` writes the header chunks. Entry i
  // is (i, 255 - i, i * 7 modulo 256), so index 10 stands for (10, 245, 70), the colour the
  // palette case expects.
  if (s.color == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[256];
    for (int i = 0; i < 256; ++i) palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                                                static_cast<png_byte>(i * 7)};
    png_set_PLTE(png, info, palette, 256);
  }
  png_write_info(png, info);
  const int samples = s.color == PNG_COLOR_TYPE_RGBA ? 4 : s.color == PNG_COLOR_TYPE_RGB ? 3
                      : s.color == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  // The cast widens the product before it can overflow an int. A 640-pixel row of 16-bit grey
  // takes 640 * 1 * 2 = 1280 bytes.
  const size_t rowBytes = static_cast<size_t>(s.width) * samples * (s.depth / 8);
  std::vector<unsigned char> image(rowBytes * s.height);
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) pixel(x, y, image.data() + rowBytes * y + static_cast<size_t>(x) * samples * (s.depth / 8));
  }
  // `png_write_image` wants a pointer to each row because an Adam7 picture is written in several
  // passes over the same rows. That is why the whole image is built in memory instead of being
  // streamed.
  std::vector<png_bytep> rows(s.height);
  for (int y = 0; y < s.height; ++y) rows[y] = image.data() + rowBytes * y;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // Rows are packed without padding, three bytes to a pixel. There is no range check, so tests
  // assert the size before they sample.
  const unsigned char* at(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Decodes to packed RGB. A file that cannot be opened gives a 0 x 0 result, which the callers'
// width assertions catch before any pixel is read.
Decoded readJpeg(const fs::path& path) {
  Decoded d;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return d;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // This must come after `jpeg_read_header`, which sets the default output space, and before
  // `jpeg_start_decompress`, which acts on it.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // libjpeg advances `output_scanline` with each row it delivers, so it serves both as the row
    // index and as the loop's progress.
    JSAMPROW row = d.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return d;
}

// The stream belongs to the caller: the converter only writes to it. Closing it here flushes the
// last bytes, so the file can be read back as soon as this returns. Mode "wb" empties an earlier
// result, which lets tests reuse one output name.
base::JpegCopy copyTo(const fs::path& src, const fs::path& dst) {
  std::FILE* out = std::fopen(dst.c_str(), "wb");
  const base::JpegCopy r = base::pngToJpeg(src.string(), out);
  std::fclose(out);
  return r;
}

void expectNear(const unsigned char* got, std::array<int, 3> want, int tolerance, const std::string& where) {
  // JPEG is lossy, so colours are compared within a tolerance for each channel.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << where << " channel " << c;
}

// The shorter side is scaled and rounded: 2000x1333 gives 1333 * 1920 / 2000 = 1279.68, so 1280,
// and 1000x4001 gives 479.88, so 480. A picture already within the limit, such as 1000x800, keeps
// its size and is not enlarged.
TEST(ImageCopy, FitsTheLongerSideRoundingHalfUp) {
  struct {
    int w, h, ww, wh;
  } cases[] = {{4000, 3000, 1920, 1440}, {1000, 800, 1000, 800}, {1920, 1080, 1920, 1080},
               {3000, 1000, 1920, 640}, {2000, 1333, 1920, 1280}, {1000, 4001, 480, 1920}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::fitWithin(c.w, c.h, 1920), std::make_pair(c.ww, c.wh)) << c.w << "x" << c.h;
  }
}

// Left half transparent red, right half opaque blue-grey with its lowest quarter in one-pixel black
// and white columns: transparency must end as black, colours must survive, and fine detail must
// average out rather than alias into stripes (a kernel not widened for shrinking leaves the columns
// almost black and white; widened, they come out grey within a few levels at this ratio).
void testCard(int x, int y, int w, int h, unsigned char* p) {
  if (x < w / 2) {
    // The hidden colour is a strong red so that a copy which drops alpha without blending shows up
    // at once.
    p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 0;
  } else if (y >= h * 3 / 4) {
    p[0] = p[1] = p[2] = (x % 2) ? 255 : 0, p[3] = 255;
  } else {
    p[0] = 30, p[1] = 60, p[2] = 200, p[3] = 255;
  }
}

TEST(ImageCopy, ShrinksOverBlackWithoutAliasingInterlacedOrNot) {
  testing::TempDir dir;
  // 3000x1250 shrinks by 0.64 to exactly 1920x800. The striped quarter starts at source row 1250 *
  // 3 / 4 = 937, which is about row 600 of the copy.
  const int w = 3000, h = 1250;
  auto card = [&](int x, int y, unsigned char* p) { testCard(x, y, w, h, p); };
  writePng(dir / "card.png", {w, h}, card);
  PngSpec interlaced{w, h};
  interlaced.interlaced = true;
  writePng(dir / "card-i.png", interlaced, card);

  ASSERT_EQ(copyTo(dir / "card.png", dir / "card.jpg"), base::JpegCopy::Written);
  ASSERT_EQ(copyTo(dir / "card-i.png", dir / "card-i.jpg"), base::JpegCopy::Written);
  // Both sources hold the same pixels, so even the compressed bytes must agree; a difference would
  // come from how interlaced rows are read.
  EXPECT_EQ(testing::readAll(dir / "card.jpg"), testing::readAll(dir / "card-i.jpg"));

  const Decoded d = readJpeg(dir / "card.jpg");
  ASSERT_EQ(d.width, 1920);
  ASSERT_EQ(d.height, 800);
  // Sample points sit well inside their areas, away from edges that the filter blends. Column 400
  // is left of the border at 960, and (1500, 300) comes from about (2344, 469) in the source,
  // above the stripes.
  expectNear(d.at(400, 400), {0, 0, 0}, 3, "transparent");
  expectNear(d.at(1500, 300), {30, 60, 200}, 6, "opaque");
  // The step is odd, so samples alternate between even and odd columns and cannot all fall on the
  // same phase of a stripe pattern.
  for (int x = 1200; x < 1900; x += 37) expectNear(d.at(x, 750), {128, 128, 128}, 24, "columns x=" + std::to_string(x));
}

// These pictures are under the size limit, so the colour conversion is tested without scaling.
// Big-endian 0x8000 grey keeps its high byte, 128. Alpha 128 over black gives 200 * 128 / 255,
// about 100, and likewise 50 and 25.
TEST(ImageCopy, OtherPngKindsDecodeToTheirColours) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    PngSpec spec;
    Pixel pixel;
    std::array<int, 3> want;
  } cases[] = {
      {"gray16", {640, 480, PNG_COLOR_TYPE_GRAY, 16}, [](int, int, unsigned char* p) { p[0] = 0x80, p[1] = 0x00; },
       {128, 128, 128}},
      {"palette", {640, 480, PNG_COLOR_TYPE_PALETTE, 8}, [](int, int, unsigned char* p) { p[0] = 10; },
       {10, 245, 70}},
      {"rgb", {640, 480, PNG_COLOR_TYPE_RGB, 8}, [](int, int, unsigned char* p) { p[0] = 250, p[1] = 120, p[2] = 5; },
       {250, 120, 5}},
      {"half alpha", {640, 480}, [](int, int, unsigned char* p) { p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 128; },
       {100, 50, 25}},
  };
  for (const auto& c : cases) {
    writePng(dir / "in.png", c.spec, c.pixel);
    ASSERT_EQ(copyTo(dir / "in.png", dir / "out.jpg"), base::JpegCopy::Written) << c.name;
    const Decoded d = readJpeg(dir / "out.jpg");
    ASSERT_EQ(d.width, 640) << c.name;
    expectNear(d.at(320, 240), c.want, 3, c.name);
  }
}

TEST(ImageCopy, RefusesBrokenHugeAndTooThinPictures) {
  testing::TempDir dir;
  writePng(dir / "ok.png", {800, 600, PNG_COLOR_TYPE_RGB}, [](int x, int y, unsigned char* p) {
    p[0] = static_cast<unsigned char>(x), p[1] = static_cast<unsigned char>(y), p[2] = static_cast<unsigned char>(x ^ y);
  });
  const std::string ok = testing::readAll(dir / "ok.png");
  // The first half keeps a valid header and loses the end of the pixel data, so the failure has to
  // be noticed while decoding rows.
  testing::writeAll(dir / "cut.png", ok.substr(0, ok.size() / 2));
  testing::writeAll(dir / "text.png", "not a picture at all");
  // A header claiming 20000 × 20000 followed by nothing a decoder could use: refused from the header.
  std::string huge = ok.substr(0, 33);
  // The 33 bytes kept are the 8-byte signature and the 25-byte IHDR chunk. Width sits at offset 16
  // and height at 20, both big-endian, and 0x4E20 is 20000. The explicit length keeps the zero
  // bytes, which would otherwise end the literal.
  huge.replace(16, 8, std::string("\x00\x00\x4e\x20\x00\x00\x4e\x20", 8));
  // A PNG chunk checksum covers the type and the data, here 4 + 13 = 17 bytes from offset 12, and
  // is stored big-endian at offset 29. It must match the edited size, or the header would count as
  // corrupt instead of too large.
  const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(huge.data() + 12), 17);
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  testing::writeAll(dir / "huge.png", huge + std::string(1000, '\0'));
  // Fitting 4000 to 1920 leaves a height of 600 * 1920 / 4000 = 288, so it is the shrunken picture
  // that is too small.
  writePng(dir / "thin.png", {4000, 600, PNG_COLOR_TYPE_RGB}, [](int, int, unsigned char* p) { p[0] = p[1] = p[2] = 9; });

  EXPECT_EQ(copyTo(dir / "cut.png", dir / "o.jpg"), base::JpegCopy::Unreadable);
  EXPECT_EQ(copyTo(dir / "text.png", dir / "o.jpg"), base::JpegCopy::Unreadable);
  EXPECT_EQ(copyTo(dir / "huge.png", dir / "o.jpg"), base::JpegCopy::TooLarge);
  EXPECT_EQ(copyTo(dir / "thin.png", dir / "o.jpg"), base::JpegCopy::TooSmall);
  // The untouched source succeeds with the same output path, so the refusals above come from the
  // inputs.
  EXPECT_EQ(copyTo(dir / "ok.png", dir / "o.jpg"), base::JpegCopy::Written);
}

// Points TMPDIR at a directory of its own, so a temporary file that outlives its use can be
// counted. Inputs live in a separate directory and do not disturb that count.
class UploadCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // The value is copied before `setenv`, which may invalidate the pointer that `getenv`
    // returned.
    if (old) oldTmp_ = old;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    // The optional tells an unset variable from one set to an empty string, so each is restored as
    // it was.
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  size_t leftovers() const { return static_cast<size_t>(std::distance(fs::directory_iterator(tmp.path()), {})); }

  testing::TempDir data, tmp;
  std::optional<std::string> oldTmp_;
};

// Noise keeps PNGs large; colour noise keeps them photo-like, palette noise makes a JPEG that is
// no smaller than the PNG.
Pixel noise(unsigned seed) {
  // `std::function` copies its target, and the shared pointer makes the copies draw from one
  // generator. A fixed seed and one call per pixel in row order make the file repeatable.
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](int x, int, unsigned char* p) {
    const unsigned r = (*rng)();
    p[0] = static_cast<unsigned char>(r), p[1] = static_cast<unsigned char>(r >> 8),
    p[2] = static_cast<unsigned char>(x + (r >> 16) % 8);
  };
}

TEST_F(UploadCopyTest, LargePngsTravelAsSmallerJpegCopiesThatCleanUp) {
  writePng(data / "photo.PNG", {2400, 1000, PNG_COLOR_TYPE_RGB}, noise(1));
  // Checks the premise: without a large source, the test would not reach the copying path.
  ASSERT_GT(fs::file_size(data / "photo.PNG"), 1'536'000u);
  auto [send, cleanup] = app::prepareUploadCopy((data / "photo.PNG").string());
  // A callable cleanup says that a copy was made and that the caller has to remove it; the last
  // test expects an empty one when the original is sent.
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(fs::path(send).parent_path(), tmp.path());
  EXPECT_EQ(fs::path(send).filename().string().rfind("qmk-up-", 0), 0u) << send;
  EXPECT_EQ(fs::path(send).extension(), ".jpg");
  // The copy has to be under 80% of the source, not merely smaller.
  EXPECT_LT(fs::file_size(send), fs::file_size(data / "photo.PNG") * 8 / 10);
  const Decoded d = readJpeg(send);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.height, 800);
  cleanup();
  EXPECT_FALSE(fs::exists(send));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(UploadCopyTest, OtherFilesGoAsTheyAre) {
  // Each file stays as it is for a different reason: too little data (at most about 270,000 bytes
  // of pixels), a name that is not .png, a JPEG that would save nothing, and content that is no
  // picture.
  writePng(data / "small.png", {300, 300, PNG_COLOR_TYPE_RGB}, noise(2));
  writePng(data / "photo.jpg", {2400, 1000, PNG_COLOR_TYPE_RGB}, noise(3));  // a PNG, but not by its name
  // Stored without compression, black and white grain is a large PNG and a larger JPEG.
  writePng(data / "grain.png", {1900, 1000, PNG_COLOR_TYPE_GRAY, 8, false, 0}, [](int, int, unsigned char* p) {
    static std::mt19937 rng(4);
    p[0] = (rng() & 1) ? 255 : 0;
  });
  ASSERT_GT(fs::file_size(data / "grain.png"), 1'536'000u);
  // Large enough and rightly named, so only the attempt to decode it can rule it out.
  testing::writeAll(data / "fake.png", std::string(1'600'000, 'x'));
  for (const char* name : {"small.png", "photo.jpg", "grain.png", "fake.png"}) {
    auto [send, cleanup] = app::prepareUploadCopy((data / name).string());
    EXPECT_EQ(send, (data / name).string());
    EXPECT_FALSE(cleanup) << name;
  }
  // No cleanup was handed back, so anything a rejected attempt wrote must already be gone.
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace velloran
