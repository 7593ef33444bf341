/*
 * Handles UTF-8 text, with decodeUtf8 as the one place that judges whether bytes are valid. The
 * counting, cutting, repairing and trimming functions step forward by the length it returns, which
 * is at least 1, so their loops end on broken input too. The error and file-text helpers at the
 * end are built from these.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>

namespace velloran::base {

// The caller must keep pos below s.size(), as the first byte is read unchecked. The lead byte
// gives the length and top bits, and each further byte adds six: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
// Any failure consumes one byte only, so a valid character right after a bad byte is still found.
std::pair<char32_t, size_t> decodeUtf8(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  // The smallest code point that needs this length; a lower result is an overlong form.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidCodePoint, 1};
  }
  if (pos + len > s.size()) return {kInvalidCodePoint, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return {kInvalidCodePoint, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused here, as are
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidCodePoint, 1};
  return {cp, len};
}

// Performs no validity check, so the caller must pass a real code point.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Counts code points, with each invalid byte as one.
size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeUtf8(s, i).second;
  return n;
}

// Cuts between characters, never inside a valid one; n counts as utf8Length does.
std::string utf8Truncate(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decodeUtf8(s, i).second;
  return std::string(s.substr(0, i));
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUtf8(s, i);
    if (cp == kInvalidCodePoint) {
      // The UTF-8 form of U+FFFD, three bytes for one bad byte, so the result can outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace {
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decodeUtf8(s, begin);
    if (!isUnicodeSpace(cp)) break;
    begin += len;
  }
  // Walk forward remembering the end of the last non-space character: UTF-8 is not
  // safely decodable backwards when it may be invalid.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    auto [cp, len] = decodeUtf8(s, i);
    i += len;
    if (!isUnicodeSpace(cp)) end = i;
  }
  // For all-space text begin has reached the end and the result is empty.
  return std::string(s.substr(begin, end - begin));
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimNum(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // No precision is given, so the shortest exact digits are written: 3.0 gives "3".
  char buf[400];  // the longest fixed form of a double is a little over 300 characters
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string trimErrText(std::string_view text) {
  constexpr size_t kMax = 200;
  if (utf8Length(text) <= kMax) return std::string(text);
  // The dots come on top of the limit, so a cut text has 203 characters.
  return utf8Truncate(text, kMax) + "...";
}

std::string trimErr(const Error& err) { return trimErrText(err.message()); }

// Working byte by byte cannot split a character, since the removed ones are ASCII and multi-byte
// sequences use only bytes from 0x80 up.
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t': case '\n': case '\r': case '"': case '*': case '/': case ':': case '<':
      case '>': case '?': case '\\': case '|':
        break;
      default:
        out.push_back(c);
    }
  }
  return trimSpace(out);
}

}  // namespace velloran::base
