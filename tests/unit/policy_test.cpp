#include "relay/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "relay/policy_store.h"

namespace velloran::relay {
namespace {

using base::Json;

ClientPolicy normalizedFrom(const char* json) { return ClientPolicy::fromJson(Json::parse(json)).normalized(); }

TEST(ClientPolicyTest, EachFieldKeepsItsDefaultWhenOutOfRange) {
  struct Case {
    const char* json;
    std::function<int64_t(const ClientPolicy&)> field;
    int64_t want;
  } cases[] = {
      {R"({"pollIntervalMs":499})", [](auto& p) { return p.PollIntervalMs; }, 2000},
      {R"({"pollIntervalMs":60001})", [](auto& p) { return p.PollIntervalMs; }, 2000},
      {R"({"pollIntervalMs":500})", [](auto& p) { return p.PollIntervalMs; }, 500},
      {R"({"pollIntervalMs":60000})", [](auto& p) { return p.PollIntervalMs; }, 60000},
      {R"({"pollIntervalMs":"fast"})", [](auto& p) { return p.PollIntervalMs; }, 2000},
      {R"({"download":{"parallelMinKB":0}})", [](auto& p) { return p.Download.ParallelMinKB; }, 0},
      {R"({"download":{"parallelMinKB":-1}})", [](auto& p) { return p.Download.ParallelMinKB; }, 4096},
      {R"({"download":{"probeGraceMs":10000}})", [](auto& p) { return p.Download.ProbeGraceMs; }, 10000},
      {R"({"download":{"chunkMax":65}})", [](auto& p) { return p.Download.ChunkMax; }, 16},
      {R"({"maxLocalTasks":0})", [](auto& p) { return p.MaxLocalTasks; }, 500},
      {R"({"upload":{"concurrency":8}})", [](auto& p) { return p.Upload.Concurrency; }, 8},
      {R"({"upload":{"concurrency":9}})", [](auto& p) { return p.Upload.Concurrency; }, 2},
      {R"({"network":{"keepAliveS":4}})", [](auto& p) { return p.Network.KeepAliveS; }, 30},
      {R"({"storyboard":{"timeoutMs":60000}})", [](auto& p) { return p.Storyboard.TimeoutMs; }, 60000},
      // A partial record: one bad value does not disturb its neighbours.
      {R"({"login":{"attempts":99,"retryBaseMs":100}})", [](auto& p) { return p.Login.RetryBaseMs; }, 100},
      {R"({"login":{"attempts":99,"retryBaseMs":100}})", [](auto& p) { return p.Login.Attempts; }, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.field(normalizedFrom(c.json)), c.want) << c.json;
}

TEST(ClientPolicyTest, ListsAreTakenWholeOrNotAtAll) {
  const std::vector<int64_t> defaults{2000, 4000, 6000, 8000};
  for (const char* bad : {R"({"download":{"retryWaitsMs":[1,2,3,4,5,6,7,8,9]}})",
                          R"({"download":{"retryWaitsMs":[600001]}})",
                          R"({"download":{"retryWaitsMs":[-1]}})", R"({"download":{"retryWaitsMs":[]}})"}) {
    EXPECT_EQ(normalizedFrom(bad).Download.RetryWaitsMs, defaults) << bad;
  }
  EXPECT_EQ(normalizedFrom(R"({"download":{"retryWaitsMs":[0,600000]}})").Download.RetryWaitsMs,
            (std::vector<int64_t>{0, 600000}));

  auto opts = [](const char* list) {
    return normalizedFrom((std::string(R"({"image":{"options":)") + list + "}}").c_str()).ImageOptions();
  };
  const char* good = R"([{"key":" a ","label":"A","model":"m-a","price":1},{"key":"b","label":"B","model":"m-b","price":0}])";
  ASSERT_EQ(opts(good).size(), 2u);
  EXPECT_EQ(opts(good)[0].Key, "a");  // trimmed
  for (const char* bad : {
           R"([{"key":"a","label":"A","model":"m","price":1},{"key":"b","label":"B","model":"m","price":1},{"key":"c","label":"C","model":"m","price":1000.5}])",
           R"([{"key":"a","label":"A","model":"m","price":1},{"key":"a","label":"B","model":"m","price":1}])",
           R"([{"key":"","label":"A","model":"m","price":1}])",
           R"([{"key":"abcdefghijklmnopq","label":"A","model":"m","price":1}])",
       }) {
    auto o = opts(bad);
    ASSERT_EQ(o.size(), 2u) << bad;
    EXPECT_EQ(o[1].Model, "gpt-image-2.6-sunburst-2k") << bad;
  }
  const ClientPolicy d = DefaultClientPolicy();
  EXPECT_EQ(d.ImageModelFor("2k"), "gpt-image-2.6-sunburst-2k");
  EXPECT_EQ(d.ImageModelFor("nope"), "gpt-image-2.6-sunburst");
}

TEST(ClientPolicyTest, FeaturesOverlayTheDefaultsAndAccessorsConvert) {
  auto p = normalizedFrom(R"({"features":{"upload.r2Direct":true,"  x  ":false}})");
  EXPECT_TRUE(p.Feature("upload.r2Direct", false));
  EXPECT_TRUE(p.Feature("upload.compress", false));
  EXPECT_FALSE(p.Feature("x", true));
  const std::string longKey(65, 'k');
  auto q = normalizedFrom((R"({"features":{")" + longKey + R"(":true}})").c_str());
  EXPECT_FALSE(q.Feature(longKey, false));

  ClientPolicy raw;  // not normalised: the accessors still clamp what they must
  raw.Upload.Concurrency = 12;
  EXPECT_EQ(raw.UploadConcurrency(), 8);
  raw.Upload.Concurrency = 0;
  EXPECT_EQ(raw.UploadConcurrency(), 2);
  auto d = [] { return DefaultClientPolicy(); };
  EXPECT_EQ(d().DownloadChunkMinSize(), 1024 * 1024);
  EXPECT_EQ(d().NetworkKeepAlive(), std::chrono::seconds(30));
  EXPECT_TRUE(d().AutoDownloadEnabled());
  EXPECT_FALSE(normalizedFrom(R"({"autoDownload":false})").AutoDownloadEnabled());
  // The service may send idempotency; the keyed submission stays on regardless.
  EXPECT_TRUE(normalizedFrom(R"({"idempotency":false})").IdempotencyEnabled());
  EXPECT_EQ(normalizedFrom(R"({"minVersion":"  10.60 "})").MinVersion, "10.60");
}

// The store hands out what was set, normalised, or the defaults; and however sets race, the
// listeners (which rebuild the HTTP clients) end on the policy the store holds, never an older one.
TEST(PolicyStoreTest, ListenersEndOnThePolicyTheStoreHolds) {
  PolicyStore store;
  EXPECT_EQ(store.current().PollIntervalMs, DefaultClientPolicy().PollIntervalMs);
  std::atomic<int64_t> heard{0};
  store.listen([&](const ClientPolicy& p) { heard = p.PollIntervalMs; });
  store.set(normalizedFrom(R"({"pollIntervalMs":499})"));  // out of range: its default
  EXPECT_EQ(heard.load(), 2000);
  store.set(normalizedFrom(R"({"pollIntervalMs":700})"));
  EXPECT_EQ(store.current().PollIntervalMs, 700);
  store.set(std::nullopt);
  EXPECT_EQ(store.current().PollIntervalMs, DefaultClientPolicy().PollIntervalMs);

  std::vector<std::thread> setters;
  for (int i = 0; i < 4; ++i) {
    setters.emplace_back([&store, i] {
      for (int n = 0; n < 200; ++n) {
        ClientPolicy p = DefaultClientPolicy();
        p.PollIntervalMs = 500 + i * 1000 + n;
        store.set(p);
      }
    });
  }
  for (auto& t : setters) t.join();
  EXPECT_EQ(heard.load(), store.current().PollIntervalMs);
}

}  // namespace
}  // namespace velloran::relay
