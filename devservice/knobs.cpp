/*
 * Keeps the settings by which a test makes the service misbehave on purpose, along with its
 * counters and request log: faults, rate limits, a virtual clock, troubles in byte sources and
 * uploads, replaced records and feature switches. JSON comes in through parsers that answer with
 * an error text instead of a half-filled value. The stored state is then drawn on through calls
 * such as takeFault, admit and sourceTurn, which count or use up turns as they answer. One mutex
 * guards that state, and the helpers ending in Locked expect it to be held already. A condition
 * variable serves the waiting calls: clearing the faults or resetting moves an epoch that frees
 * stalled requests, and beginStop ends pauses as well.
 */
#include "knobs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <string_view>

#include "base/text.h"

namespace velloran::devservice {

using base::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Past this many entries the oldest is dropped, which bounds the memory of a long run; gaps at the
// start show in the entries' "seq", which keeps rising.
constexpr size_t kLogLimit = 1000;

// Wall-clock time, used to set the base of the virtual clock. Time that passes afterwards is
// measured with the steady Clock, so a change of the system time does not disturb it.
int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ASCII letters only, independent of the locale. It lets a fault written with "post" match a
// request whose method is "POST".
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool headerName(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// Tab is the one control character let through. The cast matters where char is signed: a UTF-8
// byte such as 0xE5 would be negative there, count as below 0x20 and be refused.
bool headerValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

}  // namespace

bool pathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

// An empty method stands for every method. The comparison is case-sensitive, and fromJson has
// already put the fault's side in upper case.
bool Fault::matches(const std::string& m, const std::string& p) const {
  return (method.empty() || method == m) && pathMatches(path, p);
}

// Writes the fields under the names fromJson reads and leaves out those at their defaults. For a
// stored fault "count" is what remains, because takeFault lowers it in place.
Json Fault::toJson() const {
  Json j = Json::object();
  j["path"] = path;
  if (!method.empty()) j["method"] = method;
  if (status != 0) j["status"] = status;
  if (body) j["body"] = *body;
  if (!headers.empty()) {
    Json h = Json::object();
    for (const auto& [k, v] : headers) h[k] = v;
    j["headers"] = h;
  }
  if (count) j["count"] = *count;
  if (delayMs != 0) j["delayMs"] = delayMs;
  if (stall) j["stall"] = true;
  if (drop) j["drop"] = true;
  if (contentLength == LengthFault::kWrong) j["contentLength"] = "wrong";
  if (contentLength == LengthFault::kMissing) j["contentLength"] = "missing";
  if (chance < 1.0) j["chance"] = chance;
  return j;
}

// Fills a fresh Fault and returns at the first problem, so a caller gets either a complete fault
// or a message. A field that is null counts as absent throughout.
base::Result<Fault> Fault::fromJson(const Json& j) {
  if (!j.is_object()) return base::Error("a fault is a JSON object");
  Fault f;
  // False means a wrong type and nothing else; an absent or null field gives true and leaves `out`
  // as it was. That is why the path needs its own test for being empty.
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!str("path", f.path) || f.path.empty() || f.path[0] != '/') {
    return base::Error(
        "path must be a path beginning with \"/\" (a trailing \"*\" makes it a prefix)");
  }
  if (!str("method", f.method)) return base::Error("method must be a string");
  f.method = upper(f.method);
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    // The type is tested first, so 200.5 or "200" is refused before the range is compared.
    if (!it->is_number_integer() || *it < 100 || *it > 599)
      return base::Error("status must be 100 to 599");
    f.status = it->get<int>();
  }
  if (auto it = j.find("body"); it != j.end() && !it->is_null()) {
    // A JSON value other than a string is sent as its encoding, which saves escaping in tests.
    f.body = it->is_string() ? it->get<std::string>() : base::encodeJson(*it);
  }
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error("headers must be an object of strings");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return base::Error("headers must be an object of strings");
      // A line break would let the knob write headers (or a body) of its own choosing.
      if (!headerName(k))
        return base::Error("header name " + base::encodeJson(k) + " is not an HTTP token");
      if (!headerValue(v.get_ref<const std::string&>()))
        return base::Error("the value of header " + k + " holds a control character");
      f.headers.emplace_back(k, v.get<std::string>());
    }
  }
  if (auto it = j.find("count"); it != j.end() && !it->is_null()) {
    // Zero is refused because takeFault lowers the count after choosing the fault, so a count of 0
    // would still apply once.
    if (!it->is_number_integer() || *it < 1)
      return base::Error("count must be a whole number from 1");
    f.count = it->get<int64_t>();
  }
  if (auto it = j.find("delayMs"); it != j.end() && !it->is_null()) {
    if (!it->is_number() || *it < 0) return base::Error("delayMs must be a number from 0");
    // Fractions are accepted and cut off: 1.9 becomes 1.
    f.delayMs = static_cast<int64_t>(it->get<double>());
  }
  if (!flag("stall", f.stall)) return base::Error("stall must be true or false");
  if (!flag("drop", f.drop)) return base::Error("drop must be true or false");
  // Stays empty when the field is absent, which leaves the length handling at its default.
  std::string length;
  if (!str("contentLength", length))
    return base::Error("contentLength must be \"wrong\" or \"missing\"");
  if (length == "wrong") {
    f.contentLength = LengthFault::kWrong;
  } else if (length == "missing") {
    f.contentLength = LengthFault::kMissing;
  } else if (!length.empty()) {
    return base::Error("contentLength must be \"wrong\" or \"missing\"");
  }
  if (auto it = j.find("chance"); it != j.end() && !it->is_null()) {
    // Zero is refused since such a fault could match but never fire. Exactly 1 means the same as
    // leaving the field out, and toJson then omits it.
    if (!it->is_number() || !(*it > 0.0) || *it > 1.0) return base::Error("chance must be a number above 0, at most 1");
    f.chance = it->get<double>();
  }
  return f;
}

