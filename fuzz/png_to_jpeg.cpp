// The upload copy of a PNG: any file either comes out as a complete JPEG of the size fitWithin
// promises, or as one of the refusals; never a crash, and never a JPEG of another size. The first
// byte picks the options, so small limits reach the scaling paths without huge inputs.
#include <turbojpeg.h>

#include "base/image_copy.h"
#include "base/image_header.h"
#include "fuzz_input.h"
#include "png_fixup.h"

using namespace velloran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  base::JpegCopyOptions opts;
  static const int kSides[] = {16, 64, 320, 1920};
  opts.maxSide = kSides[data[0] & 3];
  opts.minSide = (data[0] & 4) ? 1 : 8;
  opts.quality = (data[0] & 8) ? 40 : 88;
  opts.maxPixels = 4'000'000;
  std::string png(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::fixPngCrcs(png);
  const auto path = fuzz::writeScratch("in.png", png);

  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  VL_FUZZ_CHECK(out != nullptr);
  const base::JpegCopy r = base::pngToJpeg(path.string(), out, opts);
  std::fclose(out);
  if (r == base::JpegCopy::Written) {
    auto dims = base::imageSize(path.string());
    VL_FUZZ_CHECK(dims.has_value());
    const auto [w, h] = base::fitWithin(dims->first, dims->second, opts.maxSide);
    tjhandle tj = tjInitDecompress();
    int jw = 0, jh = 0, sub = 0, cs = 0;
    const int rc = tjDecompressHeader3(tj, reinterpret_cast<unsigned char*>(buf), len, &jw, &jh, &sub, &cs);
    tjDestroy(tj);
    VL_FUZZ_CHECK(rc == 0);
    VL_FUZZ_CHECK(jw == w && jh == h);
    VL_FUZZ_CHECK(len >= 4 && static_cast<unsigned char>(buf[len - 2]) == 0xFF &&
                  static_cast<unsigned char>(buf[len - 1]) == 0xD9);
  }
  std::free(buf);
  return 0;
}
