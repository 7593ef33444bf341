// Where a finished video can be fetched from, and which of those places answer right now.
#include <chrono>
#include <condition_variable>
#include <deque>

#include "base/text.h"
#include "base/worker.h"
#include "base/worker_group.h"
#include "relay/client.h"
#include "relay/jobs.h"

namespace velloran::relay {

using base::Error;

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Nothing is trimmed from `base`, and only the ID is escaped: base "B" and ID "a1" give
// "B/a1.mp4".
std::string copyURL(const std::string& base, const std::string& copyID) {
  return base + "/" + escapeSegment(copyID) + ".mp4";
}

}  // namespace

// Builds the address from the trimmed ID without asking the server. An empty ID is not refused
// here; `DownloadPlan` and `DownloadURL` check for it first.
DownloadInfo Client::GatewayURL(const std::string& rawID) const {
  const std::string id = base::trimSpace(rawID);
  return DownloadInfo{BaseURL() + "/v1/videos/" + escapeSegment(id) + "/content", id + ".mp4", 3600};
}

// The bearer token goes only to URLs that `isOwnURL` accepts, so a foreign host never receives it
// from here. With an empty token the header is left out, not sent blank.
std::map<std::string, std::string> Client::sourceHeaders(const std::string& url) const {
  std::map<std::string, std::string> h;
  if (isOwnURL(url)) {
    if (std::string sk = skTokenValue(); !sk.empty()) h["Authorization"] = "Bearer " + sk;
  }
  return h;
}