// These names are also the keys of the answer sourcesLocked builds and the words sourceByName
// accepts, so the two functions have to change together.
const char* sourceName(Source s) { return s == Source::kGateway ? "gateway" : "store"; }

std::optional<Source> sourceByName(const std::string& name) {
  if (name == "gateway") return Source::kGateway;
  if (name == "store") return Source::kStore;
  return std::nullopt;
}

Json SourceKnob::toJson() const {
  // Only what differs from a well-behaved source, so a snapshot reads as the test's script.
  Json j = Json::object();
  if (latencyMs != 0) j["latencyMs"] = latencyMs;
  if (rateBytesPerSec != 0) j["rateBytesPerSec"] = rateBytesPerSec;
  if (ignoreRange) j["ignoreRange"] = true;
  if (contentRange == ContentRange::kMissing) j["contentRange"] = "missing";
  if (contentRange == ContentRange::kWrong) j["contentRange"] = "wrong";
  if (shortBodyBytes != 0) j["shortBodyBytes"] = shortBodyBytes;
  if (overLongBytes != 0) j["overLongBytes"] = overLongBytes;
  // The offset is written only with the silence it belongs to; an offset set without a silence
  // does not appear. The failure and size fields below follow the same pattern.
  if (silenceMs != 0) {
    j["silenceMs"] = silenceMs;
    j["silenceAfterBytes"] = silenceAfterBytes;
  }
  if (failStatus != 0) {
    j["failStatus"] = failStatus;
    j["failNth"] = failNth;
    if (failEvery) j["failEvery"] = true;
  }
  if (wrongEtag) j["wrongEtag"] = true;
  if (head404) j["head404"] = true;
  if (sizeDelta != 0) {
    j["sizeDelta"] = sizeDelta;
    j["sizeChangeAfter"] = sizeChangeAfter;
  }
  if (count) j["count"] = *count;
  return j;
}

// Unlike a fault, the number and flag fields are all read before an error is returned: `bad` keeps
// the first complaint in reading order, and the partly filled knob is then discarded.
base::Result<SourceKnob> SourceKnob::fromJson(const Json& j) {
  if (!j.is_object()) return base::Error("a source knob is a JSON object");
  // Has to list each field read below. One that is read but missing here would be refused as
  // unknown before it was reached.
  static const char* const kFields[] = {
      "latencyMs",      "rateBytesPerSec", "ignoreRange",     "contentRange",
      "shortBodyBytes", "overLongBytes",   "silenceMs",       "silenceAfterBytes",
      "failStatus",     "failNth",         "failEvery",       "wrongEtag",
      "head404",        "sizeDelta",       "sizeChangeAfter", "count"};
  // A misspelt knob would otherwise pass as a source that behaves, and the test with it.
  for (const auto& [k, v] : j.items()) {
    if (std::find_if(std::begin(kFields), std::end(kFields),
                     [&](const char* f) { return k == f; }) == std::end(kFields)) {
      return base::Error("unknown source knob field: " + k);
    }
  }
  // Passed as the lower bound it admits every integer, negatives included, which sizeDelta needs.
  // It also tells the helper to leave the "from ..." part out of its message.
  constexpr int64_t kAny = INT64_MIN;
  SourceKnob k;
  std::string bad;
  auto integer = [&](const char* key, int64_t& out, int64_t min) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_number_integer() || it->get<int64_t>() < min) {
      if (bad.empty()) {
        bad = std::string(key) + " must be a whole number" +
              (min == kAny ? "" : " from " + std::to_string(min));
      }
      return;
    }
    out = it->get<int64_t>();
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_boolean()) {
      if (bad.empty()) bad = std::string(key) + " must be true or false";
      return;
    }
    out = it->get<bool>();
  };
  integer("latencyMs", k.latencyMs, 0);
  integer("rateBytesPerSec", k.rateBytesPerSec, 0);
  flag("ignoreRange", k.ignoreRange);
  integer("shortBodyBytes", k.shortBodyBytes, 0);
  integer("overLongBytes", k.overLongBytes, 0);
  integer("silenceMs", k.silenceMs, 0);
  integer("silenceAfterBytes", k.silenceAfterBytes, 0);
  // Read into 64 bits because the helper writes that type; the range is checked before narrowing
  // to int, so a huge number cannot wrap into a valid status. Zero passes as "no failure", while 1
  // to 99 is refused.
  int64_t status = 0;
  integer("failStatus", status, 0);
  integer("failNth", k.failNth, 1);
  flag("failEvery", k.failEvery);
  flag("wrongEtag", k.wrongEtag);
  flag("head404", k.head404);
  integer("sizeDelta", k.sizeDelta, kAny);
  integer("sizeChangeAfter", k.sizeChangeAfter, 0);
  // The helper accepts nothing below 1, so a 0 left here means the field was absent, and the knob
  // then has no limit on its uses.
  int64_t count = 0;
  integer("count", count, 1);
  if (!bad.empty()) return base::Error(bad);
  if (status != 0 && (status < 100 || status > 599))
    return base::Error("failStatus must be 100 to 599 (0: none)");
  k.failStatus = static_cast<int>(status);
  if (count != 0) k.count = count;
  // "ok" is accepted and simply keeps the default. A value that is not a string reads as empty and
  // ends in the same refusal as an unknown word.
  if (auto it = j.find("contentRange"); it != j.end() && !it->is_null()) {
    const std::string v = it->is_string() ? it->get<std::string>() : "";
    if (v == "missing") {
      k.contentRange = ContentRange::kMissing;
    } else if (v == "wrong") {
      k.contentRange = ContentRange::kWrong;
    } else if (v != "ok") {
      return base::Error("contentRange must be \"ok\", \"missing\" or \"wrong\"");
    }
  }
  return k;
}

