#include "relay/scrub.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velloran::relay {
namespace {

using base::Error;

TEST(ScrubErrMsg, HidesAddressesCredentialsAndTransportWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Get https://api.example.com/v1/videos?id=1: EOF  ", "Get [已隐藏] EOF"},
      {"dial 10.2.3.4:443 failed", "dial * failed"},
      {"connect 127.0.0.1:8080 refused", "connect *:8080 refused"},
      {"dial tcp: lookup api.example.com: no such host", "*: lookup api.example.com: *"},
      {"Connection Refused", "*"},
      {"Connection refused localhost", "* *"},
      {"token sk-abcdefgh12345678 leaked", "token [已隐藏] leaked"},
      {"bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "bearer [已隐藏]"},
      {"auth basic:abcdefghijklmnopqrstu", "auth [已隐藏]"},
      {"a *** b ** c", "a * b * c"},
      {"Failed to connect to 127.0.0.1 port 9: Couldn't connect to server", "* * port 9: *"},
      {"bad \xFF byte", "bad \uFFFD byte"},
      {"api.example.com 服务繁忙", "api.example.com 服务繁忙"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubErrMsg(c.in), c.want) << c.in;
}

TEST(ScrubErrMsg, ReplaceFoldWorksOnBytes) {
  EXPECT_EQ(replaceFold("LocalHost:1 localhost", "localhost", "#"), "#:1 #");
  EXPECT_EQ(replaceFold("abc", "", "#"), "abc");
  EXPECT_EQ(replaceFold("loc", "localhost", "#"), "loc");  // never reads past the end
  EXPECT_EQ(collapseStars("**猫***"), "*猫*");
}

TEST(SafeErr, WordsTheFailureByItsKind) {
  EXPECT_FALSE(SafeErr(std::optional<Error>(), "x").has_value());

  Error timeout = Error::wrap("Get x", Error::deadlineExceeded());
  EXPECT_EQ(SafeErr(timeout, " 无法连接服务器 ").message(),
            "无法连接服务器: 请求超时，请稍后重试: Get x: context deadline exceeded");
  EXPECT_TRUE(base::isDeadline(SafeErr(timeout, "x")));

  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Error::fromErrno(ECONNREFUSED, "connect"), "网络请求失败，请稍后重试: 无法连接到服务器，请检查网络后重试: "},
      {Error::withPayload(std::string("reset"), base::CurlCode{56}), "网络请求失败，请稍后重试: 无法连接到服务器，请检查网络后重试: "},
      {Error::fromErrno(EHOSTUNREACH, "connect"), "网络请求失败，请稍后重试: 服务器解析失败，请稍后重试: "},
      {Error::fromErrno(ENOSYS, "op"), "网络请求失败，请稍后重试: 请求超时，请稍后重试: "},
      {Error::canceled(), "网络请求失败，请稍后重试: 请求失败，请稍后重试 (debug=context canceled): "},
  };
  for (const auto& c : cases) {
    std::string got = SafeErr(c.err, "").message();
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << got;
    EXPECT_EQ(got.substr(std::string(c.want).size()), c.err.message());
  }
  // The debug text is scrubbed, the wrapped text is not (it stays inspectable).
  std::string got = SafeErr(Error("tls handshake with 10.0.0.1:443 failed"), "上传").message();
  EXPECT_EQ(got, "上传: 请求失败，请稍后重试 (debug=tls handshake with * failed): "
                 "tls handshake with 10.0.0.1:443 failed");
}

}  // namespace
}  // namespace velloran::relay
