// JSON helpers. Values are nlohmann::ordered_json so that objects keep the key order in which they
// were built: every file and wire format here fixes its key order. The encoder writes the form the
// service and the state file use: HTML-sensitive characters escaped, numbers in their shortest exact
// decimal form (3 not 3.0), invalid UTF-8 replaced rather than refused.
#pragma once

#include <cstdint>
#include <optional>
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
  // A value already encoded, written as it is: made by a writer of the same options at the same
  // depth (so that its inner lines are indented alike), from its first byte to its last.
  JsonWriter& raw(std::string_view encoded) {
    beforeValue();
    out_.append(encoded);
    return *this;
  }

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

// Arrays and objects nested deeper than this are refused before parsing: copying or comparing
// such a tree recurses once per level, and a few hundred thousand levels end the process on a
// thread's stack. Nothing the program reads or writes comes near it.
inline constexpr int kMaxJsonDepth = 128;

// Parses a whole document; trailing garbage, invalid UTF-8 and nesting deeper than kMaxJsonDepth
// are errors.
Result<Json> parseJson(std::string_view text);

// ---- Reading fields of documents from outside ----
//
// Everything received (service answers, files, pages) is read through these, never with
// nlohmann's value()/get() directly: those throw on a type mismatch, and a throw in the middle of
// a workflow leaks whatever the workflow holds. Nothing here throws. A null counts as missing, as
// the service writes null for "no value". Numbers: an integer field takes integers within int64
// and floats that are whole numbers within range (some writers send every number as a float);
// anything else is the wrong type, never a truncated value.

enum class JsonFieldState { kMissing, kWrongType, kPresent };

// One field as found: its value, or whether it was missing or of another type. Records that must
// decode use required()/orDefault(); lenient readers only look at opt().
template <typename T>
struct JsonField {
  std::string key;
  JsonFieldState state = JsonFieldState::kMissing;
  std::optional<T> value;

  bool missing() const { return state == JsonFieldState::kMissing; }
  bool wrongType() const { return state == JsonFieldState::kWrongType; }
  const std::optional<T>& opt() const { return value; }
  // Missing or of another type: an error naming the field.
  Result<T> required() const;
  // Missing: `fallback`; of another type: an error naming the field.
  Result<T> orDefault(T fallback) const;
};

// `j` that is not an object has no fields: every key is missing.
JsonField<std::string> stringField(const Json& j, std::string_view key);
JsonField<bool> boolField(const Json& j, std::string_view key);
JsonField<int64_t> int64Field(const Json& j, std::string_view key);
JsonField<double> doubleField(const Json& j, std::string_view key);

// Lenient readers: nullopt when missing, null or of another type.
inline std::optional<std::string> optString(const Json& j, std::string_view key) { return stringField(j, key).value; }
inline std::optional<bool> optBool(const Json& j, std::string_view key) { return boolField(j, key).value; }
inline std::optional<int64_t> optInt64(const Json& j, std::string_view key) { return int64Field(j, key).value; }
inline std::optional<double> optDouble(const Json& j, std::string_view key) { return doubleField(j, key).value; }
// The member when it is an object (an array); nullptr otherwise. A pointer, not a copy: these are
// whole sub-documents.
const Json* optObject(const Json& j, std::string_view key);
const Json* optArray(const Json& j, std::string_view key);
// The string with surrounding white space trimmed; "" when missing or not a string.
std::string trimmedString(const Json& j, std::string_view key);

// A value (not a field) as int64 under the rule above.
std::optional<int64_t> jsonInt64(const Json& v);

}  // namespace velloran::base
