// Thumbnails of pictures held in memory: decode (PNG, JPEG, GIF's first frame), shrink with
// nearest-neighbour sampling over opaque white, encode as a baseline JPEG.
//
// Nothing is decoded larger than it has to be. The declared size is read from the header first and
// a picture above `maxPixels` is refused before any pixel is decoded. JPEGs are decoded through
// TurboJPEG's DCT scaling (1/2, 1/4, 1/8) to the smallest size still at least as large as the
// thumbnail, and PNG rows stream through the sampler, so only the rows the thumbnail uses are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::base {

enum class ThumbFormat { Png, Jpeg, Gif };

struct ThumbOptions {
  int maxSide = 512;
  int quality = 80;
  int64_t maxPixels = 64'000'000;  // declared sizes above this are refused unread
};

enum class ThumbOutcome {
  Written,     // `jpeg` holds the thumbnail
  Undecodable, // not a picture of that format, or broken
  TooLarge,    // the header declares more than maxPixels
  EncodeFailed,
};

struct ThumbResult {
  ThumbOutcome outcome = ThumbOutcome::Undecodable;
  std::string jpeg;
  int width = 0, height = 0;  // of the thumbnail
};

ThumbResult makeThumbnail(std::string_view bytes, ThumbFormat format, const ThumbOptions& opts = {});

// The thumbnail's size for a w × h picture: unchanged when both sides fit, else the longer side
// becomes maxSide and the other is scaled in integer arithmetic, rounded down, at least 1.
std::pair<int, int> thumbSize(int w, int h, int maxSide);

// `rgb` (w × h, 3 bytes a pixel, rows packed) as a baseline 4:2:0 JPEG into `out`.
bool encodeRgbJpeg(const std::vector<unsigned char>& rgb, int w, int h, int quality, std::string& out);

}  // namespace velloran::base
