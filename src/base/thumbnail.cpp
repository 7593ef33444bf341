#include "base/thumbnail.h"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace velloran::base {

std::pair<int, int> thumbSize(int w, int h, int maxSide) {
  if (w <= maxSide && h <= maxSide) return {w, h};
  const int64_t m = std::max(w, h);
  const int nw = static_cast<int>(int64_t{w} * maxSide / m);
  const int nh = static_cast<int>(int64_t{h} * maxSide / m);
  return {std::max(nw, 1), std::max(nh, 1)};
}

namespace {

// The destination canvas (RGB, opaque white) and, for each of its columns and rows, the source
// column and row sampled there (the source pixel under the destination pixel's centre).
struct Canvas {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  std::vector<int> xs, ys;

  void setup(int srcW, int srcH, int dstW, int dstH) {
    w = dstW, h = dstH;
    rgb.assign(static_cast<size_t>(w) * h * 3, 255);
    xs.resize(w);
    ys.resize(h);
    for (int x = 0; x < w; ++x) xs[x] = static_cast<int>((int64_t{2} * x + 1) * srcW / (int64_t{2} * w));
    for (int y = 0; y < h; ++y) ys[y] = static_cast<int>((int64_t{2} * y + 1) * srcH / (int64_t{2} * h));
  }
  unsigned char* row(int y) { return rgb.data() + static_cast<size_t>(y) * w * 3; }
};

inline unsigned char overWhite(unsigned c, unsigned a) { return static_cast<unsigned char>((c * a + 255 * (255 - a) + 127) / 255); }

// Draws one source row of RGBA pixels into every canvas row that samples it.
void sampleRGBA(Canvas& cv, int srcRow, const unsigned char* src, int& nextDst) {
  while (nextDst < cv.h && cv.ys[nextDst] == srcRow) {
    unsigned char* out = cv.row(nextDst);
    for (int x = 0; x < cv.w; ++x) {
      const unsigned char* p = src + static_cast<size_t>(cv.xs[x]) * 4;
      out[3 * x] = overWhite(p[0], p[3]);
      out[3 * x + 1] = overWhite(p[1], p[3]);
      out[3 * x + 2] = overWhite(p[2], p[3]);
    }
    ++nextDst;
  }
}

// A TurboJPEG handle per thread: set up once, reused by every thumbnail that thread makes.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

bool encodeJpeg(const Canvas& cv, int quality, std::string& out) {
  thread_local TjHandle enc(tjInitCompress());
  if (enc.h == nullptr) return false;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Baseline (not progressive), 4:2:0.
  const int rc = tjCompress2(enc.h, cv.rgb.data(), cv.w, 0, cv.h, TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0);
  if (rc == 0) out.assign(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  return rc == 0;
}

}  // namespace

bool encodeRgbJpeg(const std::vector<unsigned char>& rgb, int w, int h, int quality, std::string& out) {
  if (w <= 0 || h <= 0 || rgb.size() < static_cast<size_t>(w) * h * 3) return false;
  Canvas cv;
  cv.w = w;
  cv.h = h;
  cv.rgb = rgb;
  return encodeJpeg(cv, quality, out);
}

namespace {

// ---- JPEG ----

ThumbOutcome jpegInto(std::string_view bytes, const ThumbOptions& o, Canvas& cv) {
  thread_local TjHandle dec(tjInitDecompress());
  if (dec.h == nullptr) return ThumbOutcome::Undecodable;
  auto* buf = reinterpret_cast<const unsigned char*>(bytes.data());
  int w = 0, h = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(dec.h, buf, bytes.size(), &w, &h, &subsamp, &cs) != 0 || w <= 0 || h <= 0) {
    return ThumbOutcome::Undecodable;
  }
  if (int64_t{w} * h > o.maxPixels) return ThumbOutcome::TooLarge;
  const auto [nw, nh] = thumbSize(w, h, o.maxSide);
  // The smallest DCT scale that still leaves at least the thumbnail's pixels to sample from.
  int sw = w, sh = h;
  for (int denom : {8, 4, 2}) {
    const int tw = (w + denom - 1) / denom, th = (h + denom - 1) / denom;
    if (tw >= nw && th >= nh) {
      sw = tw, sh = th;
      break;
    }
  }
  // Print-ready pictures come as CMYK (or YCCK, which the decoder turns into CMYK); TurboJPEG
  // converts neither to RGB, so they are decoded as CMYK and converted at the sampled pixels only.
  const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
  const int channels = cmyk ? 4 : 3;
  std::vector<unsigned char> pix(static_cast<size_t>(sw) * sh * channels);
  if (tjDecompress2(dec.h, buf, bytes.size(), pix.data(), sw, 0, sh, cmyk ? TJPF_CMYK : TJPF_RGB, TJFLAG_FASTDCT) != 0) {
    // Warnings (a truncated file, say) still leave a picture; only a fatal error is undecodable.
    if (tjGetErrorCode(dec.h) == TJERR_FATAL) return ThumbOutcome::Undecodable;
  }
  cv.setup(sw, sh, nw, nh);
  for (int y = 0; y < nh; ++y) {
    const unsigned char* src = pix.data() + static_cast<size_t>(cv.ys[y]) * sw * channels;
    unsigned char* out = cv.row(y);
    for (int x = 0; x < nw; ++x) {
      const unsigned char* p = src + static_cast<size_t>(cv.xs[x]) * channels;
      if (!cmyk) {
        std::memcpy(out + 3 * x, p, 3);
        continue;
      }
      // CMYK JPEGs are written inverted (the Adobe convention every producer follows): each
      // channel holds 255 minus the ink, so the light left is the channel times the black's.
      for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<unsigned char>((p[c] * p[3] + 127) / 255);
    }
  }
  return ThumbOutcome::Written;
}

// ---- PNG ----

struct PngSource {
  std::string_view bytes;
  size_t pos = 0;
};

// Everything the decode allocates lives here, outside the frame libpng may longjmp out of.
struct PngWork {
  std::vector<unsigned char> row;                   // one RGBA row (non-interlaced)
  std::vector<unsigned char> whole;                 // all rows (interlaced only)
  std::vector<png_bytep> rows;
  Canvas* cv = nullptr;
  const ThumbOptions* opts = nullptr;
  ThumbOutcome outcome = ThumbOutcome::Undecodable;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->bytes.size() - src->pos < n) png_error(png, "short");
  std::memcpy(out, src->bytes.data() + src->pos, n);
  src->pos += n;
}

