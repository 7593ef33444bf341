// The generation API, the submission ledger and the task history of the dev service, read the way
// the client reads them: status words and progress forms folded into one vocabulary.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dev_service.h"

namespace velloran::devservice {
namespace {

using base::Json;

// A body that is not JSON comes back as a JSON string wrapping the raw text. It can't equal an
// expected object, so the failing check prints what the service really sent, and a lookup by key
// on it throws and ends the test.
Json parse(const std::string& text) {
  auto j = base::parseJson(text);
  return j ? *j : Json("<not JSON: " + text + ">");
}

// The client's folding of status words, kept apart from the service's own tables on purpose.
std::string phaseOf(const std::string& word) {
  static const std::set<std::string> queued{"queued", "pending", "created", "submitted",
                                            "not_start"};
  static const std::set<std::string> running{"running", "processing", "submitting",
                                             "in_progress"};
  static const std::set<std::string> completed{"completed", "success", "succeeded", "finished"};
  static const std::set<std::string> failed{"failed", "failure", "error"};
  if (queued.contains(word)) return "queued";
  if (running.contains(word)) return "running";
  if (completed.contains(word)) return "completed";
  if (failed.contains(word)) return "failed";
  // A word outside the four sets keeps its text behind a "?", so it matches no phase and the
  // failure names it: "paused" gives "?paused", and an answer without a status, read as "", gives
  // "?".
  return "?" + word;
}

// The client's reading of progress: integers are percents, numbers with a point fractions, texts
// with "%" percents.
double fractionOf(const Json& p) {
  // Stays 0 for a null or any other type that is neither text nor number, so a missing progress
  // reads as not started.
  double v = 0;
  if (p.is_string()) {
    std::string s = p.get<std::string>();
    const bool pct = !s.empty() && s.back() == '%';
    if (pct) s.pop_back();
    // Text that holds no number, such as "" or "%", makes std::stod throw, which fails the test
    // instead of passing as 0.
    v = std::stod(s);
    // Text without a percent sign is judged by size: "75%" and "75" both give 0.75, "0.75" stays
    // as it is, and "1" counts as complete rather than as one percent.
    if (pct || v > 1) v /= 100;
  } else if (p.is_number_integer()) {
    // Integers must be tested before is_number(), which is true for them as well. The type decides
    // the meaning: the integer 1 is one percent, 0.01, while 1.0 is the whole.
    v = p.get<double>() / 100;
  } else if (p.is_number()) {
    v = p.get<double>();
  }
  return std::clamp(v, 0.0, 1.0);
}

// Keeps only the status and the parsed body; headers are dropped. A request without an answer
// leaves both members at their defaults, 0 and null.
struct Reply {
  int status = 0;  // 0: no answer at all
  Json body;
};

// Every test gets its own fixture, hence its own service with fresh seed data, reached over
// loopback HTTP through call(). Two credentials are in play: the access token from signIn() opens
// the panel and /bff paths, and the sk- key from skKey() opens the /v1 paths.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp at once and gtest skips the test body, so no test runs
    // against a service that did not start.
    ASSERT_TRUE(svc.start(0).ok());
    // A stopped clock: the tests move it, so nothing depends on how fast they run.
    svc.knobs().setSpeed(0);
    demo = signIn("demo", "demo-pass-123");
    demoKey = skKey(demo);
  }

  // Sends one request on a connection of its own. Any method other than "GET" goes out as a POST,
  // a GET silently leaves the body out, and an empty bearer means no Authorization header at all
  // rather than an empty one.
  Reply call(const std::string& method, const std::string& path, const std::string& bearer,
             const Json& body = nullptr) {
    httplib::Client c("127.0.0.1", svc.port());
    httplib::Headers h;
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    auto r = method == "GET"
                 ? c.Get(path, h)
                 : c.Post(path, h, body.is_null() ? "" : base::encodeJson(body), "application/json");
    // httplib's result is empty when the exchange failed. Returning the default Reply makes that
    // status 0, which the dropped-answer test relies on.
    if (!r) return {};
    return {r->status, parse(r->body)};
  }

