// The upload faces of the dev service: the hash check, the streamed form upload, the direct upload
// through a presigned store URL, the knobs that make them misbehave, and job creation that takes
// the asset ids they produce.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "blob.h"
#include "dev_service.h"

namespace velloran::devservice {
namespace {

using base::Json;

// The seed and the length decide the content, so each test uses seeds of its own when it needs
// uploads that must not count as the same asset.
std::string bytesOf(const std::string& seed, size_t n) {
  std::string s(n, '\0');
  blobFill(seed, 0, s.data(), n);
  return s;
}

// Status 0 covers a refused connection, a dropped answer and a client timeout alike, so a test
// expecting 0 has to know which of them it provoked. A body that does not parse becomes a null
// Json: comparing it fails the expectation, while calling value() on it throws and fails the test.
struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
  Json json() const {
    auto j = base::parseJson(body);
    return j ? *j : Json(nullptr);
  }
};

class DevServiceUploadTest : public ::testing::Test {
 protected:
  // The order matters: the keys are fetched over HTTP, so the service must already listen. Port 0
  // lets the system pick a free port, which the helpers read back through svc.port(). If the start
  // fails, the fatal assertion ends SetUp and the test body is not run.
  void SetUp() override {
    ASSERT_TRUE(svc.start(0).ok());
    svc.knobs().setSpeed(0);
    demoKey = skKey("demo", "demo-pass-123");
    veteranKey = skKey("veteran", "veteran-pass-123");
  }

  static Answer answerOf(const httplib::Result& r) {
    if (!r) return {};
    return {r->status, r->body, r->headers};
  }

  // Sends one request on a client of its own, so no connection or header carries over between
  // calls. Any method other than "GET" goes out as a POST, and an empty bearer leaves the
  // Authorization header off.
  Answer call(const std::string& method, const std::string& path, const std::string& bearer,
              const Json& body = nullptr) {
    httplib::Client c("127.0.0.1", svc.port());
    httplib::Headers h{{"Accept", "application/json"}};
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    // A null body means an empty POST, not the JSON text "null".
    const std::string text = body.is_null() ? "" : base::encodeJson(body);
    return answerOf(method == "GET" ? c.Get(path.c_str(), h)
                                    : c.Post(path.c_str(), h, text, "application/json"));
  }

  // Walks the account steps a user would: log in for an access token, create an API token, then
  // ask for that token's key. The creation answer is not used; the id comes from the last entry of
  // the token list, so this relies on the new token being listed last.
  std::string skKey(const std::string& user, const std::string& pass) {
    const std::string access =
        call("POST", "/api/user/login", "", {{"username", user}, {"password", pass}})
            .json()["data"]
            .value("access_token", "");
    call("POST", "/api/token/", access, {{"name", "桌面客户端"}, {"unlimited_quota", true}});
    const Json items = call("GET", "/api/token/?p=0&size=100", access).json()["data"]["items"];
    return call("POST", "/api/token/" + std::to_string(items.back()["id"].get<int64_t>()) + "/key",
                access)
        .json()["data"]
        .value("key", "");
  }

  // A form upload the way the client sends it: streamed, chunked, no Content-Length.
  Answer formUpload(const std::string& key, const std::string& data, int readTimeoutS = 5) {
    httplib::Client c("127.0.0.1", svc.port());
    // Bounds how long the client waits for an answer. The stall tests lower it to 1 s so that a
    // withheld answer shows up as status 0 quickly.
    c.set_read_timeout(readTimeoutS, 0);
    const httplib::Headers h{{"Authorization", "Bearer " + key}, {"Accept", "application/json"}};
    // The provider holds a reference to data, which is sound because Post returns only after the
    // body was sent or the request failed.
    const httplib::MultipartFormDataProviderItems file{
        {"file",
         [&data](size_t offset, httplib::DataSink& sink) {
           // Pieces are at most 64 KiB. A body of 3145733 bytes goes out as 48 full pieces and a
           // last one of 5 bytes; an empty body takes one empty piece and ends at once.
           const size_t n = std::min<size_t>(64 * 1024, data.size() - offset);
           sink.write(data.data() + offset, n);
           if (offset + n == data.size()) sink.done();
           return true;
         },
         "clip.bin", "application/octet-stream"}};
    return answerOf(c.Post("/up/", h, httplib::MultipartFormDataItems{}, file));
  }

