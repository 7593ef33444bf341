// HTTP dates (RFC 9110): written as IMF-fixdate, read in all three historical forms.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velloran::base {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHTTPDate(std::time_t t);
// IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime ("Sun Nov  6 08:49:37 1994").
std::optional<std::time_t> parseHTTPDate(std::string_view text);

}  // namespace velloran::base
