// What tests have asked of the dev service: injected faults, rate limits, replaced records of
// /caps, the job clock, feature switches, and the log of what clients sent. Set over the control
// API (/__dev/...) or, in-process, through these methods; both end here. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velloran::devservice {

// "/caps" matches that path only; "/api/*" every path that starts with "/api/".
bool pathMatches(const std::string& pattern, const std::string& path);

enum class LengthFault { kNone, kWrong, kMissing };

struct Fault {
  std::string path;    // exact, or a prefix ending in "*"
  std::string method;  // upper case; empty: any
  int status = 0;      // 0: the face answers
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<int64_t> count;  // requests it still applies to; absent: until cleared
  int64_t delayMs = 0;
  bool stall =
      false;  // never answer; the connection is closed when the client gives up or on reset/stop
  bool drop = false;  // let the face do its work, then close the connection without an answer
  LengthFault contentLength = LengthFault::kNone;

  bool matches(const std::string& method, const std::string& path) const;
  base::Json toJson() const;
  static base::Result<Fault> fromJson(const base::Json& j);
};

struct RateLimit {
  std::string path;  // as Fault::path
  double perSecond = 0;
};

// A /caps record that a knob may replace. Built-in: the service's own; omitted: the key is left
// out.
struct RecordKnob {
  enum class Mode { kBuiltIn, kReplaced, kOmitted };
  Mode mode = Mode::kBuiltIn;
  base::Json value;
};

// The client policy /caps sends unless a knob replaces it: every field, at its default.
base::Json defaultClientPolicy();

class Knobs {
 public:
  Knobs();

  // Everything back to nothing set; waiting stalls end.
  void reset();

  void addFault(Fault f);
  // Also ends the stalls waiting now.
  void clearFaults();
  std::vector<Fault> faults() const;
  // The first fault that applies to this request, counted as used.
  std::optional<Fault> takeFault(const std::string& method, const std::string& path);

  // A rule for the same path replaces the earlier one; a negative rate removes it.
  void setRateLimit(RateLimit r);
  void clearRateLimits();
  // False when a rule for the path has no request left in this second.
  bool admit(const std::string& path);

  RecordKnob policy() const;
  void setPolicy(RecordKnob k);
  // Applies a JSON merge patch to the current record (the built-in one when none is set).
  void patchPolicy(const base::Json& patch);
  RecordKnob ui() const;
  void setUI(RecordKnob k);

  // The jobs' clock: milliseconds that run `speed` times as fast as real ones, and can be jumped.
  double speed() const;
  void setSpeed(double speed);
  void advance(int64_t ms);
  int64_t virtualNowMs() const;

  // Switches for the faces: a patch of name → value; a null value removes the name.
  void patchFeatures(const base::Json& patch);
  base::Json features() const;
  bool feature(const std::string& name, bool fallback) const;

  // How long panel access tokens issued from now on stay valid; seconds from 0 (0: expired the
  // moment they are issued). nullopt goes back to the default.
  static constexpr int64_t kDefaultAccessLifetimeS = 900;
  void setAccessLifetime(std::optional<int64_t> seconds);
  int64_t accessLifetimeS() const;

  struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t bodySize = 0;
    std::optional<std::string> body;
  };
  void logRequest(LoggedRequest r);
  // Oldest first; only requests whose path starts with `pathPrefix`.
  base::Json requests(const std::string& pathPrefix = "") const;
  void clearRequests();

  base::Json snapshot() const;

  // Waits. Both end early when the service stops; stalls end on reset and on clearFaults too, or
  // when `peerGone` says the client has given up (asked a few times a second).
  void pause(std::chrono::milliseconds d);
  void waitUntilReleased(const std::function<bool()>& peerGone);
  // Requests being held by a stall right now.
  int stalled() const;
  void beginStop();
  void endStop();

 private:
  struct Bucket {
    RateLimit rule;
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
  };

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t epoch_ = 0;  // bumped to release stalls
  int stalled_ = 0;

  std::vector<Fault> faults_;
  std::vector<Bucket> buckets_;
  RecordKnob policy_;
  RecordKnob ui_;
  double speed_ = 1.0;
  int64_t virtualBase_ = 0;
  std::chrono::steady_clock::time_point realBase_;
  base::Json features_ = base::Json::object();
  int64_t accessLifetimeS_ = kDefaultAccessLifetimeS;

  std::deque<base::Json> log_;
  uint64_t logSeq_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace velloran::devservice
