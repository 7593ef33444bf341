// Text helpers. Every string in the program is UTF-8, and a "character" is a Unicode code point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velloran::base {

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point starting at byte `pos`: (code point, byte length). An invalid or truncated
// sequence, an overlong form or a surrogate gives (kInvalidCodePoint, 1) so callers move one byte on.
std::pair<char32_t, size_t> decodeUtf8(std::string_view s, size_t pos);
void appendUtf8(std::string& out, char32_t cp);

// Number of code points; each invalid byte counts as one.
size_t utf8Length(std::string_view s);
// The first `n` code points (never splits a sequence).
std::string utf8Truncate(std::string_view s, size_t n);
// The text with every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// Trims Unicode white space (ASCII blanks, NBSP, the U+2000 block, ideographic space...).
std::string trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);

// Plain decimal with the fewest digits that read back to the same value, never an exponent:
// 3 -> "3", 0.25 -> "0.25", 1e21 -> "1000000000000000000000".
std::string trimNum(double x);

// An error text for one log line: the message, cut to 200 characters followed by "..." when longer.
std::string trimErr(const Error& err);
std::string trimErrText(std::string_view text);

// A file-name-safe form of a user text: tabs, line breaks and " * / : < > ? \ | removed, then
// surrounding white space trimmed.
std::string sanitize(std::string_view text);

}  // namespace velloran::base
