// Making transport errors fit for users. Low-level texts carry URLs, addresses, ports, keys and
// the transport's own vocabulary; SafeErr words a transport failure by its kind, and ScrubErrMsg
// hides what must not reach a user from any text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velloran::relay {

// Nothing for nothing; otherwise a worded error that keeps `err` in its chain.
std::optional<base::Error> SafeErr(const std::optional<base::Error>& err, std::string_view context);
base::Error SafeErr(const base::Error& err, std::string_view context);

std::string ScrubErrMsg(std::string_view text);

// Exposed for tests.
std::string replaceFold(std::string_view text, std::string_view word, std::string_view replacement);
std::string collapseStars(std::string_view text);

}  // namespace velloran::relay