  // Sends only the hash, never the bytes, and returns the answer body without its status.
  Json check(const std::string& key, const std::string& data) {
    return call("POST", "/up/check", key, {{"sha256", base::sha256Hex(data)}}).json();
  }

  // The hash, size and type declared here are what the store later holds the PUT to, so
  // "image/png" must stay equal to the Content-Type that put() sends.
  Json presign(const std::string& key, const std::string& data) {
    return call("POST", "/up/presign", key,
                {{"sha256", base::sha256Hex(data)},
                 {"size", data.size()},
                 {"ext", ".png"},
                 {"mime", "image/png"}})
        .json();
  }

  // A PUT to a presigned URL with the headers the presign asked for, as `edit` leaves them.
  Answer put(const Json& signed_, const std::string& data,
             const std::function<void(std::string& url, httplib::Headers&)>& edit = nullptr) {
    // Needs a presign answer with exists false: for content already stored the answer carries an
    // asset id and no url or headers.
    std::string url = signed_.value("url", "");
    httplib::Headers h;
    for (const auto& [k, v] : signed_["headers"].items()) h.emplace(k, v.get<std::string>());
    h.emplace("Content-Type", "image/png");
    // Runs before the URL is split and the content type is taken out, so an edit can change either
    // one.
    if (edit) edit(url, h);
    const std::string origin = svc.url();
    EXPECT_EQ(url.rfind(origin, 0), 0u) << url;
    httplib::Client c("127.0.0.1", svc.port());
    // httplib takes the content type as an argument of its own; left among the headers as well, it
    // would be sent twice.
    const std::string type = h.count("Content-Type") ? h.find("Content-Type")->second : "";
    h.erase("Content-Type");
    return answerOf(c.Put(url.substr(origin.size()).c_str(), h, data, type.c_str()));
  }

  // The status is dropped here, so callers tell refusals apart by error code; a test that needs
  // the status posts to the path itself.
  Json complete(const std::string& key, const std::string& storeKey, const std::string& sha) {
    Json j = call("POST", "/up/complete", key, {{"key", storeKey}, {"sha256", sha}}).json();
    return j;
  }

  // Keys in extra are merged over the default body at the top level, replacing a default of the
  // same name.
  Answer createJob(const std::string& key, const Json& extra = Json::object()) {
    Json body{{"model", "vl-orin-2"}, {"prompt", "雨夜"}};
    body.update(extra);
    return call("POST", "/v1/videos", key, body);
  }

