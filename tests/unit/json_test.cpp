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
  for (const auto& c : cases) EXPECT_EQ(formatJsonNumber(c.x), c.want) << c.x;
}

TEST(JsonEncode, EscapesLikeTheStateFile) {
  Json j;
  j["b"] = "<a href=\"x\">&amp;</a>\t\x01";
  j["a"] = "猫\xE2\x80\xA8" "bad\xFF";
  EXPECT_EQ(encodeJson(j),
            R"({"b":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\t\u0001","a":"猫\u2028bad\ufffd"})");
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
  for (const char* bad : {"", "{", "{\"a\":1} x", "[1,]"}) {
    EXPECT_FALSE(parseJson(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velloran::base
