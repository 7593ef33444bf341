// Where a finished video can be fetched from: the gateway of the service's own origin, and the
// object store's copy under the download base that /caps announced, each with the headers it
// needs. The resolver owns the copy's cool-down: after the copy failed it is left out of plans
// until the cool-down ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "relay/jobs.h"
#include "relay/transfer/download.h"
#include "relay/transfer/engine.h"
#include "relay/transport.h"

namespace velloran::relay {

class PlanResolver {
 public:
  // Jobs tells a job's copy id; the engine fetches the one-URL downloads below.
  PlanResolver(Transport& t, Jobs& jobs, TransferEngine& engine) : t_(t), jobs_(jobs), engine_(engine) {}

  // Trailing "/" removed; empty: no copy.
  void setDownloadBase(const std::string& base);
  std::string DownloadBase() const;

  base::Result<relay::DownloadPlan> DownloadPlan(const base::Context& ctx, const std::string& taskID);
  DownloadInfo GatewayURL(const std::string& taskID) const;
  // The copy when it answers a HEAD in time (unless the gateway comes first), else the gateway.
  base::Result<DownloadInfo> DownloadURL(const base::Context& ctx, const std::string& taskID);
  void MarkR2Down(std::chrono::milliseconds d);
  bool R2Available() const;
  bool IsR2URL(const std::string& url) const;
  // The user's API token for sources of the own origin, nothing for any other.
  std::map<std::string, std::string> sourceHeaders(const std::string& url) const;

  // One URL, without part state or digest (the task's preferred URL, or any URL).
  base::Result<int64_t> Download(const base::Context& ctx, const std::string& taskID, const std::string& dest);
  base::Result<int64_t> SaveTo(const base::Context& ctx, const std::string& url, const std::string& dest);

 private:
  std::string probeCopy(const base::Context& ctx, const std::string& copyID);

  Transport& t_;
  Jobs& jobs_;
  TransferEngine& engine_;
  mutable std::mutex mu_;  // a leaf: guards downloadBase_ alone
  std::string downloadBase_;
  std::atomic<int64_t> r2DownUntil_{0};  // Unix second until which the copy is not used; 0: never marked
};

}  // namespace velloran::relay
