// The one object through which the application talks to the service. This first form holds only
// the service origin; the request kinds, session and policy are built on top of it.
#pragma once

#include <shared_mutex>
#include <string>

namespace velloran::relay {

class Client {
 public:
  explicit Client(std::string origin);

  // The service origin without a trailing slash.
  std::string BaseURL() const;

 private:
  mutable std::shared_mutex mu_;
  std::string baseURL_;
};

}  // namespace velloran::relay