// An optional field is written whenever it is set, even to false or 0, because that differs from
// unset: featureDirect set to false is an override, while an unset one says nothing.
Json UploadKnob::toJson() const {
  Json j = Json::object();
  if (featureDirect) j["featureDirect"] = *featureDirect;
  if (stallUploadAfterBytes) j["stallUploadAfterBytes"] = *stallUploadAfterBytes;
  if (stallUploadCount) j["stallUploadCount"] = *stallUploadCount;
  if (storePutStatus != 0) j["storePutStatus"] = storePutStatus;
  if (storePutCount) j["storePutCount"] = *storePutCount;
  if (bytesPerSecond) j["bytesPerSecond"] = *bytesPerSecond;
  return j;
}

// Works on its own copy of the knob, so an error halfway through the patch leaves the caller's
// knob unchanged. Keys not named keep their value and null clears one: with bytesPerSecond at
// 1000, the patch {"bytesPerSecond": null, "storePutStatus": 503} unsets the speed and sets the
// status.
base::Result<UploadKnob> UploadKnob::patched(UploadKnob k, const Json& patch) {
  if (!patch.is_object()) return base::Error("an upload knob is a JSON object");
  for (const auto& [key, v] : patch.items()) {
    const bool clear = v.is_null();
    if (key == "featureDirect") {
      if (!clear && !v.is_boolean()) return base::Error("featureDirect must be true or false");
      // The value is read only when it is not null, because get<bool>() throws on a null. The
      // other optional fields rely on the same order.
      k.featureDirect = clear ? std::nullopt : std::optional<bool>(v.get<bool>());
    } else if (key == "stallUploadAfterBytes") {
      if (!clear && (!v.is_number_integer() || v.get<int64_t>() < 0))
        return base::Error("stallUploadAfterBytes must be a whole number from 0");
      k.stallUploadAfterBytes = clear ? std::nullopt : std::optional<int64_t>(v.get<int64_t>());
    } else if (key == "stallUploadCount") {
      // Zero is meaningful here: takeUploadStall then refuses from the first call on. Leaving the
      // count unset means the opposite, a stall for every caller.
      if (!clear && (!v.is_number_integer() || v.get<int64_t>() < 0))
        return base::Error("stallUploadCount must be a whole number from 0");
      k.stallUploadCount = clear ? std::nullopt : std::optional<int64_t>(v.get<int64_t>());
    } else if (key == "storePutStatus") {
      if (!clear && (!v.is_number_integer() || v.get<int>() < 100 || v.get<int>() > 599))
        return base::Error("storePutStatus must be 100 to 599");
      // Status has no optional around it; 0 stands for "none", which is why null turns into 0.
      k.storePutStatus = clear ? 0 : v.get<int>();
    } else if (key == "storePutCount") {
      // At least 1, because takeStorePutStatus hands out the status before it lowers the count.
      if (!clear && (!v.is_number_integer() || v.get<int64_t>() < 1))
        return base::Error("storePutCount must be a whole number from 1");
      k.storePutCount = clear ? std::nullopt : std::optional<int64_t>(v.get<int64_t>());
    } else if (key == "bytesPerSecond") {
      if (!clear && (!v.is_number_integer() || v.get<int64_t>() < 1))
        return base::Error("bytesPerSecond must be a whole number from 1");
      k.bytesPerSecond = clear ? std::nullopt : std::optional<int64_t>(v.get<int64_t>());
    } else {
      return base::Error("unknown upload knob field: " + key);
    }
  }
  return k;
}