  // Meant for accounts whose sign-in succeeds: if the answer has no data object, value() is called
  // on a null and throws, so the test ends here and not at some later 401.
  std::string signIn(const std::string& user, const std::string& pass) {
    return call("POST", "/api/user/login", "", {{"username", user}, {"password", pass}})
        .body["data"]
        .value("access_token", "");
  }
  // Takes three calls, because creating a token does not hand out its key: create, list to learn
  // the id, then ask for the key of that id.
  std::string skKey(const std::string& access) {
    call("POST", "/api/token/", access, {{"name", "桌面客户端"}, {"unlimited_quota", true}});
    const Json items = call("GET", "/api/token/?p=0&size=100", access).body["data"]["items"];
    // The list runs in ascending ids, so the last item is the token just created. That holds only
    // while the account's tokens fit on the one page of 100; with 120 tokens, back() would be an
    // older one.
    const int64_t id = items.back()["id"].get<int64_t>();
    return call("POST", "/api/token/" + std::to_string(id) + "/key", access)
        .body["data"]
        .value("key", "");
  }

  // The id wherever the answer put it.
  static std::string createdId(const Json& b) {
    // Reads {"data":{"task_id":"task_x"}} and {"id":"task_x"} alike. An answer with neither, such
    // as a refusal, gives "".
    if (b.contains("data") && b["data"].is_object()) return b["data"].value("task_id", "");
    return b.value("id", "");
  }
  Reply create(const std::string& key, const std::string& clientKey = "",
               const std::string& model = "vl-orin-2") {
    // All fields but the model are fixed and acceptable, so a refusal can be put down to the key,
    // the model or the balance. An empty clientKey leaves clientTaskKey out instead of sending an
    // empty text.
    Json body{{"model", model}, {"prompt", "海边日落"}, {"duration", 5}, {"resolution", "720p"}};
    if (!clientKey.empty()) body["clientTaskKey"] = clientKey;
    return call("POST", "/v1/videos", key, body);
  }
  int64_t balance(const std::string& access) {
    return call("GET", "/api/user/self", access).body["data"]["quota"].get<int64_t>();
  }
  // Looks into the service's state directly, so a job whose answer never reached the client is
  // counted too.
  size_t jobCount() {
    return svc.context().withState([](State& s) { return s.jobs.size(); });
  }

  DevService svc;
  std::string demo, demoKey;
};

TEST_F(JobsTest, CreationIsIdempotentByClientKeyAndAnswersInBothShapes) {
  // Read before the first creation: after two posts under one key the balance must have fallen by
  // one price, not two. The check has to come before "key-2" creates a second job, which is
  // charged as well.
  const int64_t before = balance(demo);
  const Reply first = create(demoKey, "key-1");
  ASSERT_EQ(first.status, 200);
  const std::string id = createdId(first.body);
  // rfind with position 0 matches only at the start, so this asks whether the id begins with
  // "task_".
  EXPECT_EQ(id.rfind("task_", 0), 0u) << first.body;

  const Reply again = create(demoKey, "key-1");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(createdId(again.body), id);
  EXPECT_EQ(jobCount(), 1u);
  EXPECT_EQ(balance(demo), before - kJobPricePoints * kDefaultQuotaPerUnit);

  const Reply second = create(demoKey, "key-2");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(createdId(second.body), id);
  // One job answered at the top level with a status, the other inside data: a client must read
  // both.
  std::set<bool> nested{first.body.contains("data"), second.body.contains("data")};
  // The set holds both values only if exactly one of the two answers has a data member; two
  // answers of the same shape would leave it with one element.
  EXPECT_EQ(nested, (std::set<bool>{false, true})) << first.body << second.body;
  // Also fixes the order: the flat shape, with its status at the top level, belongs to the first
  // job.
  EXPECT_EQ(first.body.value("status", ""), "queued");
}

TEST_F(JobsTest, RefusalsCarryTheCodesTheClientMaps) {
  // This account's balance is zero, yet it can still create a token marked unlimited_quota. The
  // 402 below therefore shows that the account's balance is checked even when the token has no
  // limit of its own.
  const std::string brokeKey = skKey(signIn("broke", "broke-pass-123"));
  struct Case {
    std::string name, key, model;
    int status;
    std::string code;
  } cases[] = {
      {"unknown key", "sk-" + std::string(48, '0'), "vl-orin-2", 401, "unauthorized"},
      {"no key", "", "vl-orin-2", 401, "unauthorized"},
      {"unknown model", demoKey, "vl-nope", 422, "invalid_request_model"},
      {"model off the shelf", demoKey, "vl-orin-1", 422, "invalid_request_model"},
      {"balance below the price", brokeKey, "vl-orin-2", 402, "insufficient_balance"},
  };
  for (const Case& c : cases) {
    const Reply r = create(c.key, "", c.model);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body["error"].value("code", ""), c.code) << c.name << r.body;
  }
  // Checked once after all the cases: no refusal, whatever its reason, may leave a job behind.
  EXPECT_EQ(jobCount(), 0u);
}

