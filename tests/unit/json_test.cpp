/*
 * Pins down the JSON layer in both directions: the exact text that numbers and documents are
 * written as, and what is accepted when text is read. Writing is compared character by character,
 * including key order, escapes and indentation. Reading is tested first as a whole, where bad or
 * too deeply nested text comes back as an error, and then field by field. The field readers sort
 * each value into present, missing or wrong type, and the shorter optional readers and the
 * required or defaulted forms build on that distinction.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velloran::base {
namespace {

TEST(JsonNumbers, ShortestExactForm) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {3, "3"},          {0.25, "0.25"},     {0.1, "0.1"},       {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},    {0, "0"},           {1e-7, "1e-7"},     {1e21, "1e+21"},
      {123456789012345678.0, "123456789012345680"},  {0.000001, "0.000001"},
  };
  // The shortest digits that read back as the same double are written. The long integer has no
  // exact double, and the nearest is 123456789012345680. Exponents start at 1e21 and are used for
  // 1e-7, while 0.000001 is still written out.
  for (const auto& c : cases) EXPECT_EQ(formatJsonNumber(c.x), c.want) << c.x;
}

TEST(JsonEncode, EscapesLikeTheStateFile) {
  Json j;
  j["b"] = "<a href=\"x\">&amp;</a>\t\x01";
  j["a"] = "猫\xE2\x80\xA8" "bad\xFF";
  // `b` stays ahead of `a`: keys keep the order in which they were added and are not sorted.
  EXPECT_EQ(encodeJson(j),
            R"({"b":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\t\u0001","a":"猫\u2028bad\ufffd"})");
  // The first twelve characters reach just past the `<`, enough to show that it is left alone.
  EXPECT_EQ(encodeJson(j, {.indent = -1, .escapeHTML = false}).substr(0, 12), R"({"b":"<a hre)");
}

TEST(JsonEncode, IndentsAndKeepsEmptyContainersInline) {
  Json j;
  j["list"] = Json::array({1, 2.5});
  j["empty"] = Json::array();
  j["obj"] = Json::object();
  j["none"] = nullptr;
  EXPECT_EQ(encodeJson(j, {.indent = 2}),
            "{\n  \"list\": [\n    1,\n    2.5\n  ],\n  \"empty\": [],\n  \"obj\": {},\n"
            "  \"none\": null\n}");
}

TEST(JsonParse, RejectsGarbage) {
  EXPECT_TRUE(parseJson(R"({"a":[1,2]})").ok());
  // In turn: no text, an object never closed, text after a complete value, and a trailing comma.
  for (const char* bad : {"", "{", "{\"a\":1} x", "[1,]"}) {
    EXPECT_FALSE(parseJson(bad).ok()) << bad;
  }
}

// A deep document from outside is refused with a reason, never parsed into a tree whose copy would
// recurse off the end of the stack. Brackets inside strings are text, not nesting.
TEST(JsonParse, BoundsNestingDepth) {
  // Builds `depth` levels around `inner`. An object level needs a key as well, so its opening part
  // is longer than its single closing bracket.
  auto nested = [](int depth, char open, char close, const std::string& inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
    s += inner;
    s += std::string(static_cast<size_t>(depth), close);
    return s;
  };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth, '[', ']', "1")).ok());
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth, '{', '}', "1")).ok());
  // The escaped quote does not end the string, so the bracket after it is still text. A depth
  // count that ignored escapes would go wrong here; the real depth is 1.
  EXPECT_TRUE(parseJson("[\"" + std::string(1000, '[') + "\\\"[\"]").ok());
  // One level past the limit is the edge; the larger inputs are deep enough to endanger a
  // recursive parser. The last one is never closed, yet it too must be refused for its depth, not
  // for its syntax.
  for (const std::string& deep : {nested(kMaxJsonDepth + 1, '[', ']', "1"), nested(100000, '[', ']', "1"),
                                  nested(100000, '{', '}', "1"), std::string(100000, '[')}) {
    auto r = parseJson(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("nested deeper"), std::string::npos) << r.error().message();
  }
}

// One record read every way: a reader never throws, and tells a field that is not there from one
// of the wrong type.
TEST(JsonFields, ReadEveryShapeWithoutThrowing) {
  // `u` is the largest unsigned 64-bit value, 2^64 - 1, which a double can approximate but an
  // int64 cannot hold.
  const Json doc = Json::parse(R"({
    "s": " text ", "b": true, "i": 42, "u": 18446744073709551615, "f": 2.0, "half": 1.5,
    "big": 1e300, "nul": null, "arr": [1], "obj": {"k": 1}, "zero": 0
  })");
  using S = JsonFieldState;
  // Each row gives the expected state for the string, boolean, integer and double readers in that
  // order. A null counts as missing, and 2.0 is a valid integer because it has no fraction.
  struct Case {
    const char* key;
    S str, boolean, int64, dbl;
  } cases[] = {
      {"missing", S::kMissing, S::kMissing, S::kMissing, S::kMissing},
      {"nul", S::kMissing, S::kMissing, S::kMissing, S::kMissing},
      {"s", S::kPresent, S::kWrongType, S::kWrongType, S::kWrongType},
      {"b", S::kWrongType, S::kPresent, S::kWrongType, S::kWrongType},
      {"i", S::kWrongType, S::kWrongType, S::kPresent, S::kPresent},
      // past int64, a fraction, beyond any integer: never a wrapped or truncated number
      {"u", S::kWrongType, S::kWrongType, S::kWrongType, S::kPresent},
      {"half", S::kWrongType, S::kWrongType, S::kWrongType, S::kPresent},
      {"big", S::kWrongType, S::kWrongType, S::kWrongType, S::kPresent},
      {"f", S::kWrongType, S::kWrongType, S::kPresent, S::kPresent},
      {"arr", S::kWrongType, S::kWrongType, S::kWrongType, S::kWrongType},
      {"obj", S::kWrongType, S::kWrongType, S::kWrongType, S::kWrongType},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringField(doc, c.key).state, c.str) << c.key;
    EXPECT_EQ(boolField(doc, c.key).state, c.boolean) << c.key;
    EXPECT_EQ(int64Field(doc, c.key).state, c.int64) << c.key;
    EXPECT_EQ(doubleField(doc, c.key).state, c.dbl) << c.key;
    // The optional readers must agree with the states above, but they give the same empty result
    // for a missing field and a wrong type.
    EXPECT_EQ(optString(doc, c.key).has_value(), c.str == S::kPresent) << c.key;
    EXPECT_EQ(optBool(doc, c.key).has_value(), c.boolean == S::kPresent) << c.key;
    EXPECT_EQ(optInt64(doc, c.key).has_value(), c.int64 == S::kPresent) << c.key;
    EXPECT_EQ(optDouble(doc, c.key).has_value(), c.dbl == S::kPresent) << c.key;
    EXPECT_EQ(optObject(doc, c.key) != nullptr, std::string(c.key) == "obj") << c.key;
    EXPECT_EQ(optArray(doc, c.key) != nullptr, std::string(c.key) == "arr") << c.key;
  }
  EXPECT_EQ(optString(doc, "s"), " text ");
  EXPECT_EQ(trimmedString(doc, "s"), "text");
  // A wrong type reads as empty text, so a caller cannot tell it from a blank field.
  EXPECT_EQ(trimmedString(doc, "i"), "");
  EXPECT_EQ(optBool(doc, "b"), true);
  EXPECT_EQ(optInt64(doc, "f"), 2);
  // Zero is a present value and must not be mistaken for an absent one.
  EXPECT_EQ(optInt64(doc, "zero"), 0);
  EXPECT_EQ(optDouble(doc, "half"), 1.5);
  EXPECT_EQ(optObject(doc, "obj")->size(), 1u);

  // A document that is not an object has no fields at all.
  for (const char* text : {"[1,2]", "\"s\"", "null", "3"}) {
    const Json other = Json::parse(text);
    EXPECT_TRUE(stringField(other, "s").missing()) << text;
    EXPECT_FALSE(optBool(other, "b").has_value()) << text;
    EXPECT_EQ(optObject(other, "obj"), nullptr) << text;
    EXPECT_EQ(trimmedString(other, "s"), "") << text;
  }
}

TEST(JsonFields, RequiredAndDefaultedDecoding) {
  const Json doc = Json::parse(R"({"found": "true", "ok": false, "n": null})");
  // The text "true" is not converted to a boolean, and the error names the field.
  auto wrong = boolField(doc, "found").required();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "field \"found\" has the wrong type");
  auto absent = boolField(doc, "gone").required();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "field \"gone\" is missing");
  // `valueOr` steps in only for an error, so the stored false survives the fallback of true.
  EXPECT_EQ(boolField(doc, "ok").required().valueOr(true), false);

  // The default covers an absent field and a null alike, and `x` would show only if decoding had
  // failed.
  EXPECT_EQ(stringField(doc, "n").orDefault("d").valueOr("x"), "d");
  EXPECT_EQ(stringField(doc, "gone").orDefault("d").valueOr("x"), "d");
  // A default does not hide a wrong type: a boolean where text is wanted stays an error.
  EXPECT_FALSE(stringField(doc, "ok").orDefault("d").ok());
}

}  // namespace
}  // namespace velloran::base
