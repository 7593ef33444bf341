// Where finished videos are fetched: the download gateway, which serves a job's video to the
// account that owns it (/v1/videos/<id>/content), and the object store's copy of it (/r2/...),
// which asks for nothing. The store also holds generated objects of any size for tools and
// benchmarks. Both serve byte ranges themselves, stream every body from the generator without
// holding it, and misbehave as their source knob says.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "blob.h"
#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 256 * 1024;
constexpr int64_t kBlobMaxBytes = int64_t{64} << 30;
// Waits are cut into slices this long, so that a client that hangs up, or a stop, ends them
// soon.
constexpr std::chrono::milliseconds kWaitSlice{50};
// A paced body goes out in pieces of this share of a second: smooth at any rate.
constexpr int64_t kPaceSlicesPerSecond = 50;
// Generated objects were stored on 2025-01-01, like the rest of the seeded world.
constexpr int64_t kBlobStoredS = 1735689600;

// What a path names: generated content of a given length.
struct Object {
  std::string seed;
  int64_t size = 0;
  std::string contentType;
  int64_t modifiedS = 0;  // Unix seconds
  bool clip = false;      // a video a player decodes (see Content)

  Content content() const { return Content{seed, size, clip}; }
};

// Bytes [first, first + length) of an object.
struct Span {
  int64_t first = 0;
  int64_t length = 0;
};

enum class RangeAsk { kWhole, kOne, kUnsatisfiable };

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseCount(std::string_view s, int64_t& out) {
  // 18 digits cannot overflow; no object is that long anyway.
  if (s.empty() || s.size() > 18) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Reads a Range header against an object of `total` bytes. Anything but one well-formed byte
// range asks for the whole object; so do several ranges, which a server may answer whole. (A
// header the server library cannot parse at all it answers with 416 before any face runs.)
RangeAsk parseRange(std::string_view header, int64_t total, Span& out) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeAsk::kWhole;
  const std::string_view ranges = trim(header.substr(kUnit.size()));
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos)
    return RangeAsk::kWhole;
  const std::string_view a = trim(ranges.substr(0, dash));
  const std::string_view b = trim(ranges.substr(dash + 1));
  int64_t first = 0, last = 0;
  if (a.empty()) {
    // "-n": the last n bytes.
    if (!parseCount(b, last)) return RangeAsk::kWhole;
    if (last == 0 || total == 0) return RangeAsk::kUnsatisfiable;
    out = {std::max<int64_t>(0, total - last), std::min(last, total)};
    return RangeAsk::kOne;
  }
  if (!parseCount(a, first)) return RangeAsk::kWhole;
  if (!b.empty() && (!parseCount(b, last) || last < first)) return RangeAsk::kWhole;
  if (first >= total) return RangeAsk::kUnsatisfiable;
  last = b.empty() ? total - 1 : std::min(last, total - 1);
  out = {first, last - first + 1};
  return RangeAsk::kOne;
}

std::string httpDate(int64_t unixS) {
  // Formatted by hand: strftime would follow the process locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = unixS;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string contentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, const char*> kTypes[] = {
      {".mp4", "video/mp4"}, {".bin", "application/octet-stream"}};
  for (const auto& [ext, type] : kTypes) {
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

// Waits d unless the client hangs up (fd < 0: not watched) or the service stops; false then.
bool waitFor(Knobs& knobs, Clock::duration d, int fd) {
  for (auto end = Clock::now() + d;;) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    const auto slice = std::min<Clock::duration>(left, kWaitSlice);
    if (!knobs.pause(std::chrono::duration_cast<std::chrono::milliseconds>(slice) +
                     std::chrono::milliseconds(1)))
      return false;
    if (fd >= 0 && peerClosed(fd)) return false;
  }
}

// One answer's body, fed to the server library block by block.
class Body {
 public:
  Body(Knobs& knobs, Source source, Content content, int64_t start, int64_t sendable,
       const SourceKnob& knob, int fd)
      : knobs_(knobs),
        source_(source),
        content_(std::move(content)),
        start_(start),
        sendable_(sendable),
        knob_(knob),
        fd_(fd) {}