TEST_F(JobsTest, JobsMoveThroughThePhasesOnTheClockInEveryProgressForm) {
  std::vector<std::string> ids;
  // Three jobs seen at two running steps give six progress readings, from which all three forms
  // must turn up.
  for (int i = 0; i < 3; ++i) ids.push_back(createdId(create(demoKey).body));

  // The advances are relative and add up: a quarter of the running time, then three quarters, then
  // all of it. The last step lands exactly on the end only if kJobRunningMs divides by four, so
  // keep that in mind when changing the constant.
  struct Step {
    int64_t advanceMs;
    std::string phase;
    double progress;
  } steps[] = {
      {0, "queued", 0},
      {kJobQueuedMs + kJobRunningMs / 4, "running", 0.25},
      {kJobRunningMs / 2, "running", 0.75},
      {kJobRunningMs / 4, "completed", 1},
  };
  std::set<std::string> forms;
  for (const Step& st : steps) {
    svc.knobs().advance(st.advanceMs);
    for (const std::string& id : ids) {
      const Reply r = call("GET", "/v1/videos/" + id, demoKey);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.body.value("id", ""), id);
      EXPECT_EQ(phaseOf(r.body.value("status", "")), st.phase) << r.body;
      // The tolerance of 0.01 leaves room for a progress sent in whole percents.
      EXPECT_NEAR(fractionOf(r.body["progress"]), st.progress, 0.01) << r.body;
      EXPECT_EQ(r.body.contains("completed_at"), st.phase == "completed") << r.body;
      // Only running answers are sampled, so the forms used for 0 and for completion can't stand
      // in for a missing one.
      if (st.phase == "running") {
        const Json& p = r.body["progress"];
        forms.insert(p.is_string() ? "text" : p.is_number_integer() ? "integer" : "fraction");
      }
    }
  }
  EXPECT_EQ(forms, (std::set<std::string>{"text", "integer", "fraction"}));

  // Another account's job is as unknown as one that never existed.
  const std::string otherKey = skKey(signIn("veteran", "veteran-pass-123"));
  EXPECT_EQ(call("GET", "/v1/videos/" + ids[0], otherKey).status, 404);
  EXPECT_EQ(call("GET", "/v1/videos/task_missing", demoKey).status, 404);
}

TEST_F(JobsTest, AJobMarkedToFailEndsWithTheContentCode) {
  // The mark is used up by the next creation, so the order of the two create() calls decides which
  // job fails. The control path takes no bearer.
  ASSERT_EQ(call("POST", "/__dev/jobs", "", {{"failNext", 1}}).status, 200);
  const std::string bad = createdId(create(demoKey).body);
  const std::string good = createdId(create(demoKey).body);
  // One step over the whole life of a job ends both, since they were created at the same stopped
  // moment.
  svc.knobs().advance(kJobQueuedMs + kJobRunningMs);

  const Json failed = call("GET", "/v1/videos/" + bad, demoKey).body;
  EXPECT_EQ(phaseOf(failed.value("status", "")), "failed") << failed;
  EXPECT_EQ(failed["error"].value("code", ""), "content_rejected_nsfw");
  const Json done = call("GET", "/v1/videos/" + good, demoKey).body;
  EXPECT_EQ(phaseOf(done.value("status", "")), "completed") << done;
  EXPECT_FALSE(done.contains("error"));
}

TEST_F(JobsTest, ModelsListsTheOnShelfModelsOfCaps) {
  std::set<std::string> onShelf;
  // Kept in a named object because a range-for straight over call(...).body["models"] would loop
  // over a temporary already destroyed.
  const Json caps = call("GET", "/caps", "").body;
  for (const Json& m : caps["models"]) {
    // A model without the onShelf field counts as off the shelf. The expected set comes from
    // /caps, so a new model in the catalogue needs no change here.
    if (m.value("onShelf", false)) onShelf.insert(m.value("model", ""));
  }
  const Reply r = call("GET", "/v1/models", demoKey);
  ASSERT_EQ(r.status, 200);
  std::set<std::string> listed;
  for (const Json& m : r.body["data"]) listed.insert(m.value("id", ""));
  EXPECT_EQ(listed, onShelf);
  // Guards the comparison above, which would also pass if both lists wrongly offered this model.
  EXPECT_FALSE(listed.contains("vl-orin-1"));
  EXPECT_EQ(call("GET", "/v1/models", "sk-unknown").status, 401);
}

