/*
 * Decides where a task's video is fetched from: the service's gateway, or a copy under the
 * download base. DownloadPlan returns an ordered list of sources without probing them, while
 * DownloadURL settles on one address and probes the copy before choosing it. Both depend on shared
 * state: the base, guarded by mu_, and the copy's cool-down deadline set by MarkR2Down. Without a
 * base, or during the cool-down, only the gateway is used.
 */
#include "relay/download_plan.h"

#include "base/text.h"

namespace velloran::relay {

using base::Error;

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string copyURL(const std::string& base, const std::string& copyID) {
  return base + "/" + escapeSegment(copyID) + ".mp4";
}

}  // namespace

// Trailing slashes go because copyURL adds its own and IsR2URL expects one right after the base.
void PlanResolver::setDownloadBase(const std::string& base) {
  std::string b = base::trimSpace(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::lock_guard lk(mu_);
  downloadBase_ = std::move(b);
}

std::string PlanResolver::DownloadBase() const {
  std::lock_guard lk(mu_);
  return downloadBase_;
}

DownloadInfo PlanResolver::GatewayURL(const std::string& rawID) const {
  const std::string id = base::trimSpace(rawID);
  return DownloadInfo{t_.BaseURL() + "/v1/videos/" + escapeSegment(id) + "/content", id + ".mp4",
                      3600};
}

// The token is attached only to addresses that isOwnURL accepts; any other gets an empty map.
std::map<std::string, std::string> PlanResolver::sourceHeaders(const std::string& url) const {
  std::map<std::string, std::string> h;
  if (t_.isOwnURL(url)) {
    if (std::string sk = t_.skTokenValue(); !sk.empty()) h["Authorization"] = "Bearer " + sk;
  }
  return h;
}

// Whole seconds only: 1500 ms counts as 1, and anything under 1000 ms sets the deadline to now,
// which R2Available already treats as over. A later call replaces the deadline, even with an
// earlier one.
void PlanResolver::MarkR2Down(std::chrono::milliseconds d) {
  r2DownUntil_.store(unixNow() + std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool PlanResolver::R2Available() const {
  const int64_t until = r2DownUntil_.load();
  return until == 0 || unixNow() >= until;
}

// The slash test stops a longer name from matching: for base "host/d", "host/d/1.mp4" passes but
// "host/dx/1.mp4" does not. The size test keeps the index in range.
bool PlanResolver::IsR2URL(const std::string& url) const {
  const std::string b = DownloadBase();
  if (b.empty()) return false;
  return url.size() > b.size() && url.compare(0, b.size(), b) == 0 && url[b.size()] == '/';
}

base::Result<relay::DownloadPlan> PlanResolver::DownloadPlan(const base::Context& ctx,
                                                       const std::string& rawID) {
  const std::string id = base::trimSpace(rawID);
  if (id.empty()) return Error::api(400, "", "任务编号为空");
  // The namespace is needed because the plain name means this method inside the class.
  relay::DownloadPlan plan;
  plan.FileName = id + ".mp4";
  DownloadSource gateway;
  gateway.URL = GatewayURL(id).DownloadURL;
  gateway.Headers = sourceHeaders(gateway.URL);
  gateway.Kind = "gateway";
  const std::string base = DownloadBase();
  if (!R2Available() || base.empty()) {
    plan.Sources.push_back(std::move(gateway));
    return plan;
  }
  std::string copyID = id;
  {
    // The copy may be stored under an id other than the task's. The lookup is given 10 seconds,
    // and if it fails the task id is used instead of failing the plan.
    auto [jobCtx, cancelJob] = base::Context::withTimeout(ctx, std::chrono::seconds(10));
    if (auto job = jobs_.Get(jobCtx, id); job && !job->CopyID.empty()) copyID = job->CopyID;
    cancelJob();
  }
  DownloadSource copy;
  copy.URL = copyURL(base, copyID);
  copy.Headers = sourceHeaders(copy.URL);
  copy.Kind = "r2";
  if (t_.Policy().GatewayFirst()) {
    plan.Sources = {std::move(gateway), std::move(copy)};
  } else {
    plan.Sources = {std::move(copy), std::move(gateway)};
  }
  return plan;
}

// Any failure, timeout or status other than 200 gives an empty string, which sends DownloadURL to
// the gateway; it does not start the cool-down.
std::string PlanResolver::probeCopy(const base::Context& ctx, const std::string& copyID) {
  const std::string base = DownloadBase();
  if (base.empty()) return "";
  const std::string url = copyURL(base, copyID);
  auto [probeCtx, cancelProbe] = base::Context::withTimeout(ctx, t_.Policy().CopyProbeTimeout());
  HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.maxBody = 512;
  auto resp = t_.httpClient()->Do(probeCtx, req);
  cancelProbe();
  if (!resp || resp->status != 200) return "";
  return url;
}

base::Result<DownloadInfo> PlanResolver::DownloadURL(const base::Context& ctx, const std::string& rawID) {
  const std::string id = base::trimSpace(rawID);
  if (id.empty()) return Error::api(400, "", "任务编号为空");
  if (!t_.Policy().GatewayFirst() && R2Available()) {
    std::string copyID = id;
    if (auto job = jobs_.Get(ctx, id); job && !job->CopyID.empty()) copyID = job->CopyID;
    if (std::string url = probeCopy(ctx, copyID); !url.empty())
      return DownloadInfo{url, id + ".mp4", 3600};
  }
  // The gateway address is returned unprobed, so success here does not show that the video exists.
  return GatewayURL(id);
}

base::Result<int64_t> PlanResolver::Download(const base::Context& ctx, const std::string& taskID,
                                       const std::string& dest) {
  auto info = DownloadURL(ctx, taskID);
  if (!info) return info.error();
  return SaveTo(ctx, info->DownloadURL, dest);
}

// Headers are worked out again from the URL, since DownloadURL passes on none.
base::Result<int64_t> PlanResolver::SaveTo(const base::Context& ctx, const std::string& url,
                                     const std::string& dest) {
  return engine_.saveURL(ctx, url, sourceHeaders(url), dest);
}

}  // namespace velloran::relay