  // `offset` counts from the body's first byte. False ends the answer and, short of its declared
  // length, the connection.
  bool feed(int64_t offset, size_t wanted, httplib::DataSink& sink) {
    if (offset >= sendable_) return false;
    int64_t n =
        std::min<int64_t>({static_cast<int64_t>(wanted), int64_t{kBlock}, sendable_ - offset});
    if (knob_.silenceMs > 0 && !silenced_) {
      if (offset >= knob_.silenceAfterBytes) {
        silenced_ = true;
        if (!waitFor(knobs_, std::chrono::milliseconds(knob_.silenceMs), fd_)) return false;
      } else {
        n = std::min(n, knob_.silenceAfterBytes - offset);
      }
    }
    if (knob_.rateBytesPerSec > 0) {
      n = std::min(n, std::max<int64_t>(1, knob_.rateBytesPerSec / kPaceSlicesPerSecond));
      // Each piece is due when the pieces before it would have taken at the rate; after a
      // silence the schedule starts again rather than bursting to catch up.
      const auto now = Clock::now();
      if (due_ < now) due_ = now;
      if (!waitFor(knobs_, due_ - now, fd_)) return false;
      due_ += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(n) / knob_.rateBytesPerSec));
    }
    if (!sink.is_writable()) return false;
    if (buf_.empty()) buf_.resize(kBlock);
    contentFill(content_, start_ + offset, buf_.data(), static_cast<size_t>(n));
    // Counted before the write: once a client holds the bytes, the counter already shows them.
    knobs_.countSourceBytes(source_, n);
    return sink.write(buf_.data(), static_cast<size_t>(n));
  }

 private:
  Knobs& knobs_;
  Source source_;
  Content content_;
  int64_t start_;     // the object offset of the body's first byte
  int64_t sendable_;  // bytes sent before the body ends, at most the declared length
  SourceKnob knob_;
  int fd_;
  bool silenced_ = false;
  Clock::time_point due_{};
  std::vector<char> buf_;
};

void sendSourceFault(httplib::Response& res, int status) {
  sendError(res, status, "source_unavailable", "下载源暂时不可用，请稍后重试");
}

// A job's video on either source, or why there is none.
enum class Lookup { kFound, kNoKey, kNoJob, kNotReady, kFailed };

Object videoOf(const Job& job, int64_t videoBytes, bool clip, int64_t nowMs) {
  return Object{job.id, videoBytes, "video/mp4", jobEndedMs(job, nowMs) / 1000, clip};
}

// One account's job `id` as a video to serve: found (with `obj` filled), missing, not ready or failed.
Lookup lookUpVideo(State& s, int64_t userId, const std::string& id, int64_t videoBytes, bool clip,
                   int64_t nowMs, Object& obj) {
  // Another account's job is answered like one that does not exist.
  const Job* job = s.jobOf(userId, id);
  if (job == nullptr) return Lookup::kNoJob;
  switch (jobPhase(*job, nowMs)) {
    case JobPhase::kCompleted:
      obj = videoOf(*job, videoBytes, clip, nowMs);
      return Lookup::kFound;
    case JobPhase::kFailed:
      return Lookup::kFailed;
    default:
      return Lookup::kNotReady;
  }
}

class DownloadFace {
 public:
  explicit DownloadFace(FaceContext& ctx) : ctx_(ctx), knobs_(ctx.knobs()) {}

  void gateway(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const auto turn = arrive(Source::kGateway, req, res);
    if (!turn) return;
    const int64_t now = knobs_.virtualNowMs();
    const int64_t videoBytes = knobs_.videoBytes();
    const bool clip = knobs_.videoClip();
    Object obj;
    const Lookup found = ctx_.withState([&](State& s) {
      const Account* a = requestAccount(s, req);
      if (a == nullptr) return Lookup::kNoKey;
      return lookUpVideo(s, a->id, id, videoBytes, clip, now, obj);
    });
    switch (found) {
      case Lookup::kNoKey:
        return sendError(res, 401, "unauthorized", "令牌无效");
      case Lookup::kNoJob:
        return sendError(res, 404, "task_not_found", "任务不存在");
      case Lookup::kNotReady:
        return sendError(res, 404, "video_not_ready", "视频尚未生成完成");
      case Lookup::kFailed:
        return sendError(res, 404, "video_not_ready", "任务已失败，没有视频");
      case Lookup::kFound:
        break;
    }
    serve(Source::kGateway, req, res, std::move(obj), *turn);
  }

