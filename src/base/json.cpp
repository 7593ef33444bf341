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
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(s, i);
    if (cp == kInvalidCodePoint) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but they end lines in script source that embeds the text.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void newline(std::string& out, const JsonEncodeOptions& o, int depth) {
  if (o.indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(o.indent) * depth, ' ');
}

void encodeValue(std::string& out, const Json& v, const JsonEncodeOptions& o, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += formatJsonNumber(v.get<double>()); break;
    case Json::value_t::string: appendEscapedString(out, v.get_ref<const std::string&>(), o.escapeHTML); break;
    case Json::value_t::array: {
      if (v.empty()) { out += "[]"; break; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, o, depth + 1);
        encodeValue(out, e, o, depth + 1);
      }
      newline(out, o, depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; break; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, o, depth + 1);
        appendEscapedString(out, it.key(), o.escapeHTML);
        out += o.indent < 0 ? ":" : ": ";
        encodeValue(out, it.value(), o, depth + 1);
      }
      newline(out, o, depth);
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::string formatJsonNumber(double x) {
  if (!std::isfinite(x)) return "null";  // JSON has no NaN or infinity
  char buf[64];
  const double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7": no padded exponent.
    auto e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string encodeJson(const Json& value, JsonEncodeOptions opts) {
  std::string out;
  encodeValue(out, value, opts, 0);
  return out;
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace velloran::base
