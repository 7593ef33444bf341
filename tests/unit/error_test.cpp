/*
 * Checks the text an error shows and what can still be found in it after wrapping. API errors are
 * built directly first, then nested with wrap and withCause and searched through the chain, and
 * last put into Result and Status beside plain values.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace velloran::base {
namespace {

TEST(APIErrorText, PrefersMessageThenCodeThenStatus) {
  struct Case {
    APIError e;
    const char* want;
  } cases[] = {
      {{401, "unauthorized", "请先登录"}, "请先登录"},
      {{429, "rate_limited", ""}, "rate_limited"},
      {{502, "", ""}, "请求失败（HTTP 502）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.want);
    EXPECT_EQ(Error::api(c.e).message(), c.want);
  }
}

TEST(ErrorChain, PayloadsAreFoundThroughWrapping) {
  Error inner = Error::api(401, "unauthorized", "请先登录");
  Error outer = Error::wrap("刷新失败", Error::wrap("用户信息", inner));
  EXPECT_EQ(outer.message(), "刷新失败: 用户信息: 请先登录");
  ASSERT_NE(findAPIError(outer), nullptr);
  EXPECT_EQ(findAPIError(outer)->Status, 401);
  EXPECT_FALSE(isCanceled(outer));

  // withCause replaces the text where wrap puts its own in front, so the message loses "open k"
  // while findErrno still reaches EACCES through the cause.
  Error replaced = Error::withCause("CryptUnprotectData failed", Error::fromErrno(EACCES, "open k"));
  EXPECT_EQ(replaced.message(), "CryptUnprotectData failed");
  EXPECT_EQ(findErrno(replaced), EACCES);
  EXPECT_EQ(replaced.cause()->message(), "open k: Permission denied");

  EXPECT_TRUE(isCanceled(Error::wrap("x", Error::canceled())));
  EXPECT_TRUE(isDeadline(Error::wrap("x", Error::deadlineExceeded())));
  EXPECT_FALSE(isDeadline(Error::canceled()));
}

TEST(ResultType, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  // bad holds no value, so the fallback comes back.
  EXPECT_EQ(bad.valueOr(3), 3);
  Status s = Error("no");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(okStatus().ok());
}

}  // namespace
}  // namespace velloran::base
