#include "base/image_copy.h"

#include "base/image_header.h"

#include <stdio.h>  // before jpeglib.h, which uses FILE without including it

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <vector>

namespace velloran::base {

std::pair<int, int> fitWithin(int w, int h, int maxSide) {
  const int m = std::max(w, h);
  if (m <= maxSide) return {w, h};
  const double s = static_cast<double>(maxSide) / m;
  return {static_cast<int>(w * s + 0.5), static_cast<int>(h * s + 0.5)};
}

namespace {

float catmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

// The source span and normalised weights of each destination index along one axis. When shrinking,
// the kernel is stretched by the scale so every source pixel contributes (no aliasing).
struct Taps {
  std::vector<int> first, count, offset;
  std::vector<float> weights;
  int widest = 0;

  Taps(int src, int dst) : first(dst), count(dst), offset(dst) {
    const double scale = static_cast<double>(src) / dst;
    const double stretch = std::max(scale, 1.0);
    const double support = 2 * stretch;
    for (int i = 0; i < dst; ++i) {
      const double center = (i + 0.5) * scale;
      int lo = std::max(0, static_cast<int>(std::floor(center - support)));
      int hi = std::min(src - 1, static_cast<int>(std::ceil(center + support)));
      std::vector<float> w;
      for (int j = lo; j <= hi; ++j) w.push_back(catmullRom(static_cast<float>((j + 0.5 - center) / stretch)));
      // Zero weights at either end only cost work.
      int a = 0, b = static_cast<int>(w.size());
      while (a < b && w[a] == 0) ++a;
      while (b > a && w[b - 1] == 0) --b;
      if (a == b) {  // cannot happen for a sane kernel; keep the nearest pixel rather than black
        const int j = std::clamp(static_cast<int>(center), 0, src - 1);
        lo = j, a = 0, b = 1, w.assign(1, 1.0f);
      }
      float sum = 0;
      for (int k = a; k < b; ++k) sum += w[k];
      first[i] = lo + a;
      count[i] = b - a;
      offset[i] = static_cast<int>(weights.size());
      for (int k = a; k < b; ++k) weights.push_back(w[k] / sum);
      widest = std::max(widest, b - a);
    }
  }
  int last(int i) const { return first[i] + count[i] - 1; }
};

// Everything the streaming pass allocates, owned outside the frames that libpng and libjpeg may
// jump out of.
struct Work {
  int srcW = 0, srcH = 0, dstW = 0, dstH = 0, channels = 0;
  bool identity = false;
  Taps across{1, 1}, down{1, 1};
  std::vector<unsigned char> row;    // one decoded PNG row
  std::vector<float> premul;         // that row premultiplied, four floats a pixel (RGB + pad)
  std::vector<std::vector<float>> ring;  // rows scaled across, indexed by source row modulo size
  std::vector<float> acc;
  std::vector<unsigned char> out;    // one RGB JPEG row
  int nextOut = 0;

  void setUp(int w, int h, int dw, int dh, int ch) {
    srcW = w, srcH = h, dstW = dw, dstH = dh, channels = ch;
    identity = w == dw && h == dh;
    out.resize(static_cast<size_t>(dw) * 3);
    if (identity) return;
    across = Taps(w, dw);
    down = Taps(h, dh);
    premul.resize(static_cast<size_t>(w) * 4);
    ring.assign(down.widest, std::vector<float>(static_cast<size_t>(dw) * 4));
    acc.resize(static_cast<size_t>(dw) * 4);
  }

  // Drawing over opaque black leaves each colour times its alpha.
  void straight(const unsigned char* src) {
    unsigned char* o = out.data();
    if (channels == 3) {
      std::copy(src, src + static_cast<size_t>(srcW) * 3, o);
      return;
    }
    for (int x = 0; x < srcW; ++x, src += 4, o += 3) {
      const unsigned a = src[3];
      for (int c = 0; c < 3; ++c) o[c] = static_cast<unsigned char>((src[c] * a + 127) / 255);
    }
  }

  void takeRow(int y, const unsigned char* src) {
    float* p = premul.data();
    if (channels == 3) {
      for (int x = 0; x < srcW; ++x, src += 3, p += 4) {
        p[0] = src[0], p[1] = src[1], p[2] = src[2], p[3] = 0;
      }
    } else {
      for (int x = 0; x < srcW; ++x, src += 4, p += 4) {
        const float a = src[3] * (1.0f / 255);
        p[0] = src[0] * a, p[1] = src[1] * a, p[2] = src[2] * a, p[3] = 0;
      }
    }
    float* dst = ring[y % ring.size()].data();
    const float* w = across.weights.data();
    for (int i = 0; i < dstW; ++i, dst += 4) {
      const float* s = premul.data() + static_cast<size_t>(across.first[i]) * 4;
      const float* wi = w + across.offset[i];
      float r = 0, g = 0, b = 0;
      for (int k = 0, n = across.count[i]; k < n; ++k, s += 4) {
        r += wi[k] * s[0], g += wi[k] * s[1], b += wi[k] * s[2];
      }
      dst[0] = r, dst[1] = g, dst[2] = b, dst[3] = 0;
    }
  }

  // The next destination row whose source rows have all arrived, once `y` is in; -1 when none.
  int ready(int y) const { return nextOut < dstH && down.last(nextOut) <= y ? nextOut : -1; }

