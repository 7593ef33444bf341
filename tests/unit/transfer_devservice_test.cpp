// The transfer engine against the emulated gateway and object store: the plan, the probe race,
// chunked and whole-file fetches, resume, every misbehaviour a source can show, cancellation and
// the connection limits of download clients.
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "blob.h"
#include "dev_service.h"
#include "relay/client.h"
#include "relay/transfer/download.h"
#include "test_util.h"
#include "test_videos.h"

namespace velloran::relay {
namespace {

namespace fs = std::filesystem;
using base::Context;
using devservice::Source;
using devservice::SourceCounters;
using devservice::SourceKnob;
using namespace std::chrono_literals;

std::string apiMessage(const base::Error& e) {
  const base::APIError* api = base::findAPIError(e);
  return api ? api->Message : e.message();
}

// Every chunk the part state names as done has all its bytes on disk.
void expectDoneChunksOnDisk(const std::string& dest, const std::string& want, int64_t chunk, int64_t parts) {
  const int64_t size = static_cast<int64_t>(want.size());
  auto st = loadPartState(dest + ".part.json", size, chunk, parts);
  ASSERT_TRUE(st.has_value());
  const std::string onDisk = testing::readAll(dest + ".part");
  ASSERT_EQ(onDisk.size(), want.size());
  for (int64_t i = 0; i < parts; ++i) {
    if (!st->done[static_cast<size_t>(i)]) continue;
    const size_t at = static_cast<size_t>(i * chunk);
    EXPECT_TRUE(onDisk.compare(at, static_cast<size_t>(chunk), want, at, static_cast<size_t>(chunk)) == 0)
        << "chunk " << i << " is marked done but its bytes are not all there";
  }
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start(0).ok());
    c = std::make_unique<Client>(svc.url());
    ASSERT_TRUE(c->signIn().Login(Context::background(), "demo", "demo-pass-123").ok());
    c->plans().setDownloadBase(svc.url() + "/r2/");
  }

  std::string finishedJob(int64_t bytes) { return testing::finishedJob(svc, bytes); }
  static std::string bytesOf(const std::string& id, int64_t n) { return testing::videoBytes(id, n); }
  void setPolicy(const std::function<void(ClientPolicy&)>& edit) {
    ClientPolicy p = c->policy().current();
    edit(p);
    c->policy().set(p);
  }
  int64_t served() {
    return svc.knobs().sourceCounters(Source::kStore).bodyBytes + svc.knobs().sourceCounters(Source::kGateway).bodyBytes;
  }
  std::string dest() const { return (dir / "out" / "video.mp4").string(); }

  devservice::DevService svc;
  std::unique_ptr<Client> c;
  testing::TempDir dir;
};

TEST_F(TransferTest, ChunksAreSpreadOverBothSourcesAndTheCopyIsVerified) {
  const std::string id = finishedJob(10000000);
  auto plan = c->plans().DownloadPlan(Context::background(), id);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->Sources.size(), 2u);
  EXPECT_EQ(plan->Sources[0].Kind, "r2");
  // The job names its copy: the copy's URL uses that id, not the task id.
  EXPECT_EQ(plan->Sources[0].URL, svc.url() + "/r2/" + devservice::videoCopyId(id) + ".mp4");
  EXPECT_EQ(plan->Sources[1].URL, svc.url() + "/v1/videos/" + id + "/content");

  std::vector<std::pair<int64_t, int64_t>> reports;
  std::mutex mu;
  auto n = c->transfers().savePlan(Context::background(), *plan, dest(), [&](int64_t d, int64_t t) {
    std::lock_guard lk(mu);
    reports.emplace_back(d, t);
  });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 10000000);
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, 10000000));
  EXPECT_FALSE(fs::exists(dest() + ".part"));
  EXPECT_FALSE(fs::exists(dest() + ".part.json"));
  // Nine chunks over two equal sources: both served some (beside a probe each). The split
  // follows which transfer comes free first and which source measured quicker, so only the
  // spreading is asserted.
  EXPECT_GE(svc.knobs().sourceCounters(Source::kStore).rangedRequests, 2);
  EXPECT_GE(svc.knobs().sourceCounters(Source::kGateway).rangedRequests, 2);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_pair(int64_t{0}, int64_t{10000000}));
  EXPECT_EQ(reports.back(), std::make_pair(int64_t{10000000}, int64_t{10000000}));
}

