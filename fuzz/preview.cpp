// Asset previews: any file under any picture extension becomes nothing, the file itself as a
// data: URL, or a JPEG thumbnail no larger than 512 pixels a side. The first byte picks the
// extension; the thumbnail decoders are also given the bytes under every format directly.
#include <turbojpeg.h>

#include "app/previews.h"
#include "base/crypto.h"
#include "base/thumbnail.h"
#include "fuzz_input.h"
#include "png_fixup.h"

using namespace velloran;

namespace {
void checkThumb(const base::ThumbResult& r, int maxSide) {
  if (r.outcome != base::ThumbOutcome::Written) return;
  VL_FUZZ_CHECK(r.width >= 1 && r.height >= 1 && r.width <= maxSide && r.height <= maxSide);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(r.jpeg.data()), r.jpeg.size(), &w,
                                     &h, &sub, &cs);
  tjDestroy(tj);
  VL_FUZZ_CHECK(rc == 0 && w == r.width && h == r.height);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kExt[] = {".png", ".jpg", ".gif", ".webp", ".bmp", ".jpeg", ".PNG", ""};
  const std::string ext = kExt[data[0] & 7];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::fixPngCrcs(bytes);

  const std::string uri = app::renderPreviewBytes(bytes, ext);
  if (!uri.empty()) {
    VL_FUZZ_CHECK(uri.rfind("data:image/", 0) == 0);
    const size_t comma = uri.find(";base64,");
    VL_FUZZ_CHECK(comma != std::string::npos);
    VL_FUZZ_CHECK(base::base64Decode(uri.substr(comma + 8)).ok());
  }
  base::ThumbOptions small;
  small.maxSide = 24;
  small.maxPixels = 4'000'000;
  for (auto fmt : {base::ThumbFormat::Png, base::ThumbFormat::Jpeg, base::ThumbFormat::Gif}) {
    checkThumb(base::makeThumbnail(bytes, fmt, small), small.maxSide);
  }
  return 0;
}
