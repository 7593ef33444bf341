/*
 * Checks how error text is made fit to show: one function replaces addresses, credentials and
 * transport phrases by stars or a marker, and another puts a readable sentence in front of an
 * error according to its kind. The tables feed in plain strings, errors built by hand in the shape
 * the HTTP client gives them, and errors from real failed dials. The wrapped error stays reachable
 * behind the new wording, so its kind can still be tested and its raw text follows the sentence.
 */
#include "relay/scrub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "relay/client.h"
#include "relay/http_client.h"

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
  // An empty needle leaves the text as it is; it would otherwise match at every position.
  EXPECT_EQ(replaceFold("abc", "", "#"), "abc");
  EXPECT_EQ(replaceFold("loc", "localhost", "#"), "loc");  // never reads past the end
  EXPECT_EQ(collapseStars("**猫***"), "*猫*");
}

TEST(SafeErr, WordsTheFailureByItsKind) {
  // No error in, no error out: a success is not given a wording.
  EXPECT_FALSE(SafeErr(std::optional<Error>(), "x").has_value());

  Error timeout = Error::wrap("Get x", Error::deadlineExceeded());
  // The layout is prefix, sentence for the kind, original message, joined by ": ". The blanks
  // around the prefix are trimmed first.
  EXPECT_EQ(SafeErr(timeout, " 无法连接服务器 ").message(),
            "无法连接服务器: 请求超时，请稍后重试: Get x: context deadline exceeded");
  // Rewording must not hide the kind: callers can still ask whether it was a deadline.
  EXPECT_TRUE(base::isDeadline(SafeErr(timeout, "x")));

  // These rows pass an empty prefix, for which the general "网络请求失败，请稍后重试" steps in. An error of no
  // listed kind, such as the cancellation, gets the general sentence with its own text as debug.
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
    // What follows the wording must be exactly the original message, with nothing added or lost.
    EXPECT_EQ(got.substr(std::string(c.want).size()), c.err.message());
  }
  // The debug text is scrubbed, the wrapped text is not (it stays inspectable).
  std::string got = SafeErr(Error("tls handshake with 10.0.0.1:443 failed"), "上传").message();
  EXPECT_EQ(got, "上传: 请求失败，请稍后重试 (debug=tls handshake with * failed): "
                 "tls handshake with 10.0.0.1:443 failed");
}

// Each constant ends in ": " because the raw message of the error comes right behind it.
constexpr const char* kTimeout = "无法连接服务器: 请求超时，请稍后重试: ";
constexpr const char* kUnreachable = "无法连接服务器: 无法连接到服务器，请检查网络后重试: ";
constexpr const char* kUnresolved = "无法连接服务器: 服务器解析失败，请稍后重试: ";

// Errors as the HTTP client builds them from libcurl: its code and its text, with the reason the
// system gave (or the dialer's own failure) as the cause. "Couldn't connect" is libcurl's word for
// every failed dial, so the reason beneath it decides.
TEST(SafeErr, WordsLibcurlFailuresByTheReasonBeneathThem) {
  // The libcurl code travels as the payload and the cause, if there is one, lies beneath it, so a
  // classifier has to look at both.
  auto curlErr = [](CURLcode rc, const std::string& text, std::optional<Error> cause) {
    const std::string msg = "GET https://api.example.com/caps: " + text;
    return cause ? Error::withPayload(msg, base::CurlCode{rc}, *cause) : Error::withPayload(msg, base::CurlCode{rc});
  };
  const Error unresolved = Error::withPayload(std::string("lookup api.example.com: Name or service not known"),
                                              base::NameNotResolved{});
  // CURLE_COULDNT_CONNECT occurs with all three wordings: ECONNREFUSED or no cause means
  // unreachable, ETIMEDOUT means a timeout, and EHOSTUNREACH, ENETUNREACH or a failed lookup share
  // the resolving text. A classifier that stopped at the code would get several rows wrong.
  struct Case {
    const char* what;
    Error err;
    const char* want;
  } cases[] = {
      {"libcurl resolving", curlErr(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: api.example.com", std::nullopt),
       kUnresolved},
      {"libcurl resolving a proxy", curlErr(CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: p", std::nullopt),
       kUnresolved},
      {"no route", curlErr(CURLE_COULDNT_CONNECT, "Failed to connect to api.example.com port 443 after 3 ms: No route to host",
                           Error::fromErrno(EHOSTUNREACH, "socket")),
       kUnresolved},
      {"network unreachable", curlErr(CURLE_COULDNT_CONNECT, "Failed to connect to h port 443 after 1 ms: Network is unreachable",
                                      Error::fromErrno(ENETUNREACH, "socket")),
       kUnresolved},
      {"the dialer could not resolve",
       curlErr(CURLE_COULDNT_CONNECT, "Couldn't connect to server", Error::wrap("dial tcp", unresolved)), kUnresolved},
      {"refused", curlErr(CURLE_COULDNT_CONNECT, "Failed to connect to h port 443 after 0 ms: Couldn't connect to server",
                          Error::fromErrno(ECONNREFUSED, "dial tcp 10.0.0.1:443")),
       kUnreachable},
      {"couldn't connect, no reason", curlErr(CURLE_COULDNT_CONNECT, "Couldn't connect to server", std::nullopt),
       kUnreachable},
      {"reset", curlErr(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", Error::fromErrno(ECONNRESET, "socket")),
       kUnreachable},
      {"timed out", curlErr(CURLE_OPERATION_TIMEDOUT, "Operation timed out after 1000 milliseconds with 0 bytes received",
                            std::nullopt),
       kTimeout},
      {"dial timed out", curlErr(CURLE_COULDNT_CONNECT, "Couldn't connect to server",
                                 Error::fromErrno(ETIMEDOUT, "dial tcp 10.0.0.1:443")),
       kTimeout},
  };
  for (const auto& c : cases) {
    const std::string got = SafeErr(c.err, "无法连接服务器").message();
    EXPECT_EQ(got, c.want + c.err.message()) << c.what;
  }
}

// The same, provoked for real through the HTTP client.
TEST(SafeErr, WordsRealDialFailures) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  // sin_port is still zero from the initialiser, so the kernel picks a free port, which
  // getsockname then reads back. The socket never listens, so a dial to that port after the close
  // is refused.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const int closedPort = ntohs(a.sin_port);
  ::close(probe);  // nothing listens there any more

  // The .invalid domain is reserved and never resolves, so the first row needs no outside server.
  struct Case {
    std::string url;
    const char* want;
  } cases[] = {
      {"http://nonexistent.invalid/caps", kUnresolved},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/caps", kUnreachable},
  };
  auto client = newHTTPClientPolicy(nullptr, PolicyNetwork{});
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    auto r = client->Do(base::Context::background(), req);
    ASSERT_FALSE(r.ok()) << c.url;
    const std::string got = SafeErr(r.error(), "无法连接服务器").message();
    // Only the start is compared (rfind at position 0 is a prefix test), because the rest is the
    // text of libcurl and the system.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.url << ": " << got;
  }
}

}  // namespace
}  // namespace velloran::relay
