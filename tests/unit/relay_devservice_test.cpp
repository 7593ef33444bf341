// The service client against the emulated service: the real wire, TLS with verification, faults.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dev_service.h"
#include "relay/client.h"
#include "test_pki.h"
#include "test_util.h"

namespace velloran::relay {
namespace {

using base::Context;
using base::Json;
using namespace std::chrono_literals;

// The test carries the policy by hand: set on the service, fetched from /caps, parsed from its
// client key and put into c. Fields are judged one by one, so 700 and 8 survive beside the
// rejected 99.
TEST(RelayAgainstDevService, CapsPolicyIsAppliedAndStatusEnvelopeRead) {
  devservice::DevService svc;
  ASSERT_TRUE(svc.start(0).ok());
  Json policy = Json::parse(R"({"pollIntervalMs":700,"download":{"chunkMax":99,"chunkMinCount":8}})");
  svc.knobs().setPolicy({devservice::RecordKnob::Mode::kReplaced, policy});
  Client c(svc.url());
  Json caps;
  ASSERT_TRUE(c.transport().call(Context::background(), Auth::kNone, "GET", "/caps", std::nullopt, &caps).ok());
  ASSERT_TRUE(caps.contains("client"));
  c.policy().set(ClientPolicy::fromJson(caps["client"]));
  EXPECT_EQ(c.policy().current().PollIntervalMs, 700);
  EXPECT_EQ(c.policy().current().Download.ChunkMax, 16);  // out of range: that field's default only
  EXPECT_EQ(c.policy().current().Download.ChunkMinCount, 8);

  Json status;
  // With envelope set, quota_per_unit is read straight from status, with no wrapper key in
  // between.
  ASSERT_TRUE(c.transport().call(Context::background(), Auth::kNone, "GET", "/api/status", std::nullopt,
                     &status, {.envelope = true})
                  .ok());
  EXPECT_GT(status["quota_per_unit"].get<double>(), 0);
}

TEST(RelayAgainstDevService, AStalledEndpointGivesUpWhenTheContextIsCancelled) {
  devservice::DevService svc;
  ASSERT_TRUE(svc.start(0).ok());
  devservice::Fault stall;
  stall.path = "/caps";
  stall.stall = true;
  svc.knobs().addFault(stall);
  Client c(svc.url());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The lambda owns a copy of ctx but uses c by reference. That holds because call is declared
  // after svc and c: its destructor runs first and waits for the request to finish.
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return c.transport().call(ctx, Auth::kNone, "GET", "/caps", std::nullopt, nullptr);
  });
  // Cancelling before the service holds the request would only show that a cancelled context stops
  // a call early, not that it frees one already waiting.
  const bool held = testing::waitFor([&] { return svc.knobs().stalled() != 0; });
  cancel();
  // The stall never answers: only the cancellation can end the request.
  const bool ended = testing::waitFor([&] { return call.wait_for(0s) == std::future_status::ready; });
  if (!ended) svc.knobs().clearFaults();  // lets the request end so that the test can
  // Asserted only after the cancel and the clearing, since a failed ASSERT_TRUE leaves the test
  // and the destructor of call then blocks until the request is over.
  ASSERT_TRUE(held) << "the request was never held";
  ASSERT_TRUE(ended) << "the cancelled request did not end while the service held it";
  auto st = call.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::isCanceled(st.error()));
}

TEST(RelayAgainstDevService, TlsIsVerifiedAgainstTheTrustedAuthority) {
  testing::TempDir dir;
  testing::TestPki pki(dir.path());
  devservice::DevServiceOptions opts;
  opts.tlsCertFile = pki.cert;
  opts.tlsKeyFile = pki.key;
  devservice::DevService svc(opts);
  ASSERT_TRUE(svc.start(0).ok());

  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate the pointer getenv returned; after this, saved only tells
  // a set variable from an unset one.
  const std::string savedValue = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
  Client trusting(svc.url());
  auto ok =
      trusting.transport().call(Context::background(), Auth::kNone, "GET", "/caps", std::nullopt, nullptr);
  EXPECT_TRUE(ok.ok()) << ok.error().message();

  ::unsetenv("SSL_CERT_FILE");
  Client stranger(svc.url());
  auto refused =
      stranger.transport().call(Context::background(), Auth::kNone, "GET", "/caps", std::nullopt, nullptr);
  ASSERT_FALSE(refused.ok());
  // A nonzero curl code shows the transfer itself failed, as opposed to the service answering with
  // an error.
  EXPECT_NE(base::findCurlCode(refused.error()), 0);
  if (saved) ::setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace velloran::relay
