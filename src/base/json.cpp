/*
 * Writes JSON text through one streaming writer, and reads it back behind a depth check and typed
 * field readers. encodeJson hands a tree to JsonWriter::json, which recurses through the same
 * steps a streaming caller uses, so commas, indentation and escaping come from one place.
 * beforeValue picks the punctuation from the level stack and afterKey_, so calls must nest
 * properly and a key must be followed by its one value. On the reading side, field lookups go
 * through member, which turns nulls and non-objects into absence.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace velloran::base {

namespace {

void appendEscapedString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of bytes that are copied as they are
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
        !(escapeHTML && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    // Fast path for the common case, a well-formed three-byte character (all of CJK) other than
    // U+2028/2029: no decoding needed, it is copied as it is.
    if (c >= 0xE1 && c != 0xED && c <= 0xEF && i + 2 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80 &&
        !(c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))) {
      i += 3;
      continue;
    }
    // Lead bytes 0xE0 and 0xED come here too, because they can begin overlong forms and surrogates
    // that only the full decoder rejects.
    auto [cp, len] = decodeUtf8(s, i);
    if (cp == kInvalidCodePoint || cp == 0x2028 || cp == 0x2029) {
      flush();
      // U+2028/2029 are valid JSON but end lines in script source that embeds the text.
      out += cp == kInvalidCodePoint ? "\\ufffd" : (cp == 0x2028 ? "\\u2028" : "\\u2029");
      // An invalid sequence has length 1, so each bad byte gets its own replacement and decoding
      // resumes at the next byte.
      run = i + len;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

}  // namespace

std::string formatJsonNumber(double x) {
  if (!std::isfinite(x)) return "null";  // JSON has no NaN or infinity
  char buf[64];
  const double a = std::fabs(x);
  // Zero is kept out of the exponent branch, which would write it as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7": no padded exponent.
    auto e = s.find('e');
    // Only a two-digit exponent with a leading zero matches: "e-07" is four characters, while
    // "e+21" has no zero there and "e-100" is longer.
    if (e != std::string::npos && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void JsonWriter::newline(size_t depth) {
  if (opts_.indent < 0) return;
  out_.push_back('\n');
  out_.append(static_cast<size_t>(opts_.indent) * depth, ' ');
}

// Runs before every key, value and opening bracket. After a key it only clears the flag, since the
// comma and line break were already written ahead of the key; at the top level it writes nothing.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  // The count rises once per array element or object member, not again for the member's value, so
  // the comma appears from the second item on.
  if (levels_.back().count++ > 0) out_.push_back(',');
  newline(levels_.size());
}

JsonWriter& JsonWriter::open(char c, bool isObject) {
  // The container counts as an item of its parent, so this must come before its own level is
  // pushed.
  beforeValue();
  out_.push_back(c);
  levels_.push_back({isObject, 0});
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  const bool hadItems = !levels_.empty() && levels_.back().count > 0;
  if (!levels_.empty()) levels_.pop_back();
  // The level is already popped, so the closing bracket lines up with the line that opened the
  // container.
  if (hadItems) newline(levels_.size());  // empty containers stay "[]" and "{}"
  out_.push_back(c);
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendEscapedString(out_, k, opts_.escapeHTML);
  out_ += opts_.indent < 0 ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  beforeValue();
  appendEscapedString(out_, s, opts_.escapeHTML);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
  beforeValue();
  // The longest int64, with its sign, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(double x) {
  beforeValue();
  out_ += formatJsonNumber(x);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Object members
// are written in the order the tree holds them.
JsonWriter& JsonWriter::json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return value(v.get<bool>());
    case Json::value_t::number_integer: return value(v.get<int64_t>());
    // Written directly because the int64 overload cannot hold values above INT64_MAX.
    case Json::value_t::number_unsigned: {
      beforeValue();
      out_ += std::to_string(v.get<uint64_t>());
      return *this;
    }
    case Json::value_t::number_float: return value(v.get<double>());
    case Json::value_t::string: return value(std::string_view(v.get_ref<const std::string&>()));
    case Json::value_t::array:
      beginArray();
      for (const auto& e : v) json(e);
      return endArray();
    case Json::value_t::object:
      beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        json(it.value());
      }
      return endObject();
    default: return null();  // null, and binary/discarded values JSON cannot carry
  }
}

std::string encodeJson(const Json& value, JsonEncodeOptions opts) {
  JsonWriter w(opts);
  w.json(value);
  // The writer is about to go away, so its text is moved out instead of copied.
  return std::move(w.text());
}

namespace {

// The deepest nesting of arrays and objects in `text`, counted outside strings; stops counting
// once past `limit`. Malformed text is the parser's to reject, so this only has to be right for
// text that parses.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Returns as soon as the limit is passed: with a limit of 128 the result is 129, however
      // deep the rest goes.
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

// The depth check must come before the parse, so that an overly deep tree is never built. The
// parser reports errors by throwing; they are turned into an Error here and do not reach the
// caller as Json exceptions.
Result<Json> parseJson(std::string_view text) {
  if (nestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return Error("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

namespace {

// The pointer refers into j, so it is good only while j lives and is not changed.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// The reader signals a wrong type by returning nullopt, so value is set exactly when the state is
// kPresent.
template <typename T, typename Read>
JsonField<T> readField(const Json& j, std::string_view key, Read read) {
  JsonField<T> f{std::string(key), JsonFieldState::kMissing, std::nullopt};
  if (const Json* v = member(j, key)) {
    f.value = read(*v);
    f.state = f.value ? JsonFieldState::kPresent : JsonFieldState::kWrongType;
  }
  return f;
}

}  // namespace

std::optional<int64_t> jsonInt64(const Json& v) {
  // Tested first because is_number_integer is also true for unsigned numbers, and those above
  // INT64_MAX must be refused, not wrapped.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // -2^63 is exact as a double; 2^63 is already out of range. NaN fails both.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    // The range check must precede this cast, which is undefined for values outside int64.
    // Converting back then exposes a lost fraction: 3.0 gives 3, while 3.5 comes back as 3.0 and
    // is refused.
    const auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) == d) return i;
  }
  return std::nullopt;
}

template <typename T>
Result<T> JsonField<T>::required() const {
  if (value) return *value;
  return Error(missing() ? "field \"" + key + "\" is missing" : "field \"" + key + "\" has the wrong type");
}

template <typename T>
Result<T> JsonField<T>::orDefault(T fallback) const {
  if (value) return *value;
  // A wrong type is reported even though a fallback exists; only a missing or null field takes the
  // fallback.
  if (wrongType()) return Error("field \"" + key + "\" has the wrong type");
  return fallback;
}

// The member templates are defined in this source file, so a field type used elsewhere needs its
// instantiation here.
template struct JsonField<std::string>;
template struct JsonField<bool>;
template struct JsonField<int64_t>;
template struct JsonField<double>;

JsonField<std::string> stringField(const Json& j, std::string_view key) {
  return readField<std::string>(j, key, [](const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return v.get_ref<const std::string&>();
  });
}

JsonField<bool> boolField(const Json& j, std::string_view key) {
  return readField<bool>(j, key, [](const Json& v) -> std::optional<bool> {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  });
}

JsonField<int64_t> int64Field(const Json& j, std::string_view key) {
  return readField<int64_t>(j, key, jsonInt64);
}

JsonField<double> doubleField(const Json& j, std::string_view key) {
  return readField<double>(j, key, [](const Json& v) -> std::optional<double> {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
  });
}

const Json* optObject(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* optArray(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

// Missing, null, wrong type and all-space text give the same empty result; use stringField where
// the difference matters.
std::string trimmedString(const Json& j, std::string_view key) {
  auto s = optString(j, key);
  return s ? trimSpace(*s) : std::string();
}

}  // namespace velloran::base