void pngQuiet(png_structp, png_const_charp) {}
void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Holds only trivially destructible locals: libpng leaves it by longjmp on any error.
void pngDecode(png_structp png, png_infop info, PngWork& wk) {
  if (setjmp(png_jmpbuf(png))) return;
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return;
  if (static_cast<int64_t>(w) * static_cast<int64_t>(h) > wk.opts->maxPixels) {
    wk.outcome = ThumbOutcome::TooLarge;
    return;
  }
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) return;

  const auto [nw, nh] = thumbSize(static_cast<int>(w), static_cast<int>(h), wk.opts->maxSide);
  wk.cv->setup(static_cast<int>(w), static_cast<int>(h), nw, nh);
  int nextDst = 0;
  if (passes > 1) {
    wk.whole.resize(static_cast<size_t>(w) * h * 4);
    wk.rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) wk.rows[y] = wk.whole.data() + static_cast<size_t>(y) * w * 4;
    png_read_image(png, wk.rows.data());
    for (png_uint_32 y = 0; y < h && nextDst < nh; ++y) sampleRGBA(*wk.cv, static_cast<int>(y), wk.rows[y], nextDst);
  } else {
    wk.row.resize(static_cast<size_t>(w) * 4);
    // Rows below the thumbnail's last sampled one are never read.
    for (png_uint_32 y = 0; y < h && nextDst < nh; ++y) {
      png_read_row(png, wk.row.data(), nullptr);
      sampleRGBA(*wk.cv, static_cast<int>(y), wk.row.data(), nextDst);
    }
  }
  if (nextDst == nh) wk.outcome = ThumbOutcome::Written;
}

