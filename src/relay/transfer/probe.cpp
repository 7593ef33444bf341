// The plan's sources asked at once before a download, and the HTTP clients a download uses.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/worker_group.h"
#include "relay/transfer/engine.h"

namespace velloran::relay {

// Each call reads the policy anew and builds a separate client, so a policy change reaches the
// next download and not one already holding its client.
std::shared_ptr<HttpClient> TransferEngine::downloadHTTPClient() const {
  const ClientPolicy p = policy();
  return newDownloadClientOpts(p.DownloadHeaderTimeout(), p.DownloadIdleTimeout(),
                               p.DownloadChunkMax(), p.NetworkExpectContinue(), false, false);
}

// Both clients come from one policy snapshot, so their timeouts and chunk limit agree. With
// keep-alive off, both fields point to the same client, and r2 is not null either way.
PlanClients TransferEngine::newPlanClients() const {
  const ClientPolicy p = policy();
  PlanClients pc;
  pc.fresh = newDownloadClientOpts(p.DownloadHeaderTimeout(), p.DownloadIdleTimeout(),
                                   p.DownloadChunkMax(), p.NetworkExpectContinue(), false, false);
  if (p.DownloadKeepAlive()) {
    pc.r2 = newDownloadClientOpts(p.DownloadHeaderTimeout(), p.DownloadIdleTimeout(),
                                  p.DownloadChunkMax(), p.NetworkExpectContinue(), true,
                                  p.DownloadHTTP2());
  } else {
    pc.r2 = pc.fresh;
  }
  return pc;
}

// Returns the usable answers in order of arrival, not in the order of `sources`. Failed probes are
// dropped, so the result is empty when none succeeded or `sources` was empty.
std::vector<PlanProbe> TransferEngine::probePlanSources(
    const base::Context& ctx, const PlanClients& clients,
    const std::vector<DownloadSource>& sources) {
  const ClientPolicy p = policy();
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
  // `got` counts failures too, so the loop can end once each source has answered: with three
  // sources and one failure it stops at 3 while `out` holds 2.
  for (size_t got = 0; got < sources.size();) {
    if (q->items.empty()) {
      if (!graceEnds) {
        // No usable answer yet, so there is no grace to run out: this wait ends only when a probe
        // pushes its result, and therefore a failed probe pushes one as well.
        q->cv.wait(lk);
        continue;
      }
      // After the first usable answer only a short grace remains for slower sources; a
      // cancellation wakes the wait at once.
      if (std::chrono::steady_clock::now() >= *graceEnds || probeCtx.err()) break;
      q->cv.wait_until(lk, probeCtx.stopToken(), *graceEnds, [&] { return !q->items.empty(); });
      continue;
    }
    Res r = std::move(q->items.front());
    q->items.pop_front();
    ++got;
    if (!r.ok) continue;
    out.push_back(std::move(r.p));
    // Set once, so later answers do not extend it. With a grace of 200 ms and usable answers at 50
    // and 180 ms, waiting ends at 250 ms, not 380.
    if (!graceEnds) graceEnds = std::chrono::steady_clock::now() + p.DownloadProbeGrace();
  }
  lk.unlock();
  // Must come before the return: the group is joined at scope exit, and without the cancel that
  // join would wait for the slowest probe.
  timed.second();
  return out;
}

}  // namespace velloran::relay