TEST_F(TransferTest, TheProbeRaceKeepsOnlySourcesWithinTheGrace) {
  const std::string id = finishedJob(1000);
  auto plan = *c->plans().DownloadPlan(Context::background(), id);
  PlanClients clients = c->transfers().newPlanClients();

  SourceKnob slow;
  slow.latencyMs = 2000;
  svc.knobs().setSourceKnob(Source::kGateway, slow);
  auto probes = c->transfers().probePlanSources(Context::background(), clients, plan.Sources);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].src.Kind, "r2");
  EXPECT_EQ(probes[0].total, 1000);
  EXPECT_TRUE(probes[0].ranged);
  EXPECT_EQ(probes[0].md5, devservice::blobMD5(id, 1000));

  SourceKnob late;
  late.latencyMs = 200;
  svc.knobs().setSourceKnob(Source::kGateway, std::nullopt);
  svc.knobs().setSourceKnob(Source::kStore, late);
  probes = c->transfers().probePlanSources(Context::background(), clients, plan.Sources);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].src.Kind, "gateway");  // arrival order, not plan order
  EXPECT_EQ(probes[0].md5, "");              // the gateway's ETag never counts

  setPolicy([](ClientPolicy& p) { p.Download.ProbeMs = 500; });
  SourceKnob silent;
  silent.latencyMs = 5000;
  svc.knobs().setSourceKnob(Source::kStore, silent);
  svc.knobs().setSourceKnob(Source::kGateway, silent);
  // Had the race waited for them, both sources would have answered usably after 5 s.
  probes = c->transfers().probePlanSources(Context::background(), clients, plan.Sources);
  EXPECT_TRUE(probes.empty());
  auto n = c->transfers().savePlan(Context::background(), plan, dest());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(apiMessage(n.error()), "所有下载源都不可用");
}

// Every way the object-store copy can misbehave ends in the right bytes (from the gateway when
// the copy fails) or in the one message that says why, and never in a wrong file.
TEST_F(TransferTest, EachMisbehaviourOfTheCopyEndsInTheRightBytesOrOneClearError) {
  setPolicy([](ClientPolicy& p) { p.Download.ChunkAttempts = 2; });
  struct Case {
    const char* name;
    std::function<void(SourceKnob&)> knob;
    const char* error;  // null: the download succeeds
  } cases[] = {
      {"ignores ranges", [](SourceKnob& k) { k.ignoreRange = true; }, nullptr},
      {"no Content-Range", [](SourceKnob& k) { k.contentRange = SourceKnob::ContentRange::kMissing; }, "无法确定文件大小"},
      {"other bytes", [](SourceKnob& k) { k.contentRange = SourceKnob::ContentRange::kWrong; }, nullptr},
      {"short body", [](SourceKnob& k) { k.shortBodyBytes = 300000; }, nullptr},
      {"over-long body", [](SourceKnob& k) { k.overLongBytes = 4096; }, nullptr},
      {"one 503", [](SourceKnob& k) { k.failStatus = 503; k.failNth = 2; }, nullptr},
      {"404 from then on", [](SourceKnob& k) { k.failStatus = 404; k.failNth = 2; k.failEvery = true; }, nullptr},
      {"429 from then on", [](SourceKnob& k) { k.failStatus = 429; k.failNth = 3; k.failEvery = true; }, nullptr},
      {"wrong digest", [](SourceKnob& k) { k.wrongEtag = true; }, "下载文件校验失败（内容不一致）"},
  };
  // The copy answers the probe first, so its own answer shapes the download.
  SourceKnob behind;
  behind.latencyMs = 150;
  svc.knobs().setSourceKnob(Source::kGateway, behind);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string id = finishedJob(6000000);
    SourceKnob k;
    cs.knob(k);
    svc.knobs().setSourceKnob(Source::kStore, k);
    auto n = c->transfers().savePlan(Context::background(), *c->plans().DownloadPlan(Context::background(), id), dest());
    if (cs.error == nullptr) {
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(testing::readAll(dest()), bytesOf(id, 6000000));
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(apiMessage(n.error()), cs.error);
      EXPECT_FALSE(fs::exists(dest()));
    }
    fs::remove(dest());
    fs::remove(dest() + ".part");
    fs::remove(dest() + ".part.json");
  }
}

