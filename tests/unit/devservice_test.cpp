/*
 * Runs the dev service over real loopback connections and checks its capability document, injected
 * faults, rate limits, request log, control API guards, published packs and reset. Tests in the
 * shared fixture set a knob through a /__dev call or directly on the running object, then send an
 * ordinary request and look at the answer or at the service's state. Faults have to be set before
 * the request they are meant for, and the log cleared before entries are counted. Further tests
 * start the service as a separate process, to watch its output and exit status, or behind TLS.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "dev_service.h"
#include "test_pki.h"
#include "test_util.h"

// POSIX leaves this for the program to declare; posix_spawn gets it below so the child inherits
// the environment.
extern char** environ;

namespace velloran::devservice {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Wraps text that isn't JSON in a JSON string, so a check on it fails with the raw answer in view.
Json parse(const std::string& text) {
  auto j = base::parseJson(text);
  return j ? *j : Json("<not JSON: " + text + ">");
}

// Starts one service per test on a port the system picks. It lives behind a pointer because its
// options, with the extra face, are put together in SetUp. Requests are handled on the service's
// own threads, so whatever handlers and tests share has to be atomic or go through withState().
class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevServiceOptions opts;
    // A face whose work can be counted: did it run before the connection went?
    opts.extraFaces.push_back([this](FaceContext& ctx) {
      // The handler holds a pointer to the fixture and counts its runs, which lets a test tell
      // "not answered" from "not done".
      ctx.post("/probe/work", [this](const httplib::Request&, httplib::Response& res) {
        ++worked;
        sendJson(res, 200, Json{{"done", true}});
      });
    });
    svc = std::make_unique<DevService>(std::move(opts));
    ASSERT_TRUE(svc->start(0).ok());
  }
  // Stops the service before the members go: worked is declared after svc and is destroyed first,
  // so a handler still running would touch a dead counter. The stall test has already stopped the
  // service itself, so stop() must bear a second call.
  void TearDown() override { svc->stop(); }

  // The timeout decides how long a client waits for a silent service. The stall test sets it low
  // to make the client give up and high to rule that out.
  std::unique_ptr<httplib::Client> client(time_t readTimeoutSec = 10) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", svc->port());
    c->set_read_timeout(readTimeoutSec, 0);
    return c;
  }
  // Fetches the document anew on each call, so a knob changed between two calls shows in the
  // second.
  Json caps() {
    auto r = client()->Get("/caps");
    EXPECT_TRUE(r && r->status == 200);
    return r ? parse(r->body) : Json();
  }
  // A null body is sent as the JSON text "null", not as an empty body. The policy and ui knobs
  // depend on this: null there means that the record is left out. GET and DELETE carry no body,
  // and anything but a 200 fails the test, so refusals are tested with client() directly.
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto c = client();
    const std::string text = base::encodeJson(body);
    httplib::Result r = method == "GET"      ? c->Get(path.c_str())
                        : method == "DELETE" ? c->Delete(path.c_str())
                        : method == "PATCH"  ? c->Patch(path.c_str(), text, "application/json")
                                             : c->Post(path.c_str(), text, "application/json");
    EXPECT_TRUE(r && r->status == 200)
        << method << " " << path << ": " << (r ? r->body : "no answer");
    return r ? parse(r->body) : Json();
  }

  std::unique_ptr<DevService> svc;
  std::atomic<int> worked{0};
};

TEST_F(DevServiceTest, CapsDescribesModelsOptionsAndTheWholeDefaultPolicy) {
  const Json c = caps();
  ASSERT_TRUE(c.is_object());

  const Json& models = c["models"];
  ASSERT_GE(models.size(), 4u);
  std::set<std::string> modes;
  // These counters make sure the catalogue keeps its variety: models with a duration list, models
  // with only a shortest and longest duration, and one model off the shelf. Without them a client
  // path could lose its example unnoticed.
  int offShelf = 0, withDurationList = 0, withWindowOnly = 0;
  for (const Json& m : models) {
    SCOPED_TRACE(m["model"].dump());
    EXPECT_EQ(m["kind"], "video");
    const std::string mode = m["pricingMode"];
    modes.insert(mode);
    if (!m["onShelf"].get<bool>()) ++offShelf;
    if (m.contains("durations")) ++withDurationList;
    if (!m.contains("durations") && m["minDuration"] > 0 && m["maxDuration"] > 0) ++withWindowOnly;
    const auto resolutions = m["resolutions"].get<std::set<std::string>>();
    EXPECT_FALSE(resolutions.empty());
    // Prices are keyed by resolutions the model offers, or the client's estimate finds nothing.
    if (mode == "per_second") {
      // A rate for "1080p" on a model offering only "720p" fails here, since the key has to be one
      // of the model's resolutions.
      for (const auto& [res, rate] : m["perSecond"].items()) {
        EXPECT_TRUE(resolutions.count(res)) << res;
        EXPECT_GT(rate.get<double>(), 0);
      }
    } else if (mode == "step") {
      for (const auto& [res, steps] : m["steps"].items()) {
        EXPECT_TRUE(resolutions.count(res)) << res;
        // The bounds may be equal, so a step can cover a single duration.
        for (const Json& s : steps) EXPECT_LE(s["from"], s["to"]);
      }
    } else {
      EXPECT_GT(m["price"].get<double>(), 0);
    }
  }
  // All three ways of pricing have to occur, and a fourth fails the test until it gets checks of
  // its own; in the loop above it would fall into the last branch.
  EXPECT_EQ(modes, (std::set<std::string>{"per_call", "per_second", "step"}));
  EXPECT_EQ(offShelf, 1);
  EXPECT_GT(withDurationList, 0);
  EXPECT_GT(withWindowOnly, 0);
  EXPECT_FALSE(c["options"]["aspectRatios"].empty());

  // Built from the running service's URL, so it carries the port chosen at start and can't be a
  // constant.
  EXPECT_EQ(c["downloadBase"], svc->url() + "/r2");
  EXPECT_EQ(c["ui"]["enabled"], false);

  // Every field a client reads, section by section.
  const std::pair<const char*, std::set<std::string>> sections[] = {
      {"",
       {"minVersion", "autoDownload", "pollIntervalMs", "preferGateway", "idempotency",
        "maxLocalTasks", "download", "upload", "login", "network", "image", "storyboard",
        "features"}},
      {"/download",
       {"headerTimeoutMs", "idleTimeoutMs", "fileBudgetMs",  "taskBudgetMs",   "r2DownCooldownMs",
        "retryWaitsMs",    "chunkMax",      "chunkMinCount", "chunkMinSizeKB", "parallelMinKB",
        "chunkAttempts",   "probeMs",       "probeGraceMs",  "pickTimeoutMs",  "copyProbeMs",
        "resume",          "retryQueue",    "verify",        "keepAlive",      "http2"}},
      {"/upload", {"attempts", "retryBaseMs", "fileBudgetMs", "concurrency", "stallTimeoutMs"}},
      {"/login", {"attempts", "retryBaseMs"}},
      {"/network", {"dialTimeoutMs", "tlsHandshakeMs", "keepAliveS", "expectContinueMs"}},
      {"/image", {"enabled", "timeoutMs", "downloadTimeoutMs", "size", "options"}},
      {"/storyboard", {"timeoutMs"}},
  };
  // An empty JSON pointer means the whole client record, so its key set includes the nested
  // sections' names. The comparison is exact both ways: a field that is added fails just as one
  // that is removed, and this table has to change along with the policy.
  for (const auto& [pointer, keys] : sections) {
    std::set<std::string> got;
    for (const auto& [k, v] : c["client"][Json::json_pointer(pointer)].items()) got.insert(k);
    EXPECT_EQ(got, keys) << "client" << pointer;
  }
  // Key sets alone would not notice a changed default, so a few values are pinned too. The image
  // options are read by index, which fixes their order as well.
  EXPECT_EQ(c["client"]["pollIntervalMs"], 2000);
  EXPECT_EQ(c["client"]["download"]["retryWaitsMs"], Json::array({2000, 4000, 6000, 8000}));
  EXPECT_EQ(c["client"]["image"]["options"][1]["model"], "gpt-image-2.6-sunburst-2k");
  EXPECT_EQ(c["client"]["features"], (Json{{"upload.compress", true}, {"upload.r2Direct", false}}));
}

TEST_F(DevServiceTest, PolicyAndUiKnobsReplacePatchOmitAndRestore) {
  // Taken before any knob is touched, as the reference for what a DELETE has to bring back.
  const Json builtIn = caps()["client"];

  // Values a client must refuse are sent as they are: the client's checks are under test.
  control("POST", "/__dev/policy", Json{{"pollIntervalMs", 499}, {"features", {{"x", true}}}});
  // A POST replaces the record as a whole: the client sees these two fields and none of the
  // defaults.
  EXPECT_EQ(caps()["client"], (Json{{"pollIntervalMs", 499}, {"features", {{"x", true}}}}));

  // A PATCH merges instead: the new section is added, null removes "features", and pollIntervalMs
  // stays at 499 because the patch doesn't name it.
  control("PATCH", "/__dev/policy", Json{{"download", {{"chunkMax", 64}}}, {"features", nullptr}});
  EXPECT_EQ(caps()["client"], (Json{{"pollIntervalMs", 499}, {"download", {{"chunkMax", 64}}}}));

  // Null as the whole policy leaves the record out of /caps, which isn't the same as sending an
  // empty one. Only the DELETE after it returns to the defaults.
  control("POST", "/__dev/policy", nullptr);
  EXPECT_FALSE(caps().contains("client"));

  control("DELETE", "/__dev/policy");
  EXPECT_EQ(caps()["client"], builtIn);

  // The same knob in-process.
  svc->knobs().patchPolicy(Json{{"minVersion", "99.0"}});
  Json expected = builtIn;
  expected["minVersion"] = "99.0";
  EXPECT_EQ(caps()["client"], expected);

  const Json ui{{"enabled", true}, {"version", "10.60.1"}, {"base", svc->url() + "/ui-packs"}};
  control("POST", "/__dev/ui", ui);
  EXPECT_EQ(caps()["ui"], ui);
  control("POST", "/__dev/ui", nullptr);
  EXPECT_FALSE(caps().contains("ui"));
}

TEST_F(DevServiceTest, StatusIsAPublicEnvelopeWithTheQuotaUnit) {
  auto r = client()->Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const Json j = parse(r->body);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["message"], "");
  EXPECT_EQ(j["data"]["quota_per_unit"], 500000);

  // Changed behind the API to show that the answer is computed from the state for each request and
  // not fixed at start.
  svc->context().withState([](State& s) { s.quotaPerUnit = 250000; });
  EXPECT_EQ(parse(client()->Get("/api/status")->body)["data"]["quota_per_unit"], 250000);
}

TEST_F(DevServiceTest, FaultAnswersForItsPathAndMethodAsManyTimesAsCounted) {
  control("POST", "/__dev/fault",
          Json{{"path", "/api/*"},
               {"method", "GET"},
               {"status", 503},
               {"body", {{"error", {{"code", "busy"}, {"message", "服务繁忙"}}}}},
               {"headers", {{"Retry-After", "7"}}},
               {"count", 2}});
  // The next two requests miss the fault, one by path and one by method. Neither may use up the
  // count of 2, or the loop after them would see only one faulted answer.
  auto c = client();
  EXPECT_EQ(c->Get("/caps")->status, 200);                 // not under the prefix
  EXPECT_EQ(c->Post("/api/status", "", "")->status, 404);  // other method: the service's own answer
  for (int i = 0; i < 2; ++i) {
    auto r = c->Get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(parse(r->body)["error"]["code"], "busy");
    EXPECT_EQ(r->get_header_value("Retry-After"), "7");
    // The fault set no Content-Type, so a JSON body has to bring its own.
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(c->Get("/api/status")->status, 200);
  // A fault whose count is spent is gone from the list rather than kept with a zero.
  EXPECT_TRUE(control("GET", "/__dev/fault")["faults"].empty());

  auto bad =
      c->Post("/__dev/fault", R"({"path":"caps","contentLength":"short"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(parse(bad->body)["error"]["message"].is_string());

  // A fault's headers are headers: nothing that would start another header or the body.
  for (const Json& headers : {Json{{"X-Note", "1\r\nSet-Cookie: vl_session=planted"}},
                              Json{{"Location", "/ok\nX-Other: 1"}}, Json{{"Bad Name", "1"}},
                              Json{{"X-Zero", std::string("a\0b", 3)}}}) {
    // The four cases are a CR LF, a bare LF, a space in the name and a zero byte in the value. The
    // last is built with an explicit length of 3, because a plain literal would end at the zero
    // and arrive as a harmless "a".
    auto refused =
        c->Post("/__dev/fault",
                base::encodeJson(Json{{"path", "/caps"}, {"status", 302}, {"headers", headers}}),
                "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << headers.dump();
  }
  // Refusing has to come before storing: none of the bad faults may be left in the list.
  EXPECT_TRUE(control("GET", "/__dev/fault")["faults"].empty());
}

TEST_F(DevServiceTest, FaultWithAChanceAppliesToSomeRequestsAndIsCounted) {
  control("POST", "/__dev/fault", Json{{"path", "/api/status"}, {"status", 503}, {"chance", 0.5}, {"count", 10}});
  // A rate of zero refuses from the very first request, which gives the second counter below
  // exactly one event.
  control("POST", "/__dev/ratelimit", Json{{"path", "/caps"}, {"perSecond", 0}});
  auto c = client();
  int faulted = 0, passed = 0;
  // Ends at the tenth fault, when the count is used up. At a chance of one half that takes about
  // twenty requests, so the bound of 200 only stops a fault that never applies.
  for (int i = 0; i < 200 && faulted < 10; ++i) {
    const int status = c->Get("/api/status")->status;
    faulted += status == 503;
    passed += status == 200;
  }
  EXPECT_EQ(faulted, 10);  // the count is of applied requests only
  EXPECT_GT(passed, 0);
  EXPECT_EQ(c->Get("/caps")->status, 429);
  // Both counters outlive the faults that fed them: the fault is used up by now, yet its ten
  // applications are still reported.
  const Json injected = control("GET", "/__dev/knobs")["injected"];
  EXPECT_EQ(injected["faultsApplied"], 10);
  EXPECT_EQ(injected["rateLimited"], 1);
  // One value lies at the lower edge and one above it: a chance has to be greater than 0 and at
  // most 1.
  for (double bad : {0.0, 1.5}) {
    auto r = c->Post("/__dev/fault", Json{{"path", "/caps"}, {"chance", bad}}.dump(), "application/json");
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST_F(DevServiceTest, BalanceKnobSetsAnAccountsPoints) {
  control("POST", "/__dev/balance", Json{{"username", "broke"}, {"points", 700}});
  int64_t quota = 0, unit = 0;
  svc->context().withState([&](devservice::State& s) {
    quota = s.findAccount("broke")->quota;
    unit = s.quotaPerUnit;
  });
  // The knob takes points and the account stores quota units, so the expected value uses the unit
  // held by the same state.
  EXPECT_EQ(quota, 700 * unit);
  auto c = client();
  // An unknown account, a negative amount and a fraction of a point are refused one by one.
  for (const char* bad : {R"({"username":"nobody","points":1})", R"({"username":"demo","points":-1})",
                          R"({"username":"demo","points":1.5})"}) {
    EXPECT_EQ(c->Post("/__dev/balance", bad, "application/json")->status, 400) << bad;
  }
}

TEST_F(DevServiceTest, DelayHoldsTheAnswerBack) {
  Fault f;
  f.path = "/caps";
  f.delayMs = 300;
  svc->knobs().addFault(f);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client()->Get("/caps");
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Only a lower bound: a busy machine may add to the wait but can't shorten it. The steady clock
  // keeps a change of the system time out of the measurement.
  EXPECT_GE(waited, 300ms);
}

// A stalled request gets no answer at all, and lets go of its connection when released.
TEST_F(DevServiceTest, StallEndsWithoutAnAnswerOnStopResetOrWhenTheClientGivesUp) {
  // Stopping comes last in the loop below, because after it there is no service left for another
  // round.
  enum class Release { kStop, kReset, kClientGivesUp };
  for (Release how : {Release::kReset, Release::kClientGivesUp, Release::kStop}) {
    SCOPED_TRACE(static_cast<int>(how));
    Fault f;
    f.path = "/probe/work";
    f.stall = true;
    svc->knobs().addFault(f);
    // The request blocks until it is released, so it runs on a thread of its own. A minute's
    // timeout keeps the client from ending the stall itself, except in the round where giving up
    // after one second is the point.
    auto pending = std::async(std::launch::async, [this, how] {
      return client(how == Release::kClientGivesUp ? 1 : 60)
          ->Post("/probe/work", "{}", "application/json");
    });
    // Releasing before the request has reached the stall would test nothing, so the test waits
    // until the service reports it as held.
    ASSERT_TRUE(testing::waitFor([&] { return svc->knobs().stalled() == 1; }));
    // Declared outside the if because a future from std::async waits in its destructor. Inside the
    // braces the test would block there until stop() returned, before it could look at the pending
    // request.
    std::future<void> stopping;
    if (how == Release::kStop) stopping = std::async(std::launch::async, [this] { svc->stop(); });
    if (how == Release::kReset) control("POST", "/__dev/reset");

    // Twenty seconds is well under the client's sixty, so a request that ends in time was let go
    // by the service and didn't simply run into its own timeout.
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the stall outlived its release";
    httplib::Result r = pending.get();
    EXPECT_FALSE(r) << "answered " << r->status;
    // The client may notice the end before the service has finished its bookkeeping, so the
    // counter is polled.
    EXPECT_TRUE(testing::waitFor([&] { return svc->knobs().stalled() == 0; }));
    if (stopping.valid()) {
      ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
    }
    // The fault has no count and would go on stalling; it is removed so that each round starts
    // with exactly one.
    svc->knobs().clearFaults();
  }
  // Over all three rounds the handler never ran: a stall holds the request before the work, where
  // a drop comes after it.
  EXPECT_EQ(worked, 0);
}

TEST_F(DevServiceTest, DropDoesTheWorkThenClosesWithoutAnAnswer) {
  Fault f;
  f.path = "/probe/work";
  f.drop = true;
  f.count = 1;
  svc->knobs().addFault(f);
  auto c = client();
  auto dropped = c->Post("/probe/work", "{}", "application/json");
  // To the client this looks like a stall, but the counter beside it shows that the work was done.
  // That is the case in which blindly repeating a request would do it twice.
  EXPECT_FALSE(dropped);
  EXPECT_EQ(worked, 1);
  // The same client object recovers by opening a new connection, since the old one was closed on
  // it.
  auto next = c->Post("/probe/work", "{}", "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(worked, 2);
}

// Raw bytes: what a client sees of the framing, and whether the server then closes.
struct RawAnswer {
  // Everything up to the blank line, without it. If no blank line arrived, all the bytes stay here
  // and the body is empty.
  std::string head;
  std::string body;
  // Set only when the server ended the stream in order; a receive timeout or an error leaves it
  // false.
  bool closed = false;
};

// Uses a plain socket because an HTTP client acts on the framing itself and would hide a false
// length behind an error. The bytes are read until the server closes and are split afterwards.
RawAnswer rawGet(int port, const std::string& path) {
  RawAnswer out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};  // keeps a server that never closes from hanging the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  // The request doesn't ask for the connection to be closed. HTTP/1.1 would keep it open by
  // default, so a close seen here is the server's own decision.
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  for (;;) {
    // Zero is the server's orderly close; a negative value is an error or the ten-second timeout.
    // Both end the loop, since Content-Length can't be relied on to tell where the answer ends.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) out.closed = true;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t split = all.find("\r\n\r\n");
  out.head = all.substr(0, split);
  // Skips the four characters of the blank line's "\r\n\r\n".
  if (split != std::string::npos) out.body = all.substr(split + 4);
  return out;
}

TEST_F(DevServiceTest, LengthFaultsMisstateOrOmitContentLengthAndClose) {
  // The leading line break ties the match to the start of a header line, and icase is needed
  // because header names may come in any case.
  const std::regex lengthHeader("\r\ncontent-length: *([0-9]+)", std::regex::icase);
  for (LengthFault kind : {LengthFault::kWrong, LengthFault::kMissing}) {
    SCOPED_TRACE(kind == LengthFault::kWrong ? "wrong" : "missing");
    Fault f;
    f.path = "/caps";
    f.contentLength = kind;
    f.count = 1;
    svc->knobs().addFault(f);
    const RawAnswer a = rawGet(svc->port(), "/caps");
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200", 0), 0u) << a.head;
    EXPECT_TRUE(a.closed);
    // The whole answer is sent either way; only its framing lies.
    EXPECT_TRUE(parse(a.body).contains("models")) << a.body.substr(0, 200);
    // The matches point into a.head, so the string searched has to stay alive while m is read.
    std::smatch m;
    const bool hasLength = std::regex_search(a.head, m, lengthHeader);
    if (kind == LengthFault::kWrong) {
      ASSERT_TRUE(hasLength) << a.head;
      // The false length is too large, never too small: a client that believes it waits for bytes
      // that don't come and then sees the connection close.
      EXPECT_GT(std::stoul(m[1]), a.body.size());
    } else {
      EXPECT_FALSE(hasLength) << a.head;
      // With neither a length nor chunks, the close is the only mark of the body's end, so a
      // client can't tell a full answer from one cut short.
      EXPECT_EQ(a.head.find("Transfer-Encoding"), std::string::npos) << a.head;
    }
  }
  EXPECT_TRUE(svc->knobs().faults().empty());
}

TEST_F(DevServiceTest, RateLimitAnswers429BeyondTheRate) {
  // A rate of 0.2 allows one request in five seconds: the first passes, and the next, sent right
  // after it, is refused.
  control("POST", "/__dev/ratelimit", Json{{"path", "/caps"}, {"perSecond", 0.2}});
  auto c = client();
  EXPECT_EQ(c->Get("/caps")->status, 200);
  auto refused = c->Get("/caps");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(parse(refused->body)["error"]["code"], "rate_limited");
  EXPECT_EQ(c->Get("/api/status")->status, 200);
  // Lifting the limit works at once, without waiting out the five seconds.
  control("DELETE", "/__dev/ratelimit");
  EXPECT_EQ(c->Get("/caps")->status, 200);
}

TEST_F(DevServiceTest, RequestLogKeepsWhatClientsSentButNotTheControlCalls) {
  control("DELETE", "/__dev/requests");
  // Reading the log is a control call itself and must not show up in it, or the log would never be
  // empty.
  EXPECT_TRUE(control("GET", "/__dev/requests")["requests"].empty());

  auto c = client();
  c->Get("/api/status?probe=1", {{"Authorization", "Bearer sk-abc"},
                                 {"Origin", "http://127.0.0.1"},
                                 {"Accept", "application/json"},
                                 {"X-Unlisted", "no"}});
  c->Post("/probe/work", R"({"n":1})", "application/json");

  const Json log = control("GET", "/__dev/requests")["requests"];
  // Two entries in the order sent. The control calls around them left no trace.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/status");
  EXPECT_EQ(log[0]["query"], "probe=1");
  // The scheme is kept and the credential hidden, so a test can still see which kind of
  // authorization was sent.
  EXPECT_EQ(log[0]["headers"]["Authorization"], "Bearer ***");
  EXPECT_EQ(log[0]["headers"]["Origin"], "http://127.0.0.1");
  EXPECT_EQ(log[0]["headers"]["Accept"], "application/json");
  // Headers are logged from a fixed selection; one outside it is dropped altogether, not masked.
  EXPECT_FALSE(log[0]["headers"].contains("X-Unlisted"));
  EXPECT_FALSE(log[0]["headers"].contains("Cookie"));
  EXPECT_EQ(log[1]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(log[1]["body"], R"({"n":1})");
  // The filter takes a path's beginning: "/probe" finds "/probe/work" and leaves "/api/status"
  // out.
  EXPECT_EQ(control("GET", "/__dev/requests?path=/probe")["requests"].size(), 1u);

  control("DELETE", "/__dev/requests");
  EXPECT_TRUE(svc->knobs().requests().empty());
}

TEST_F(DevServiceTest, RequestLogHidesCredentialsButKeepsTheirShape) {
  struct Case {
    const char* name;
    std::string where;  // a header's name, "query", or the Content-Type of a body
    std::string sent;
    std::string shown;
  } cases[] = {
      {"bearer key", "Authorization", "Bearer sk-0123456789abcdef", "Bearer ***"},
      {"credential without a scheme", "Authorization", "sk-0123456789abcdef", "***"},
      {"cookies", "Cookie", "vl_session=5ec2e7; theme=dark;flag", "vl_session=***; theme=***; ***"},
      {"query", "query", "user=demo&password=q-secret-1&x=1", "user=demo&password=***&x=1"},
      {"JSON at any depth", "application/json",
       R"({"username":"demo","password":"demo-pass-123","note":"password",)"
       R"("change":{"oldPassword":"j-secret-2","list":[{"PASSWORD_2":{"deep":"j-secret-3"}}]},)"
       R"("pass\u0077ord":["j-secret-4",{"x":1}],"n":7})",
       R"({"username":"demo","password":"***","note":"password",)"
       R"("change":{"oldPassword":"***","list":[{"PASSWORD_2":"***"}]},)"
       R"("pass\u0077ord":"***","n":7})"},
      {"JSON cut short", "application/json", R"({"user":"demo","password":"j-secret-5)",
       R"({"user":"demo","password":"***")"},
      {"form", "application/x-www-form-urlencoded",
       "username=demo&pass%77ord=f-secret-1&new_Password=f-secret-2&keep=1",
       "username=demo&pass%77ord=***&new_Password=***&keep=1"},
  };
  auto c = client();
  for (const Case& k : cases) {
    // Emptied before each case so that the single entry expected below belongs to this request.
    control("DELETE", "/__dev/requests");
    const bool header = k.where == "Authorization" || k.where == "Cookie";
    // The where field picks the way in: a header, the query string, or a body whose Content-Type
    // it names.
    auto r = header               ? c->Get("/caps", {{k.where, k.sent}})
             : k.where == "query" ? c->Get(("/caps?" + k.sent).c_str())
                                  : c->Post("/probe/work", k.sent, k.where.c_str());
    ASSERT_TRUE(r) << k.name;
    // Fetched without control() because the raw text is needed: the search below covers the whole
    // answer, so a secret showing up in some other field is found too.
    auto log = client()->Get("/__dev/requests");
    ASSERT_TRUE(log) << k.name;
    const Json entries = parse(log->body)["requests"];
    ASSERT_EQ(entries.size(), 1u) << k.name << ": " << log->body;
    const Json& e = entries[0];
    // value() gives null when the field isn't there, so a missing entry fails the comparison
    // instead of throwing.
    const Json shown = header ? e["headers"].value(k.where, Json())
                              : e.value(k.where == "query" ? "query" : "body", Json());
    EXPECT_EQ(shown, k.shown) << k.name;
    // Fragments shared by several cases: "secret" covers the numbered passwords of the query, JSON
    // and form bodies, and "dark" the harmless cookie, since cookie values are hidden whatever
    // their name.
    for (const char* secret : {"0123456789abcdef", "5ec2e7", "dark", "secret", "demo-pass-123"}) {
      EXPECT_EQ(log->body.find(secret), std::string::npos)
          << k.name << " shows " << secret << ": " << log->body;
    }
  }
}

TEST_F(DevServiceTest, ControlApiAnswersOnlyItsOwnHostAndOriginAndOnlyJson) {
  const std::string port = std::to_string(svc->port());
  const std::string json = "application/json";
  const std::string planted = R"({"register":false})";
  const std::string patch = R"({"pollIntervalMs":1})";
  // A web page can point its own host name at the loopback address; its requests then arrive here
  // but still carry that name in the Host header, which is how they are told apart.
  const httplib::Headers rebound{{"Host", "rebound.example:" + port}};
  const httplib::Headers foreign{{"Origin", "http://a.example"}};
  const httplib::Headers own{{"Origin", svc->url()}};
  // The loopback host may be called by either name, as long as the port is the service's own and
  // the origin matches.
  const httplib::Headers local{{"Host", "localhost:" + port},
                               {"Origin", "http://localhost:" + port}};
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    // The demand for JSON has a purpose beyond parsing: a browser lets any page send text/plain
    // and form bodies elsewhere without asking first, but not application/json.
    std::string type;  // empty: no body and no Content-Type
    std::string body;
    int status;
  } cases[] = {
      {"rebinding name", "POST", "/__dev/features", rebound, json, planted, 403},
      {"rebinding name, read", "GET", "/__dev/requests", rebound, "", "", 403},
      {"other port", "POST", "/__dev/features", {{"Host", "127.0.0.1:1"}}, json, planted, 403},
      {"foreign origin", "POST", "/__dev/features", foreign, json, planted, 403},
      {"opaque origin", "POST", "/__dev/features", {{"Origin", "null"}}, json, planted, 403},
      {"text/plain body", "POST", "/__dev/features", {}, "text/plain", planted, 415},
      {"form body", "POST", "/__dev/features", {}, "application/x-www-form-urlencoded", "a=b", 415},
      {"JSON sent as text", "PATCH", "/__dev/policy", {}, "text/plain", patch, 415},
      {"own origin", "POST", "/__dev/features", own, json, R"({"p.own":1})", 200},
      {"localhost", "POST", "/__dev/features", local, json + ";charset=utf-8", R"({"p.lh":1})",
       200},
      {"bodiless POST", "POST", "/__dev/reset", {}, "", "", 200},
      {"bodiless DELETE", "DELETE", "/__dev/requests", {}, "", "", 200},
      {"plain read", "GET", "/__dev/knobs", {}, "", "", 200},
  };
  for (const Case& k : cases) {
    auto c = client();
    const char* path = k.path.c_str();
    // The order of the branches matters: a POST with an empty type has to reach the form without a
    // body, so that no Content-Type is sent at all.
    httplib::Result r = k.method == "GET"      ? c->Get(path, k.headers)
                        : k.method == "DELETE" ? c->Delete(path, k.headers)
                        : k.method == "PATCH"  ? c->Patch(path, k.headers, k.body, k.type.c_str())
                        : k.type.empty()       ? c->Post(path, k.headers)
                                               : c->Post(path, k.headers, k.body, k.type.c_str());
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    if (k.status != 200) {
      // Refusals are JSON with an error code, so a caller can tell them from a broken connection
      // or a page.
      EXPECT_TRUE(parse(r->body)["error"]["code"].is_string()) << k.name << ": " << r->body;
      // Refused before the knob was touched.
      EXPECT_TRUE(svc->knobs().feature("register", true)) << k.name;
      EXPECT_TRUE(svc->knobs().policy().mode == RecordKnob::Mode::kBuiltIn) << k.name;
    } else if (k.path == "/__dev/features") {
      // The two accepted cases set keys of different names, so neither can pass on what the other
      // left behind. The temporary from parse() lives to the end of the statement, which keeps the
      // iterator valid.
      EXPECT_TRUE(svc->knobs().features().contains(parse(k.body).begin().key())) << k.name;
    }
  }
}

TEST_F(DevServiceTest, EveryAnswerForbidsFramingByOtherSites) {
  // One case for each kind of answer, refusals and the 404 included, since headers added only by
  // the normal handlers would be missing from those.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    int status;
  } cases[] = {
      {"a page", "GET", "/studio", 200},
      {"a control answer", "GET", "/__dev/knobs", 200},
      {"a control refusal", "POST", "/__dev/features", 415},
      {"the service's 404", "GET", "/no/such/thing", 404},
      {"an API answer", "GET", "/api/status", 200},
  };
  for (const Case& k : cases) {
    auto c = client();
    auto r =
        k.method == "GET" ? c->Get(k.path.c_str()) : c->Post(k.path.c_str(), "{}", "text/plain");
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "SAMEORIGIN") << k.name;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'self'") << k.name;
    // Browsers enforce every policy they receive, so a second header could only narrow the first;
    // exactly one has to be sent.
    EXPECT_EQ(r->get_header_value_count("Content-Security-Policy"), 1u) << k.name;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << k.name;
  }

  // The editor is framed by the desktop program's window, a loopback origin of its own: its own
  // policy says so and is not narrowed to 'self' by a second one.
  auto editor = client()->Get("/minipaint/embed.html");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->status, 200);
  EXPECT_EQ(editor->get_header_value_count("Content-Security-Policy"), 1u);
  EXPECT_NE(editor->get_header_value("Content-Security-Policy")
                .find("frame-ancestors 'self' http://127.0.0.1:*"),
            std::string::npos);
  // SAMEORIGIN would forbid what the policy allows, because another port on the loopback address
  // counts as another origin. So the older header has to be absent here.
  EXPECT_FALSE(editor->has_header("X-Frame-Options"));
}

// The ampersand is escaped like the rest, and text that already looks escaped is not recognized:
// "&amp;" becomes "&amp;amp;" and shows on the page as it was given. Characters outside ASCII pass
// through unchanged.
TEST(DevServiceHtml, EscapeCoversTextAndQuotedAttributes) {
  const std::pair<std::string, std::string> cases[] = {
      {"20261201-1", "20261201-1"},
      {R"("><img src=x onerror=alert(1)>)", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"a&b'c", "a&amp;b&#39;c"},
      {"&amp;", "&amp;amp;"},
      {"界面包", "界面包"},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(htmlEscape(raw), escaped) << raw;
}

TEST_F(DevServiceTest, UiPacksArePublishedUnderPlainNamesOnlyAndNeverEchoMarkup) {
  const std::string markup = R"(1"><img src=x onerror=alert(1)>)";
  // The ui record takes any text: tests tell clients of hostile names through it.
  control("POST", "/__dev/ui",
          Json{{"enabled", true}, {"version", markup}, {"base", svc->url() + "/ui-packs"}});
  // Inside JSON the markup is only text and comes back exactly as set. The strictness belongs to
  // the pack paths below, which answer with pages.
  EXPECT_EQ(caps()["ui"]["version"], markup);

  auto c = client();
  // Markup in escaped form, a leading dot, the parent directory, a space and a name one character
  // too long: 65, where the plain name further down has 64 and is accepted.
  const std::string hostile[] = {
      "1%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",  // the record's version, as a link carries
                                                          // it
      "%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E",
      "x%3Csvg%20onload%3Dalert(1)%3E",
      ".hidden",
      "..",
      "a%20b",
      std::string(65, 'v'),
  };
  for (const std::string& v : hostile) {
    for (const char* file : {"index.html", "manifest.json"}) {
      const std::string path = "/ui-packs/" + v + "/" + file;
      auto r = c->Get(path.c_str());
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 404) << path;
      // The 404 must not repeat the name that was asked for, since the decoded name would put
      // markup into the answer.
      EXPECT_EQ(r->body.find('<'), std::string::npos) << path << ": " << r->body;
      EXPECT_EQ(r->body.find("onerror"), std::string::npos) << path;
    }
  }

  // A plain name still gets its pack, its marker naming it.
  const std::string plain = "20261201-1_rc." + std::string(50, '9');
  auto pack = c->Get(("/ui-packs/" + plain + "/index.html").c_str());
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->status, 200);
  EXPECT_NE(pack->body.find("data-ui-pack=\"" + plain + "\""), std::string::npos);
  EXPECT_NE(pack->body.find("界面包 " + plain + "</div>"), std::string::npos);
  auto manifest = c->Get(("/ui-packs/" + plain + "/manifest.json").c_str());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(parse(manifest->body)["version"], plain);
}

TEST_F(DevServiceTest, ResetReturnsToTheSeedWithNoKnobsSet) {
  // Sets one knob of each sort and then damages the state itself, so a reset that forgets any of
  // them is caught below.
  control("POST", "/__dev/fault", Json{{"path", "/caps"}, {"status", 500}});
  control("POST", "/__dev/policy", nullptr);
  control("POST", "/__dev/ratelimit", Json{{"path", "/api/status"}, {"perSecond", 0}});
  control("POST", "/__dev/features", Json{{"register", false}});
  svc->context().withState([](State& s) {
    s.findCard("VLDEV-0010-AAAA-0001")->usedBy = 1;
    // With the accounts gone no sign-in could work, so the checks at the end can pass only if the
    // seed was really loaded again.
    s.accounts.clear();
  });

  control("POST", "/__dev/reset");

  // Covers two knobs in one go: caps() expects a 200, so the 500 fault has to be gone, and the
  // client record, left out before, is back.
  EXPECT_TRUE(caps().contains("client"));
  auto status = client()->Get("/api/status");
  // The rate of zero would still have answered, but with a 429 and no data, so the check after
  // this one covers the rate limit as well as the feature.
  ASSERT_TRUE(status);
  EXPECT_EQ(parse(status->body)["data"]["register_enabled"], true);
  // The seed later faces rely on.
  svc->context().withState([](State& s) {
    // An ASSERT in this lambda leaves the lambda and not the test, and compiles only because the
    // lambda returns nothing. It still keeps a null account from being dereferenced below.
    const Account* demo = s.findAccount("demo");
    ASSERT_NE(demo, nullptr);
    EXPECT_EQ(demo->password, "demo-pass-123");
    EXPECT_EQ(demo->quota, 100 * s.quotaPerUnit);
    ASSERT_NE(s.findAccount("broke"), nullptr);
    EXPECT_EQ(s.findAccount("broke")->quota, 0);
    auto veteran = s.tokensOf(s.findAccount("veteran")->id);
    EXPECT_TRUE(std::any_of(veteran.begin(), veteran.end(),
                            [](auto* t) { return t->name == "桌面客户端"; }));
    // More than 100 is what counts: the account exists to need a second page of the token list.
    EXPECT_GT(s.tokensOf(s.findAccount("hoarder")->id).size(), 100u);
    EXPECT_FALSE(s.findCard("VLDEV-0010-AAAA-0001")->used());
    EXPECT_TRUE(
        std::any_of(s.cards.begin(), s.cards.end(), [](const TopupCard& c) { return c.used(); }));
  });
}

// The service as its own program: its pid, its standard output, and the first line it printed.
struct ServiceProcess {
  // Above zero while there is a child to look after; stop() sets it back to 0, and the destructor
  // acts on that.
  pid_t pid = 0;
  int out = -1;
  std::string line;

  // Connects the child's standard output to a pipe and blocks until the first line is complete. It
  // returns true even when no line came, so callers check the line itself.
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child has no use for the reading end. With a copy held there, it would not notice if
    // this side went away.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {VELLORAN_DEVSERVICE_BIN, "--port", "0", nullptr};
    const int spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Stored before the result of the spawn is looked at, so the destructor closes the descriptor
    // in either case. The writing end is closed on this side, because a copy kept open here would
    // hide the end of the child's output.
    out = fds[0];
    if (spawned != 0) return false;
    // Reads byte by byte so that nothing beyond the line break is consumed: a later read can then
    // show whether more was printed. A silent child ends the loop after ten seconds, and a line
    // without end after 200 characters.
    for (char ch = 0; line.size() < 200;) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0 || ::read(out, &ch, 1) != 1 || ch == '\n') break;
      line += ch;
    }
    return true;
  }
  // The port of the URL line, 0 when the line is not that.
  int port() const {
    std::smatch m;
    // regex_match needs the whole line to fit, so extra text before or after the URL counts as a
    // mismatch and gives 0.
    if (!std::regex_match(line, m,
                          std::regex("VELLORAN_DEVSERVICE_URL=http://127\\.0\\.0\\.1:([0-9]+)")))
      return 0;
    return std::stoi(m[1]);
  }
  // SIGTERM, then the wait status.
  int stop() {
    // Waits without a limit for the child to end. The pid is cleared only once the child has been
    // collected, since from then on the system may give the number to another process.
    int status = 0;
    ::kill(pid, SIGTERM);
    if (::waitpid(pid, &status, 0) == pid) pid = 0;
    return status;
  }
  // Cleans up when a test leaves early. SIGKILL can't be ignored, so the wait that follows ends
  // and no zombie remains; after a successful stop() only the descriptor is left to close.
  ~ServiceProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

TEST(DevServiceProgram, PrintsItsUrlOnceServingAndExitsCleanlyOnSigterm) {
  ServiceProcess proc;
  // start() returns when the first line is in, so the time up to then covers loading, setting up
  // and listening.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(proc.start());
  const std::string& line = proc.line;
  const auto startup = std::chrono::steady_clock::now() - t0;
  std::printf("[ measure  ] velloran-devservice printed its URL after %.1f ms\n",
              std::chrono::duration<double, std::milli>(startup).count());

  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex("VELLORAN_DEVSERVICE_URL=http://127\\.0\\.0\\.1:([0-9]+)")))
      << line;
  EXPECT_LT(startup, 3s);
  // Connects at once, with no retry: once the URL is printed, the service has to be accepting
  // requests.
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  auto r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  const int status = proc.stop();
  // Fatal, because without a collected child the status is just the initial 0, which would pass
  // for a clean exit.
  ASSERT_EQ(proc.pid, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char rest[64];
  // The child has ended and no writing end is open, so this read can't block: it returns 0 at the
  // end of the output, or the bytes of an unwanted second line.
  EXPECT_EQ(::read(proc.out, rest, sizeof rest), 0) << "more than one line on standard output";
}

// A body nested deeper than any client sends is refused like any other malformed body, on the
// control API and on the faces alike, and the service is still there for the next request.
TEST(DevServiceProgram, ADeeplyNestedJsonBodyIsRefusedAndTheServiceLivesOn) {
  // Run as a separate process because running out of stack would kill it: here that shows as a
  // missing answer, where inside the test program it would take every other test along.
  ServiceProcess proc;
  ASSERT_TRUE(proc.start());
  const int port = proc.port();
  ASSERT_NE(port, 0) << proc.line;
  // A hundred thousand opening brackets and as many closing ones: small at 200,000 bytes and
  // properly balanced, so the depth is the one thing to refuse.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const char* path : {"/__dev/ui", "/api/user/login"}) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto r = c.Post(path, deep, "application/json");
    ASSERT_TRUE(r) << path << ": no answer (" << httplib::to_string(r.error()) << ")";
    // Has to be a 4xx: the request is at fault, and a 5xx would mean the parser's failure got
    // through to the server's own error handling.
    EXPECT_GE(r->status, 400) << path;
    EXPECT_LT(r->status, 500) << path;
    auto alive = c.Get("/api/status");
    ASSERT_TRUE(alive) << "after " << path;
    EXPECT_EQ(alive->status, 200);
  }
  // A clean exit at the end shows that the deep bodies left nothing behind that brings the process
  // down later.
  const int status = proc.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(DevServiceTls, ServesHttpsToClientsThatTrustItsCaOnly) {
  // Comes first so that it is destroyed last, after the service that was given these files.
  testing::TempDir dir;
  velloran::testing::TestPki pki(dir.path());
  DevServiceOptions opts;
  opts.tlsCertFile = pki.cert;
  opts.tlsKeyFile = pki.key;
  DevService svc(opts);
  ASSERT_TRUE(svc.start(0).ok());
  EXPECT_EQ(svc.url(), "https://127.0.0.1:" + std::to_string(svc.port()));

  httplib::SSLClient trusting("127.0.0.1", svc.port());
  // The same request is made with and without this one line, so the difference in outcome comes
  // down to knowing the CA.
  trusting.set_ca_cert_path(pki.ca.string());
  trusting.enable_server_certificate_verification(true);
  auto r = trusting.Get("/caps");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  // The address handed out has to be https too, or a client would be sent from TLS to a plain URL.
  EXPECT_EQ(parse(r->body)["downloadBase"], svc.url() + "/r2");

  httplib::SSLClient stranger("127.0.0.1", svc.port());
  stranger.enable_server_certificate_verification(true);
  auto refused = stranger.Get("/caps");
  ASSERT_FALSE(refused);
  // Checks the reason and not just the failure: a refused connection or a wrong port would also
  // give no answer.
  EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);

  // Over TLS the connection to close is found another way than over plain TCP.
  Fault drop;
  drop.path = "/api/status";
  drop.drop = true;
  drop.count = 1;
  svc.knobs().addFault(drop);
  // The client that was just served gets nothing this time, and the request after it succeeds over
  // a new connection because the fault's count of 1 is spent.
  EXPECT_FALSE(trusting.Get("/api/status"));
  auto after = trusting.Get("/api/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  svc.stop();
}

}  // namespace
}  // namespace velloran::devservice
