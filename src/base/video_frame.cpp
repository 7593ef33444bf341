/*
 * Opens a video in a GStreamer pipeline that is paused, never played, and takes still frames from
 * its appsink. videoFrame builds the pipeline, waits for it to preroll, asks for the duration,
 * then seeks up to three times until a frame is bright enough, and hands the shrunk pixels to
 * encodeRgbJpeg. After the pause and after each seek, settle has to succeed before takeFrame may
 * pull, since GStreamer does that work on its own threads. When one of these steps fails, busError
 * looks for the reason on the pipeline's bus. Only the result of starting GStreamer is shared
 * between calls.
 */
#include "base/video_frame.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/thumbnail.h"

namespace velloran::base {

namespace {

// Below this mean brightness (0..255) a frame counts as black and a later one is tried.
constexpr double kBlackMean = 12.0;

// Starts GStreamer once per process, even when several threads arrive together. The outcome is
// kept, so after a failed start every later call reports the same reason without trying again.
bool gstReady(std::string& why) {
  static std::once_flag once;
  static bool ok = false;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    ok = gst_init_check(nullptr, nullptr, &err) != FALSE;
    if (!ok) failure = err != nullptr ? err->message : "GStreamer did not start";
    if (err != nullptr) g_error_free(err);
  });
  why = failure;
  return ok;
}

// Frees its pointer with the given function on every way out of the scope. Copying is deleted
// because two owners would free it twice; a null pointer is allowed and left alone.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* ptr) : p(ptr) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};

void unrefObject(GstElement* e) { gst_object_unref(e); }
void unrefBus(GstBus* b) { gst_object_unref(b); }
void unrefSample(GstSample* s) { gst_sample_unref(s); }
void freeText(gchar* s) { g_free(s); }

// Why the pipeline stopped, from its bus, or `fallback`.
std::string busError(GstElement* pipeline, const char* fallback) {
  Owned<GstBus, unrefBus> bus(gst_element_get_bus(pipeline));
  GstMessage* msg = gst_bus_pop_filtered(bus.p, GST_MESSAGE_ERROR);
  if (msg == nullptr) return fallback;
  GError* err = nullptr;
  gst_message_parse_error(msg, &err, nullptr);
  std::string text = err != nullptr ? err->message : fallback;
  if (err != nullptr) g_error_free(err);
  gst_message_unref(msg);
  return text;
}

// True only once the state change has completed; a timeout gives GST_STATE_CHANGE_ASYNC and so
// counts as failure.
bool settle(GstElement* pipeline, int timeoutMs) {
  GstState state;
  return gst_element_get_state(pipeline, &state, nullptr, GstClockTime(timeoutMs) * GST_MSECOND) ==
         GST_STATE_CHANGE_SUCCESS;
}

struct Picture {
  std::vector<unsigned char> rgb;
  int w = 0, h = 0;
};

// The prerolled frame, shrunk (nearest neighbour) to at most `maxWidth` across.
bool takeFrame(GstElement* sink, int maxWidth, int timeoutMs, Picture& out) {
  Owned<GstSample, unrefSample> sample(
      gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), GstClockTime(timeoutMs) * GST_MSECOND));
  if (sample.p == nullptr) return false;
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample.p))) return false;
  GstBuffer* buf = gst_sample_get_buffer(sample.p);
  GstMapInfo map;
  if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_READ)) return false;
  const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
  const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  out.w = std::max(1, std::min(w, maxWidth));
  // Keeps the aspect ratio, rounding down: 1920 x 1080 at 240 across becomes 240 x 135.
  out.h = std::max(1, static_cast<int>(static_cast<int64_t>(h) * out.w / std::max(1, w)));
  out.rgb.resize(static_cast<size_t>(out.w) * out.h * 3);
  const bool fits = static_cast<size_t>(stride) * h <= map.size && w > 0 && h > 0;
  if (fits) {
    for (int y = 0; y < out.h; ++y) {
      // Steps by stride, not by w * 3, because rows may be padded at the end.
      const unsigned char* row = map.data + static_cast<size_t>(y * h / out.h) * stride;
      unsigned char* dst = out.rgb.data() + static_cast<size_t>(y) * out.w * 3;
      for (int x = 0; x < out.w; ++x) std::copy_n(row + static_cast<size_t>(x * w / out.w) * 3, 3, dst + x * 3);
    }
  }
  gst_buffer_unmap(buf, &map);
  return fits;
}

