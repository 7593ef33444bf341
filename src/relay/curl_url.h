// What the HTTP client and its cookie jar share of libcurl: its one-time start and URL parsing.
#pragma once

#include <optional>
#include <string>

namespace velloran::relay {

// libcurl's global start, done once before the first handle of any kind.
void ensureCurl();

struct UrlParts {
  std::string scheme, host;  // scheme in lower case; an IPv6 host without its brackets
  int port = 0;              // the scheme's default when none is written
};

std::optional<UrlParts> parseUrl(const std::string& url);

}  // namespace velloran::relay
