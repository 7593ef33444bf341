/*
 * Strips surrounding spaces and trailing slashes from the service's origin, and hands it out under
 * a shared lock.
 */
#include "relay/client.h"

#include <mutex>

#include "base/text.h"

namespace velloran::relay {

Client::Client(std::string origin) {
  std::string base = base::trimSpace(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  baseURL_ = std::move(base);
}

std::string Client::BaseURL() const {
  std::shared_lock lk(mu_);
  return baseURL_;
}

}  // namespace velloran::relay
