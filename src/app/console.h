// The console's commands: the account's billing records and its API tokens, and the storyboard
// parse of a script. Each checks the sign-in first (nothing is sent for a signed-out user) and puts
// its own deadline on the service call, derived from no other cancellation.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/extras.h"
#include "relay/storyboard.h"
#include "relay/transport.h"

namespace velloran::app {

struct BillingView {
  double balance = 0;
  std::vector<relay::BillingItem> items;
  int64_t nextBefore = 0;

  base::Json toJson() const;
};

class Console final : public SignOutListener {
 public:
  // `life` ends when the program stops: calls still waiting on the service return then.
  // `service` tells the origin, the policy and whether anyone is signed in.
  Console(relay::ConsoleAPI& api, relay::Storyboard& storyboard, const relay::Transport& service,
          const base::Context& life)
      : api_(api), storyboard_(storyboard), service_(service), life_(life) {}

  // Bound methods.
  base::Result<BillingView> Billing(int64_t limit, int64_t before);
  base::Result<std::vector<relay::APIToken>> ListAPITokens();
  base::Result<relay::APIToken> CreateAPIToken(const std::string& name);
  base::Result<std::string> RevealAPIToken(int64_t id);
  base::Status DeleteAPIToken(int64_t id);
  std::string GetAPIBaseURL() { return service_.BaseURL(); }
  base::Result<std::string> StoryboardParse(const std::string& script, const std::string& durationMode,
                                            const std::string& quality);

  // Sign-out ends every parse in flight: it may run for half an hour on the account just left.
  void signedOut() override;

 private:
  base::Context session();

  relay::ConsoleAPI& api_;
  relay::Storyboard& storyboard_;
  const relay::Transport& service_;
  const base::Context life_;
  std::mutex mu_;
  std::optional<std::pair<base::Context, std::function<void()>>> session_;
};

}  // namespace velloran::app
