// A refusal from any server the client talks to (the service's faces, a download source) as an
// APIError: its message and code in either of the shapes the service uses, a status's phrase
// when it says nothing.
#pragma once

#include <string>

#include "base/error.h"

namespace velloran::relay {

// The standard reason phrase of an HTTP status ("Bad Request"), empty for unknown codes.
std::string statusText(int status);

// The service's error answer as an APIError.
base::APIError parseError(int status, const std::string& body);

}  // namespace velloran::relay