// patchPolicy starts from this record as long as no replacement is stored, so a patch that names
// one nested field keeps the values of its neighbours.
Json defaultClientPolicy() {
  // Optional switches are written out with the value their absence means, so that the record
  // shows every field a client reads.
  return Json{
      {"minVersion", ""},
      {"autoDownload", true},
      {"pollIntervalMs", 2000},
      {"preferGateway", false},
      {"idempotency", true},
      {"maxLocalTasks", 500},
      {"download",
       {{"headerTimeoutMs", 30000},
        {"idleTimeoutMs", 60000},
        {"fileBudgetMs", 3600000},
        {"taskBudgetMs", 7200000},
        {"r2DownCooldownMs", 300000},
        {"retryWaitsMs", {2000, 4000, 6000, 8000}},
        {"chunkMax", 16},
        {"chunkMinCount", 4},
        {"chunkMinSizeKB", 1024},
        {"parallelMinKB", 4096},
        {"chunkAttempts", 3},
        {"probeMs", 6000},
        {"probeGraceMs", 600},
        {"pickTimeoutMs", 20000},
        {"copyProbeMs", 5000},
        {"resume", true},
        {"retryQueue", true},
        {"verify", true},
        {"keepAlive", true},
        {"http2", false}}},
      {"upload",
       {{"attempts", 6},
        {"retryBaseMs", 2000},
        {"fileBudgetMs", 480000},
        {"concurrency", 2},
        {"stallTimeoutMs", 60000}}},
      {"login", {{"attempts", 3}, {"retryBaseMs", 800}}},
      {"network",
       {{"dialTimeoutMs", 15000},
        {"tlsHandshakeMs", 20000},
        {"keepAliveS", 30},
        {"expectContinueMs", 1000}}},
      {"image",
       {{"enabled", true},
        {"timeoutMs", 300000},
        {"downloadTimeoutMs", 120000},
        {"size", "1024x1024"},
        {"options", Json::array({Json{{"key", "1k"},
                                      {"label", "1K · 0.2/张"},
                                      {"model", "gpt-image-2.6-sunburst"},
                                      {"price", 0.2}},
                                 Json{{"key", "2k"},
                                      {"label", "2K · 0.4/张"},
                                      {"model", "gpt-image-2.6-sunburst-2k"},
                                      {"price", 0.4}}})}}},
      {"storyboard", {{"timeoutMs", 1920000}}},
      {"features", {{"upload.compress", true}, {"upload.r2Direct", false}}},
  };
}

// Both bases describe the same moment, so the virtual clock begins at the wall-clock time.
// started_ is not moved again, not even by reset, so the "at" times in the log go on across
// resets.
Knobs::Knobs() {
  started_ = Clock::now();
  realBase_ = started_;
  virtualBase_ = unixMs();
}

// Returns settings, counters and log to their starting state. What describes work still under way
// is kept: uploadsInFlight_ and stalled_ are lowered later by the calls that raised them. logSeq_
// runs on too.
void Knobs::reset() {
  std::lock_guard lock(mu_);
  faults_.clear();
  buckets_.clear();
  faultsApplied_ = 0;
  rateLimited_ = 0;
  policy_ = {};
  ui_ = {};
  speed_ = 1.0;
  realBase_ = Clock::now();
  virtualBase_ = unixMs();
  features_ = Json::object();
  accessLifetimeS_ = kDefaultAccessLifetimeS;
  for (SourceSlot& slot : sources_) slot = {};
  videoBytes_ = kDefaultVideoBytes;
  copyIds_ = true;
  videoClip_ = true;
  upload_ = {};
  uploadCounters_ = {};
  // Uploads already running still count, so the new peak starts at their number; starting from 0
  // would report a peak lower than what is in flight.
  uploadCounters_.peakInFlight = uploadsInFlight_;
  log_.clear();
  // Frees the requests held in waitUntilReleased, which watch for a changed epoch. Without the
  // wake-up they would notice only at the end of their current 100 ms wait.
  ++epoch_;
  wake_.notify_all();
}

// Order matters: takeFault tries faults from the front, so an earlier fault wins over a later one
// on the same path.
void Knobs::addFault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

// Removing the faults is not enough for requests they are already stalling; moving the epoch lets
// those go as well.
void Knobs::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  ++epoch_;
  wake_.notify_all();
}

std::vector<Fault> Knobs::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

// Picks the first fault that matches and whose chance comes up; one that loses its draw passes the
// request on to the next match and keeps its count. With a count of 2, two requests get the fault
// and the third finds it gone.
std::optional<Fault> Knobs::takeFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->matches(method, path)) continue;
    if (it->chance < 1.0) {
      // splitmix64: cheap, and good enough to spread faults over requests.
      uint64_t z = (chanceState_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      // The top 53 bits over 2^53 give an even draw from 0 up to, but not including, 1. With a
      // chance of 0.25 a draw of 0.1 applies the fault and 0.3 skips it.
      if (static_cast<double>(z >> 11) / 9007199254740992.0 >= it->chance) continue;
    }
    ++faultsApplied_;
    // Copied before the count is lowered, because erase would leave nothing to copy from. The
    // returned fault therefore still shows the count that includes this use.
    Fault f = *it;
    if (it->count && --*it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Keeps at most one rule for each path text. A replacement goes to the end of the list, which
// matters when patterns overlap, since admit obeys the first match.
void Knobs::setRateLimit(RateLimit r) {
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const Bucket& b) { return b.rule.path == r.path; });
  // The old rule is gone by now, so a negative or non-finite rate serves to remove a limit.
  if (r.perSecond < 0 || !std::isfinite(r.perSecond)) return;
  // A full bucket: a burst of up to one second's worth passes at once.
  buckets_.push_back(Bucket{r, std::max(1.0, r.perSecond), Clock::now()});
  // The minimum of one token would let a single request through; emptying the bucket makes a rate
  // of 0 refuse from the start, and it never refills.
  if (r.perSecond == 0) buckets_.back().tokens = 0;
}

void Knobs::clearRateLimits() {
  std::lock_guard lock(mu_);
  buckets_.clear();
}