// The deadline is kept in whole seconds and the duration is cut down: 2500 ms counts as 2. A later
// call replaces the deadline, even with an earlier one.
void Client::MarkR2Down(std::chrono::milliseconds d) {
  r2DownUntil_.store(unixNow() + std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Zero means no deadline is set. The copy counts as available again from the very second of the
// deadline.
bool Client::R2Available() const {
  const int64_t until = r2DownUntil_.load();
  return until == 0 || unixNow() >= until;
}

// The slash after the base must be there, so a base ending in "/v" matches "/v/a.mp4" but neither
// "/v2/a.mp4" nor the bare base.
bool Client::IsR2URL(const std::string& url) const {
  const std::string b = DownloadBase();
  if (b.empty()) return false;
  return url.size() > b.size() && url.compare(0, b.size(), b) == 0 && url[b.size()] == '/';
}

// The order of `Sources` states a preference only; nothing is probed here, and `probePlanSources`
// later reorders by who answers first.
base::Result<relay::DownloadPlan> Client::DownloadPlan(const base::Context& ctx, const std::string& rawID) {
  const std::string id = base::trimSpace(rawID);
  if (id.empty()) return Error::api(400, "", "任务编号为空");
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
    // The lookup only refines the copy's name, so it gets a limit of its own. If it fails or names
    // no copy, the task ID stands in and the plan is still made.
    auto [jobCtx, cancelJob] = base::Context::withTimeout(ctx, std::chrono::seconds(10));
    if (auto job = GetJob(*this, jobCtx, id); job && !job->CopyID.empty()) copyID = job->CopyID;
    cancelJob();
  }
  DownloadSource copy;
  copy.URL = copyURL(base, copyID);
  copy.Headers = sourceHeaders(copy.URL);
  copy.Kind = "r2";
  if (Policy().GatewayFirst()) {
    plan.Sources = {std::move(gateway), std::move(copy)};
  } else {
    plan.Sources = {std::move(copy), std::move(gateway)};
  }
  return plan;
}

// Returns the copy's URL only on a plain 200; a failed request, a timeout or any other status
// gives an empty string, which `DownloadURL` takes as "use the gateway".
std::string Client::probeCopy(const base::Context& ctx, const std::string& copyID) {
  const std::string base = DownloadBase();
  if (base.empty()) return "";
  const std::string url = copyURL(base, copyID);
  auto [probeCtx, cancelProbe] = base::Context::withTimeout(ctx, Policy().CopyProbeTimeout());
  HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.maxBody = 512;
  auto resp = httpClient()->Do(probeCtx, req);
  cancelProbe();
  if (!resp || resp->status != 200) return "";
  return url;
}

// Unlike `DownloadPlan`, this gives one address with no fallback, so the copy is checked before it
// is handed out. When the gateway is preferred or the copy is marked down, both the job lookup and
// the check are skipped.
base::Result<DownloadInfo> Client::DownloadURL(const base::Context& ctx, const std::string& rawID) {
  const std::string id = base::trimSpace(rawID);
  if (id.empty()) return Error::api(400, "", "任务编号为空");
  if (!Policy().GatewayFirst() && R2Available()) {
    std::string copyID = id;
    if (auto job = GetJob(*this, ctx, id); job && !job->CopyID.empty()) copyID = job->CopyID;
    if (std::string url = probeCopy(ctx, copyID); !url.empty()) return DownloadInfo{url, id + ".mp4", 3600};
  }
  return GatewayURL(id);
}

std::shared_ptr<HttpClient> Client::downloadHTTPClient() const {
  const ClientPolicy p = Policy();
  return newDownloadClientOpts(p.DownloadHeaderTimeout(), p.DownloadIdleTimeout(), p.DownloadChunkMax(),
                               p.NetworkExpectContinue(), false, false);
}

PlanClients Client::newPlanClients() const {
  const ClientPolicy p = Policy();
  PlanClients pc;
  pc.fresh = newDownloadClientOpts(p.DownloadHeaderTimeout(), p.DownloadIdleTimeout(), p.DownloadChunkMax(),
                                   p.NetworkExpectContinue(), false, false);
  if (p.DownloadKeepAlive()) {
    pc.r2 = newDownloadClientOpts(p.DownloadHeaderTimeout(), p.DownloadIdleTimeout(), p.DownloadChunkMax(),
                                  p.NetworkExpectContinue(), true, p.DownloadHTTP2());
  } else {
    // Without keep-alive both members share one client, so the choice by `Kind` makes no
    // difference.
    pc.r2 = pc.fresh;
  }
  return pc;
}

// Answers come back in order of arrival, so the front one is the quickest usable source. Failed
// sources are left out, and the result may be empty.
std::vector<PlanProbe> Client::probePlanSources(const base::Context& ctx, const PlanClients& clients,
                                                const std::vector<DownloadSource>& sources) {
  const ClientPolicy p = Policy();
  auto timed = base::Context::withTimeout(ctx, p.DownloadProbeTimeout());
  const base::Context probeCtx = timed.first;
  struct Res {
    size_t idx;
    PlanProbe p;
    bool ok;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Res> items;
  };
  auto q = std::make_shared<Queue>();
  // Joined on the way out, after the probes still running have been cancelled.
  base::WorkerGroup probes;
  for (size_t i = 0; i < sources.size(); ++i) {
    auto client = (sources[i].Kind == "r2" && clients.r2) ? clients.r2 : clients.fresh;
    // Client, source and context are captured by value, and the queue by shared pointer, so no
    // probe depends on this loop's variables.
    probes.start("probe", [q, client, src = sources[i], i, probeCtx] {
      ProbeResult r = probeSource(probeCtx, *client, src);
      std::lock_guard lk(q->mu);
      q->items.push_back(Res{i, PlanProbe{src, r.total, r.ranged, r.md5}, r.ok});
      q->cv.notify_all();
    });
  }
  std::vector<PlanProbe> out;
  std::optional<std::chrono::steady_clock::time_point> graceEnds;
  std::unique_lock lk(q->mu);
  // `got` counts failures too; otherwise the loop would wait forever once every source had failed.
  for (size_t got = 0; got < sources.size();) {
    if (q->items.empty()) {
      if (!graceEnds) {
        q->cv.wait(lk);
        continue;
      }
      // After the first usable answer only a short grace remains for slower sources; a
      // cancellation wakes the wait at once.
      if (std::chrono::steady_clock::now() >= *graceEnds || probeCtx.err()) break;
      q->cv.wait_until(lk, probeCtx.stopToken(), *graceEnds, [&] { return !q->items.empty(); });
      continue;
    }
    // Queued answers are taken before the grace is checked, so one that has already arrived is
    // kept even if the grace has just run out.
    Res r = std::move(q->items.front());
    q->items.pop_front();
    ++got;
    if (!r.ok) continue;
    out.push_back(std::move(r.p));
    // Only the first usable answer starts the grace; later ones do not extend it.
    if (!graceEnds) graceEnds = std::chrono::steady_clock::now() + p.DownloadProbeGrace();
  }
  // Probes still running need this mutex to push their result, so it must be free before the group
  // joins them.
  lk.unlock();
  // Cancelling before the join keeps a slow source from holding up the return until its probe
  // times out.
  timed.second();
  return out;
}

}  // namespace velloran::relay
