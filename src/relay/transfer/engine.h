// The transfer engine: a finished video from its sources into a verified file. It is built from
// the client policy alone (read at the start of each download, so a newer policy applies to the
// next one) and makes its own HTTP clients from it; it knows nothing of the service's faces, so a
// tool can run it with a plan of plain URLs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "relay/http_client.h"
#include "relay/policy.h"
#include "relay/transfer/download.h"

namespace velloran::relay {

class TransferEngine {
 public:
  using PolicySource = std::function<ClientPolicy()>;

  explicit TransferEngine(PolicySource policy) : policy_(std::move(policy)) {}

  // A verified file at `dest`, or an error; progress as data arrives; what it took in `stats`.
  base::Result<int64_t> savePlan(const base::Context& ctx, const DownloadPlan& plan,
                                 const std::string& dest, ProgressFunc progress = nullptr,
                                 DownloadStats* stats = nullptr);
  // One URL, without part state or digest.
  base::Result<int64_t> saveURL(const base::Context& ctx, const std::string& url,
                                const std::map<std::string, std::string>& headers,
                                const std::string& dest);

  // The clients one plan download uses, made from the policy as it is now.
  PlanClients newPlanClients() const;
  std::shared_ptr<HttpClient> downloadHTTPClient() const;
  // Every source asked at once; the answers that came in time, quickest first.
  std::vector<PlanProbe> probePlanSources(const base::Context& ctx, const PlanClients& clients,
                                          const std::vector<DownloadSource>& sources);

 private:
  ClientPolicy policy() const { return policy_(); }

  PolicySource policy_;
};

}  // namespace velloran::relay
