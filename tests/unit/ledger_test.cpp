/*
 * Covers what happens when creating a job goes wrong: raw codes and HTTP statuses are mapped to a
 * small set of numbered client errors, a failure is classed as a certain rejection or an unknown
 * outcome, and the ledger is asked which job belongs to a client key. The mapping tests call plain
 * functions. The ledger tests run a Client against a stub server whose handlers share strings with
 * the test by reference, either to record a request or to supply the next answer.
 */
#include "relay/ledger.h"

#include <gtest/gtest.h>

#include "relay/client.h"
#include "test_stub_service.h"

namespace velloran::relay {
namespace {

using base::Error;
using base::Json;

TEST(ClientErrors, FromRawCodes) {
  // A number may carry an E in either case and spaces around it; 12 and 99999999999 are outside
  // the known codes and give 99. Words are matched by their beginning, so content_rejected_nsfw
  // gives 1, but with regard to case, so Content_rejected gives 99.
  struct Case {
    std::string raw;
    int code;
  } cases[] = {
      {"E6", 6}, {"e4", 4}, {" 7 ", 7}, {"0", 0}, {"E0", 0}, {"12", 99}, {"", 99},
      {"content_rejected_nsfw", 1}, {"invalid_request_x", 2}, {"spec_invalid", 3}, {"queue_busy", 4},
      {"render_timeout", 5}, {"upstream_error", 8}, {"credential_revoked", 9}, {"quota_gone", 9},
      {"Content_rejected", 99}, {"whatever", 99}, {"99999999999", 99},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientErrorFromRaw(c.raw).Code, c.code) << c.raw;
  const ClientError e6 = ClientErrorFromRaw("E6");
  EXPECT_EQ(e6.Message, "账户余额不足，请充值");
  EXPECT_FALSE(e6.Retryable);
  EXPECT_EQ(e6.String(), "E6 账户余额不足，请充值");
  // Code 0 stands for no error and therefore has no text.
  EXPECT_EQ(ClientErrorFromRaw("0").String(), "");
  EXPECT_TRUE(clientErrorFor(7).Retryable);
  EXPECT_EQ(clientErrorFor(42).Code, 99);
}

TEST(ClientErrors, RejectedCreationsAndTheirClass) {
  // A recognised code outranks the status: 422 alone gives 2 but with content_rejected gives 1,
  // and 500 alone gives 8 but with credential_expired gives 9. The status decides only when the
  // code is empty.
  struct Case {
    int status;
    std::string code;
    int want;
  } cases[] = {
      {402, "", 6}, {503, "", 8}, {418, "", 99}, {400, "INSUFFICIENT_BALANCE", 6},
      {400, "quota_exhausted", 6}, {422, "content_rejected", 1}, {400, "invalid_request_prompt", 2},
      {400, "spec_invalid_size", 3}, {429, "gpu_busy", 4}, {500, "credential_expired", 9},
      {429, "", 4}, {400, "", 2}, {422, "", 2}, {401, "", 9}, {403, "", 9}, {404, "", 99}, {500, "", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(SubmitClientError(c.status, c.code).Code, c.want) << c.status << c.code;

  EXPECT_EQ(ClassifySubmitError(std::nullopt), SubmitErrorClass::None);
  // A connection that broke off does not tell whether the job was created, so it must not count as
  // a rejection.
  EXPECT_EQ(ClassifySubmitError(Error::withPayload(std::string("reset"), base::CurlCode{56})), SubmitErrorClass::Unknown);
  for (int s : {400, 401, 402, 403, 404, 413, 415, 422, 429}) {
    // The API error sits inside a wrapper here, so the class has to be found through the chain of
    // causes.
    EXPECT_EQ(ClassifySubmitError(Error::wrap("create", Error::api(s, "", ""))), SubmitErrorClass::Rejected) << s;
  }
  // 409 belongs with the server errors although it is a 4xx status: it does not prove that no job
  // exists.
  for (int s : {409, 500, 502, 503}) EXPECT_EQ(ClassifySubmitError(Error::api(s, "", "")), SubmitErrorClass::Unknown) << s;
}

TEST(Ledger, CallsAndTheirAnswers) {
  testing::StubService svc;
  std::string lookedUp, claimBody;
  svc.server.Post("/bff/submissions/claim", [&](const httplib::Request& req, httplib::Response& res) {
    claimBody = req.body;
    // The client key "off" is part of the body and selects this answer. It has no body, so the
    // message checked below is the client's own.
    if (req.body.find("off") != std::string::npos) {
      res.status = 503;
      return;
    }
    res.set_content(R"({"action":"reuse","taskId":"task_9"})", "application/json");
  });
  svc.server.Get(R"(/bff/submissions/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    lookedUp = req.target;
    res.set_content(R"({"found":true,"taskId":"task_9","state":"completed","serverStatus":"queued"})",
                    "application/json");
  });
  Client c(svc.url());
  c.transport().setSessionTokens("access", {}, "");
  auto ctx = base::Context::background();
  auto claim = c.ledger().Claim(ctx, "k1", "");
  ASSERT_TRUE(claim.ok());
  EXPECT_EQ(claim->Action, "reuse");
  EXPECT_EQ(claim->TaskID, "task_9");
  EXPECT_EQ(claimBody, R"({"clientKey":"k1"})");  // no fingerprint key when empty

  auto off = c.ledger().Claim(ctx, "off", "fp");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(base::findAPIError(off.error())->Status, 503);
  EXPECT_EQ(off.error().message(), "提交对账功能未启用");

  // A key is one path segment: it cannot step into another resource or add a query.
  auto found = c.ledger().Lookup(ctx, "a/../b?x=1 #");
  ASSERT_TRUE(found.ok()) << found.error().message();
  // Slash, question mark, space and hash are escaped as %2F, %3F, %20 and %23, while dots and the
  // equals sign stay as they are. The recorded target is undecoded, so the escapes are visible
  // here.
  EXPECT_EQ(lookedUp, "/bff/submissions/a%2F..%2Fb%3Fx=1%20%23");
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->ServerStatus, "queued");
}

// A ledger answer that does not decode must never read as "not found" (that would create a
// second job): it is the error callers treat as "unavailable".
TEST(Ledger, AnswersThatDoNotDecodeAreErrorsNotDefaults) {
  testing::StubService svc;
  std::string answer;
  // The lambda reads answer at the time of each request, so a case only has to assign the string;
  // both endpoints share it.
  auto reply = [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/json"); };
  svc.server.Get(R"(/bff/submissions/(.+))", reply);
  svc.server.Post("/bff/submissions/claim", reply);
  Client c(svc.url());
  c.transport().setSessionTokens("access", {}, "");
  auto ctx = base::Context::background();

  // For a lookup, found is required and must be a real boolean: the string "true", null and a
  // missing field all fail. The text fields may be missing or null, but a value of another type
  // fails the whole answer.
  struct Case {
    const char* body;
    bool decodes;
  } lookups[] = {
      {R"({"found":"true","taskId":"t1"})", false},
      {R"({"taskId":"t1"})", false},
      {R"({"found":null,"taskId":"t1"})", false},
      {R"({"found":true,"taskId":5})", false},
      {R"({"found":true,"taskId":"t1","state":1})", false},
      {R"({"found":true,"taskId":"t1","serverStatus":[]})", false},
      {"[]", false},
      {"", false},
      {R"({"found":false})", true},
      {R"({"found":true,"taskId":"t1","state":null})", true},
  };
  for (const auto& cs : lookups) {
    answer = cs.body;
    auto l = c.ledger().Lookup(ctx, "k");
    EXPECT_EQ(l.ok(), cs.decodes) << cs.body;
    if (!l.ok()) {
      EXPECT_EQ(l.error().message(), "服务器响应解析失败") << cs.body;
    }
  }

  // A claim requires action as text, while taskId may be missing or null. Thus pending alone
  // decodes, but reuse with a numeric taskId does not.
  Case claims[] = {
      {R"({"action":1})", false},
      {R"({})", false},
      {R"({"action":"reuse","taskId":9})", false},
      {"[]", false},
      {R"({"action":"pending"})", true},
      {R"({"action":"claimed","taskId":null})", true},
  };
  for (const auto& cs : claims) {
    answer = cs.body;
    auto claim = c.ledger().Claim(ctx, "k", "");
    EXPECT_EQ(claim.ok(), cs.decodes) << cs.body;
    if (!claim.ok()) {
      EXPECT_EQ(claim.error().message(), "服务器响应解析失败") << cs.body;
    }
  }

  answer = R"({"found":true,"taskId":7})";
  auto why = c.ledger().Lookup(ctx, "k");
  ASSERT_FALSE(why.ok());
  // The outer message is the general one for users; the cause names the field. The ASSERT guards
  // the dereference that follows.
  ASSERT_NE(why.error().cause(), nullptr) << "the cause stays in the chain";
  EXPECT_EQ(why.error().cause()->message(), "field \"taskId\" has the wrong type");
}

}  // namespace
}  // namespace velloran::relay