  // The browser's download of its own finished video: signed in by the session cookie (or a panel
  // access token), served from the copy store, which the page cannot reach by itself. Refusals
  // carry `message` at the top, where the page looks for the text to show.
  void owned(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const auto user = panelUser(ctx_, req, res);
    if (!user) return;
    const int64_t now = knobs_.virtualNowMs();
    const int64_t videoBytes = knobs_.videoBytes();
    const bool clip = knobs_.videoClip();
    Object obj;
    const Lookup found = ctx_.withState([&](State& s) { return lookUpVideo(s, *user, id, videoBytes, clip, now, obj); });
    auto refuse = [&](int status, const char* code, const std::string& message) {
      sendJson(res, status,
               Json{{"message", message}, {"error", {{"code", code}, {"message", message}}}});
    };
    switch (found) {
      case Lookup::kNoKey:
      case Lookup::kNoJob:
        return refuse(404, "task_not_found", "任务不存在");
      case Lookup::kNotReady:
        return refuse(409, "video_not_ready", "视频尚未生成完成");
      case Lookup::kFailed:
        return refuse(409, "video_not_ready", "任务已失败，没有视频");
      case Lookup::kFound:
        break;
    }
    const auto turn = arrive(Source::kStore, req, res);
    if (!turn) return;
    // The id is the one asked for; a seeded job may carry any text, and a quote or a line break
    // must not reach the header.
    std::string name = id;
    for (char& c : name) {
      const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
      if (!plain) c = '_';
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + ".mp4\"");
    res.set_header("Cache-Control", "no-store");
    serve(Source::kStore, req, res, std::move(obj), *turn);
  }

  void storeCopy(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const auto turn = arrive(Source::kStore, req, res);
    if (!turn) return;
    constexpr std::string_view kExt = ".mp4";
    const bool copyIds = knobs_.copyIds();
    const int64_t now = knobs_.virtualNowMs();
    const int64_t videoBytes = knobs_.videoBytes();
    const bool clip = knobs_.videoClip();
    std::optional<Object> obj;
    if (name.size() > kExt.size() && name.ends_with(kExt)) {
      const std::string_view key = std::string_view(name).substr(0, name.size() - kExt.size());
      ctx_.withState([&](State& s) {
        for (const Job& job : s.jobs) {
          if ((copyIds ? videoCopyId(job.id) : job.id) != key) continue;
          if (jobPhase(job, now) == JobPhase::kCompleted) obj = videoOf(job, videoBytes, clip, now);
          return;
        }
      });
    }
    if (!obj) return sendError(res, 404, "not_found", "对象不存在");
    serve(Source::kStore, req, res, std::move(*obj), *turn);
  }

  void storeBlob(const httplib::Request& req, httplib::Response& res) {
    const std::string size = req.matches[1];
    const std::string seed = req.matches[2];
    const auto turn = arrive(Source::kStore, req, res);
    if (!turn) return;
    int64_t n = 0;
    if (!parseCount(size, n) || n > kBlobMaxBytes)
      return sendError(res, 404, "not_found", "对象不存在");
    serve(Source::kStore, req, res, Object{seed, n, contentTypeOf(".bin"), kBlobStoredS}, *turn);
  }

 private:
  // Counts the request, makes it wait as long as the knob says, and answers it with the knob's
  // failure when this is the request to fail. Nothing when it has been answered (or its client
  // is gone).
  std::optional<SourceTurn> arrive(Source source, const httplib::Request& req,
                                   httplib::Response& res) {
    const bool ranged = req.method == "GET" && req.has_header("Range");
    SourceTurn turn = knobs_.sourceTurn(source, ranged);
    if (turn.knob.latencyMs > 0 &&
        !waitFor(knobs_, std::chrono::milliseconds(turn.knob.latencyMs), connectionSocket(req))) {
      res.status = 503;  // nobody reads it: the client left, or the service is stopping
      return std::nullopt;
    }
    if (turn.fail) {
      sendSourceFault(res, turn.knob.failStatus);
      return std::nullopt;
    }
    if (turn.knob.head404 && req.method == "HEAD") {
      sendError(res, 404, "not_found", "对象不存在");
      return std::nullopt;
    }
    return turn;
  }