double meanBrightness(const Picture& p) {
  if (p.rgb.empty()) return 0;
  uint64_t sum = 0;
  for (unsigned char c : p.rgb) sum += c;
  return static_cast<double>(sum) / static_cast<double>(p.rgb.size());
}

}  // namespace

Result<VideoFrame> videoFrame(const std::string& path, const VideoFrameOptions& opts) {
  std::string why;
  if (!gstReady(why)) return Error("无法解码视频: " + why);
  GError* err = nullptr;
  Owned<gchar, freeText> uri(gst_filename_to_uri(path.c_str(), &err));
  if (uri.p == nullptr) {
    std::string text = err != nullptr ? err->message : "bad path";
    if (err != nullptr) g_error_free(err);
    return Error("无法读取视频: " + text);
  }
  // Only video is decoded: a sound track would need a sink of its own to preroll.
  Owned<GstElement, unrefObject> pipeline(gst_parse_launch(
      "uridecodebin name=src caps=\"video/x-raw(ANY)\" expose-all-streams=false ! videoconvert ! "
      "video/x-raw,format=RGB ! appsink name=sink sync=false max-buffers=1",
      &err));
  if (err != nullptr) {
    std::string text = err->message;
    g_error_free(err);
    return Error("无法解码视频: " + text);
  }
  Owned<GstElement, unrefObject> src(gst_bin_get_by_name(GST_BIN(pipeline.p), "src"));
  Owned<GstElement, unrefObject> sink(gst_bin_get_by_name(GST_BIN(pipeline.p), "sink"));
  g_object_set(src.p, "uri", uri.p, nullptr);

  // Declared after the three element owners, so it is destroyed first: the pipeline must be in the
  // NULL state before its last reference goes.
  struct Stop {
    GstElement* p;
    ~Stop() { gst_element_set_state(p, GST_STATE_NULL); }
  } stop{pipeline.p};
  gst_element_set_state(pipeline.p, GST_STATE_PAUSED);
  if (!settle(pipeline.p, opts.timeoutMs)) return Error("无法解码视频: " + busError(pipeline.p, "打开超时"));

  VideoFrame out;
  gint64 duration = 0;
  if (gst_element_query_duration(pipeline.p, GST_FORMAT_TIME, &duration) && duration > 0) {
    out.durationMs = duration / GST_MSECOND;
  }
  double at = opts.atSeconds;
  // Half the length, from milliseconds to seconds: a 1200 ms video is first looked at no later
  // than 0.6 s, so the first attempt never falls past the end.
  if (out.durationMs > 0) at = std::min(at, static_cast<double>(out.durationMs) / 2000.0);
  Picture pic;
  // With the default start, a 2500 ms video is tried at 1.0 s and 2.0 s, and the loop stops at 3.0
  // s.
  for (int attempt = 0; attempt < 3; ++attempt, at += 1.0) {
    if (out.durationMs > 0 && at * 1000 >= static_cast<double>(out.durationMs)) break;
    const auto where = static_cast<gint64>(at * GST_SECOND);
    if (!gst_element_seek_simple(pipeline.p, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), where) ||
        !settle(pipeline.p, opts.timeoutMs)) {
      // Only the first attempt may fail the call; later on, the dark frame already in pic is used.
      if (attempt == 0) return Error("无法解码视频: " + busError(pipeline.p, "定位失败"));
      break;
    }
    Picture next;
    if (!takeFrame(sink.p, opts.maxWidth, opts.timeoutMs, next)) {
      if (attempt == 0) return Error("无法解码视频: " + busError(pipeline.p, "没有画面"));
      break;
    }
    // Stored before the brightness test, so when every attempt is black the last frame taken is
    // still returned.
    pic = std::move(next);
    if (meanBrightness(pic) >= kBlackMean) break;
  }
  if (!encodeRgbJpeg(pic.rgb, pic.w, pic.h, opts.quality, out.jpeg)) return Error("无法生成封面");
  out.width = pic.w;
  out.height = pic.h;
  return out;
}

}  // namespace velloran::base