TEST_F(TransferTest, AFailedChunkedAttemptResumesWithOnlyTheMissingChunks) {
  setPolicy([](ClientPolicy& p) { p.Download.ChunkAttempts = 1; });
  const int64_t size = 10000000;  // nine chunks of 1111112
  const std::string id = finishedJob(size);
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  // Each source serves its probe and two chunks, then refuses everything.
  SourceKnob tired;
  tired.failStatus = 503;
  tired.failNth = 4;
  tired.failEvery = true;
  svc.knobs().setSourceKnob(Source::kStore, tired);
  svc.knobs().setSourceKnob(Source::kGateway, tired);
  auto n = c->transfers().savePlan(Context::background(), plan, dest());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(apiMessage(n.error()), "仍有 5 个分片下载失败");
  EXPECT_EQ(partStateDone(dest() + ".part.json"), 4);
  EXPECT_EQ(fs::file_size(dest() + ".part"), static_cast<uintmax_t>(size));
  EXPECT_FALSE(fs::exists(dest()));

  svc.knobs().clearSources();
  std::vector<int64_t> starts;
  n = c->transfers().savePlan(Context::background(), plan, dest(), [&](int64_t d, int64_t) {
    if (starts.empty()) starts.push_back(d);
  });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, size));
  // Progress starts at what was already there: four chunks, one of them perhaps the shorter last.
  const int64_t kept = starts.at(0);
  EXPECT_TRUE(kept == 4 * 1111112 || kept == 3 * 1111112 + (size - 8 * 1111112)) << kept;
  // Only the five missing chunks travelled again (plus two one-byte probes).
  EXPECT_EQ(served(), size - kept + 2);
  EXPECT_FALSE(fs::exists(dest() + ".part.json"));
}

TEST_F(TransferTest, APartStateOfAnotherSizeIsDiscarded) {
  setPolicy([](ClientPolicy& p) { p.Download.ChunkAttempts = 1; });
  const std::string id = finishedJob(10000000);
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  SourceKnob tired;
  tired.failStatus = 503;
  tired.failNth = 3;
  tired.failEvery = true;
  svc.knobs().setSourceKnob(Source::kStore, tired);
  svc.knobs().setSourceKnob(Source::kGateway, tired);
  ASSERT_FALSE(c->transfers().savePlan(Context::background(), plan, dest()).ok());
  ASSERT_GT(partStateDone(dest() + ".part.json"), 0);

  // The file changed on the service: the old chunks are worth nothing.
  svc.knobs().clearSources();
  svc.knobs().setVideoBytes(12000000);
  auto n = c->transfers().savePlan(Context::background(), plan, dest());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, 12000000));
  EXPECT_EQ(served(), 12000000 + 2);

}

TEST_F(TransferTest, SmallFilesAndSingleSourcesStreamWholeAndFallBackInTurn) {
  const std::string id = finishedJob(3000000);  // below the parallel minimum
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  SourceKnob broken;
  broken.shortBodyBytes = 100000;
  SourceKnob behind;
  behind.latencyMs = 150;
  svc.knobs().setSourceKnob(Source::kStore, broken);
  svc.knobs().setSourceKnob(Source::kGateway, behind);
  auto n = c->transfers().savePlan(Context::background(), plan, dest());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, 3000000));
  EXPECT_EQ(svc.knobs().sourceCounters(Source::kStore).rangedRequests, 1);  // the probe only
}