  // gtest builds a new fixture for each test, so assets, counters, knobs and faults start afresh
  // and the exact counts below hold.
  DevService svc;
  std::string demoKey, veteranKey;
};

TEST_F(DevServiceUploadTest, FormUploadIsStreamedToDiskAndFoundByItsHashOnce) {
  // The 5 odd bytes keep the size from being a multiple of the 64 KiB pieces, so a short last
  // piece is covered too.
  const std::string data = bytesOf("form", (3 << 20) + 5);
  EXPECT_EQ(check(demoKey, data), (Json{{"exists", false}, {"assetId", ""}}));

  const Answer first = formUpload(demoKey, data);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.json().value("assetId", "");
  EXPECT_EQ(id.rfind("asset_", 0), 0u) << id;

  EXPECT_EQ(check(demoKey, data), (Json{{"exists", true}, {"assetId", id}}));
  EXPECT_EQ(check(veteranKey, data)["exists"], false) << "another account's asset";
  // Sending the same bytes again yields the first id, and the state below still holds a single
  // asset.
  EXPECT_EQ(formUpload(demoKey, data).json().value("assetId", ""), id);

  svc.context().withState([&](State& s) {
    ASSERT_EQ(s.assets.size(), 1u);
    const Asset& a = s.assets[0];
    EXPECT_EQ(a.name, "clip.bin");
    EXPECT_EQ(a.size, static_cast<int64_t>(data.size()));
    // Hashes the file on disk, so this proves what was stored and not merely what was reported.
    EXPECT_EQ(base::fileDigestHex(a.file, base::Hasher::Kind::SHA256).value(),
              base::sha256Hex(data));
  });
  const UploadCounters c = svc.knobs().uploadCounters();
  // A repeated upload is still read in full: both count, and the bytes come to 2 * 3145733 =
  // 6291466. The three checks are the miss, the hit and the one by the other account. The counters
  // are copied before the 401 requests below, which therefore cannot affect them.
  EXPECT_EQ(c.formUploads, 2);
  EXPECT_EQ(c.bytesReceived, 2 * static_cast<int64_t>(data.size()));
  EXPECT_EQ(c.checks, 3);

  EXPECT_EQ(call("POST", "/up/check", "sk-nope", {{"sha256", base::sha256Hex(data)}}).status, 401);
  EXPECT_EQ(formUpload("nope", data).status, 401);
}

TEST_F(DevServiceUploadTest, RateKnobPacesEachBodyAndThePeakCountsThoseReadAtOnce) {
  UploadKnob k;
  // 1 << 20 is 1048576 bytes a second, so a body of 307200 bytes takes about 0.29 s.
  k.bytesPerSecond = 1 << 20;
  svc.knobs().setUploadKnob(k);
  const auto t0 = std::chrono::steady_clock::now();
  // The two bodies differ, so neither upload can be answered from the other's asset. Both must
  // overlap for the peak below to reach 2; run in turn they would leave it at 1.
  std::thread other([&] { EXPECT_EQ(formUpload(demoKey, bytesOf("paced-a", 300 << 10)).status, 200); });
  EXPECT_EQ(formUpload(demoKey, bytesOf("paced-b", 300 << 10)).status, 200);
  other.join();
  // Each body alone needs about 0.29 s at that rate; read side by side, not one after the other.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_EQ(svc.knobs().uploadCounters().peakInFlight, 2);
  EXPECT_EQ(call("POST", "/__dev/upload", "", {{"bytesPerSecond", 0}}).status, 400);
}

TEST_F(DevServiceUploadTest, DirectUploadIsPresignedPutAndCompletedByHash) {
  const std::string data = bytesOf("direct", 300001);
  const std::string sha = base::sha256Hex(data);
  const Json signed_ = presign(demoKey, data);
  // The default of true makes an answer without the field fail here. The check is fatal because
  // the PUT below needs the url and headers.
  ASSERT_EQ(signed_.value("exists", true), false) << signed_;
  EXPECT_EQ(signed_["headers"].value("x-store-meta-sha256", ""), sha);
  EXPECT_FALSE(signed_.value("expiresAt", "").empty());
  const std::string storeKey = signed_.value("key", "");

  // Completing before any PUT is refused, yet the presign stays usable for the PUT that follows.
  EXPECT_EQ(complete(demoKey, storeKey, sha)["error"]["code"], "upload_incomplete");
  ASSERT_EQ(put(signed_, data).status, 200);
  // Neither a wrong hash nor a try by another account uses up the pending upload: the same key
  // completes below.
  EXPECT_EQ(complete(demoKey, storeKey, base::sha256Hex("other"))["error"]["code"],
            "hash_mismatch");
  EXPECT_EQ(complete(veteranKey, storeKey, sha)["error"]["code"], "upload_not_found");

  const std::string id = complete(demoKey, storeKey, sha).value("assetId", "");
  EXPECT_EQ(id.rfind("asset_", 0), 0u);
  EXPECT_EQ(complete(demoKey, storeKey, sha).value("assetId", ""), id) << "a repeated completion";
  EXPECT_EQ(check(demoKey, data)["assetId"], id);
  // Once the asset exists, presigning hands back its id instead of a URL, and the form route finds
  // the same asset, so both routes share one lookup by hash.
  EXPECT_EQ(presign(demoKey, data), (Json{{"exists", true}, {"assetId", id}}));
  EXPECT_EQ(formUpload(demoKey, data).json().value("assetId", ""), id);
}

TEST_F(DevServiceUploadTest, BytesOtherThanThePresignedOnesAreStoredButNotCompleted) {
  const std::string data = bytesOf("liar", 1000);
  const Json signed_ = presign(demoKey, data);
  // Both bodies are 1000 bytes long and the header still names the presigned hash, so nothing the
  // store compares gives the swap away.
  ASSERT_EQ(put(signed_, bytesOf("other", 1000)).status, 200);
  // The completion names the hash of the bytes really stored and is still refused: it is held to
  // the hash declared at the presign.
  const Answer refused =
      call("POST", "/up/complete", demoKey,
           {{"key", signed_["key"]}, {"sha256", base::sha256Hex(bytesOf("other", 1000))}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"]["code"], "hash_mismatch");
}

TEST_F(DevServiceUploadTest, StoreRefusesPutsThePresignDoesNotCover) {
  const std::string data = bytesOf("refused", 2000);
  const Json signed_ = presign(demoKey, data);
  using Edit = std::function<void(std::string&, httplib::Headers&)>;
  const struct {
    const char* what;
    Edit edit;
    int status;
    const char* code;
  } cases[] = {
      {"no custom header",
       [](std::string&, httplib::Headers& h) { h.erase("x-store-meta-sha256"); }, 403,
       "AccessDenied"},
      {"custom header of other bytes",
       [](std::string&, httplib::Headers& h) {
         // Headers is a multimap, so emplace alone would add a second value beside the right one;
         // the old one has to go first.
         h.erase("x-store-meta-sha256");
         h.emplace("x-store-meta-sha256", base::sha256Hex("x"));
       },
       403, "AccessDenied"},
      {"bad signature",
       [](std::string& url, httplib::Headers&) { url.replace(url.size() - 4, 4, "0000"); }, 403,
       "SignatureDoesNotMatch"},
      {"no signature", [](std::string& url, httplib::Headers&) { url.erase(url.find("&sig=")); },
       403, "SignatureDoesNotMatch"},
      {"other content type",
       [](std::string&, httplib::Headers& h) {
         h.erase("Content-Type");
         h.emplace("Content-Type", "image/jpeg");
       },
       403, "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    // Every case edits a fresh copy of the URL and headers, so one case's change does not leak
    // into the next.
    const Answer a = put(signed_, data, c.edit);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_NE(a.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos)
        << c.what << ": " << a.body;
  }
  // 1999 bytes against a presigned 2000, with URL and headers intact, so only the length is wrong.
  const Answer shorter = put(signed_, data.substr(1));
  EXPECT_EQ(shorter.status, 400) << "a length other than the presigned size";
  ASSERT_EQ(put(signed_, data).status, 200) << "the refusals left the presign usable";
}

TEST_F(DevServiceUploadTest, StorePutKnobRefusesTheNextPutsWithAnXmlError) {
  const std::string data = bytesOf("knob", 500);
  const Json signed_ = presign(demoKey, data);
  const Answer set =
      call("POST", "/__dev/upload", "", {{"storePutStatus", 403}, {"storePutCount", 2}});
  ASSERT_EQ(set.status, 200);
  // The answer echoes just the fields that were set, so an extra default in it would break this
  // comparison.
  EXPECT_EQ(set.json()["knob"], (Json{{"storePutStatus", 403}, {"storePutCount", 2}}));
  for (int i = 0; i < 2; ++i) {
    const Answer a = put(signed_, data);
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find("<Code>AccessDenied</Code>"), std::string::npos) << a.body;
  }
  EXPECT_EQ(put(signed_, data).status, 200);
  // Refused PUTs count as well: two refusals and one success make 3.
  EXPECT_EQ(call("GET", "/__dev/upload", "").json()["counters"]["puts"], 3);
  // An unknown field name is an error, so a misspelled knob cannot pass silently and leave a test
  // without its fault.
  EXPECT_EQ(call("POST", "/__dev/upload", "", {{"storePutStatuz", 403}}).status, 400);
}

TEST_F(DevServiceUploadTest, StalledUploadHoldsTheClientUntilItGivesUpThenFreesItsThread) {
  // Half of the 32 KiB body used below, so the server stops with 16 KiB read and as much left
  // unread.
  constexpr int64_t kStallAt = 16 * 1024;
  call("POST", "/__dev/upload", "", {{"stallUploadAfterBytes", kStallAt}});
  // Small enough for the rest to sit in the socket buffers: the client then waits for an answer
  // and gives up on its read timeout, and its hang-up reaches the server. (Bytes still queued
  // behind a full window would hold the hang-up back with them.)
  const std::string data = bytesOf("stall", 32 * 1024);
  EXPECT_EQ(formUpload(demoKey, data, /*readTimeoutS=*/1).status, 0);

  // The server notices the hang-up a few times a second; nothing is timed here but the bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls because the client's timeout returns before the server has let go of the request; the
  // deadline turns a stuck one into a failure instead of a hang.
  while (svc.knobs().stalled() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(svc.knobs().stalled(), 0);
  // Exactly 16384: the bytes past the stall point are not counted, and the partial body leaves no
  // asset behind.
  EXPECT_EQ(svc.knobs().uploadCounters().bytesReceived, kStallAt);
  EXPECT_EQ(check(demoKey, data)["exists"], false);

  // Null clears the knob, so the same body now goes through.
  call("POST", "/__dev/upload", "", {{"stallUploadAfterBytes", nullptr}});
  EXPECT_EQ(formUpload(demoKey, data).status, 200);
}

TEST_F(DevServiceUploadTest, StallCountHoldsOnlyTheFirstUploads) {
  constexpr int64_t kStallAt = 16 * 1024;
  EXPECT_EQ(call("POST", "/__dev/upload", "", {{"stallUploadCount", -1}}).status, 400);
  const Answer set =
      call("POST", "/__dev/upload", "", {{"stallUploadAfterBytes", kStallAt}, {"stallUploadCount", 1}});
  ASSERT_EQ(set.status, 200);
  const std::string data = bytesOf("stall-once", 32 * 1024);
  EXPECT_EQ(formUpload(demoKey, data, /*readTimeoutS=*/1).status, 0);
  EXPECT_EQ(call("GET", "/__dev/upload", "").json()["knob"]["stallUploadCount"], 0);
  // The count is used up: the next upload reads past the stall point, with the knob still set.
  EXPECT_EQ(formUpload(demoKey, data).status, 200);
  EXPECT_EQ(check(demoKey, data)["exists"], true);
}

TEST_F(DevServiceUploadTest, DroppedAnswerOfAFormUploadStillStoresTheAsset) {
  const std::string data = bytesOf("lost", 100000);
  // The drop lets the request run and loses only its answer. With a count of 1, the retry below is
  // answered normally.
  call("POST", "/__dev/fault", "",
       {{"path", "/up/"}, {"method", "POST"}, {"drop", true}, {"count", 1}});
  EXPECT_EQ(formUpload(demoKey, data).status, 0);
  const Json found = check(demoKey, data);
  EXPECT_EQ(found["exists"], true);
  // The retry gets the id that the lost answer would have carried, so a client can simply send
  // again without making a duplicate.
  EXPECT_EQ(formUpload(demoKey, data).json()["assetId"], found["assetId"]);
}

TEST_F(DevServiceUploadTest, FaultedFormUploadIsRefusedWithoutReachingTheFace) {
  // Unlike a drop, a fault with a status answers in place of the handler, so nothing is stored or
  // counted.
  call("POST", "/__dev/fault", "",
       {{"path", "/up/"},
        {"method", "POST"},
        {"status", 503},
        {"body", {{"error", {{"code", "busy"}, {"message", "忙"}}}}},
        {"count", 1}});
  const std::string data = bytesOf("busy", 200000);
  EXPECT_EQ(formUpload(demoKey, data).status, 503);
  EXPECT_EQ(formUpload(demoKey, data).status, 200);
  EXPECT_EQ(svc.knobs().uploadCounters().formUploads, 1)
      << "the faulted one never reached the face";
}

TEST_F(DevServiceUploadTest, FeatureDirectKnobFlipsTheSwitchInCaps) {
  auto direct = [&] {
    // The lambda returns a copy, which matters because the parsed answer is a temporary.
    // "upload.r2Direct" is one key with a dot in it, not two levels.
    return call("GET", "/caps", "").json()["client"]["features"]["upload.r2Direct"];
  };
  EXPECT_EQ(direct(), false);
  call("POST", "/__dev/upload", "", {{"featureDirect", true}});
  EXPECT_EQ(direct(), true);
  // The reset puts the switch back to its default without the knob being set again.
  call("POST", "/__dev/reset", "");
  EXPECT_EQ(direct(), false);
}

TEST_F(DevServiceUploadTest, JobsTakeOnlyTheAccountsOwnAssets) {
  const std::string mine = formUpload(demoKey, bytesOf("mine", 1000)).json().value("assetId", "");
  const std::string theirs =
      formUpload(veteranKey, bytesOf("theirs", 1000)).json().value("assetId", "");
  const struct {
    const char* what;
    // Merged into the job body by createJob. The lists appear both as objects with an assetId and
    // as plain id strings.
    Json refs;
    int status;
  } cases[] = {
      {"own, as the client sends it", {{"referenceImages", {{{"assetId", mine}}}}}, 200},
      {"another account's", {{"referenceVideos", {{{"assetId", theirs}}}}}, 422},
      {"unknown", {{"referenceAudios", Json::array({"asset_000000000000000000000000"})}}, 422},
      {"own and unknown", {{"referenceImages", Json::array({mine, "asset_x"})}}, 422},
      {"not a list", {{"referenceImages", mine}}, 400},
  };
  for (const auto& c : cases) {
    const Answer a = createJob(demoKey, c.refs);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // The 400 case fails on the shape of the field before any asset is looked up, so only the 422
    // cases share this code.
    if (c.status == 422) {
      EXPECT_EQ(a.json()["error"]["code"], "asset_not_found") << c.what;
    }
  }
  const Json jobs = call("GET", "/__dev/jobs", "").json()["jobs"];
  ASSERT_EQ(jobs.size(), 1u) << "refused creations charge and create nothing";
  // The job keeps plain ids, although the request gave an object holding the id.
  EXPECT_EQ(jobs[0]["assetIds"], Json::array({mine}));
}

TEST_F(DevServiceUploadTest, CreationRefusalsAndALostCreationAnswerAreFrameFaults) {
  const struct {
    int status;
    const char* code;
  } refusals[] = {{402, "insufficient_balance"},
                  {422, "invalid_request"},
                  {429, "upstream_busy"},
                  {409, "duplicate_request"},
                  {503, "service_unavailable"}};
  for (const auto& r : refusals) {
    // Armed afresh in each round with a count of 1, so the single creation that follows uses it up
    // and the next round starts without a leftover.
    call("POST", "/__dev/fault", "",
         {{"path", "/v1/videos"},
          {"method", "POST"},
          {"status", r.status},
          {"body", {{"error", {{"code", r.code}, {"message", "拒绝"}}}}},
          {"count", 1}});
    const Answer a = createJob(demoKey);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.json()["error"]["code"], r.code);
  }
  // Must come before the dropped creation below, which does create a job.
  EXPECT_TRUE(call("GET", "/__dev/jobs", "").json()["jobs"].empty());

  call("POST", "/__dev/fault", "",
       {{"path", "/v1/videos"}, {"method", "POST"}, {"drop", true}, {"count", 1}});
  // The client sees no answer, but the job exists and carries the key it sent, so the key is what
  // lets it recognise the job afterwards.
  EXPECT_EQ(createJob(demoKey, {{"clientTaskKey", "k-1"}}).status, 0);
  const Json jobs = call("GET", "/__dev/jobs", "").json()["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["clientTaskKey"], "k-1");
}

}  // namespace
}  // namespace velloran::devservice