TEST_F(JobsTest, LedgerClaimsCompletesReleasesAndLooksUp) {
  // Returns the whole body, so the comparisons below are exact and an extra field fails them.
  // Without a task the answers go from "claimed" to "pending", and once a task is known to
  // "reuse".
  auto claim = [&](const std::string& key) {
    return call("POST", "/bff/submissions/claim", demo, {{"clientKey", key}, {"fingerprint", "f"}})
        .body;
  };
  const std::string key = "ck/1 ä";  // "/" and a space and a non-ASCII letter: one escaped segment
  // The same key for use in a path: "/" becomes %2F, the space %20 and the two UTF-8 bytes of the
  // letter %C3%A4. A slash left bare would split the key into two path segments.
  const std::string escaped = "ck%2F1%20%C3%A4";
  EXPECT_EQ(claim(key), (Json{{"action", "claimed"}}));
  EXPECT_EQ(claim(key), (Json{{"action", "pending"}}));
  Json look = call("GET", "/bff/submissions/" + escaped, demo).body;
  EXPECT_EQ(look["found"], true) << look;
  // A claim without a task is found all the same, with an empty taskId; callers must not read
  // "found" as "has a task".
  EXPECT_EQ(look["taskId"], "");

  EXPECT_EQ(call("POST", "/bff/submissions/complete", demo, {{"clientKey", key}, {"taskId", "t1"}})
                .body,
            (Json{{"ok", true}}));
  EXPECT_EQ(claim(key), (Json{{"action", "reuse"}, {"taskId", "t1"}}));
  look = call("GET", "/bff/submissions/" + escaped, demo).body;
  EXPECT_EQ(look["found"], true);
  EXPECT_EQ(look["taskId"], "t1");
  EXPECT_EQ(look["state"], "completed");

  // Released after a refusal: the key is free for a new attempt.
  EXPECT_EQ(claim("ck-2"), (Json{{"action", "claimed"}}));
  EXPECT_EQ(call("POST", "/bff/submissions/release", demo, {{"clientKey", "ck-2"}}).body,
            (Json{{"ok", true}}));
  EXPECT_EQ(call("GET", "/bff/submissions/ck-2", demo).body["found"], false);
  EXPECT_EQ(claim("ck-2"), (Json{{"action", "claimed"}}));

  // Keys belong to their account.
  const std::string vet = signIn("veteran", "veteran-pass-123");
  // The same key that is completed for demo is unknown to another account, so equal keys of two
  // users can't hand one the other's task.
  EXPECT_EQ(call("GET", "/bff/submissions/" + escaped, vet).body["found"], false);
  EXPECT_EQ(call("POST", "/bff/submissions/claim", "", {{"clientKey", "x"}}).status, 401);
}

TEST_F(JobsTest, ADroppedCreationAnswerIsFoundThroughItsKey) {
  EXPECT_EQ(call("POST", "/bff/submissions/claim", demo, {{"clientKey", "lost"}}).body["action"],
            "claimed");
  // The fault counts for one POST only, so the later create() with the same key is answered. It
  // must be in place before the first creation.
  Fault drop;
  drop.path = "/v1/videos";
  drop.method = "POST";
  drop.drop = true;
  drop.count = 1;
  svc.knobs().addFault(drop);
  EXPECT_EQ(create(demoKey, "lost").status, 0);  // the job exists, the answer never came
  ASSERT_EQ(jobCount(), 1u);
  const std::string id = svc.context().withState([](State& s) { return s.jobs[0].id; });

  // The test never calls complete: creating the job with this clientTaskKey is what filled in the
  // claim's taskId.
  const Json look = call("GET", "/bff/submissions/lost", demo).body;
  EXPECT_EQ(look["found"], true);
  EXPECT_EQ(look["taskId"], id);
  EXPECT_EQ(look["serverStatus"], "queued");
  EXPECT_EQ(call("POST", "/bff/submissions/claim", demo, {{"clientKey", "lost"}}).body,
            (Json{{"action", "reuse"}, {"taskId", id}}));
  // Creating again under the key is harmless as well: it returns the existing job, and the count
  // stays at one.
  EXPECT_EQ(createdId(create(demoKey, "lost").body), id);
  EXPECT_EQ(jobCount(), 1u);
}

