// The transfer engine's small rules: range headers, digests from ETags, copy ids, chunking, part
// state, the plan's shape, and hashing a file while it is written.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "relay/client.h"
#include "relay/transfer/download.h"
#include "relay/transfer/pacing.h"
#include "relay/transfer/follow_digest.h"
#include "test_util.h"

namespace velloran::relay {
namespace {

using base::Context;

TEST(Transfer, ParseContentRange) {
  struct Case {
    const char* text;
    bool ok;
    int64_t first, last, total;
  } cases[] = {
      {"bytes 0-0/1234", true, 0, 0, 1234},
      {"  bytes 100-199/*  ", true, 100, 199, 0},
      {"bytes 5 - 9 / 10", true, 5, 9, 10},
      {"bytes=0-0/1234", false, 0, 0, 0},
      {"items 0-0/1234", false, 0, 0, 0},
      {"bytes 0-0", false, 0, 0, 0},
      {"bytes 0/10", false, 0, 0, 0},
      {"bytes a-1/10", false, 0, 0, 0},
      {"bytes 0-1/x", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parseContentRange(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // Rejected rows carry zeros only as filler; there is no value to compare them with.
    if (!r) continue;
    EXPECT_EQ(r->first, c.first) << c.text;
    EXPECT_EQ(r->last, c.last) << c.text;
    EXPECT_EQ(r->total, c.total) << c.text;
  }
}

TEST(Transfer, Md5FromETagOnlyForTheCopy) {
  DownloadSource copy{"u", {}, "r2"}, gateway{"u", {}, "gateway"};
  const std::string mixed = "0123456789abcdefABCDEF0123456789";
  // Outer blanks and quotes go, while the 32 hex digits keep their mixed case.
  EXPECT_EQ(md5ETag(copy, " \"" + mixed + "\" "), mixed);
  // A weak tag promises only equivalent content, not equal bytes, so it can't serve as a digest.
  EXPECT_EQ(md5ETag(copy, "W/\"" + mixed + "\""), "");
  EXPECT_EQ(md5ETag(copy, "\"" + mixed.substr(1) + "\""), "");
  // Dropping one digit and adding "g" makes 32 characters again, so the length alone can't reject
  // this one as it could the 31 digits above.
  EXPECT_EQ(md5ETag(copy, "\"" + mixed.substr(1) + "g\""), "");
  EXPECT_EQ(md5ETag(gateway, "\"" + mixed + "\""), "");
}

TEST(Transfer, CopyIdFromArtifactUrl) {
  EXPECT_EQ(copyIDFromArtifactURL("https://cdn.x/a/tasks/cp123/video.mp4"), "cp123");
  EXPECT_EQ(copyIDFromArtifactURL("https://cdn.x/a/tasks/cp123"), "cp123");
  // The id runs to the next slash, but a slash in its very first place doesn't end it, so the rest
  // comes back with that slash.
  EXPECT_EQ(copyIDFromArtifactURL("https://cdn.x/a/tasks//x"), "/x");
  EXPECT_EQ(copyIDFromArtifactURL("https://cdn.x/a/files/cp123"), "");
}

// Rates seen window after window (with whether the hash fell behind), and the counts the pacing
// answers after each.
TEST(Transfer, PacingGrowsOnlyWhileItPays) {
  struct Window {
    double rate;
    bool behind;
  };
  struct Case {
    const char* what;
    // The count a run starts with and the ceiling it may reach.
    size_t first, most;
    std::vector<Window> windows;
    // One answer per window. In the row 100, 190, 200 the first window has nothing to compare with
    // and doubles 2 to 4; 190 nearly doubles the rate, so 8 follows; 200 hardly adds to that, so
    // the count returns to 4 and settles.
    std::vector<size_t> counts;
    bool settled;
  } cases[] = {
      {"each connection paced: doubles up to the most", 2, 16,
       {{10, false}, {20, false}, {40, false}, {80, false}}, {4, 8, 16, 16}, true},
      {"shared link: the first doubling is undone", 2, 16, {{600, false}, {610, false}}, {4, 2}, true},
      {"a doubling that pays, then one that does not", 2, 16, {{100, false}, {190, false}, {200, false}}, {4, 8, 4}, true},
      {"the hash behind from the start: the count holds", 2, 16, {{900, true}, {950, true}, {960, true}}, {2, 2, 2}, false},
      {"a hash that caught up lets it grow", 2, 16, {{300, true}, {310, false}, {600, false}}, {2, 4, 8}, false},
      {"a doubling that left the hash behind is undone", 2, 16, {{500, false}, {900, true}, {20, false}}, {4, 2, 2}, true},
      {"the most is not a power of two", 3, 10, {{1, false}, {2, false}, {3, false}}, {6, 10, 10}, true},
      {"one source, one worker: nothing to grow", 1, 1, {{5, false}, {50, false}}, {1, 1}, true},
  };
  for (const auto& c : cases) {
    // One object takes a row's windows in order, because each answer depends on the rates and
    // counts before it.
    ConnectionPacing p(c.first, c.most);
    std::vector<size_t> got;
    for (const Window& w : c.windows) got.push_back(p.measured(w.rate, w.behind));
    EXPECT_EQ(got, c.counts) << c.what;
    EXPECT_EQ(p.settled(), c.settled) << c.what;
  }
}

TEST(Transfer, ChunkArithmetic) {
  // Ten million bytes hold nine whole MiB, so nine parts, and a ninth rounded up is 1111112; the
  // last part is shorter, at 1111104. The 100 MiB row would give 100 parts and is capped at 16,
  // while 9 bytes are raised to the least count, 4.
  struct Case {
    int64_t total, parts, chunk;
  } cases[] = {{4194304, 4, 1048576}, {10000000, 9, 1111112}, {104857600, 16, 6553600}, {9, 4, 3}, {0, 4, 0}};
  for (const auto& c : cases) {
    ChunkPlan p = planChunks(c.total, 1024 * 1024, 4, 16);
    EXPECT_EQ(p.parts, c.parts) << c.total;
    EXPECT_EQ(p.chunk, c.chunk) << c.total;
  }
  EXPECT_EQ(planChunks(10, 0, 1, 16).parts, 1);  // a minimum size of 0 counts as 1 MiB
}

TEST(Transfer, PartStateRoundTripAndMismatch) {
  testing::TempDir dir;
  const std::string path = (dir / "v.mp4.part.json").string();
  PartState st{100, 25, 4, {true, false, true, false}};
  ASSERT_TRUE(savePartState(path, st).ok());
  // The exact text matters because a later run reads this file to resume.
  EXPECT_EQ(testing::readAll(path), R"({"total":100,"chunk":25,"parts":4,"done":[true,false,true,false]})");
  auto back = loadPartState(path, 100, 25, 4);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->done, st.done);
  EXPECT_EQ(partStateDone(path), 2);
  EXPECT_FALSE(loadPartState(path, 101, 25, 4).has_value());
  // Five chunks of 20 also make 100 bytes, yet the state is refused: its flags stand for chunks of
  // 25 and would point at other offsets.
  EXPECT_FALSE(loadPartState(path, 100, 20, 5).has_value());
  // The sizes match here, but one flag can't describe four parts.
  testing::writeAll(path, R"({"total":100,"chunk":25,"parts":4,"done":[true]})");
  EXPECT_FALSE(loadPartState(path, 100, 25, 4).has_value());
  testing::writeAll(path, "not json");
  EXPECT_EQ(partStateDone(path), 0);
}

TEST(Transfer, PlanShapeFollowsBaseCooldownAndPreference) {
  Client c("http://127.0.0.1:1");  // nothing listens: the job query fails, the task id is the copy id
  c.transport().setSessionTokens("", {}, "sk-test");
  auto plan = c.plans().DownloadPlan(Context::background(), " task a/b ");
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->Sources.size(), 1u);  // no download base yet
  // The outer blanks are trimmed and the inner slash is escaped, so the id stays a single path
  // segment.
  EXPECT_EQ(plan->Sources[0].URL, "http://127.0.0.1:1/v1/videos/task%20a%2Fb/content");
  EXPECT_EQ(plan->Sources[0].Headers.at("Authorization"), "Bearer sk-test");
  EXPECT_EQ(plan->FileName, "task a/b.mp4");

  // Blanks and trailing slashes are dropped on setting, so joining a file name gives exactly one
  // slash.
  c.plans().setDownloadBase("  https://store.example/videos//  ");
  EXPECT_EQ(c.plans().DownloadBase(), "https://store.example/videos");
  plan = c.plans().DownloadPlan(Context::background(), "t:1");
  ASSERT_EQ(plan->Sources.size(), 2u);
  EXPECT_EQ(plan->Sources[0].Kind, "r2");
  EXPECT_EQ(plan->Sources[0].URL, "https://store.example/videos/t:1.mp4");
  EXPECT_TRUE(plan->Sources[0].Headers.empty());  // not the service's own address
  EXPECT_TRUE(c.plans().IsR2URL(plan->Sources[0].URL));
  EXPECT_FALSE(c.plans().IsR2URL(plan->Sources[1].URL));

  ClientPolicy p;
  // The preference changes only which source comes first.
  p.PreferGateway = true;
  c.policy().set(p);
  plan = c.plans().DownloadPlan(Context::background(), "t1");
  EXPECT_EQ(plan->Sources[0].Kind, "gateway");

  // During the cooldown the copy is left out although its base is still set, which leaves the
  // gateway alone.
  c.plans().MarkR2Down(std::chrono::minutes(5));
  EXPECT_FALSE(c.plans().R2Available());
  EXPECT_EQ(c.plans().DownloadPlan(Context::background(), "t1")->Sources.size(), 1u);

  // An id of blanks is empty once trimmed and gets a 400 of the client's own, as no server is
  // listening here.
  auto empty = c.plans().DownloadPlan(Context::background(), "   ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(base::findAPIError(empty.error())->Status, 400);
  EXPECT_EQ(base::findAPIError(empty.error())->Message, "任务编号为空");
}

TEST(Transfer, PlanSurvivesJson) {
  DownloadPlan p{"t.mp4", {{"https://a/x", {{"Authorization", "Bearer k"}}, "gateway"}, {"https://b/y", {}, "r2"}}};
  // A source without headers leaves the key out instead of writing an empty object.
  EXPECT_EQ(p.toJson().dump(),
            R"({"fileName":"t.mp4","sources":[{"url":"https://a/x","headers":{"Authorization":"Bearer k"},"kind":"gateway"},{"url":"https://b/y","kind":"r2"}]})");
  auto back = DownloadPlan::fromJson(p.toJson());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Sources[1].URL, "https://b/y");
}

// The hasher follows a writer that fills the file out of order; a rewrite of bytes it had
// already read spoils the digest instead of giving a wrong one.
TEST(Transfer, FollowDigestTracksTheWriterAndNoticesRewrites) {
  testing::TempDir dir;
  const std::string path = (dir / "f").string();
  std::string data(3 << 20, '\0');
  // The shifted term makes neighbouring 64 KiB blocks differ (by 128 in every byte); without it
  // the data would repeat every 256 bytes and a block read in place of its neighbour would go
  // unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  for (bool rewrite : {false, true}) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The file has its full length from the start, so unwritten parts read as zeros and the size
    // can't tell the hasher how far it may go; only the front does.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(data.size())), 0);
    std::atomic<int64_t> front{0};
    FollowDigest d(fd, static_cast<int64_t>(data.size()), [&] { return front.load(); });
    const size_t block = 64 * 1024;
    for (size_t off = 0; off < data.size(); off += block) {
      ASSERT_EQ(::pwrite(fd, data.data() + off, block, static_cast<off_t>(off)), static_cast<ssize_t>(block));
      d.wrote(static_cast<int64_t>(off));
      // The front moves last: raised before the write, it would offer the hasher zeros as data.
      front.store(static_cast<int64_t>(off + block));
      // Half of 3 MiB is a multiple of the block, so this pause happens once per pass and gives
      // the hasher time to catch up in the middle of the file.
      if (off == data.size() / 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (rewrite) {
      // Byte 10 held 30 and now becomes "x" (120), far behind the front, so a digest of the
      // earlier bytes no longer fits the file.
      ASSERT_EQ(::pwrite(fd, "x", 1, 10), 1);
      d.wrote(10);
    }
    // The digest was given this descriptor, so it finishes before the close.
    auto got = d.finish();
    ::close(fd);
    if (rewrite) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, base::md5Hex(data));
    }
  }
}

}  // namespace
}  // namespace velloran::relay