// The copy's chunks finish at once, the gateway's crawl (over five seconds each): the cancel
// comes once a chunk from the copy is done, while the gateway's are in flight. Cancelling must cut those short, not wait for them.
TEST_F(TransferTest, CancellingEndsATransferInFlightAndKeepsThePartOnlyWhenResuming) {
  const int64_t chunk = 1111112, lastChunk = 10000000 - 8 * chunk;  // nine chunks
  const std::string id = finishedJob(10000000);
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  SourceKnob slow;
  slow.rateBytesPerSec = 200000;
  svc.knobs().setSourceKnob(Source::kGateway, slow);
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume on" : "resume off");
    setPolicy([&](ClientPolicy& p) { p.Download.Resume = resume; });
    const SourceCounters store0 = svc.knobs().sourceCounters(Source::kStore);
    const SourceCounters gateway0 = svc.knobs().sourceCounters(Source::kGateway);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // With resume on, "done" is what the part state says, so the kept part has something in it.
    // The slow gateway must have a chunk of its own on the way too: that is the transfer whose
    // cancellation in flight this test is about.
    auto someChunkDone = [&] {
      const bool gatewayBusy = svc.knobs().sourceCounters(Source::kGateway).rangedRequests - gateway0.rangedRequests > 1;
      return gatewayBusy && (resume ? partStateDone(dest() + ".part.json") > 0
                                    : svc.knobs().sourceCounters(Source::kStore).bodyBytes - store0.bodyBytes > chunk);
    };
    std::atomic<bool> chunkSeen{false};
    std::thread canceller([&, cancel = cancel] {
      chunkSeen = testing::waitFor(someChunkDone, 60s);
      cancel();
    });
    auto n = testing::finishesWithin(120s, "a cancelled SavePlan", [&] { return c->transfers().savePlan(ctx, plan, dest()); });
    canceller.join();
    ASSERT_TRUE(chunkSeen) << "no chunk was finished within 60 s of the start";
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(base::isCanceled(n.error())) << n.error().message();
    const SourceCounters gateway = svc.knobs().sourceCounters(Source::kGateway);
    const int64_t gatewayChunks = gateway.rangedRequests - gateway0.rangedRequests - 1;  // less its probe
    ASSERT_GT(gatewayChunks, 0);
    EXPECT_LT(gateway.bodyBytes - gateway0.bodyBytes, 1 + gatewayChunks * lastChunk)
        << "every gateway chunk ran to its end: the cancel was not seen in flight";
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(fs::exists(dest() + ".part"), resume);
    EXPECT_EQ(fs::exists(dest() + ".part.json"), resume);
    fs::remove(dest() + ".part");
    fs::remove(dest() + ".part.json");
  }
}

// A chunk worker that throws (here: the caller's progress callback, called from the workers) ends
// the download with an error instead of leaving it waiting forever. The part state names only
// chunks whose bytes are all on disk, so the next attempt resumes from it to the right file.
TEST_F(TransferTest, AFaultInAChunkWorkerFailsTheDownloadAndKeepsThePartConsistent) {
  const int64_t size = 10000000;  // nine chunks of 1111112
  const std::string id = finishedJob(size);
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  ASSERT_EQ(plan.Sources.size(), 2u);
  const std::string want = bytesOf(id, size);
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume on" : "resume off");
    setPolicy([&](ClientPolicy& p) { p.Download.Resume = resume; });
    auto n = testing::finishesWithin(120s, "SavePlanWithProgress with a throwing worker", [&] {
      const auto caller = std::this_thread::get_id();
      return c->transfers().savePlan(Context::background(), plan, dest(), [&, caller](int64_t, int64_t) {
        if (std::this_thread::get_id() != caller) throw std::runtime_error("进度回调出错");
      });
    });
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "下载线程异常: 进度回调出错");
    EXPECT_FALSE(fs::exists(dest()));
    if (!resume) {
      EXPECT_FALSE(fs::exists(dest() + ".part"));
      EXPECT_FALSE(fs::exists(dest() + ".part.json"));
      continue;
    }
    expectDoneChunksOnDisk(dest(), want, 1111112, 9);
    auto again = c->transfers().savePlan(Context::background(), plan, dest());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(testing::readAll(dest()), want);
    fs::remove(dest());
  }
}

// Before any speed is known the slow gateway starts half of the chunks (forty seconds' worth at
// its rate); once nothing is left to start, the copy takes over their rest, so the download ends
// long before the gateway could and every byte is written once. Who takes what is the piece
// scheduler's, whose tables decide it on a made-up clock; here only the outcome is checked, as a
// loaded machine shifts the shares.
TEST_F(TransferTest, ASlowSourceNeverHoldsTheFinish) {
  const int64_t size = 40000000;  // sixteen chunks of 2500000
  const std::string id = finishedJob(size);
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  ASSERT_EQ(plan.Sources.at(1).Kind, "gateway");
  SourceKnob slow;
  slow.rateBytesPerSec = 100000;
  svc.knobs().setSourceKnob(Source::kGateway, slow);
  DownloadStats stats;
  auto n = testing::finishesWithin(120s, "a download beside a slow source", [&] {
    return c->transfers().savePlan(Context::background(), plan, dest(), nullptr, &stats);
  });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, size));
  ASSERT_EQ(stats.sourceBytes.size(), 2u);
  EXPECT_EQ(stats.sourceBytes[0] + stats.sourceBytes[1], size);
  EXPECT_LE(stats.fetchedTwice, size / 50);
}

