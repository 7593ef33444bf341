// The smaller faces of the service: still images, the billing list, the account's API tokens and
// files fetched from the service's own origin (remote UI packs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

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

}  // namespace velloran::relay