  std::string etag(Source source, const Object& obj, const SourceKnob& knob) const {
    const std::string key = obj.seed + ":" + std::to_string(obj.size);
    // The gateway's tag names a version without being a digest of it: a client must not take
    // it for one.
    if (source == Source::kGateway) return "W/\"gw-" + base::md5Hex(key).substr(0, 16) + "\"";
    const std::string md5 = contentMD5(obj.content());
    return "\"" + (knob.wrongEtag ? base::md5Hex("not " + md5) : md5) + "\"";
  }

  void serve(Source source, const httplib::Request& req, httplib::Response& res, Object obj,
             const SourceTurn& turn) {
    const SourceKnob& knob = turn.knob;
    if (turn.sizeChanged) {
      // Another file under the same name: not one byte need agree with the one served before.
      obj.size = std::max<int64_t>(0, obj.size + knob.sizeDelta);
      obj.seed += "#" + std::to_string(obj.size);
      obj.modifiedS += 3600;
    }
    const int64_t total = obj.size;
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", etag(source, obj, knob));
    if (source == Source::kStore) res.set_header("Last-Modified", httpDate(obj.modifiedS));
    const char* type = obj.contentType.c_str();

    if (req.method == "HEAD") {
      res.status = 200;
      if (total == 0) return res.set_content("", type);
      // Declares the length; the server library sends no body to a HEAD.
      res.set_content_provider(static_cast<size_t>(total), type,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }

    Span span{0, total};
    const RangeAsk ask = knob.ignoreRange ? RangeAsk::kWhole
                                          : parseRange(req.get_header_value("Range"), total, span);
    if (ask == RangeAsk::kUnsatisfiable) {
      sendError(res, 416, "range_not_satisfiable", "请求的范围无效");
      res.set_header("Content-Range", "bytes */" + std::to_string(total));
      return;
    }
    int64_t declared = span.length;
    if (ask == RangeAsk::kOne) {
      res.status = 206;
      if (knob.contentRange == SourceKnob::ContentRange::kWrong && total > 1) {
        // One byte off, the way a broken proxy gets it wrong.
        span.first += span.first > 0 ? -1 : 1;
        span.length = std::min(span.length, total - span.first);
      }
      if (knob.contentRange != SourceKnob::ContentRange::kMissing) {
        res.set_header("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                            std::to_string(span.first + span.length - 1) + "/" +
                                            std::to_string(total));
      }
      declared = span.length + knob.overLongBytes;
    } else {
      res.status = 200;
    }
    if (declared == 0) return res.set_content("", type);
    const int64_t sendable =
        knob.shortBodyBytes > 0 ? std::min(knob.shortBodyBytes, declared) : declared;
    const bool waits = knob.rateBytesPerSec > 0 || knob.silenceMs > 0;
    auto body = std::make_shared<Body>(knobs_, source, obj.content(), span.first, sendable, knob,
                                       waits ? connectionSocket(req) : -1);
    res.set_content_provider(static_cast<size_t>(declared), type,
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return body->feed(static_cast<int64_t>(offset), length, sink);
                             });
  }

  FaceContext& ctx_;
  Knobs& knobs_;
};

}  // namespace

void registerDownloadFace(FaceContext& ctx) {
  auto face = std::make_shared<DownloadFace>(ctx);
  // GET routes answer HEAD as well: the server library sends HEAD to them.
  ctx.get(R"(/v1/videos/([^/]+)/content)",
          [face](const httplib::Request& req, httplib::Response& res) { face->gateway(req, res); });
  ctx.get(R"(/bff/download/([^/]+))",
          [face](const httplib::Request& req, httplib::Response& res) { face->owned(req, res); });
  ctx.get(
      R"(/r2/blob/(\d+)/([^/]+)\.bin)",
      [face](const httplib::Request& req, httplib::Response& res) { face->storeBlob(req, res); });
  ctx.get(R"(/r2/([^/]+))", [face](const httplib::Request& req, httplib::Response& res) {
    face->storeCopy(req, res);
  });
}

}  // namespace velloran::devservice
