// The download faces of the dev service: generated content, byte ranges on both sources, the
// gateway's owner check, the store copy a completed job names, and what each source knob does to
// an answer as a client sees it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "blob.h"
#include "dev_service.h"

namespace velloran::devservice {
namespace {

using base::Json;

// Expected bytes for a seed, starting at any offset. The string is sized to len before blobFill
// writes into it through data(), so a zero len gives an empty string and nothing is read past the
// end.
std::string blob(const std::string& seed, int64_t offset, size_t len) {
  std::string s(len, '\0');
  blobFill(seed, offset, s.data(), len);
  return s;
}

// The whole tag must match, quotes included and hex digits in lower case, so a weak tag with its
// W/ prefix or a bare digest is rejected.
bool isQuotedMD5(const std::string& etag) {
  return std::regex_match(etag, std::regex(R"("[0-9a-f]{32}")"));
}

// Ranged answers can only be checked against blob() if a byte depends on seed and position alone,
// never on where a fill began. The other tests build their expected bodies on this property.
TEST(DevServiceDownloadBlob, AnyStretchEqualsTheSameBytesOfOneLongFill) {
  const std::string whole = blob("seed-a", 0, 10000);
  EXPECT_EQ(blob("seed-a", 0, 10000), whole);
  // Starts and ends on and off the generator's 8-byte words.
  const std::pair<int64_t, size_t> stretches[] = {{0, 1}, {1, 7},  {3, 16},      {7, 9},
                                                  {8, 8}, {13, 0}, {4093, 1000}, {9999, 1}};
  // For example {7, 9} covers bytes 7 to 15, the last byte of one word and the whole of the next,
  // {13, 0} asks for nothing, and {9999, 1} is the final byte of the long fill.
  for (const auto& [offset, len] : stretches) {
    EXPECT_EQ(blob("seed-a", offset, len), whole.substr(offset, len)) << offset << "+" << len;
  }
  // Different seeds must give different bytes, or a body served for the wrong object would pass
  // the comparisons below.
  EXPECT_NE(blob("seed-b", 0, 64), whole.substr(0, 64));
  // Far offsets need nothing before them.
  EXPECT_EQ(blob("seed-a", (int64_t{40} << 30) + 5, 20).substr(3),
            blob("seed-a", (int64_t{40} << 30) + 8, 17));
}

TEST(DevServiceDownloadBlob, MD5IsThatOfTheBytesAcrossHashBlocks) {
  // The sizes are empty, a single byte, exactly 4 MiB, and 4 MiB plus a 3-byte tail, so both a
  // full last block and a partial one are hashed.
  for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{4} << 20, (int64_t{4} << 20) + 3}) {
    const std::string expected = base::md5Hex(blob("m", 0, static_cast<size_t>(size)));
    EXPECT_EQ(blobMD5("m", size), expected) << size;
    // Asking again with the same seed and size must give the same digest, whether it is computed
    // afresh or kept from the first call.
    EXPECT_EQ(blobMD5("m", size), expected) << size << " (remembered)";
  }
}

// What a client saw of one answer. The defaults describe a request that got no reply, so a failed
// connection shows up as status 0 rather than as an exception.
struct Got {
  int status = 0;  // 0: no answer
  httplib::Headers headers;
  std::string body;
  bool complete = false;  // the answer ended as declared

  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

// The test framework builds a new fixture for each test, so each starts its own service with fresh
// counters, knobs and jobs. Tests talk to it over real HTTP and reach into svc only for knobs and
// counters.
class DevServiceDownloadTest : public ::testing::Test {
 protected:
  static constexpr int64_t kVideoBytes = 300001;  // over one streaming block, not word-aligned

  void SetUp() override {
    // The service must be listening before demoKey is fetched, because skKey logs in over HTTP on
    // svc.port(). A failed start ends SetUp here, and the framework then skips the test body.
    ASSERT_TRUE(svc.start(0).ok());
    svc.knobs().setSpeed(0);
    svc.knobs().setVideoBytes(kVideoBytes);
    demoKey = skKey("demo", "demo-pass-123");
  }

