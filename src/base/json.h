// JSON helpers. Values are nlohmann::ordered_json so that objects keep the key order in which they
// were built: every file and wire format here fixes its key order. The encoder writes the form the
// service and the state file use: HTML-sensitive characters escaped, numbers in their shortest exact
// decimal form (3 not 3.0), invalid UTF-8 replaced rather than refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velloran::base {

using Json = nlohmann::ordered_json;

struct JsonEncodeOptions {
  int indent = -1;          // < 0: compact; otherwise spaces per level, one value per line
  bool escapeHTML = true;   // <, >, & as \u003c, \u003e, \u0026
};

std::string encodeJson(const Json& value, JsonEncodeOptions opts = {});

// Streams a document straight into text, for large documents written often (the task state file):
// no tree is built. Output is identical to encodeJson of the equivalent tree.
class JsonWriter {
 public:
  explicit JsonWriter(JsonEncodeOptions opts = {}) : opts_(opts) {}

  JsonWriter& beginObject() { return open('{', true); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('[', false); }
  JsonWriter& endArray() { return close(']'); }
  JsonWriter& key(std::string_view k);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(int64_t n);
  JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
  JsonWriter& value(double x);
  JsonWriter& value(bool b);
  JsonWriter& null();
  JsonWriter& json(const Json& v);  // a whole tree as one value

  std::string& text() { return out_; }

 private:
  JsonWriter& open(char c, bool isObject);
  JsonWriter& close(char c);
  void beforeValue();
  void newline(size_t depth);

  struct Level {
    bool isObject;
    size_t count;
  };
  JsonEncodeOptions opts_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// Shortest text that reads back to the same double; exponent form only below 1e-6 or from 1e21
// on, as JSON writers conventionally do ("1e-7", "1e+21").
std::string formatJsonNumber(double x);

// Parses a whole document; trailing garbage and invalid UTF-8 are errors.
Result<Json> parseJson(std::string_view text);

}  // namespace velloran::base