  void emit(int i) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wi = down.weights.data() + down.offset[i];
    const size_t n = acc.size();
    for (int k = 0; k < down.count[i]; ++k) {
      const float* s = ring[(down.first[i] + k) % ring.size()].data();
      const float wk = wi[k];
      float* a = acc.data();
      for (size_t j = 0; j < n; ++j) a[j] += wk * s[j];
    }
    unsigned char* o = out.data();
    const float* a = acc.data();
    for (int x = 0; x < dstW; ++x, a += 4, o += 3) {
      for (int c = 0; c < 3; ++c) o[c] = static_cast<unsigned char>(std::clamp(a[c] + 0.5f, 0.0f, 255.0f));
    }
    ++nextOut;
  }
};

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf* jump;
};

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}
void jpegExit(j_common_ptr c) { std::longjmp(*reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpegMessage(j_common_ptr) {}

struct Header {
  int width = 0, height = 0, channels = 0, passes = 1;
};

// The frames below hold no object with a destructor: libpng and libjpeg leave them by longjmp.
JpegCopy readHeader(png_structp png, png_infop info, std::FILE* in, int64_t maxPixels, Header* h) {
  if (setjmp(png_jmpbuf(png))) return JpegCopy::Unreadable;
  png_init_io(png, in);
  png_read_info(png, info);
  png_uint_32 w = 0, ht = 0;
  int depth = 0, color = 0;
  png_get_IHDR(png, info, &w, &ht, &depth, &color, nullptr, nullptr, nullptr);
  if (static_cast<int64_t>(w) * ht > maxPixels) return JpegCopy::TooLarge;
  png_set_expand(png);
  png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  h->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  h->width = static_cast<int>(w);
  h->height = static_cast<int>(ht);
  h->channels = png_get_channels(png, info);
  if (h->channels != 3 && h->channels != 4) return JpegCopy::Unreadable;
  return JpegCopy::Written;
}

JpegCopy stream(png_structp png, jpeg_compress_struct* cinfo, JpegError* jerr, std::FILE* out, int quality, Work* w,
                unsigned char** rows) {
  std::jmp_buf jump;
  jerr->jump = &jump;
  if (setjmp(png_jmpbuf(png))) return JpegCopy::Unreadable;
  if (setjmp(jump)) return JpegCopy::WriteFailed;
  jpeg_create_compress(cinfo);
  jpeg_stdio_dest(cinfo, out);
  cinfo->image_width = static_cast<JDIMENSION>(w->dstW);
  cinfo->image_height = static_cast<JDIMENSION>(w->dstH);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  JSAMPROW outRow = w->out.data();
  if (rows) png_read_image(png, rows);
  for (int y = 0; y < w->srcH; ++y) {
    unsigned char* src = rows ? rows[y] : w->row.data();
    if (!rows) png_read_row(png, src, nullptr);
    if (w->identity) {
      w->straight(src);
      jpeg_write_scanlines(cinfo, &outRow, 1);
      continue;
    }
    w->takeRow(y, src);
    for (int i; (i = w->ready(y)) >= 0;) {
      w->emit(i);
      jpeg_write_scanlines(cinfo, &outRow, 1);
    }
  }
  jpeg_finish_compress(cinfo);
  return JpegCopy::Written;
}

}  // namespace

JpegCopy pngToJpeg(const std::string& src, std::FILE* out, const JpegCopyOptions& opts) {
  // The declared size decides before libpng reads anything past the header.
  if (auto size = imageSize(src); size && static_cast<int64_t>(size->first) * size->second > opts.maxPixels) {
    return JpegCopy::TooLarge;
  }
  std::FILE* in = std::fopen(src.c_str(), "rb");
  if (!in) return JpegCopy::Unreadable;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  struct Closer {
    std::FILE* in;
    png_structp* png;
    png_infop* info;
    ~Closer() {
      if (*png) png_destroy_read_struct(png, *info ? info : nullptr, nullptr);
      std::fclose(in);
    }
  } closer{in, &png, &info};
  if (!info) return JpegCopy::Unreadable;

  Header h;
  if (JpegCopy r = readHeader(png, info, in, opts.maxPixels, &h); r != JpegCopy::Written) return r;
  const auto [dw, dh] = fitWithin(h.width, h.height, opts.maxSide);
  if (dw < opts.minSide || dh < opts.minSide) return JpegCopy::TooSmall;

  Work work;
  work.setUp(h.width, h.height, dw, dh, h.channels);
  const size_t rowBytes = static_cast<size_t>(h.width) * h.channels;
  // Interlaced rows only make sense once every pass is in, so such a picture is read whole.
  std::vector<unsigned char> whole;
  std::vector<unsigned char*> rows;
  if (h.passes > 1) {
    whole.resize(rowBytes * h.height);
    for (int y = 0; y < h.height; ++y) rows.push_back(whole.data() + rowBytes * y);
  } else {
    work.row.resize(rowBytes);
  }

  jpeg_compress_struct cinfo{};  // zeroed, so destroying it is safe however far creation got
  JpegError jerr{};
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpegExit;
  jerr.mgr.output_message = jpegMessage;
  const JpegCopy r = stream(png, &cinfo, &jerr, out, opts.quality, &work, rows.empty() ? nullptr : rows.data());
  jpeg_destroy_compress(&cinfo);
  return r;
}

}  // namespace velloran::base