  // An empty range or bearer sends no such header at all. The range is passed on exactly as
  // written, so open-ended, suffix and multi-part forms reach the service untouched. The timeout
  // limits each wait for data, not the whole transfer.
  Got fetch(const std::string& path, const std::string& range = "", const std::string& bearer = "",
            const std::string& method = "GET", int readTimeoutS = 5) {
    httplib::Client c("127.0.0.1", svc.port());
    c.set_read_timeout(readTimeoutS, 0);
    httplib::Headers h;
    if (!range.empty()) h.emplace("Range", range);
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    Got got;
    if (method == "HEAD") {
      auto r = c.Head(path.c_str(), h);
      // With no reply, got keeps its defaults. A HEAD answer has no body to be cut short, so any
      // reply counts as complete.
      if (r) got = {r->status, r->headers, r->body, true};
      return got;
    }
    // The callbacks record status, headers and bytes as they arrive. A transfer that breaks midway
    // yields no response object, so this is what lets a test still inspect the part that came
    // through.
    auto r = c.Get(
        path.c_str(), h,
        [&](const httplib::Response& res) {
          got.status = res.status;
          got.headers = res.headers;
          return true;
        },
        [&](const char* data, size_t n) {
          got.body.append(data, n);
          return true;
        });
    // This is false when the body stopped before its declared length or a read timed out, even
    // though status, headers and part of the body may already be filled in.
    got.complete = static_cast<bool>(r);
    return got;
  }

  // Any method other than GET or DELETE is sent as a POST, and a null body becomes empty text. A
  // reply that is not JSON comes back as a JSON string holding the raw text.
  Json call(const std::string& method, const std::string& path, const std::string& bearer,
            const Json& body = nullptr) {
    httplib::Client c("127.0.0.1", svc.port());
    httplib::Headers h;
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    const std::string text = body.is_null() ? "" : base::encodeJson(body);
    httplib::Result r = method == "GET"      ? c.Get(path.c_str(), h)
                        : method == "DELETE" ? c.Delete(path.c_str(), h)
                                             : c.Post(path.c_str(), h, text, "application/json");
    if (!r) return Json("<no answer>");
    auto j = base::parseJson(r->body);
    Json out = j ? *j : Json(r->body);
    // The status is added to the reply object itself, so exact comparisons must be made on a
    // nested value, as the counter test does, and not on the whole reply.
    if (out.is_object()) out["httpStatus"] = r->status;
    return out;
  }

  // Takes four calls: log in for an access token, create an API token with it, list the tokens,
  // then ask for the key of the last one listed. The access token only serves these account calls;
  // the returned key is the bearer for the /v1 video calls.
  std::string skKey(const std::string& user, const std::string& pass) {
    const std::string access =
        call("POST", "/api/user/login", "", {{"username", user}, {"password", pass}})["data"].value(
            "access_token", "");
    call("POST", "/api/token/", access, {{"name", "桌面客户端"}, {"unlimited_quota", true}});
    const Json items = call("GET", "/api/token/?p=0&size=100", access)["data"]["items"];
    return call("POST", "/api/token/" + std::to_string(items.back()["id"].get<int64_t>()) + "/key",
                access)["data"]
        .value("key", "");
  }

  // Reads the job id from either reply shape, data.task_id or a top-level id, and gives an empty
  // string if neither is present.
  std::string createJob(const std::string& key) {
    const Json b = call("POST", "/v1/videos", key, {{"model", "vl-orin-2"}, {"prompt", "雨夜"}});
    return b.contains("data") ? b["data"].value("task_id", "") : b.value("id", "");
  }
  // Moves the service's time on by the queued and running periods together, so jobs created before
  // this call have passed both stages.
  void finishJobs() { svc.knobs().advance(kJobQueuedMs + kJobRunningMs); }

  // The tests rely on a new knob replacing the source's previous one whole and restarting its
  // request count, so rows of a table can follow each other without a reset between them.
  Json setSource(const std::string& source, const Json& knob) {
    return call("POST", "/__dev/source/" + source, "", knob);
  }

