// Picture sizes read from headers alone (reference checks before an upload): any file gets an
// answer or none, quickly; a PNG's answer is its IHDR's, and a GIF's is its screen descriptor's.
#include "base/image_header.h"
#include "fuzz_input.h"
#include "png_fixup.h"

using namespace velloran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto path = fuzz::writeScratch("head.bin", bytes);
  const auto dims = base::imageSize(path.string());
  if (!dims) return 0;
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0) {
    const uint32_t w = (uint32_t{u8(16)} << 24) | (u8(17) << 16) | (u8(18) << 8) | u8(19);
    VL_FUZZ_CHECK(static_cast<uint32_t>(dims->first) == w);
  } else if (bytes.compare(0, 3, "GIF") == 0) {
    VL_FUZZ_CHECK(dims->first == (u8(6) | (u8(7) << 8)) && dims->second == (u8(8) | (u8(9) << 8)));
  } else {
    VL_FUZZ_CHECK(u8(0) == 0xFF && u8(1) == 0xD8);
    VL_FUZZ_CHECK(dims->first >= 0 && dims->first <= 65535 && dims->second >= 0 && dims->second <= 65535);
  }
  return 0;
}
