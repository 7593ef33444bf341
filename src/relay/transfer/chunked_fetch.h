// A file fetched in chunks spread over every ranged source at once, resuming from the part state
// an earlier download left. Used by the plan download when the file is large enough and more than
// one source answered; the way it is verified and renamed stays with the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "relay/policy.h"
#include "relay/transfer/download.h"

namespace velloran::relay {

struct ChunkedFetch {
  const ClientPolicy& policy;
  const PlanClients& clients;
  ProgressFunc progress;
  bool wantDigest = false;  // hash the file while it is written
  DownloadStats* stats = nullptr;
  // Bytes written from a source, for the stats (which count by the plan's own order).
  std::function<void(const DownloadSource&, int64_t)> countBytes;
};

// Fills `part` (total bytes) from `sources`, fastest first; `digestOut` gets the MD5 hashed while
// writing, when asked for and not spoilt by a rewrite. A stop keeps what is final for the next try.
base::Result<int64_t> fetchChunked(const base::Context& ctx, const ChunkedFetch& how,
                                   const std::vector<DownloadSource>& sources,
                                   const std::string& part, int64_t total,
                                   std::optional<std::string>* digestOut);

}  // namespace velloran::relay