// A token bucket for the first rule that matches; later rules are not consulted, and a path
// without a rule is admitted. At 5 per second, five requests pass at once; one 100 ms later finds
// 0.5 tokens and is refused, and one 200 ms after that finds 1.5 and passes, leaving 0.5.
bool Knobs::admit(const std::string& path) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  for (Bucket& b : buckets_) {
    if (!pathMatches(b.rule.path, path)) continue;
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    // Moved even when the request is refused, because the tokens earned up to now are added on the
    // next line and would otherwise be counted twice.
    b.last = now;
    // The cap is at least one whole token; at 0.5 per second a cap of 0.5 would never let a
    // request through, whereas now one passes every two seconds.
    b.tokens = std::min(std::max(1.0, b.rule.perSecond), b.tokens + elapsed * b.rule.perSecond);
    if (b.tokens < 1.0) {
      ++rateLimited_;
      return false;
    }
    b.tokens -= 1.0;
    return true;
  }
  return true;
}

RecordKnob Knobs::policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

void Knobs::setPolicy(RecordKnob k) {
  std::lock_guard lock(mu_);
  policy_ = std::move(k);
}

// A JSON merge patch: objects merge member by member, null removes a member, and arrays are
// replaced whole. The result is stored as a replacement, so patching a policy that was omitted
// brings it back, built on the defaults.
void Knobs::patchPolicy(const Json& patch) {
  std::lock_guard lock(mu_);
  Json current =
      policy_.mode == RecordKnob::Mode::kReplaced ? policy_.value : defaultClientPolicy();
  current.merge_patch(patch);
  policy_ = RecordKnob{RecordKnob::Mode::kReplaced, std::move(current)};
}

RecordKnob Knobs::ui() const {
  std::lock_guard lock(mu_);
  return ui_;
}

void Knobs::setUI(RecordKnob k) {
  std::lock_guard lock(mu_);
  ui_ = std::move(k);
}

double Knobs::speed() const {
  std::lock_guard lock(mu_);
  return speed_;
}

// Time passed so far is booked at the old speed before the new one takes over. After 10 real
// seconds at speed 2 the base grows by 20000 ms, and a new speed of 0.5 counts on from there.
void Knobs::setSpeed(double speed) {
  std::lock_guard lock(mu_);
  // Rebased so that the clock never jumps when only its rate changes.
  const auto now = Clock::now();
  virtualBase_ += static_cast<int64_t>(
      std::chrono::duration<double, std::milli>(now - realBase_).count() * speed_);
  realBase_ = now;
  speed_ = speed;
}

// Shifts the base alone. realBase_ must stay, or the real time since it was set would be lost from
// the clock.
void Knobs::advance(int64_t ms) {
  std::lock_guard lock(mu_);
  virtualBase_ += ms;
}

// The base plus the real time since realBase_, scaled by the speed; a speed of 0 freezes the
// clock.
int64_t Knobs::virtualNowMs() const {
  std::lock_guard lock(mu_);
  return virtualBase_ +
         static_cast<int64_t>(
             std::chrono::duration<double, std::milli>(Clock::now() - realBase_).count() * speed_);
}

// Null removes a switch, so feature() goes back to its caller's fallback. A value replaces the old
// one whole, with no merging inside it.
void Knobs::patchFeatures(const Json& patch) {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      features_.erase(k);
    } else {
      features_[k] = v;
    }
  }
}

Json Knobs::features() const {
  std::lock_guard lock(mu_);
  return features_;
}

// An unset feature gives a JSON null. patchFeatures never stores a null at this level, so the two
// cannot be confused.
Json Knobs::featureValue(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = features_.find(name);
  return it == features_.end() ? Json() : *it;
}

