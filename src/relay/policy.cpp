/*
 * Turns the service's policy record into settings the client can use. fromJson reads whatever has
 * the right type, normalized() then lays the acceptable values over fresh defaults, and the
 * accessors answer from the result with fallbacks of their own. An unacceptable value falls back
 * to its default and is not moved to the nearest bound. The order matters: what fromJson returns
 * is unchecked and can hold deliberately invalid markers, so it should pass through normalized()
 * before use. toJson writes the record back under the same keys.
 */
#include "relay/policy.h"

#include <set>

#include "base/text.h"

namespace velloran::relay {

using base::Json;

// The price stands both in the label and as a number, so change the two together. The first entry
// is also the model ImageModelFor falls back on.
std::vector<ImageOption> defaultImageOptions() {
  return {{"1k", "1K · 0.2/张", "gpt-image-2.6-sunburst", 0.2},
          {"2k", "2K · 0.4/张", "gpt-image-2.6-sunburst-2k", 0.4}};
}

// Sets only the list and map defaults; the other values come from the member initialisers of the
// policy types.
ClientPolicy DefaultClientPolicy() {
  ClientPolicy p;
  p.Image.Options = defaultImageOptions();
  p.Features = {{"upload.compress", true}, {"upload.r2Direct", false}};
  return p;
}

namespace {

// Both bounds are included. An absent or outside value leaves the field alone: with a range of 500
// to 60000, a value of 100 keeps the default and does not become 500.
void takeRange(int64_t& field, const std::optional<int64_t>& v, int64_t lo, int64_t hi) {
  if (v && *v >= lo && *v <= hi) field = *v;
}

// The service's record as sent: every value optional, wrong types read as absent.
struct RawPolicy {
  // Borrowed, not owned: the record must outlive this reader and the references section() returns.
  const Json* j;
  std::optional<int64_t> integer(const Json& obj, const char* key) const { return base::optInt64(obj, key); }
  std::optional<bool> boolean(const Json& obj, const char* key) const { return base::optBool(obj, key); }
  std::optional<std::string> str(const Json& obj, const char* key) const { return base::optString(obj, key); }
  const Json& section(const char* key) const {
    // A missing section reads as an empty object, so each lookup in it finds nothing and the
    // defaults stay, with no test needed at the callers. It is static because a reference to it is
    // returned.
    static const Json empty = Json::object();
    const Json* s = base::optObject(*j, key);
    return s != nullptr ? *s : empty;
  }
};

}  // namespace

ClientPolicy ClientPolicy::fromJson(const Json& j) {
  // What was sent, where its type fits; everything not sent keeps its default. Ranges are
  // checked later, by normalized().
  ClientPolicy p = DefaultClientPolicy();
  if (!j.is_object()) return p;
  RawPolicy r{&j};
  if (auto v = r.str(j, "minVersion")) p.MinVersion = *v;
  // Switches are assigned even when absent, which leaves them unset. Unset is kept apart from
  // false, so that code using the policy can apply its own choice.
  p.AutoDownload = r.boolean(j, "autoDownload");
  if (auto v = r.integer(j, "pollIntervalMs")) p.PollIntervalMs = *v;
  p.PreferGateway = r.boolean(j, "preferGateway");
  p.Idempotency = r.boolean(j, "idempotency");
  if (auto v = r.integer(j, "maxLocalTasks")) p.MaxLocalTasks = *v;
  const Json& d = r.section("download");
  // Writes only when the key holds an integer, so an absent or ill-typed number keeps the default
  // already in the field.
  auto setInt = [&](const Json& obj, const char* key, int64_t& field) {
    if (auto v = r.integer(obj, key)) field = *v;
  };
  setInt(d, "headerTimeoutMs", p.Download.HeaderTimeoutMs);
  setInt(d, "idleTimeoutMs", p.Download.IdleTimeoutMs);
  setInt(d, "fileBudgetMs", p.Download.FileBudgetMs);
  setInt(d, "taskBudgetMs", p.Download.TaskBudgetMs);
  setInt(d, "r2DownCooldownMs", p.Download.R2DownCooldownMs);
  if (const Json* waits = base::optArray(d, "retryWaitsMs")) {
    // A list that was sent replaces the default one and is not merged with it. [500, "x", 2000]
    // becomes [500, -1, 2000], which normalized() then refuses as a whole.
    p.Download.RetryWaitsMs.clear();
    for (const Json& e : *waits) {
      // A non-integer entry makes the list invalid; mark it with a value every range refuses.
      p.Download.RetryWaitsMs.push_back(base::jsonInt64(e).value_or(-1));
    }
  }
  setInt(d, "chunkMax", p.Download.ChunkMax);
  setInt(d, "chunkMinCount", p.Download.ChunkMinCount);
  setInt(d, "chunkMinSizeKB", p.Download.ChunkMinSizeKB);
  setInt(d, "parallelMinKB", p.Download.ParallelMinKB);
  setInt(d, "chunkAttempts", p.Download.ChunkAttempts);
  setInt(d, "probeMs", p.Download.ProbeMs);
  setInt(d, "probeGraceMs", p.Download.ProbeGraceMs);
  setInt(d, "pickTimeoutMs", p.Download.PickTimeoutMs);
  setInt(d, "copyProbeMs", p.Download.CopyProbeMs);
  p.Download.Resume = r.boolean(d, "resume");
  p.Download.RetryQueue = r.boolean(d, "retryQueue");
  p.Download.Verify = r.boolean(d, "verify");
  p.Download.KeepAlive = r.boolean(d, "keepAlive");
  p.Download.HTTP2 = r.boolean(d, "http2");
  const Json& u = r.section("upload");
  setInt(u, "attempts", p.Upload.Attempts);
  setInt(u, "retryBaseMs", p.Upload.RetryBaseMs);
  setInt(u, "fileBudgetMs", p.Upload.FileBudgetMs);
  setInt(u, "concurrency", p.Upload.Concurrency);
  setInt(u, "stallTimeoutMs", p.Upload.StallTimeoutMs);
  const Json& l = r.section("login");
  setInt(l, "attempts", p.Login.Attempts);
  setInt(l, "retryBaseMs", p.Login.RetryBaseMs);
  const Json& n = r.section("network");
  setInt(n, "dialTimeoutMs", p.Network.DialTimeoutMs);
  setInt(n, "tlsHandshakeMs", p.Network.TLSHandshakeMs);
  setInt(n, "keepAliveS", p.Network.KeepAliveS);
  setInt(n, "expectContinueMs", p.Network.ExpectContinueMs);
  const Json& im = r.section("image");
  p.Image.Enabled = r.boolean(im, "enabled");
  setInt(im, "timeoutMs", p.Image.TimeoutMs);
  setInt(im, "downloadTimeoutMs", p.Image.DownloadMs);
  if (auto v = r.str(im, "size")) p.Image.Size = *v;
  if (const Json* options = base::optArray(im, "options")) {
    // Sent options replace the defaults entirely. A missing key, label or model becomes empty
    // text, which makes normalized() refuse the list, whereas a missing price counts as 0 and is
    // accepted.
    p.Image.Options.clear();
    for (const Json& e : *options) {
      ImageOption o;
      o.Key = r.str(e, "key").value_or("");
      o.Label = r.str(e, "label").value_or("");
      o.Model = r.str(e, "model").value_or("");
      o.Price = base::optDouble(e, "price").value_or(0);
      p.Image.Options.push_back(o);
    }
  }
  setInt(r.section("storyboard"), "timeoutMs", p.Storyboard.TimeoutMs);
  if (const Json* features = base::optObject(j, "features")) {
    // The default switches are dropped here, but normalized() starts from them again, so a default
    // that is not mentioned survives in the end. Turning one off takes an explicit false.
    p.Features.clear();
    for (auto f = features->begin(); f != features->end(); ++f) {
      // Entries that are not booleans are skipped one by one; the others still count.
      if (f->is_boolean()) p.Features[f.key()] = f->get<bool>();
    }
  }
  return p;
}

// Leaves this policy unchanged and returns a checked copy. Whatever is not carried over explicitly
// ends up at its default, so a new field needs a line here as well as in fromJson and toJson.
ClientPolicy ClientPolicy::normalized() const {
  ClientPolicy out = DefaultClientPolicy();
  const ClientPolicy& in = *this;
  // A blank minimum version counts as not sent.
  std::string mv = base::trimSpace(in.MinVersion);
  if (!mv.empty()) out.MinVersion = mv;
  out.AutoDownload = in.AutoDownload;
  out.PreferGateway = in.PreferGateway;
  // Idempotency is deliberately not copied: the keyed submission is always used.
  auto range = [](int64_t& field, int64_t v, int64_t lo, int64_t hi) {
    takeRange(field, std::optional<int64_t>(v), lo, hi);
  };
  // Each number is judged by itself, so one bad value does not affect the others.
  range(out.PollIntervalMs, in.PollIntervalMs, 500, 60000);
  range(out.MaxLocalTasks, in.MaxLocalTasks, 1, 100000);

  const PolicyDownload& d = in.Download;
  PolicyDownload& od = out.Download;
  range(od.HeaderTimeoutMs, d.HeaderTimeoutMs, 1000, 300000);
  range(od.IdleTimeoutMs, d.IdleTimeoutMs, 5000, 600000);
  // 14400000 ms is four hours, which is also the upper bound of the task budget below.
  range(od.FileBudgetMs, d.FileBudgetMs, 30000, 14400000);
  range(od.TaskBudgetMs, d.TaskBudgetMs, 60000, 14400000);
  range(od.R2DownCooldownMs, d.R2DownCooldownMs, 1000, 3600000);
  // The waits are taken together or not at all, because dropping single entries would change the
  // number of waits and their order. One to eight entries are accepted, each from 0 to 600000 ms,
  // or ten minutes; the -1 marker from fromJson fails here.
  if (!d.RetryWaitsMs.empty() && d.RetryWaitsMs.size() <= 8 &&
      std::all_of(d.RetryWaitsMs.begin(), d.RetryWaitsMs.end(),
                  [](int64_t w) { return w >= 0 && w <= 600000; })) {
    od.RetryWaitsMs = d.RetryWaitsMs;
  }
  range(od.ChunkMax, d.ChunkMax, 1, 64);
  range(od.ChunkMinCount, d.ChunkMinCount, 1, 32);
  range(od.ChunkMinSizeKB, d.ChunkMinSizeKB, 64, 65536);
  // 0 is within the range here, unlike for the other sizes, and the upper bound of 1048576 KB is 1
  // GiB.
  range(od.ParallelMinKB, d.ParallelMinKB, 0, 1048576);
  range(od.ChunkAttempts, d.ChunkAttempts, 1, 10);
  range(od.ProbeMs, d.ProbeMs, 500, 120000);
  range(od.ProbeGraceMs, d.ProbeGraceMs, 0, 10000);
  range(od.PickTimeoutMs, d.PickTimeoutMs, 1000, 300000);
  range(od.CopyProbeMs, d.CopyProbeMs, 500, 60000);
  // Copied without a check, since an unset switch is a valid value and must stay unset.
  od.Resume = d.Resume;
  od.RetryQueue = d.RetryQueue;
  od.Verify = d.Verify;
  od.KeepAlive = d.KeepAlive;
  od.HTTP2 = d.HTTP2;

  range(out.Upload.Attempts, in.Upload.Attempts, 1, 20);
  range(out.Upload.RetryBaseMs, in.Upload.RetryBaseMs, 100, 60000);
  range(out.Upload.FileBudgetMs, in.Upload.FileBudgetMs, 30000, 3600000);
  range(out.Upload.Concurrency, in.Upload.Concurrency, 1, 8);
  range(out.Upload.StallTimeoutMs, in.Upload.StallTimeoutMs, 5000, 600000);
  range(out.Login.Attempts, in.Login.Attempts, 1, 10);
  range(out.Login.RetryBaseMs, in.Login.RetryBaseMs, 100, 60000);
  range(out.Network.DialTimeoutMs, in.Network.DialTimeoutMs, 1000, 120000);
  range(out.Network.TLSHandshakeMs, in.Network.TLSHandshakeMs, 1000, 120000);
  range(out.Network.KeepAliveS, in.Network.KeepAliveS, 5, 300);
  range(out.Network.ExpectContinueMs, in.Network.ExpectContinueMs, 100, 60000);

  out.Image.Enabled = in.Image.Enabled;
  range(out.Image.TimeoutMs, in.Image.TimeoutMs, 30000, 900000);
  range(out.Image.DownloadMs, in.Image.DownloadMs, 10000, 600000);
  const std::string size = base::trimSpace(in.Image.Size);
  // The size is limited in characters, while the option and feature limits below use size() and so
  // count bytes.
  if (!size.empty() && base::utf8Length(size) <= 16) out.Image.Size = size;
  const auto& opts = in.Image.Options;
  // The option list is also taken whole or not at all. Entries are checked after trimming, so "1k"
  // and " 1k " count as duplicates and reject the list.
  if (!opts.empty() && opts.size() <= 8) {
    std::vector<ImageOption> checked;
    std::set<std::string> keys;
    bool ok = true;
    for (const ImageOption& o : opts) {
      ImageOption t{base::trimSpace(o.Key), base::trimSpace(o.Label), base::trimSpace(o.Model), o.Price};
      // Limits are in bytes: a label of three-byte characters holds ten of them, as an eleventh
      // would make 33. Writing the price test as !(Price >= 0) also refuses NaN, which a plain
      // Price < 0 would let through.
      if (t.Key.empty() || t.Key.size() > 16 || t.Label.empty() || t.Label.size() > 32 ||
          t.Model.empty() || t.Model.size() > 96 || keys.count(t.Key) != 0 || !(t.Price >= 0) ||
          t.Price > 1000) {
        ok = false;
        break;
      }
      keys.insert(t.Key);
      checked.push_back(std::move(t));
    }
    // Only a list that passed completely replaces the defaults, so they are never mixed with sent
    // options.
    if (ok) out.Image.Options = std::move(checked);
  }
  range(out.Storyboard.TimeoutMs, in.Storyboard.TimeoutMs, 60000, 3600000);
  if (!in.Features.empty()) {
    // Sent switches are laid over the defaults. A name that is blank or longer than 64 bytes is
    // ignored alone, without rejecting the rest.
    for (const auto& [k, v] : in.Features) {
      std::string key = base::trimSpace(k);
      if (!key.empty() && key.size() <= 64) out.Features[key] = v;
    }
  }
  return out;
}

// An empty list means the built-in waits, taken from a fresh PolicyDownload. The values are not
// checked here, so on a policy that skipped normalized() a -1 marker would come out as a wait.
std::vector<Millis> ClientPolicy::DownloadRetryWaits() const {
  std::vector<int64_t> src = Download.RetryWaitsMs.empty() ? PolicyDownload{}.RetryWaitsMs
                                                            : Download.RetryWaitsMs;
  std::vector<Millis> out;
  for (int64_t w : src) out.emplace_back(w);
  return out;
}

// Holds even for an unchecked policy: 0 or less gives 2, and 20 gives 8, whereas normalized()
// would have put the default in place of 20.
int64_t ClientPolicy::UploadConcurrency() const {
  if (Upload.Concurrency <= 0) return 2;
  return std::min<int64_t>(Upload.Concurrency, 8);
}

std::string ClientPolicy::ImageSize() const {
  std::string s = base::trimSpace(Image.Size);
  return s.empty() ? "1024x1024" : s;
}

// Never returns an empty list, which ImageModelFor relies on when it calls front().
std::vector<ImageOption> ClientPolicy::ImageOptions() const {
  return Image.Options.empty() ? defaultImageOptions() : Image.Options;
}

// An unknown or blank key gives the first option's model: with the default options, "4k" gives the
// model of "1k". Only the argument is trimmed, as normalized() has already trimmed the stored
// keys.
std::string ClientPolicy::ImageModelFor(const std::string& key) const {
  const std::string k = base::trimSpace(key);
  const auto opts = ImageOptions();
  for (const auto& o : opts) {
    if (o.Key == k) return o.Model;
  }
  return opts.front().Model;
}

// `def` counts only when the name is absent; a stored false wins over a `def` of true. The name
// must match exactly.
bool ClientPolicy::Feature(const std::string& name, bool def) const {
  auto it = Features.find(name);
  return it == Features.end() ? def : it->second;
}

// Uses the keys fromJson reads, so the result can be read back. The two must change together, or a
// setting is lost on the way.
Json ClientPolicy::toJson() const {
  // An unset switch is written as null, which fromJson reads as absent, so it does not turn into
  // false.
  auto opt = [](const std::optional<bool>& b) { return b ? Json(*b) : Json(nullptr); };
  Json options = Json::array();
  for (const auto& o : Image.Options) {
    options.push_back(Json{{"key", o.Key}, {"label", o.Label}, {"model", o.Model}, {"price", o.Price}});
  }
  // Created as an object so that an empty map is written as {} and not as null; the options array
  // above is set up for the same reason.
  Json features = Json::object();
  for (const auto& [k, v] : Features) features[k] = v;
  return Json{
      {"minVersion", MinVersion}, {"autoDownload", opt(AutoDownload)},
      {"pollIntervalMs", PollIntervalMs}, {"preferGateway", opt(PreferGateway)},
      {"idempotency", opt(Idempotency)}, {"maxLocalTasks", MaxLocalTasks},
      {"download", Json{{"headerTimeoutMs", Download.HeaderTimeoutMs}, {"idleTimeoutMs", Download.IdleTimeoutMs},
                        {"fileBudgetMs", Download.FileBudgetMs}, {"taskBudgetMs", Download.TaskBudgetMs},
                        {"r2DownCooldownMs", Download.R2DownCooldownMs}, {"retryWaitsMs", Download.RetryWaitsMs},
                        {"chunkMax", Download.ChunkMax}, {"chunkMinCount", Download.ChunkMinCount},
                        {"chunkMinSizeKB", Download.ChunkMinSizeKB}, {"parallelMinKB", Download.ParallelMinKB},
                        {"chunkAttempts", Download.ChunkAttempts}, {"probeMs", Download.ProbeMs},
                        {"probeGraceMs", Download.ProbeGraceMs}, {"pickTimeoutMs", Download.PickTimeoutMs},
                        {"copyProbeMs", Download.CopyProbeMs}, {"resume", opt(Download.Resume)},
                        {"retryQueue", opt(Download.RetryQueue)}, {"verify", opt(Download.Verify)},
                        {"keepAlive", opt(Download.KeepAlive)}, {"http2", opt(Download.HTTP2)}}},
      {"upload", Json{{"attempts", Upload.Attempts}, {"retryBaseMs", Upload.RetryBaseMs},
                      {"fileBudgetMs", Upload.FileBudgetMs}, {"concurrency", Upload.Concurrency},
                      {"stallTimeoutMs", Upload.StallTimeoutMs}}},
      {"login", Json{{"attempts", Login.Attempts}, {"retryBaseMs", Login.RetryBaseMs}}},
      {"network", Json{{"dialTimeoutMs", Network.DialTimeoutMs}, {"tlsHandshakeMs", Network.TLSHandshakeMs},
                       {"keepAliveS", Network.KeepAliveS}, {"expectContinueMs", Network.ExpectContinueMs}}},
      {"image", Json{{"enabled", opt(Image.Enabled)}, {"timeoutMs", Image.TimeoutMs},
                     {"downloadTimeoutMs", Image.DownloadMs}, {"size", Image.Size}, {"options", options}}},
      {"storyboard", Json{{"timeoutMs", Storyboard.TimeoutMs}}},
      {"features", features}};
}

}  // namespace velloran::relay
