// Mutated PNGs almost never carry a right chunk CRC, and libpng stops at the first wrong one, so a
// fuzzer would only ever test the CRC check. The harness rewrites every chunk's CRC before the
// bytes reach the reader; everything else stays as mutated.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace velloran::fuzz {

inline void fixPngCrcs(std::string& png) {
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const uint64_t len = (uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (len > png.size() - at - 12) return;
    const uLong crc = ::crc32(0, p + 4, static_cast<uInt>(len + 4));
    auto* c = reinterpret_cast<unsigned char*>(png.data() + at + 8 + len);
    c[0] = static_cast<unsigned char>(crc >> 24);
    c[1] = static_cast<unsigned char>(crc >> 16);
    c[2] = static_cast<unsigned char>(crc >> 8);
    c[3] = static_cast<unsigned char>(crc);
    at += 12 + len;
  }
}

}  // namespace velloran::fuzz
