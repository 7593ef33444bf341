// The client policy in force. Readers take a snapshot (a copy: a download or an upload keeps the
// values it started with while a newer policy arrives); a writer replaces it whole, and those who
// build something from it (the HTTP clients of the request path) are told through listeners.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "relay/policy.h"

namespace velloran::relay {

class PolicyStore {
 public:
  using Listener = std::function<void(const ClientPolicy&)>;

  PolicyStore() : policy_(DefaultClientPolicy()) {}

  // The policy as it is now; the defaults until a usable one has been set.
  ClientPolicy current() const;
  // Absent: the defaults. The listeners hear the new policy before this returns, one set at a time
  // and in the order of the sets, so they never end on an older policy than the store holds.
  // A listener must not call `set` itself.
  void set(const std::optional<ClientPolicy>& p);
  // Told of every later `set`. Listeners are added while the owner is being built, before any set.
  void listen(Listener l);

 private:
  std::mutex setMu_;  // serialises sets with their listeners; taken before mu_
  mutable std::shared_mutex mu_;
  ClientPolicy policy_;
  std::vector<Listener> listeners_;
};

}  // namespace velloran::relay