ThumbOutcome pngInto(std::string_view bytes, const ThumbOptions& o, Canvas& cv) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return ThumbOutcome::Undecodable;
  }
  // The declared size straight from the header, before libpng checks (or decodes) anything.
  if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
    auto be32 = [&](size_t at) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
      return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    };
    // Both sides are 32 bits wide here (libpng has not refused anything yet): the product needs
    // all 64, unsigned.
    if (uint64_t{be32(16)} * be32(20) > static_cast<uint64_t>(std::max<int64_t>(o.maxPixels, 0))) {
      return ThumbOutcome::TooLarge;
    }
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (png == nullptr) return ThumbOutcome::Undecodable;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return ThumbOutcome::Undecodable;
  }
  PngSource src{bytes, 0};
  png_set_read_fn(png, &src, pngRead);
  PngWork wk;
  wk.cv = &cv;
  wk.opts = &o;
  pngDecode(png, info, wk);
  png_destroy_read_struct(&png, &info, nullptr);
  return wk.outcome;
}

// ---- GIF (first frame) ----

int gifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<PngSource*>(gif->UserData);
  const size_t take = std::min(static_cast<size_t>(n), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

ThumbOutcome gifInto(std::string_view bytes, const ThumbOptions& o, Canvas& cv) {
  PngSource src{bytes, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gifRead, &err);
  if (gif == nullptr) return ThumbOutcome::Undecodable;
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> closer(gif, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  if (int64_t{gif->SWidth} * gif->SHeight > o.maxPixels) return ThumbOutcome::TooLarge;
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return ThumbOutcome::Undecodable;
    if (type == TERMINATE_RECORD_TYPE) return ThumbOutcome::Undecodable;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return ThumbOutcome::Undecodable;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return ThumbOutcome::Undecodable;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return ThumbOutcome::Undecodable;
    const int w = gif->Image.Width, h = gif->Image.Height;
    if (w <= 0 || h <= 0) return ThumbOutcome::Undecodable;
    if (int64_t{w} * h > o.maxPixels) return ThumbOutcome::TooLarge;
    const ColorMapObject* cmap = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (cmap == nullptr) return ThumbOutcome::Undecodable;
    std::vector<GifPixelType> idx(static_cast<size_t>(w) * h);
    if (gif->Image.Interlace) {
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = start[pass]; y < h; y += step[pass]) {
          if (DGifGetLine(gif, idx.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) return ThumbOutcome::Undecodable;
        }
      }
    } else {
      for (int y = 0; y < h; ++y) {
        if (DGifGetLine(gif, idx.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) return ThumbOutcome::Undecodable;
      }
    }
    const auto [nw, nh] = thumbSize(w, h, o.maxSide);
    cv.setup(w, h, nw, nh);
    for (int y = 0; y < nh; ++y) {
      const GifPixelType* line = idx.data() + static_cast<size_t>(cv.ys[y]) * w;
      unsigned char* out = cv.row(y);
      for (int x = 0; x < nw; ++x) {
        const int i = line[cv.xs[x]];
        if (i == transparent || i >= cmap->ColorCount) continue;  // white shows through
        out[3 * x] = cmap->Colors[i].Red;
        out[3 * x + 1] = cmap->Colors[i].Green;
        out[3 * x + 2] = cmap->Colors[i].Blue;
      }
    }
    return ThumbOutcome::Written;
  }
}

}  // namespace

ThumbResult makeThumbnail(std::string_view bytes, ThumbFormat format, const ThumbOptions& opts) {
  ThumbResult r;
  Canvas cv;
  switch (format) {
    case ThumbFormat::Jpeg: r.outcome = jpegInto(bytes, opts, cv); break;
    case ThumbFormat::Png: r.outcome = pngInto(bytes, opts, cv); break;
    case ThumbFormat::Gif: r.outcome = gifInto(bytes, opts, cv); break;
  }
  if (r.outcome != ThumbOutcome::Written) return r;
  if (!encodeJpeg(cv, opts.quality, r.jpeg)) {
    r.outcome = ThumbOutcome::EncodeFailed;
    r.jpeg.clear();
    return r;
  }
  r.width = cv.w;
  r.height = cv.h;
  return r;
}

}  // namespace velloran::base
