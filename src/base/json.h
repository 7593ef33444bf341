// JSON helpers. Values are nlohmann::ordered_json so that objects keep the key order in which they
// were built: every file and wire format here fixes its key order. The encoder writes the form the
// service and the state file use: HTML-sensitive characters escaped, numbers in their shortest exact
// decimal form (3 not 3.0), invalid UTF-8 replaced rather than refused.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velloran::base {

using Json = nlohmann::ordered_json;

struct JsonEncodeOptions {
  int indent = -1;          // < 0: compact; otherwise spaces per level, one value per line
  bool escapeHTML = true;   // <, >, & as \u003c, \u003e, \u0026
};

std::string encodeJson(const Json& value, JsonEncodeOptions opts = {});

// Shortest text that reads back to the same double; exponent form only below 1e-6 or from 1e21
// on, as JSON writers conventionally do ("1e-7", "1e+21").
std::string formatJsonNumber(double x);

// Parses a whole document; trailing garbage and invalid UTF-8 are errors.
Result<Json> parseJson(std::string_view text);

}  // namespace velloran::base