  DevService svc;
  std::string demoKey;
};

TEST_F(DevServiceDownloadTest, StoreAnswersRangesWithTheGeneratedBytes) {
  // The path carries the object's length, and the file name without its extension is the seed, so
  // the body must equal blob("r", ...) over 100000 bytes.
  const std::string path = "/r2/blob/100000/r.bin";
  // The rows fix how ranges are clamped. "-10" starts at 100000 - 10 = 99990, and "99995-200000"
  // is cut to end at 99999, leaving 5 bytes. A suffix longer than the object gives all of it,
  // still as 206. A start at the very end or an empty suffix is 416, while several ranges at once
  // are ignored and answered with the whole object.
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    int64_t first, length;
  } cases[] = {
      {"", 200, "<none>", 0, 100000},
      {"bytes=0-99", 206, "bytes 0-99/100000", 0, 100},
      {"bytes=99990-", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=-10", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=-200000", 206, "bytes 0-99999/100000", 0, 100000},
      {"bytes=99995-200000", 206, "bytes 99995-99999/100000", 99995, 5},
      {"bytes=100000-", 416, "bytes */100000", 0, 0},
      {"bytes=-0", 416, "bytes */100000", 0, 0},
      {"bytes=0-1,5-6", 200, "<none>", 0, 100000},
  };
  const std::string etag = "\"" + blobMD5("r", 100000) + "\"";
  for (const Case& c : cases) {
    const Got g = fetch(path, c.range);
    EXPECT_EQ(g.status, c.status) << c.range;
    EXPECT_EQ(g.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(g.header("ETag"), etag) << c.range;
    // A 416 must still carry the ETag, checked just above, but the row's first and length do not
    // describe its body.
    if (c.status == 416) continue;
    EXPECT_TRUE(g.complete) << c.range;
    EXPECT_EQ(g.header("Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(g.header("Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(g.header("Content-Type"), "application/octet-stream") << c.range;
    EXPECT_NE(g.header("Last-Modified"), "<none>") << c.range;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 100000 raw bytes into the
    // log.
    EXPECT_TRUE(g.body == blob("r", c.first, c.length)) << c.range;
  }

  // A range on HEAD is ignored: the answer is 200 with the full length.
  const Got head = fetch(path, "bytes=0-9", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "100000");
  EXPECT_EQ(head.header("ETag"), etag);
  EXPECT_TRUE(head.body.empty());

  // One byte over 64 GiB is answered as not found.
  EXPECT_EQ(fetch("/r2/blob/" + std::to_string((int64_t{64} << 30) + 1) + "/x.bin").status, 404);
}

TEST_F(DevServiceDownloadTest, AGibibyteObjectIsReadNearItsEndWithoutStreamingTheRest) {
  const int64_t size = int64_t{1} << 30;
  // The strong ETag needs the whole object's digest first: seconds in a sanitized build on a busy
  // machine, so this read waits longer than the others.
  const Got g = fetch("/r2/blob/" + std::to_string(size) + "/big.bin",
                      "bytes=" + std::to_string(size - 10) + "-", "", "GET", 120);
  EXPECT_EQ(g.status, 206);
  EXPECT_EQ(g.header("Content-Range"), "bytes " + std::to_string(size - 10) + "-" +
                                           std::to_string(size - 1) + "/" + std::to_string(size));
  EXPECT_EQ(g.body, blob("big", size - 10, 10));
  // The counter started at zero with this test's service, so 10 means that nothing but the
  // requested tail was sent.
  EXPECT_EQ(svc.knobs().sourceCounters(Source::kStore).bodyBytes, 10);
}

// The order matters: the good job is created before failNext is set, so only the second job fails,
// and the early fetch comes before time is moved on.
TEST_F(DevServiceDownloadTest, GatewayServesTheOwnerACompletedVideoOnly) {
  const std::string id = createJob(demoKey);
  ASSERT_FALSE(id.empty());
  call("POST", "/__dev/jobs", "", {{"failNext", 1}});
  const std::string failed = createJob(demoKey);
  const std::string otherKey = skKey("veteran", "veteran-pass-123");
  const std::string content = "/v1/videos/" + id + "/content";

  const Got early = fetch(content, "", demoKey);
  EXPECT_EQ(early.status, 404);
  EXPECT_NE(early.body.find("video_not_ready"), std::string::npos) << early.body;

  finishJobs();
  // A missing or unknown key is 401. With a valid key, another account's job gets the same 404 as
  // a job that does not exist.
  struct Case {
    std::string name, path, bearer;
    int status;
  } refusals[] = {
      {"no key", content, "", 401},
      {"unknown key", content, "sk-" + std::string(48, '0'), 401},
      {"another account", content, otherKey, 404},
      {"unknown job", "/v1/videos/task_missing/content", demoKey, 404},
      {"failed job", "/v1/videos/" + failed + "/content", demoKey, 404},
  };
  for (const Case& c : refusals) {
    const Got g = fetch(c.path, "", c.bearer);
    EXPECT_EQ(g.status, c.status) << c.name;
    EXPECT_EQ(base::parseJson(g.body).ok(), true) << c.name << ": " << g.body;
  }

  const Got whole = fetch(content, "", demoKey);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  // A zero rfind limited to position 0 is a prefix test. The gateway's tag is weak, and the next
  // check makes sure that its quoted part does not look like an MD5, so a client cannot take it
  // for a digest of the content.
  EXPECT_EQ(whole.header("ETag").rfind("W/\"", 0), 0u) << whole.header("ETag");
  EXPECT_FALSE(isQuotedMD5(whole.header("ETag").substr(2)));
  // A clip a player decodes, then one 64-bit-sized "free" box that pads it with the job's own
  // computed bytes to the size asked for.
  const std::string& clip = sampleClip();
  ASSERT_GT(clip.size(), 1000u);
  ASSERT_EQ(clip.substr(4, 4), "ftyp");
  // The box size counts its own 16-byte header, which is why only box - 16 bytes of padding follow
  // it below.
  const int64_t box = kVideoBytes - static_cast<int64_t>(clip.size());
  // In MP4 a 32-bit size of 1 means that the real size follows the type as 64 bits. The explicit
  // length of 8 is needed because the literal begins with zero bytes, which would otherwise end
  // the string at once.
  std::string header("\0\0\0\1free", 8);
  // Writes the size with its highest byte first: i = 7 gives bits 56 to 63, and i = 0 gives the
  // lowest eight.
  for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>((box >> (8 * i)) & 0xFF));
  const std::string expected = clip + header + blob(id, 0, box - 16);
  ASSERT_EQ(static_cast<int64_t>(expected.size()), kVideoBytes);
  EXPECT_TRUE(whole.body == expected);

  // Ranges inside the padding and across the clip's end into the box's header.
  for (const int64_t first : {int64_t{262140}, static_cast<int64_t>(clip.size()) - 3}) {
    const Got piece = fetch(content, "bytes=" + std::to_string(first) + "-" + std::to_string(first + 10), demoKey);
    EXPECT_EQ(piece.status, 206);
    EXPECT_EQ(piece.header("Content-Range"), "bytes " + std::to_string(first) + "-" +
                                                 std::to_string(first + 10) + "/" + std::to_string(kVideoBytes));
    EXPECT_EQ(piece.body, expected.substr(static_cast<size_t>(first), 11)) << first;
  }

  // The store's copy is the same file.
  const Got copy = fetch("/r2/" + videoCopyId(id) + ".mp4");
  EXPECT_EQ(copy.status, 200);
  EXPECT_EQ(copy.header("Content-Type"), "video/mp4");
  EXPECT_TRUE(copy.body == whole.body);
  // Unlike the gateway, the store gives a strong tag that is the MD5 of the file, so it can be
  // used to verify the download.
  EXPECT_EQ(copy.header("ETag"), "\"" + base::md5Hex(whole.body) + "\"");

  // Computed bytes alone where a test wants them, and for a size too small to hold the clip.
  call("POST", "/__dev/video", "", {{"clip", false}});
  // The same finished job now yields different bytes: the content follows the video settings at
  // the time of the request and is not fixed when the job completes.
  EXPECT_TRUE(fetch(content, "", demoKey).body == blob(id, 0, kVideoBytes));
  call("POST", "/__dev/video", "", {{"clip", true}, {"videoBytes", 1000}});
  EXPECT_TRUE(fetch(content, "", demoKey).body == blob(id, 0, 1000));
}

// Follows one job from unfinished to finished, then switches the naming of copies and checks that
// its links and store paths change with it.
TEST_F(DevServiceDownloadTest, CompletedJobsNameTheirStoreCopyUnlessCopiesKeepTheTaskId) {
  const std::string id = createJob(demoKey);
  EXPECT_FALSE(call("GET", "/v1/videos/" + id, demoKey).contains("artifacts"));
  EXPECT_EQ(fetch("/r2/" + videoCopyId(id) + ".mp4").status, 404);  // not finished yet
  finishJobs();

  const Json job = call("GET", "/v1/videos/" + id, demoKey);
  const std::string url = job["artifacts"][0].value("url", "");
  ASSERT_EQ(url.rfind(svc.url() + "/files/tasks/", 0), 0u) << job;
  // The 7 is the length of "/tasks/", so the copy id is the path segment between that and the next
  // slash: ".../files/tasks/abc/x" would give "abc".
  const size_t at = url.find("/tasks/") + 7;
  const std::string copyId = url.substr(at, url.find('/', at) - at);
  EXPECT_NE(copyId, id);
  EXPECT_EQ(fetch("/r2/" + copyId + ".mp4").status, 200);
  // While copies have ids of their own, the task id must not open the file, so a client has to
  // take the name from the artifact link.
  EXPECT_EQ(fetch("/r2/" + id + ".mp4").status, 404);

  const Json video = call("POST", "/__dev/video", "", {{"copyIds", false}, {"videoBytes", 1234}});
  EXPECT_EQ(video.value("videoBytes", 0), 1234) << video;
  // With copyIds off the job already finished changes too: it no longer names an artifact, its old
  // copy path is gone, and the file answers under the task id at the new size.
  EXPECT_FALSE(call("GET", "/v1/videos/" + id, demoKey).contains("artifacts"));
  EXPECT_EQ(fetch("/r2/" + copyId + ".mp4").status, 404);
  const Got head = fetch("/r2/" + id + ".mp4", "", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1234");
}

TEST_F(DevServiceDownloadTest, EachKnobShowsOnOneRangedAnswer) {
  const std::string path = "/r2/blob/100000/k.bin";
  const std::string range = "bytes=1000-1999";
  // Each row gives the answer to the same request for bytes 1000 to 1999. A wrong contentRange
  // moves header and body together to 999. A short body declares 1000 bytes but stops at 300,
  // hence incomplete, whereas 50 extra bytes end cleanly and show only against Content-Range. A
  // size change also changes the seed, to "k#100016", so the bytes differ as well as the total.
  struct Case {
    std::string name;
    Json knob;
    int status;
    std::string contentRange;
    std::string body;  // what arrives
    bool complete;
  } cases[] = {
      {"none", Json::object(), 206, "bytes 1000-1999/100000", blob("k", 1000, 1000), true},
      {"ignoreRange", {{"ignoreRange", true}}, 200, "<none>", blob("k", 0, 100000), true},
      {"contentRange missing",
       {{"contentRange", "missing"}},
       206,
       "<none>",
       blob("k", 1000, 1000),
       true},
      {"contentRange wrong",
       {{"contentRange", "wrong"}},
       206,
       "bytes 999-1998/100000",
       blob("k", 999, 1000),
       true},
      {"shortBodyBytes",
       {{"shortBodyBytes", 300}},
       206,
       "bytes 1000-1999/100000",
       blob("k", 1000, 300),
       false},
      {"overLongBytes",
       {{"overLongBytes", 50}},
       206,
       "bytes 1000-1999/100000",
       blob("k", 1000, 1050),
       true},
      {"failStatus", {{"failStatus", 503}}, 503, "<none>", "", true},
      {"sizeDelta",
       {{"sizeDelta", 16}},
       206,
       "bytes 1000-1999/100016",
       blob("k#100016", 1000, 1000),
       true},
  };
  for (const Case& c : cases) {
    // Stops at once if the knob is refused, since the rest of the row would then be checking some
    // other setting.
    ASSERT_EQ(setSource("store", c.knob).value("httpStatus", 0), 200) << c.name;
    const Got g = fetch(path, range);
    EXPECT_EQ(g.status, c.status) << c.name;
    EXPECT_EQ(g.header("Content-Range"), c.contentRange) << c.name;
    EXPECT_EQ(g.complete, c.complete) << c.name;
    // The error answer carries a JSON body, so the row's empty body is not compared.
    if (c.status == 503) {
      EXPECT_TRUE(base::parseJson(g.body).ok()) << g.body;
      continue;
    }
    EXPECT_TRUE(g.body == c.body) << c.name << ": " << g.body.size() << " bytes";
  }
}

TEST_F(DevServiceDownloadTest, EtagAndHeadKnobsAndAChangingFile) {
  const std::string path = "/r2/blob/100000/e.bin";
  const std::string md5 = blobMD5("e", 100000);

  setSource("store", {{"wrongEtag", true}});
  const std::string wrong = fetch(path, "", "", "HEAD").header("ETag");
  // The false tag still has the form of a quoted MD5, so only comparing it with the real digest
  // reveals it.
  EXPECT_TRUE(isQuotedMD5(wrong)) << wrong;
  EXPECT_NE(wrong, "\"" + md5 + "\"");

  setSource("store", {{"head404", true}});
  EXPECT_EQ(fetch(path, "", "", "HEAD").status, 404);
  // Only HEAD is refused; a one-byte ranged GET still works and can stand in for it as a probe.
  EXPECT_EQ(fetch(path, "bytes=0-0").status, 206);

  // The file is replaced after the first request: length, tag and bytes all follow.
  setSource("store", {{"sizeDelta", -1000}, {"sizeChangeAfter", 1}});
  // With sizeChangeAfter at 1 this request still sees the old file. The next one gets 100000 -
  // 1000 = 99000 bytes, and its tag must be the digest of the bytes that actually arrived.
  const Got before = fetch(path, "", "", "HEAD");
  EXPECT_EQ(before.header("Content-Length"), "100000");
  EXPECT_EQ(before.header("ETag"), "\"" + md5 + "\"");
  const Got after = fetch(path);
  EXPECT_EQ(after.header("Content-Length"), "99000");
  EXPECT_EQ(after.header("ETag"), "\"" + base::md5Hex(after.body) + "\"");
  EXPECT_NE(after.header("ETag"), before.header("ETag"));
  EXPECT_NE(after.header("Last-Modified"), before.header("Last-Modified"));
}

TEST_F(DevServiceDownloadTest, FailuresFollowTheRangedRequestCountAndCountRunsOut) {
  const std::string path = "/r2/blob/5000/f.bin";
  enum Ask { kRanged, kWhole, kHead };
  // Only ranged requests advance failNth. In the first row the whole GET and the HEAD do not
  // count, so the fourth request is the second ranged one and fails, and the fifth succeeds again.
  // With failEvery the failures go on from that point, and without failNth they start at the
  // first. A count removes the knob after that many affected requests.
  struct Case {
    std::string name;
    Json knob;
    std::vector<Ask> asks;
    std::vector<int> statuses;
  } cases[] = {
      {"second ranged",
       {{"failStatus", 500}, {"failNth", 2}},
       {kRanged, kWhole, kHead, kRanged, kRanged},
       {206, 200, 200, 500, 206}},
      {"every ranged from the second",
       {{"failStatus", 503}, {"failNth", 2}, {"failEvery", true}},
       {kRanged, kRanged, kWhole, kRanged},
       {206, 503, 200, 503}},
      {"first ranged, for two requests",
       {{"failStatus", 429}, {"failEvery", true}, {"count", 2}},
       {kRanged, kRanged, kRanged},
       {429, 429, 206}},
      {"head404 once", {{"head404", true}, {"count", 1}}, {kHead, kHead}, {404, 200}},
  };
  for (const Case& c : cases) {
    setSource("store", c.knob);
    for (size_t i = 0; i < c.asks.size(); ++i) {
      const Got g = c.asks[i] == kHead ? fetch(path, "", "", "HEAD")
                                       : fetch(path, c.asks[i] == kRanged ? "bytes=0-0" : "");
      EXPECT_EQ(g.status, c.statuses[i]) << c.name << ", request " << i + 1;
    }
  }
  // The last row's count of 1 was used up by its first HEAD, so the knob is now gone and not
  // merely idle.
  EXPECT_TRUE(call("GET", "/__dev/source", "")["sources"]["store"]["knob"].is_null());

  // The sources keep their own knobs: the store's failures never reach the gateway.
  const std::string id = createJob(demoKey);
  // The job must be finished first, or the gateway would answer 404 whatever the knobs say.
  finishJobs();
  setSource("store", {{"failStatus", 503}, {"failEvery", true}});
  EXPECT_EQ(fetch("/v1/videos/" + id + "/content", "bytes=0-0", demoKey).status, 206);
  setSource("gateway", {{"failStatus", 503}, {"failEvery", true}});
  EXPECT_EQ(fetch("/v1/videos/" + id + "/content", "bytes=0-0", demoKey).status, 503);
}

TEST_F(DevServiceDownloadTest, ControlApiShowsCountersAndRefusesBadKnobs) {
  fetch("/r2/blob/1000/c.bin", "bytes=0-99");
  fetch("/r2/blob/1000/c.bin");
  fetch("/r2/blob/1000/c.bin", "", "", "HEAD");
  // The three requests add up to 100 + 1000 + 0 = 1100 body bytes, as a HEAD sends none, and only
  // the first had a range.
  const Json store = call("GET", "/__dev/source", "")["sources"]["store"];
  EXPECT_EQ(store,
            (Json{{"knob", nullptr}, {"requests", 3}, {"rangedRequests", 1}, {"bodyBytes", 1100}, {"knobbed", 0}}));
  // The account calls made in SetUp are not counted; the gateway's counters cover its downloads
  // alone.
  EXPECT_EQ(call("GET", "/__dev/source", "")["sources"]["gateway"].value("requests", -1), 0);

  const Json set = setSource("gateway", {{"latencyMs", 5}, {"count", 3}});
  EXPECT_EQ(set["sources"]["gateway"]["knob"], (Json{{"latencyMs", 5}, {"count", 3}}));

  // In turn: an unknown source, an unknown field, an unknown word for a known field, a status
  // outside the HTTP range, a negative size, and text where a number belongs. Each must be refused
  // with 400 and not silently ignored.
  for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
           {"/__dev/source/cdn", Json::object()},
           {"/__dev/source/store", {{"latency", 5}}},
           {"/__dev/source/store", {{"contentRange", "sideways"}}},
           {"/__dev/source/store", {{"failStatus", 42}}},
           {"/__dev/source/store", {{"shortBodyBytes", -1}}},
           {"/__dev/video", {{"videoBytes", "big"}}},
       }) {
    EXPECT_EQ(call("POST", path, "", body).value("httpStatus", 0), 400) << path << " " << body;
  }

  // One DELETE clears both sources: the knob set on the gateway above and the three requests
  // counted on the store.
  call("DELETE", "/__dev/source", "");
  const Json cleared = call("GET", "/__dev/source", "")["sources"];
  EXPECT_TRUE(cleared["gateway"]["knob"].is_null());
  EXPECT_EQ(cleared["store"].value("requests", -1), 0);
}

// Waits are cut short when the client stops listening: neither a silence nor a paced body keeps
// sending to, or a thread waiting for, a client that has gone.
TEST_F(DevServiceDownloadTest, ASilenceStopsTheBodyAndAClientThatLeavesEndsIt) {
  const std::string path = "/r2/blob/1000000/s.bin";
  setSource("store", {{"silenceMs", 60000}, {"silenceAfterBytes", 1000}});
  // The one-second read timeout runs out long before the 60-second silence does, so fetch returns
  // with the headers and the 1000 bytes sent before the pause.
  const Got g = fetch(path, "", "", "GET", /*readTimeoutS=*/1);
  EXPECT_EQ(g.status, 200);
  EXPECT_FALSE(g.complete);
  EXPECT_TRUE(g.body == blob("s", 0, 1000)) << g.body.size();

  setSource("store", {{"rateBytesPerSec", 20000}});
  {
    httplib::Client c("127.0.0.1", svc.port());
    size_t got = 0;
    c.Get(path.c_str(), [&](const char*, size_t n) {
      got += n;
      // Returning false makes the client abandon the transfer, and leaving this block destroys it,
      // which closes the connection.
      return got < 2000;  // then hang up
    });
  }
  // The body would take fifty seconds at that rate; once the client is gone the counter settles.
  int64_t last = -1, now = 0;
  // Ends when two readings 200 ms apart agree; at 20000 bytes per second a live body would add
  // about 4000 between them. Starting last at -1 makes sure that the first pass runs, and 50
  // rounds limit the wait to about ten seconds.
  for (int i = 0; i < 50 && now != last; ++i) {
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = svc.knobs().sourceCounters(Source::kStore).bodyBytes;
  }
  // The 1000 allows for the first request. A body that kept flowing through all 50 rounds would
  // have reached about 200000 bytes and failed here.
  EXPECT_LT(now, 1000 + 100000);
}

}  // namespace
}  // namespace velloran::devservice
