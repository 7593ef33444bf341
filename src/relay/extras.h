// The smaller faces of the service: still images, the billing list, the account's API tokens and
// files fetched from the service's own origin (remote UI packs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/transport.h"

namespace velloran::relay {

struct BillingItem {
  int64_t ID = 0;
  std::string Kind;
  double Amount = 0;
  std::string Note;
  std::string At;
  double BalanceAfter = 0;

  base::Json toJson() const;
};

struct BillingPage {
  double Balance = 0;
  std::vector<BillingItem> Items;
  int64_t NextBefore = 0;
};

struct APIToken {
  int64_t ID = 0;
  std::string Name;
  std::string Key;  // the secret: filled only after creation or reveal, never logged
  double RemainQuota = 0;
  bool UnlimitedQuota = false;

  base::Json toJson() const;
};

// The query of a billing page: keys in alphabetical order, each only when positive.
std::string billingPath(int64_t limit, int64_t before);

// Files fetched from the own origin are refused past this size.
inline constexpr int64_t kRemoteFileMax = 4 * 1024 * 1024;

// The console's calls: the billing list (backend-for-frontend) and the account's API tokens
// (panel).
class ConsoleAPI {
 public:
  explicit ConsoleAPI(Transport& t) : t_(t) {}

  base::Result<BillingPage> Billing(const base::Context& ctx, int64_t limit, int64_t before);
  base::Result<std::vector<APIToken>> ListAPITokens(const base::Context& ctx);
  base::Result<APIToken> CreateAPIToken(const base::Context& ctx, const std::string& name);
  base::Result<std::string> RevealAPIToken(const base::Context& ctx, int64_t id);
  base::Status DeleteAPIToken(const base::Context& ctx, int64_t id);

 private:
  Transport& t_;
};

// A still image made from a prompt (generation API, on the transport's long-running client).
class Images {
 public:
  explicit Images(Transport& t) : t_(t) {}

  base::Result<std::string> GenerateImage(const base::Context& ctx, const std::string& model,
                                          const std::string& prompt, const std::string& size);

 private:
  Transport& t_;
};

// A file of the service's own origin (a remote UI pack's), bounded by kRemoteFileMax.
class RemoteFiles {
 public:
  explicit RemoteFiles(Transport& t) : t_(t) {}

  base::Result<std::string> FetchBytes(const base::Context& ctx, const std::string& url);

 private:
  Transport& t_;
};

}  // namespace velloran::relay