// Two workers, ten pieces: the gateway is slow at first and then recovers (its knob goes once a
// fifth of the file is in), while its slow piece is renewed and taken over. That it gets work
// again is the scheduler tables' to show; here every byte arrives once, in place.
TEST_F(TransferTest, ASlowSourceThatRecoversLosesNoByte) {
  setPolicy([](ClientPolicy& p) { p.Download.ChunkMax = 2; });
  const int64_t size = 48000000;
  const std::string id = finishedJob(size);
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  ASSERT_EQ(plan.Sources.at(1).Kind, "gateway");
  SourceKnob steady, slow;
  steady.rateBytesPerSec = 4000000;
  slow.rateBytesPerSec = 100000;
  slow.latencyMs = 150;
  svc.knobs().setSourceKnob(Source::kStore, steady);
  svc.knobs().setSourceKnob(Source::kGateway, slow);
  std::atomic<bool> recovered{false};
  DownloadStats stats;
  auto n = testing::finishesWithin(120s, "a download whose slow source recovers", [&] {
    return c->transfers().savePlan(Context::background(), plan, dest(), [&](int64_t d, int64_t t) {
      if (t > 0 && d >= t / 5 && !recovered.exchange(true)) svc.knobs().setSourceKnob(Source::kGateway, std::nullopt);
    }, &stats);
  });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_TRUE(recovered.load());
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, size));
  ASSERT_EQ(stats.sourceBytes.size(), 2u);
  EXPECT_EQ(stats.sourceBytes[0] + stats.sourceBytes[1], size);
}

// Both sources hold every answer to a rate of its own, so each connection added brings more and
// the run grows its transfers (the pacing's tables decide by how much); the bytes stay right
// however many write them.
TEST_F(TransferTest, PacedSourcesWithGrowingConnectionsWriteEveryByte) {
  const int64_t size = 24000000;
  const std::string id = finishedJob(size);
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  SourceKnob paced;
  paced.rateBytesPerSec = 1000000;
  svc.knobs().setSourceKnob(Source::kStore, paced);
  svc.knobs().setSourceKnob(Source::kGateway, paced);
  DownloadStats stats;
  auto n = testing::finishesWithin(120s, "a download from paced sources",
                                   [&] { return c->transfers().savePlan(Context::background(), plan, dest(), nullptr, &stats); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, size));
}

// Cancelled at the first takeover, the part state names only chunks whose bytes are all on disk
// (a chunk split between two workers is not done until both pieces are); the next run writes
// exactly the missing bytes and the digest matches.
TEST_F(TransferTest, ACancelDuringTheEndgameResumesWithOnlyTheMissingBytes) {
  const int64_t size = 40000000, chunk = 2500000, parts = 16;
  const std::string id = finishedJob(size);
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  const std::string want = bytesOf(id, size);
  SourceKnob slow;
  slow.rateBytesPerSec = 100000;
  svc.knobs().setSourceKnob(Source::kGateway, slow);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  DownloadStats first;
  first.onTakeover = cancel;
  auto n = testing::finishesWithin(120s, "a download cancelled in its endgame", [&] {
    return c->transfers().savePlan(ctx, plan, dest(), nullptr, &first);
  });
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::isCanceled(n.error())) << n.error().message();
  EXPECT_GT(first.takeovers, 0);
  expectDoneChunksOnDisk(dest(), want, chunk, parts);
  ASSERT_GT(partStateDone(dest() + ".part.json"), 0);
  ASSERT_LT(partStateDone(dest() + ".part.json"), parts);

  svc.knobs().clearSources();
  int64_t kept = -1;
  DownloadStats second;
  n = c->transfers().savePlan(Context::background(), plan, dest(), [&](int64_t d, int64_t) {
    if (kept < 0) kept = d;
  }, &second);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(testing::readAll(dest()), want);
  // The done chunks at least; the bytes each other chunk had from its start as well.
  EXPECT_GE(kept, chunk);
  EXPECT_EQ(second.sourceBytes.at(0) + second.sourceBytes.at(1), size - kept);
  EXPECT_FALSE(fs::exists(dest() + ".part.json"));
}

