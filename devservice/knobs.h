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
  // The share of matching requests it applies to (a soak's random faults); the others go on to
  // the next fault. `count` counts only the requests it applied to.
  double chance = 1.0;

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

// The two places a finished video is fetched from: the download gateway (/v1/videos/<id>/content)
// and the object store's copy (/r2/...).
enum class Source { kGateway, kStore };
// "gateway" or "store".
const char* sourceName(Source s);
std::optional<Source> sourceByName(const std::string& name);

// How one download source misbehaves. Counts ("the n-th request") run from the moment the knob is
// set, so a test states its script without caring what came before.
struct SourceKnob {
  enum class ContentRange { kOk, kMissing, kWrong };

  int64_t latencyMs = 0;        // wait before the headers
  int64_t rateBytesPerSec = 0;  // cap on each answer's body; 0: none
  bool ignoreRange = false;     // 200 and the whole body, Range or not
  // kMissing: 206 without Content-Range; kWrong: 206 whose Content-Range, and bytes, start
  // elsewhere than asked.
  ContentRange contentRange = ContentRange::kOk;
  int64_t shortBodyBytes = 0;  // >0: the full length declared, this much sent, then closed
  int64_t overLongBytes = 0;   // >0: a 206 carries this many bytes past the range asked
  int64_t silenceMs = 0;       // after silenceAfterBytes of a body, nothing for this long
  int64_t silenceAfterBytes = 0;
  int failStatus = 0;  // the failNth-th ranged request (from 1) answers this status
  int64_t failNth = 1;
  bool failEvery = false;  // ... and every ranged request after it
  bool wrongEtag = false;  // store: a well-formed MD5 ETag that is not the bytes'
  bool head404 = false;
  int64_t sizeDelta = 0;  // after sizeChangeAfter requests the object is size + sizeDelta long
  int64_t sizeChangeAfter = 0;
  std::optional<int64_t> count;  // requests it applies to; absent: until cleared

  base::Json toJson() const;
  static base::Result<SourceKnob> fromJson(const base::Json& j);
};

// What a source has served since its counters were last cleared.
struct SourceCounters {
  int64_t requests = 0;
  int64_t rangedRequests = 0;  // GETs carrying a Range header
  int64_t bodyBytes = 0;       // handed to the connection
  int64_t knobbed = 0;         // served while a knob was set
};

// What one request to a source is to meet, decided as it arrives.
struct SourceTurn {
  SourceKnob knob;           // the knob in force (all defaults when none is set)
  bool fail = false;         // answer knob.failStatus
  bool sizeChanged = false;  // serve the object at its changed size
};

// How the upload faces misbehave. What a frame fault already expresses is left to faults: a status
// for the next n form uploads, an answer lost after the asset is stored, a stall before the body.
struct UploadKnob {
  // "upload.r2Direct" in the features of /caps' client policy, over whatever the record says;
  // absent: the record decides.
  std::optional<bool> featureDirect;
  // A form upload stops reading its body after this many bytes, until the client gives up or
  // this is cleared.
  std::optional<int64_t> stallUploadAfterBytes;
  // How many more form uploads the stall holds, taken as each reaches the stall point; absent:
  // every one. At 0 new uploads read on while the ones already held stay held.
  std::optional<int64_t> stallUploadCount;
  int storePutStatus = 0;  // the object store refuses PUTs with this status and an XML error
  std::optional<int64_t> storePutCount;  // PUTs it applies to; absent: until cleared
  // Each upload body (form or store PUT) is read no faster than this, as over a user's uplink.
  std::optional<int64_t> bytesPerSecond;

  base::Json toJson() const;
  // A merge: a field present replaces the current one, null clears it; an unknown field is an
  // error, so that a misspelt knob does not pass as a service that behaves.
  static base::Result<UploadKnob> patched(UploadKnob current, const base::Json& patch);
};

