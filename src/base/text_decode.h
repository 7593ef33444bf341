// Script files arrive in whatever encoding the user's editor saved them in: byte-order marks are
// honoured, valid UTF-8 is taken as it is, and anything else is read as GBK (code page 936).
#pragma once

#include <string>
#include <string_view>

namespace velloran::base {

// Never fails: the worst case is text with U+FFFD or, when even GBK cannot be set up, the bytes
// unchanged.
std::string DecodeText(std::string_view bytes);
// UTF-16 code units to UTF-8; a final odd byte is ignored, an unpaired surrogate becomes U+FFFD.
std::string decodeUTF16(std::string_view bytes, bool littleEndian);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

}  // namespace velloran::base