// A download stopped halfway (every source slow, so every chunk is on its way): what each chunk
// has from its start stays, and the next download fetches little more than the rest.
TEST_F(TransferTest, ADownloadStoppedHalfwayIsFetchedAgainOnlyWhereItWasMissing) {
  const int64_t size = 16000000;
  const std::string id = finishedJob(size);
  const DownloadPlan plan = *c->plans().DownloadPlan(Context::background(), id);
  SourceKnob slow;
  slow.rateBytesPerSec = 1500000;
  svc.knobs().setSourceKnob(Source::kStore, slow);
  svc.knobs().setSourceKnob(Source::kGateway, slow);
  const int64_t before = served();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread stopper([&, cancel = cancel] {
    (void)testing::waitFor([&] { return served() - before >= size / 2; }, 60s);
    cancel();
  });
  auto n = testing::finishesWithin(120s, "a download stopped halfway", [&] { return c->transfers().savePlan(ctx, plan, dest()); });
  stopper.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::isCanceled(n.error())) << n.error().message();
  ASSERT_TRUE(fs::exists(dest() + ".part.json"));

  svc.knobs().clearSources();
  n = c->transfers().savePlan(Context::background(), plan, dest());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, size));
  const int64_t fetched = served() - before;
  EXPECT_LE(fetched, size + size / 20) << "fetched twice: " << fetched - size << " bytes";
}

TEST_F(TransferTest, TheSingleUrlPathFallsBackToTheGatewayAndCopesWithIgnoredRanges) {
  const std::string id = finishedJob(5000000);
  SourceKnob k;
  k.head404 = true;
  svc.knobs().setSourceKnob(Source::kStore, k);
  auto info = c->plans().DownloadURL(Context::background(), id);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->DownloadURL, c->plans().GatewayURL(id).DownloadURL);
  auto n = c->plans().Download(Context::background(), id, dest());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, 5000000));

  svc.knobs().setSourceKnob(Source::kStore, std::nullopt);
  info = c->plans().DownloadURL(Context::background(), id);
  EXPECT_EQ(info->DownloadURL, svc.url() + "/r2/" + devservice::videoCopyId(id) + ".mp4");

  SourceKnob whole;
  whole.ignoreRange = true;
  svc.knobs().setSourceKnob(Source::kGateway, whole);
  svc.knobs().clearSources();
  svc.knobs().setSourceKnob(Source::kGateway, whole);
  n = c->plans().SaveTo(Context::background(), c->plans().GatewayURL(id).DownloadURL, dest());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(testing::readAll(dest()), bytesOf(id, 5000000));
  EXPECT_EQ(svc.knobs().sourceCounters(Source::kGateway).requests, 1);  // the file came with the probe

  auto missing = c->plans().SaveTo(Context::background(), svc.url() + "/r2/nothing-here.mp4", dest() + "2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::findAPIError(missing.error())->Status, 404);
  EXPECT_FALSE(fs::exists(dest() + "2.part"));
}

// A body that pauses longer than the silence limit fails; pauses just under it do not, and a
// slow answer's headers are bounded on their own.
TEST_F(TransferTest, DownloadClientsBoundSilenceAndHeaderWaits) {
  const std::string id = finishedJob(200000);
  const std::string url = svc.url() + "/r2/" + devservice::videoCopyId(id) + ".mp4";
  auto client = newDownloadClientOpts(300ms, 400ms, 4, 0ms, false, false);
  auto get = [&] {
    HttpRequest r;
    r.url = url;
    r.maxBody = 1 << 20;
    return client->Do(Context::background(), r);
  };
  SourceKnob k;
  k.silenceAfterBytes = 50000;
  k.silenceMs = 250;
  svc.knobs().setSourceKnob(Source::kStore, k);
  auto ok = get();
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body.size(), 200000u);

  k.silenceMs = 900;
  svc.knobs().setSourceKnob(Source::kStore, k);
  auto silent = get();
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(base::findCurlCode(silent.error()), 28);  // a timeout, as the transport words it

  SourceKnob late;
  late.latencyMs = 900;
  svc.knobs().setSourceKnob(Source::kStore, late);
  auto noHeaders = get();
  ASSERT_FALSE(noHeaders.ok());
  EXPECT_NE(noHeaders.error().message().find("response headers"), std::string::npos);

  // With HTTP/2 asked for, silence is left to the caller's deadline.
  auto h2 = newDownloadClientOpts(5000ms, 400ms, 4, 0ms, true, true);
  svc.knobs().setSourceKnob(Source::kStore, k);
  HttpRequest r;
  r.url = url;
  r.maxBody = 1 << 20;
  auto viaH2 = h2->Do(Context::background(), r);
  ASSERT_TRUE(viaH2.ok()) << viaH2.error().message();
  EXPECT_EQ(viaH2->body.size(), 200000u);
}

}  // namespace
}  // namespace velloran::relay