// What the upload faces have seen since the last clear or reset.
struct UploadCounters {
  int64_t checks = 0;
  int64_t formUploads = 0;
  int64_t bytesReceived = 0;  // body bytes of form uploads and store PUTs, as read
  int64_t presigns = 0;
  int64_t puts = 0;
  int64_t completes = 0;
  int64_t peakInFlight = 0;  // the most upload bodies (form or store PUT) being read at once
};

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
  // A switch holding a number or a text (the faces' finer knobs); null when not set.
  base::Json featureValue(const std::string& name) const;

  // How long panel access tokens issued from now on stay valid; seconds from 0 (0: expired the
  // moment they are issued). nullopt goes back to the default.
  static constexpr int64_t kDefaultAccessLifetimeS = 900;
  void setAccessLifetime(std::optional<int64_t> seconds);
  int64_t accessLifetimeS() const;

  // Download sources. Setting a knob replaces the source's earlier one and starts its counts
  // afresh; clearing drops both knobs and every counter.
  void setSourceKnob(Source s, std::optional<SourceKnob> knob);
  std::optional<SourceKnob> sourceKnob(Source s) const;
  void clearSources();
  // Counts a request that has reached the source and says what it is to meet; a knob with a
  // count is used up here.
  SourceTurn sourceTurn(Source s, bool ranged);
  void countSourceBytes(Source s, int64_t n);
  SourceCounters sourceCounters(Source s) const;
  // {gateway: {knob, requests, rangedRequests, bodyBytes}, store: {...}}
  base::Json sources() const;

  // Finished videos: how long each is, whether the store's copy has an id of its own (and the job
  // answer an artifact naming it) or is kept under the task id, and whether each is a clip a
  // player decodes or computed bytes alone (see Content).
  static constexpr int64_t kDefaultVideoBytes = 6 << 20;
  int64_t videoBytes() const;
  void setVideoBytes(int64_t n);
  bool copyIds() const;
  void setCopyIds(bool on);
  bool videoClip() const;
  void setVideoClip(bool on);

  UploadKnob uploadKnob() const;
  void setUploadKnob(UploadKnob k);
  // Drops the knob and zeroes the counters.
  void clearUpload();
  void countUpload(int64_t UploadCounters::*field, int64_t n = 1);
  UploadCounters uploadCounters() const;
  // Around the reading of one upload body, for the in-flight peak.
  void uploadBegins();
  void uploadEnds();
  // The status a store PUT arriving now is to be refused with, 0 for none; uses up one count.
  int takeStorePutStatus();
  // Whether a form upload that has reached the stall point is held (uses up one of the count).
  bool takeUploadStall();
  // {knob, counters}
  base::Json upload() const;

  struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t bodySize = 0;
    std::optional<std::string> body;
  };
  // Credentials and password fields are hidden as the entry is stored (README: the request log).
  void logRequest(LoggedRequest r);
  // Oldest first; only requests whose path starts with `pathPrefix`.
  base::Json requests(const std::string& pathPrefix = "") const;
  void clearRequests();

  base::Json snapshot() const;

  // Waits. Both end early when the service stops; stalls end on reset and on clearFaults too, or
  // when `peerGone` says the client has given up (asked a few times a second).
  // pause answers false when it was the stop that ended it.
  bool pause(std::chrono::milliseconds d);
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
  int64_t faultsApplied_ = 0;
  int64_t rateLimited_ = 0;
  uint64_t chanceState_ = 0x9E3779B97F4A7C15ull;  // a fault's draw; any sequence will do
  RecordKnob policy_;
  RecordKnob ui_;
  double speed_ = 1.0;
  int64_t virtualBase_ = 0;
  std::chrono::steady_clock::time_point realBase_;
  base::Json features_ = base::Json::object();
  int64_t accessLifetimeS_ = kDefaultAccessLifetimeS;

  struct SourceSlot {
    std::optional<SourceKnob> knob;
    int64_t seen = 0;         // requests since the knob was set
    int64_t rangedSeen = 0;   // ranged ones among them
    SourceCounters counters;  // since the last clear
  };
  SourceSlot sources_[2];
  base::Json sourcesLocked() const;
  int64_t videoBytes_ = kDefaultVideoBytes;
  bool copyIds_ = true;
  bool videoClip_ = true;
  UploadKnob upload_;
  UploadCounters uploadCounters_;
  int64_t uploadsInFlight_ = 0;  // not cleared with the counters: bodies still being read
  base::Json uploadLocked() const;

  std::deque<base::Json> log_;
  uint64_t logSeq_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace velloran::devservice