// A stored value that is not a boolean is treated like an unset one and gives the fallback.
bool Knobs::feature(const std::string& name, bool fallback) const {
  std::lock_guard lock(mu_);
  auto it = features_.find(name);
  return it != features_.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The new knob counts requests from its own setting, so failNth and sizeChangeAfter do not depend
// on earlier traffic. The slot's overall counters carry on.
void Knobs::setSourceKnob(Source s, std::optional<SourceKnob> knob) {
  std::lock_guard lock(mu_);
  SourceSlot& slot = sources_[static_cast<int>(s)];
  slot.knob = std::move(knob);
  slot.seen = 0;
  slot.rangedSeen = 0;
}

std::optional<SourceKnob> Knobs::sourceKnob(Source s) const {
  std::lock_guard lock(mu_);
  return sources_[static_cast<int>(s)].knob;
}

// Clears the traffic counters along with the knobs, unlike setting a single knob to nothing.
void Knobs::clearSources() {
  std::lock_guard lock(mu_);
  for (SourceSlot& slot : sources_) slot = {};
}

// Counts the request and settles its fate under one lock, so parallel requests each get their own
// place in the order. Without a knob the request is only counted and gets the default turn.
SourceTurn Knobs::sourceTurn(Source s, bool ranged) {
  std::lock_guard lock(mu_);
  SourceSlot& slot = sources_[static_cast<int>(s)];
  ++slot.counters.requests;
  if (ranged) ++slot.counters.rangedRequests;
  SourceTurn turn;
  if (!slot.knob) return turn;
  ++slot.counters.knobbed;
  turn.knob = *slot.knob;
  ++slot.seen;
  if (ranged) ++slot.rangedSeen;
  const SourceKnob& k = turn.knob;
  // Only ranged requests can fail. With failNth at 3 the third one fails and the fourth passes;
  // with failEvery set, the third and all after it fail.
  turn.fail = k.failStatus != 0 && ranged &&
              (k.failEvery ? slot.rangedSeen >= k.failNth : slot.rangedSeen == k.failNth);
  // Counts ranged and plain requests alike: with sizeChangeAfter at 2, the first two see the old
  // size and the third sees the changed one.
  turn.sizeChanged = k.sizeDelta != 0 && slot.seen > k.sizeChangeAfter;
  // The turn holds its own copy, so the request that uses up the last count still gets the knob
  // before the slot is emptied.
  if (slot.knob->count && --*slot.knob->count <= 0) slot.knob.reset();
  return turn;
}

void Knobs::countSourceBytes(Source s, int64_t n) {
  std::lock_guard lock(mu_);
  sources_[static_cast<int>(s)].counters.bodyBytes += n;
}

SourceCounters Knobs::sourceCounters(Source s) const {
  std::lock_guard lock(mu_);
  return sources_[static_cast<int>(s)].counters;
}

Json Knobs::sources() const {
  std::lock_guard lock(mu_);
  return sourcesLocked();
}

// Expects mu_ to be held; both sources() and snapshot() take it before calling.
Json Knobs::sourcesLocked() const {
  Json out = Json::object();
  for (Source s : {Source::kGateway, Source::kStore}) {
    const SourceSlot& slot = sources_[static_cast<int>(s)];
    out[sourceName(s)] = Json{{"knob", slot.knob ? slot.knob->toJson() : Json(nullptr)},
                              {"requests", slot.counters.requests},
                              {"rangedRequests", slot.counters.rangedRequests},
                              {"bodyBytes", slot.counters.bodyBytes},
                              {"knobbed", slot.counters.knobbed}};
  }
  return out;
}

int64_t Knobs::videoBytes() const {
  std::lock_guard lock(mu_);
  return videoBytes_;
}

void Knobs::setVideoBytes(int64_t n) {
  std::lock_guard lock(mu_);
  // A negative size is stored as 0.
  videoBytes_ = std::max<int64_t>(0, n);
}

bool Knobs::copyIds() const {
  std::lock_guard lock(mu_);
  return copyIds_;
}

void Knobs::setCopyIds(bool on) {
  std::lock_guard lock(mu_);
  copyIds_ = on;
}

bool Knobs::videoClip() const {
  std::lock_guard lock(mu_);
  return videoClip_;
}

void Knobs::setVideoClip(bool on) {
  std::lock_guard lock(mu_);
  videoClip_ = on;
}

UploadKnob Knobs::uploadKnob() const {
  std::lock_guard lock(mu_);
  return upload_;
}

void Knobs::setUploadKnob(UploadKnob k) {
  std::lock_guard lock(mu_);
  upload_ = std::move(k);
}

void Knobs::clearUpload() {
  std::lock_guard lock(mu_);
  upload_ = {};
  uploadCounters_ = {};
  // As in reset, uploads still running are carried into the new peak.
  uploadCounters_.peakInFlight = uploadsInFlight_;
}

// The member pointer chooses the counter, so the locking is written once for the counters of that
// type.
void Knobs::countUpload(int64_t UploadCounters::*field, int64_t n) {
  std::lock_guard lock(mu_);
  uploadCounters_.*field += n;
}

// Must be paired with one uploadEnds, also when the upload fails. A missed end would stay in the
// in-flight number and raise later peaks, even after a reset.
void Knobs::uploadBegins() {
  std::lock_guard lock(mu_);
  uploadCounters_.peakInFlight = std::max(uploadCounters_.peakInFlight, ++uploadsInFlight_);
}

void Knobs::uploadEnds() {
  std::lock_guard lock(mu_);
  --uploadsInFlight_;
}

UploadCounters Knobs::uploadCounters() const {
  std::lock_guard lock(mu_);
  return uploadCounters_;
}

// Reads the status before lowering the count, so the last counted caller still receives it. A
// status of 503 with a count of 2 gives 503, 503 and then 0; without a count it stays until the
// knob is changed.
int Knobs::takeStorePutStatus() {
  std::lock_guard lock(mu_);
  const int status = upload_.storePutStatus;
  if (status != 0 && upload_.storePutCount && --*upload_.storePutCount <= 0) {
    upload_.storePutStatus = 0;
    upload_.storePutCount.reset();
  }
  return status;
}

// Uses up one stall turn: a count of 2 answers true, true, then false, and no count answers true
// every time. It does not look at stallUploadAfterBytes, so a call takes a turn even when no stall
// is configured.
bool Knobs::takeUploadStall() {
  std::lock_guard lock(mu_);
  if (!upload_.stallUploadCount) return true;
  if (*upload_.stallUploadCount <= 0) return false;
  --*upload_.stallUploadCount;
  return true;
}

Json Knobs::upload() const {
  std::lock_guard lock(mu_);
  return uploadLocked();
}

// Expects mu_ to be held, as in upload() and snapshot().
Json Knobs::uploadLocked() const {
  const UploadCounters& c = uploadCounters_;
  return Json{{"knob", upload_.toJson()},
              {"counters",
               {{"checks", c.checks},
                {"formUploads", c.formUploads},
                {"bytesReceived", c.bytesReceived},
                {"presigns", c.presigns},
                {"puts", c.puts},
                {"completes", c.completes},
                {"peakInFlight", c.peakInFlight}}}};
}

namespace {

// The log is read over HTTP by anything that can reach the service, so it keeps what tests ask
// about (which scheme, which cookies, which fields) and never the secrets themselves.
constexpr const char* kHidden = "***";

// Matches part of the name and ignores case, so "newPassword" and "password_confirm" count too.
bool secretName(std::string_view name) {
  return base::toLowerASCII(name).find("password") != std::string::npos;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Bearer sk-..." → "Bearer ***"; a credential without a scheme word is hidden whole.
std::string hiddenAuthorization(std::string_view value) {
  // Trimmed first, so that a leading blank is not taken for the gap after the scheme word.
  value = trimmed(value);
  const size_t space = value.find_first_of(" \t");
  if (space == std::string_view::npos) return kHidden;
  return std::string(value.substr(0, space)) + " " + kHidden;
}

// "a=1; b=2" → "a=***; b=***".
std::string hiddenCookies(std::string_view value) {
  std::string out;
  for (size_t start = 0; start <= value.size();) {
    // A search that finds nothing is turned into the end of the text, so the last pair needs no
    // separator; `start` then moves past the end and the loop stops.
    const size_t semi = std::min(value.find(';', start), value.size());
    const std::string_view pair = trimmed(value.substr(start, semi - start));
    start = semi + 1;
    if (pair.empty()) continue;
    if (!out.empty()) out += "; ";
    const size_t eq = pair.find('=');
    // A pair without "=" might be a bare value, so nothing of it is kept.
    if (eq != std::string_view::npos) out += std::string(trimmed(pair.substr(0, eq))) + "=";
    out += kHidden;
  }
  return out;
}

// Decodes plus signs and percent escapes, and keeps a malformed escape as it stands. It serves to
// recognise names: "pass%77ord" reads as "password".
std::string formDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A query or urlencoded form with the values of password fields hidden; the rest as sent.
std::string hiddenFormSecrets(std::string_view form) {
  std::string out;
  for (size_t start = 0; start <= form.size();) {
    const size_t amp = std::min(form.find('&', start), form.size());
    const std::string_view field = form.substr(start, amp - start);
    const size_t eq = field.find('=');
    // Without "=" this is the whole field, which is then copied unchanged. The decoded name is
    // used for the test alone; the log keeps the spelling that was sent.
    const std::string_view name = field.substr(0, eq);
    if (eq != std::string_view::npos && secretName(formDecoded(name))) {
      out += std::string(name) + "=" + kHidden;
    } else {
      out += field;
    }
    if (amp < form.size()) out += '&';
    start = amp + 1;
  }
  return out;
}

// Where the JSON string starting at `at` (its opening quote) ends, one past its closing quote; the
// end of the text when it is not closed.
size_t jsonStringEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the string.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Where the JSON value starting at `at` ends. Nesting is counted, not recursed into, so any depth
// is fine; a value left open runs to the end of the text.
size_t jsonValueEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return jsonStringEnd(text, at);
  if (text[at] == '{' || text[at] == '[') {
    size_t depth = 0;
    for (size_t i = at; i < text.size();) {
      const char c = text[i];
      // Strings are stepped over whole; a bracket inside one must not change the depth.
      if (c == '"') {
        i = jsonStringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      // Both kinds of bracket share one count and are not checked against each other, which is
      // enough to find the end of well-formed text.
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  // A number, true, false or null has no closing mark of its own, so it runs to the next comma,
  // closing bracket or blank.
  size_t i = at;
  while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos)
    ++i;
  return i;
}

// The JSON text with the value of every member whose name holds "password", at any depth,
// replaced by "***". Works on the text itself, so everything else stays byte for byte as sent,
// and a body that is not valid JSON is still scrubbed as far as it goes.
std::string hiddenJsonSecrets(std::string_view text) {
  // Copies the text until a member name calls for hiding. {"password": {"a": [1]}, "n": 2} becomes
  // {"password": "***", "n": 2}: the nested object is skipped whole and the rest is kept.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const size_t end = jsonStringEnd(text, i);
    const std::string_view token = text.substr(i, end - i);
    out += token;
    i = end;
    size_t colon = i;
    while (colon < text.size() &&
           std::string_view(" \t\r\n").find(text[colon]) != std::string_view::npos)
      ++colon;
    // A string with no colon after it is a value, not a name; the word "password" as a value is
    // therefore left alone.
    if (colon >= text.size() || text[colon] != ':') continue;
    // The member's name as the parser would read it, escapes and all.
    const auto name = base::parseJson(std::string(token));
    // If the token cannot be parsed, for instance because of a bad escape, its raw text is tested
    // instead, so a broken name can still be recognised.
    const bool secret = name && name->is_string() ? secretName(name->get_ref<const std::string&>())
                                                  : secretName(token);
    if (!secret) continue;
    size_t value = colon + 1;
    while (value < text.size() &&
           std::string_view(" \t\r\n").find(text[value]) != std::string_view::npos)
      ++value;
    // Copies the colon and the blanks around it before the value is replaced, so the spacing stays
    // as sent.
    out += text.substr(i, value - i);
    out += "\"***\"";
    i = jsonValueEnd(text, value);
  }
  return out;
}

// Judges by the first character that is not blank, so JSON sent under another content type, or
// none, still goes through the scrubbing.
bool looksLikeJson(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
}

}  // namespace

// Takes the request by value because header values are rewritten and parts are moved out. The
// scrubbing is done before the lock is taken, so large bodies do not hold up other calls, and the
// log receives just the finished entry.
void Knobs::logRequest(LoggedRequest r) {
  Json e = Json::object();
  e["method"] = std::move(r.method);
  e["path"] = std::move(r.path);
  e["query"] = hiddenFormSecrets(r.query);
  Json h = Json::object();
  std::string contentType;
  for (auto& [k, v] : r.headers) {
    const std::string name = base::toLowerASCII(k);
    if (name == "authorization") v = hiddenAuthorization(v);
    if (name == "cookie") v = hiddenCookies(v);
    if (name == "content-type") contentType = base::toLowerASCII(v);
    h[k] = std::move(v);
  }
  e["headers"] = std::move(h);
  e["bodySize"] = r.bodySize;
  if (r.body) {
    // A prefix test, so a trailing "; charset=..." does not matter.
    if (contentType.rfind("application/x-www-form-urlencoded", 0) == 0) {
      e["body"] = hiddenFormSecrets(*r.body);
    } else if (looksLikeJson(*r.body)) {
      e["body"] = hiddenJsonSecrets(*r.body);
    } else {
      e["body"] = std::move(*r.body);
    }
  }
  // Time and number are given under the same lock as the append, so the order in the log agrees
  // with "seq" even when requests arrive together.
  std::lock_guard lock(mu_);
  e["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  e["seq"] = ++logSeq_;
  log_.push_back(std::move(e));
  if (log_.size() > kLogLimit) log_.pop_front();
}

// Oldest first; an empty prefix returns the whole log. This is a plain prefix, so a trailing star
// has no special meaning here.
Json Knobs::requests(const std::string& pathPrefix) const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const Json& e : log_) {
    if (e["path"].get_ref<const std::string&>().rfind(pathPrefix, 0) == 0) out.push_back(e);
  }
  return out;
}

void Knobs::clearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void Knobs::setAccessLifetime(std::optional<int64_t> seconds) {
  std::lock_guard lock(mu_);
  // No value restores the default, and a negative one becomes 0.
  accessLifetimeS_ = seconds ? std::max<int64_t>(0, *seconds) : kDefaultAccessLifetimeS;
}

int64_t Knobs::accessLifetimeS() const {
  std::lock_guard lock(mu_);
  return accessLifetimeS_;
}

// Holds the lock from start to end so that the figures belong to one moment. It must use the
// Locked helpers, because sources() and upload() would try to take mu_ again.
Json Knobs::snapshot() const {
  std::lock_guard lock(mu_);
  Json faults = Json::array();
  for (const Fault& f : faults_) faults.push_back(f.toJson());
  Json limits = Json::array();
  for (const Bucket& b : buckets_)
    limits.push_back(Json{{"path", b.rule.path}, {"perSecond", b.rule.perSecond}});
  // Tells the three states of a record apart: the text "built-in" for the default, null when it is
  // omitted, and otherwise the replacement itself.
  auto record = [](const RecordKnob& k) -> Json {
    switch (k.mode) {
      case RecordKnob::Mode::kBuiltIn:
        return "built-in";
      case RecordKnob::Mode::kOmitted:
        return nullptr;
      case RecordKnob::Mode::kReplaced:
        return k.value;
    }
    return nullptr;
  };
  return Json{{"faults", faults},
              {"rateLimits", limits},
              {"policy", record(policy_)},
              {"ui", record(ui_)},
              {"time", {{"speed", speed_}}},
              {"features", features_},
              {"auth", {{"accessLifetimeS", accessLifetimeS_}}},
              {"sources", sourcesLocked()},
              {"video", {{"videoBytes", videoBytes_}, {"copyIds", copyIds_}, {"clip", videoClip_}}},
              {"upload", uploadLocked()},
              {"injected", {{"faultsApplied", faultsApplied_}, {"rateLimited", rateLimited_}}},
              {"loggedRequests", log_.size()},
              {"stalled", stalled_}};
}

// True when the full time has passed, false when a stop cut it short. The wake-ups sent by reset
// and clearFaults do not end a pause, since its condition looks at stopping_ alone.
bool Knobs::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, d, [&] { return stopping_; });
}

void Knobs::waitUntilReleased(const std::function<bool()>& peerGone) {
  std::unique_lock lock(mu_);
  // Remembering the epoch on entry means only a later clear or reset frees this request; one that
  // stalls afterwards waits for the next change.
  const uint64_t epoch = epoch_;
  ++stalled_;
  while (!stopping_ && epoch_ == epoch) {
    // peerGone runs without the lock, so a slow check does not block every other call here. The
    // loop then looks at the state again under the lock before it waits.
    lock.unlock();
    const bool gone = peerGone();
    lock.lock();
    if (gone) break;
    // Wakes early on a stop or a new epoch; the 100 ms limit is there so that a peer that has gone
    // is noticed without a signal.
    wake_.wait_for(lock, std::chrono::milliseconds(100),
                   [&] { return stopping_ || epoch_ != epoch; });
  }
  --stalled_;
}

int Knobs::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

// Ends running waits, and while the flag is set new calls to pause and waitUntilReleased return at
// once too. endStop has to follow before those calls can wait again.
void Knobs::beginStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  wake_.notify_all();
}

void Knobs::endStop() {
  std::lock_guard lock(mu_);
  stopping_ = false;
}

}  // namespace velloran::devservice
