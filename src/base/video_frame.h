// One frame of a video file as a small JPEG, decoded by GStreamer (the same framework the window's
// web view plays video with, so whatever the window can play, this can read).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace velloran::base {

struct VideoFrameOptions {
  double atSeconds = 1.0;  // where to look; a video shorter than twice this is looked at halfway
  int maxWidth = 240;      // the JPEG's width at most (its height follows the picture)
  int quality = 80;
  int timeoutMs = 5000;    // for each step: opening, seeking, decoding
};

struct VideoFrame {
  std::string jpeg;
  int width = 0, height = 0;
  int64_t durationMs = 0;
};

// A frame at `atSeconds`, or the first of the next two seconds that is not black. Fails with a
// message for a file that is missing, not a video, or that GStreamer cannot decode.
Result<VideoFrame> videoFrame(const std::string& path, const VideoFrameOptions& opts = {});

}  // namespace velloran::base
