// Script files in any encoding: the text that comes out is valid UTF-8, except after a UTF-8
// byte-order mark, where the rest is taken as it is, unchecked; valid UTF-8 without a mark comes
// out unchanged.
#include "base/text_decode.h"
#include "fuzz_input.h"

using namespace velloran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = base::DecodeText(bytes);
  const bool utf8Mark = bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF";
  if (utf8Mark) {
    VL_FUZZ_CHECK(text == bytes.substr(3));
  } else {
    VL_FUZZ_CHECK(base::isValidUTF8(text));
  }
  const bool bom = utf8Mark || bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF";
  if (!bom && base::isValidUTF8(bytes)) VL_FUZZ_CHECK(text == bytes);
  VL_FUZZ_CHECK(base::isValidUTF8(base::decodeUTF16(bytes, true)));
  VL_FUZZ_CHECK(base::isValidUTF8(base::decodeUTF16(bytes, false)));
  return 0;
}