TEST_F(JobsTest, SwitchedOffLedgerAndHistoryAnswer503) {
  svc.knobs().patchFeatures(Json{{"ledger", false}, {"history", false}});
  const std::pair<std::string, std::string> paths[] = {
      {"POST", "/bff/submissions/claim"}, {"POST", "/bff/submissions/complete"},
      {"POST", "/bff/submissions/release"}, {"GET", "/bff/submissions/k"},
      {"GET", "/bff/tasks"},              {"POST", "/bff/tasks/delete"}};
  for (const auto& [method, path] : paths) {
    // Sent with a valid access token, so the answer can't be a 401 in disguise. The one body
    // carries fields for all the POST paths; the GETs leave it out.
    EXPECT_EQ(call(method, path, demo, {{"clientKey", "k"}, {"scope", "finished"}}).status, 503)
        << method << " " << path;
  }
}

TEST_F(JobsTest, HistoryListsNewestFirstInTheClientsWordsAndDeletesOnlyEndedJobs) {
  // The clock is stopped, so the ages below are exact and no job changes phase while the test
  // runs.
  const int64_t now = svc.knobs().virtualNowMs();
  const int64_t ended = kJobQueuedMs + kJobRunningMs;
  // Puts a job straight into the state with a creation time in the past. Its phase follows from
  // its age and its failCode, so jobs in different phases can exist side by side without moving
  // the clock.
  auto seed = [&](int64_t userId, int64_t ageMs, std::string failCode) {
    Job j;
    j.userId = userId;
    j.model = "vl-orin-2";
    j.prompt = "p";
    j.duration = 10;
    j.createdMs = now - ageMs;
    j.failCode = std::move(failCode);
    return svc.context().withState([&](State& s) { return s.addJob(std::move(j)).id; });
  };
  // User 1 is demo. The ages fall from line to line, so newest first means the reverse of this
  // order: running, rejected, broke, done.
  const std::string done = seed(1, ended + 60000, "");
  const std::string broke = seed(1, ended + 30000, "insufficient_balance");
  const std::string rejected = seed(1, ended + 20000, "content_rejected_nsfw");
  const std::string running = seed(1, kJobQueuedMs + kJobRunningMs / 2, "");
  const std::string others = seed(3, ended + 1000, "");

  // The history has its own vocabulary: Chinese status words and a number for each failure, 1 for
  // the rejected content and 6 for the missing balance. Failed jobs still report 100, so progress
  // alone doesn't tell success.
  const Json items = call("GET", "/bff/tasks", demo).body["items"];
  struct Want {
    std::string id, status;
    int progress, errorCode;
    bool hasVideo;
  } want[] = {{running, "生成中", 50, 0, false},
              {rejected, "失败", 100, 1, false},
              {broke, "失败", 100, 6, false},
              {done, "已完成", 100, 0, true}};
  // Fatal, because the loop indexes items by the size of want.
  ASSERT_EQ(items.size(), std::size(want)) << items;
  for (size_t i = 0; i < std::size(want); ++i) {
    const Json& it = items[i];
    EXPECT_EQ(it["task_id"], want[i].id) << i;
    EXPECT_EQ(it["status"], want[i].status) << it;
    EXPECT_EQ(it["progress"], want[i].progress) << it;
    EXPECT_EQ(it["error_code"], want[i].errorCode) << it;
    EXPECT_EQ(!it.value("video_url", "").empty(), want[i].hasVideo) << it;
    // The duration was seeded as the number 10 but is listed as text.
    EXPECT_EQ(it["duration"], "10");
    EXPECT_EQ(it["finished_at"].get<int64_t>() > 0, want[i].status != "生成中") << it;
  }
  EXPECT_EQ(call("GET", "/bff/tasks?limit=2", demo).body["items"].size(), 2u);

  Json r = call("POST", "/bff/tasks/delete", demo,
                {{"task_ids", Json::array({done, running, others, "task_nope"})}})
               .body;
  // Of the four ids only the ended job of this account goes. The running one, the other account's
  // and the unknown one are all counted as skipped, with nothing to tell them apart.
  EXPECT_EQ(r, (Json{{"deleted", 1}, {"skipped", 3}}));
  r = call("POST", "/bff/tasks/delete", demo, {{"scope", "finished"}}).body;
  // The finished scope takes the two failed jobs and reports the running one as skipped. Three of
  // the five seeded jobs are gone by now, so two remain in the state: the running one and the
  // other account's.
  EXPECT_EQ(r, (Json{{"deleted", 2}, {"skipped", 1}}));
  const Json left = call("GET", "/bff/tasks", demo).body["items"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["task_id"], running);
  // Another account's job is neither listed nor deleted.
  EXPECT_EQ(jobCount(), 2u);
}

}  // namespace
}  // namespace velloran::devservice
