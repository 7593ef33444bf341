/*
 * Turns bytes of unknown encoding into UTF-8. DecodeText goes from the surest evidence to the
 * weakest: a byte-order mark, then a strict UTF-8 check, then GBK as the fallback. Marked UTF-16
 * goes to decodeUTF16 with its mark already cut off, so that function has to be told the byte
 * order. The iconv converter lives only for the length of one decodeGBK call, so calls share no
 * state.
 */
#include "base/text_decode.h"

#include <iconv.h>

#include <cerrno>

#include "base/text.h"

namespace velloran::base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// GBK through iconv. glibc's "GBK" table reads 0x80 as the euro sign, as code page 936 does. An
// undecodable sequence becomes U+FFFD and decoding resumes at the next byte. Nothing when the
// converter is not available.
bool decodeGBK(std::string_view in, std::string& out) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  out.reserve(in.size() * 3 / 2 + 16);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buf[4096];
  bool ok = true;
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    const size_t rc = ::iconv(cd, &src, &left, &dst, &room);
    // Appended before rc is looked at, since iconv may have converted a good stretch before it
    // stopped. It also moves src and left on, so after E2BIG the next round carries on with an
    // emptied buffer.
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno == EILSEQ || errno == EINVAL) {
      // EINVAL: a lead byte at the very end without its trail byte.
      appendUtf8(out, kReplacement);
      // Skipping one byte, not two, keeps a character that follows a stray lead byte: 0x81 0x20
      // gives U+FFFD and then a space.
      ++src;
      --left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      continue;
    }
    ok = false;
    break;
  }
  ::iconv_close(cd);
  return ok;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The minimum for each length catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string decodeUTF16(std::string_view bytes, bool littleEndian) {
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> char16_t {
    const auto lo = static_cast<unsigned char>(bytes[2 * k + (littleEndian ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(bytes[2 * k + (littleEndian ? 1 : 0)]);
    return static_cast<char16_t>((hi << 8) | lo);
  };
  std::string out;
  out.reserve(units * 3 / 2);
  for (size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char16_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : static_cast<char32_t>(u));
  }
  return out;
}

std::string DecodeText(std::string_view b) {
  auto starts = [&](std::string_view mark) { return b.substr(0, mark.size()) == mark; };
  if (b.size() >= 3 && starts("\xEF\xBB\xBF")) return std::string(b.substr(3));
  if (b.size() >= 2 && starts("\xFF\xFE")) return decodeUTF16(b.substr(2), true);
  if (b.size() >= 2 && starts("\xFE\xFF")) return decodeUTF16(b.substr(2), false);
  // Must come before GBK, because many UTF-8 sequences are also valid GBK pairs and would turn
  // into wrong characters without an error.
  if (isValidUTF8(b)) return std::string(b);
  std::string out;
  if (decodeGBK(b, out)) return out;
  return std::string(b);
}

}  // namespace velloran::base
