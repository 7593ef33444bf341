#include "relay/policy_store.h"

namespace velloran::relay {

ClientPolicy PolicyStore::current() const {
  std::shared_lock lk(mu_);
  return policy_.PollIntervalMs > 0 ? policy_ : DefaultClientPolicy();
}

void PolicyStore::set(const std::optional<ClientPolicy>& p) {
  ClientPolicy next = p ? p->normalized() : DefaultClientPolicy();
  std::lock_guard order(setMu_);
  std::vector<Listener> told;
  {
    std::unique_lock lk(mu_);
    policy_ = next;
    told = listeners_;
  }
  for (const Listener& l : told) l(next);
}

void PolicyStore::listen(Listener l) {
  std::unique_lock lk(mu_);
  listeners_.push_back(std::move(l));
}

}  // namespace velloran::relay
