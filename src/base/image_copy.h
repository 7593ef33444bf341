// A JPEG copy of a PNG, drawn over opaque black and shrunk to fit a longest side.
//
// The copy is made in one streaming pass: PNG rows are decoded, premultiplied and scaled across as
// they arrive, a small window of them is scaled down and handed to the JPEG encoder. Memory stays
// a few rows wide whatever the picture's size (interlaced PNGs excepted: they must be whole first).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace velloran::base {

struct JpegCopyOptions {
  int maxSide = 1920;    // the longer side is scaled down to this, never up
  int minSide = 320;     // a copy narrower or lower than this is not made
  int quality = 88;
  int64_t maxPixels = 100'000'000;  // declared sizes above this are not decoded at all
};

enum class JpegCopy {
  Written,     // the JPEG is complete in `out`
  Unreadable,  // not a PNG, or its data is broken
  TooLarge,    // the header declares more pixels than allowed
  TooSmall,    // the scaled copy would fall below minSide
  WriteFailed, // the encoder could not write
};

// Writes the PNG at `src` to `out` as a JPEG. On anything but Written, `out` holds garbage.
JpegCopy pngToJpeg(const std::string& src, std::FILE* out, const JpegCopyOptions& opts = {});

// The size a copy gets: unchanged when the longer side fits, otherwise scaled so it equals maxSide
// (each side rounded half up).
std::pair<int, int> fitWithin(int w, int h, int maxSide);

}  // namespace velloran::base
