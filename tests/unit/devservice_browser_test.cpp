// The dev service as a browser meets it: the pages from the service's own origin, the session
// cookie that signs them in, every call of the pages authorised by it, and cross-site writes that
// the cookie must not carry through.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "blob.h"
#include "dev_service.h"

namespace velloran::devservice {
namespace {

using base::Json;
namespace fs = std::filesystem;

// A copy of the parts of a response the tests look at, detached from the client that received it.
struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
  // Returns the first value of the header. A missing header and an empty one look the same, which
  // lets tests compare with an empty string to show that none was set.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  Json json() const {
    // A body that is not valid JSON becomes null, so the comparison in the test fails rather than
    // the parsing.
    auto j = base::parseJson(body);
    return j ? *j : Json(nullptr);
  }
};

Answer answerOf(const httplib::Result& r) {
  if (!r) return {};
  return {r->status, r->body, r->headers};
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

constexpr const char* kIndex = "<!doctype html><title>shell</title>";

// Gives each test its own service, page tree and port, so accounts, balances and used codes start
// afresh.
class DevServiceBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("vl-browser-test-" + base::randomHex(6));
    writeFile(root / "pages/index.html", kIndex);
    writeFile(root / "pages/boot.js", "window.booted = true;\n");
    writeFile(root / "pages/style.css", "body{}\n");
    writeFile(root / "pages/views/studio.js", "export {};\n");
    // This file lies next to the page tree and not in it. The link below reaches it from inside
    // the tree, so the page test can try both ways out.
    writeFile(root / "secret.txt", "outside the page tree");
    fs::create_symlink(root / "secret.txt", root / "pages/views/link.js");
    DevServiceOptions opts;
    opts.uiPagesDir = root / "pages";
    svc = std::make_unique<DevService>(std::move(opts));
    // Port 0 lets the system pick a free one, so the address is known only after the start.
    ASSERT_TRUE(svc->start(0).ok());
    // Job progress is then moved on with advance() and not by waiting.
    svc->knobs().setSpeed(0);
    origin = svc->url();
  }
  void TearDown() override {
    // The service is stopped before the directory it serves from is deleted.
    svc->stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Each call uses a new client, so a cookie or connection never carries over and a request holds
  // just the headers it was given. A method other than GET or DELETE is sent as a POST, and only a
  // POST uses body and type.
  Answer send(const std::string& method, const std::string& path, httplib::Headers h,
              const std::string& body = "", const std::string& type = "application/json") {
    httplib::Client c("127.0.0.1", svc->port());
    if (method == "GET") return answerOf(c.Get(path, h));
    if (method == "DELETE") return answerOf(c.Delete(path, h));
    return answerOf(c.Post(path, h, body, type));
  }
  // What the pages send: the cookie, and on writes the page's own origin.
  httplib::Headers page(const std::string& sid) const {
    // The unrelated cookie in front makes the service search the list by name instead of taking
    // the first entry.
    return {{"Cookie", "theme=dark; vl_session=" + sid}, {"Origin", origin}};
  }
  // Sends no Origin, because reads are accepted on the cookie alone.
  Answer pageGet(const std::string& sid, const std::string& path) {
    return send("GET", path, {{"Cookie", "vl_session=" + sid}});
  }
  Answer pagePost(const std::string& sid, const std::string& path, const Json& body = Json::object()) {
    return send("POST", path, page(sid), base::encodeJson(body));
  }

  // There is no session yet, but signing in is a write and has to show its origin too.
  Answer login(const std::string& user, const std::string& pass) {
    return send("POST", "/bff/login", {{"Origin", origin}},
                base::encodeJson(Json{{"username", user}, {"password", pass}}));
  }
  // Cuts the value out from between the prefix and the first semicolon. For "vl_session=ab;
  // Path=/" the prefix is 11 characters and the semicolon is at 13, so two characters are taken. A
  // header that does not begin with the prefix gives an empty string.
  static std::string sessionOf(const Answer& a) {
    const std::string h = a.header("Set-Cookie");
    const std::string prefix = "vl_session=";
    if (h.rfind(prefix, 0) != 0) return {};
    return h.substr(prefix.size(), h.find(';') - prefix.size());
  }
  std::string signIn(const std::string& user, const std::string& pass) {
    const Answer a = login(user, pass);
    // A fatal assertion needs a void function, so a failed sign-in is recorded here and the helper
    // still returns.
    EXPECT_EQ(a.status, 200) << a.body;
    return sessionOf(a);
  }
  // Accepts both reply shapes, an id under data.task_id or one at the top level. It returns an
  // empty string when neither is there, which callers check before building a path from it.
  std::string createJob(const std::string& sid) {
    const Answer a = pagePost(sid, "/v1/videos",
                              {{"model", "vl-orin-2"}, {"prompt", "海边日落"}, {"duration", 5}});
    EXPECT_EQ(a.status, 200) << a.body;
    const Json j = a.json();
    if (j.contains("data") && j["data"].is_object()) return j["data"].value("task_id", "");
    return j.value("id", "");
  }

  fs::path root;
  std::unique_ptr<DevService> svc;
  std::string origin;
};

TEST_F(DevServiceBrowserTest, LoginSetsAnOpaqueHttpOnlyCookieThatSessionReadsAndLogoutEnds) {
  // A visitor without a cookie gets a normal answer that says so, not an error.
  EXPECT_EQ(send("GET", "/bff/session", {}).json(),
            (Json{{"loggedIn", false}, {"name", ""}, {"balance", 0}}));

  const Answer in = login("demo", "demo-pass-123");
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = in.header("Set-Cookie");
  // 604800 seconds is 7 days: 7 * 24 * 3600.
  for (const char* attr : {"; Path=/", "; HttpOnly", "; SameSite=Lax", "; Max-Age=604800"})
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr << " in " << cookie;
  const std::string sid = sessionOf(in);
  ASSERT_EQ(sid.size(), 64u);
  EXPECT_EQ(cookie.find("demo-pass-123"), std::string::npos);

  const Answer s = pageGet(sid, "/bff/session");
  EXPECT_EQ(s.json(), (Json{{"loggedIn", true}, {"name", "演示用户"}, {"balance", 100.0}}));
  EXPECT_EQ(pageGet(sid, "/bff/tasks?limit=200").status, 200);
  EXPECT_EQ(pageGet(sid, "/bff/billing?limit=5").json()["items"].size(), 5u);

  const Answer out = pagePost(sid, "/bff/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.header("Set-Cookie").find("vl_session=; Path=/; Max-Age=0"), std::string::npos)
      << out.header("Set-Cookie");
  // The old session id is sent again on purpose. Clearing the browser's cookie is not enough; the
  // service must have forgotten the session as well.
  EXPECT_EQ(pageGet(sid, "/bff/session").json()["loggedIn"], false);
  EXPECT_EQ(pageGet(sid, "/bff/tasks?limit=200").status, 401);
}

// A wrong password and an unknown name give the same status and wording, so the reply does not
// tell which names exist.
TEST_F(DevServiceBrowserTest, LoginRefusalsAre4xxWithThePanelsWording) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"username":"demo","password":"wrong-pass-1"})", 403, "用户名或密码错误"},
      {R"({"username":"nobody","password":"demo-pass-123"})", 403, "用户名或密码错误"},
      {R"({"username":"demo","password":""})", 400, "用户名或密码为空"},
      {"not json", 400, "请求格式错误"},
  };
  for (const Case& c : cases) {
    const Answer a = send("POST", "/bff/login", {{"Origin", origin}}, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.json().value("message", ""), c.message) << c.body;
    // A refused sign-in must not hand out a session.
    EXPECT_EQ(a.header("Set-Cookie"), "") << c.body;
  }
}

TEST_F(DevServiceBrowserTest, TheCookieCreatesAndFollowsJobsOfItsOwnAccountOnly) {
  const std::string demo = signIn("demo", "demo-pass-123");
  const std::string veteran = signIn("veteran", "veteran-pass-123");
  const std::string id = createJob(demo);
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(pageGet(demo, "/v1/videos/" + id).json().value("id", ""), id);
  // Another account's job is answered as missing, not as forbidden. The 401 replies below are for
  // callers without a valid session.
  EXPECT_EQ(pageGet(veteran, "/v1/videos/" + id).status, 404);
  EXPECT_EQ(send("GET", "/v1/videos/" + id, {}).status, 401);
  EXPECT_EQ(pageGet("0123", "/v1/videos/" + id).status, 401);
  EXPECT_EQ(pageGet(demo, "/v1/models").status, 200);
  EXPECT_EQ(pageGet(demo, "/bff/tasks?limit=200").json()["items"][0].value("task_id", ""), id);
  // The account starts with 100, and the job created above costs 5.
  EXPECT_EQ(pageGet(demo, "/bff/session").json()["balance"], 95.0);
}

TEST_F(DevServiceBrowserTest, AFormUploadWithTheCookieIsFoundByItsHash) {
  const std::string sid = signIn("demo", "demo-pass-123");
  const std::string bytes = "a picture's bytes";
  // Sends the same bytes each time it is called. The second call must return the first asset's id
  // instead of storing a new one.
  auto upload = [&] {
    httplib::Client c("127.0.0.1", svc->port());
    const httplib::MultipartFormDataItems items{{"file", bytes, "cat.png", "image/png"}};
    return answerOf(c.Post("/up/", page(sid), items));
  };
  const Answer first = upload();
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string assetId = first.json().value("assetId", "");
  ASSERT_FALSE(assetId.empty());
  EXPECT_EQ(upload().json().value("assetId", ""), assetId);

  const Answer check = pagePost(sid, "/up/check", {{"sha256", base::sha256Hex(bytes)}});
  EXPECT_EQ(check.json(), (Json{{"exists", true}, {"assetId", assetId}}));
  // The lookup is kept per account: identical bytes uploaded by someone else do not count as
  // existing.
  const std::string other = signIn("veteran", "veteran-pass-123");
  EXPECT_EQ(pagePost(other, "/up/check", {{"sha256", base::sha256Hex(bytes)}}).json()["exists"],
            false);
}

TEST_F(DevServiceBrowserTest, TokenPanelAndTopUpWorkWithTheCookie) {
  const std::string sid = signIn("demo", "demo-pass-123");
  const Answer created = pagePost(sid, "/api/token/", {{"name", "网页"}, {"unlimited_quota", true}});
  ASSERT_EQ(created.json()["success"], true) << created.body;
  const Json items = pageGet(sid, "/api/token/?p=0&size=100").json()["data"]["items"];
  // The account already has one token, so the new one makes two and is listed last.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.back().value("name", ""), "网页");
  // The token's number is read from the list and used both to fetch its key and to delete it.
  const std::string tokenPath = "/api/token/" + std::to_string(items.back()["id"].get<int64_t>());
  const std::string key = pagePost(sid, tokenPath + "/key").json()["data"].value("key", "");
  EXPECT_EQ(key.rfind("sk-", 0), 0u);
  EXPECT_EQ(send("DELETE", tokenPath, page(sid)).json()["success"], true);

  // The order matters. The same code appears twice, so the first row spends it and the second must
  // find it used.
  struct Case {
    std::string key;
    int status;
    std::string message;
  } cases[] = {
      {"VLDEV-0010-AAAA-0001", 200, "充值成功"},
      {"VLDEV-0010-AAAA-0001", 409, "该兑换码已被使用"},
      {"VLDEV-NOPE", 400, "兑换码无效"},
      {"", 400, "请输入兑换码"},
  };
  for (const Case& c : cases) {
    const Answer a = pagePost(sid, "/bff/topup", {{"key", c.key}});
    EXPECT_EQ(a.status, c.status) << c.key;
    EXPECT_EQ(a.json().value("message", ""), c.message) << c.key;
  }
  // Only the first code counts: 100 + 10 = 110. The refused attempts change nothing.
  EXPECT_EQ(pageGet(sid, "/bff/session").json()["balance"], 110.0);
}

TEST_F(DevServiceBrowserTest, CookieWritesMustComeFromTheServicesOwnOrigin) {
  const std::string sid = signIn("demo", "demo-pass-123");
  // A second way to sign in that yields a bearer token. It is needed for the row showing that a
  // token in a header is accepted whatever the origin.
  const std::string access = send("POST", "/api/user/login", {},
                                  R"({"username":"demo","password":"demo-pass-123"})")
                                 .json()["data"]
                                 .value("access_token", "");
  const httplib::Headers cookie{{"Cookie", "vl_session=" + sid}};
  // Both arguments are copies, so the shared cookie headers stay unchanged for the next row.
  auto with = [](httplib::Headers h, httplib::Headers more) {
    h.insert(more.begin(), more.end());
    return h;
  };
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    // Empty stands for JSON; the form rows name the type that a plain HTML form would send.
    std::string type;
    int status;
  } cases[] = {
      {"own origin", "/bff/tasks/delete", with(cookie, {{"Origin", origin}}), "", 200},
      {"localhost alias", "/bff/tasks/delete",
       with(cookie, {{"Origin", "http://localhost:" + std::to_string(svc->port())}}), "", 200},
      {"same-origin, no Origin", "/bff/tasks/delete",
       with(cookie, {{"Sec-Fetch-Site", "same-origin"}}), "", 200},
      {"another site", "/bff/tasks/delete", with(cookie, {{"Origin", "https://evil.example"}}), "",
       403},
      {"cross-site form without Origin", "/bff/tasks/delete",
       with(cookie, {{"Sec-Fetch-Site", "cross-site"}}), form, 403},
      {"neither header", "/v1/videos", cookie, "", 403},
      {"bearer is not judged by origin", "/bff/tasks/delete",
       {{"Authorization", "Bearer " + access}, {"Origin", "https://evil.example"}}, "", 200},
      {"cross-site sign-in", "/bff/login", {{"Origin", "https://evil.example"}}, "", 403},
      {"cross-site form sign-in", "/bff/login", {{"Sec-Fetch-Site", "cross-site"}}, form, 403},
  };
  for (const Case& c : cases) {
    // Each path gets a body that fits it, so a 403 comes from the origin check and not from a bad
    // request. The /v1/videos row gets the deletion body too, as it must be refused before the
    // body matters.
    const std::string body = c.path == "/bff/login"
                                 ? R"({"username":"demo","password":"demo-pass-123"})"
                                 : R"({"scope":"finished"})";
    const Answer a = send("POST", c.path, c.headers, body, c.type.empty() ? "application/json" : c.type);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.json()["error"].value("code", ""), "forbidden_origin") << c.name;
      // For the sign-in rows this matters most: correct credentials sent from another site must
      // not start a session.
      EXPECT_EQ(a.header("Set-Cookie"), "") << c.name;
    }
  }
  // Reading needs no proof of origin.
  EXPECT_EQ(send("GET", "/bff/session", with(cookie, {{"Sec-Fetch-Site", "cross-site"}}))
                .json()["loggedIn"],
            true);
}

TEST_F(DevServiceBrowserTest, DownloadServesTheOwnersFinishedVideoOnly) {
  // A small file keeps the comparison of the whole body cheap.
  svc->knobs().setVideoBytes(1000);
  const std::string demo = signIn("demo", "demo-pass-123");
  const std::string veteran = signIn("veteran", "veteran-pass-123");
  const std::string id = createJob(demo);
  ASSERT_FALSE(id.empty());

  // An unfinished job is a conflict with its own message, not a missing one.
  const Answer early = pageGet(demo, "/bff/download/" + id);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.json().value("message", ""), "视频尚未生成完成");
  // Takes the job through its queued and running times in one step.
  svc->knobs().advance(kJobQueuedMs + kJobRunningMs);

  const Answer whole = pageGet(demo, "/bff/download/" + id);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"" + id + ".mp4\"");
  std::string expected(1000, '\0');
  // The video's bytes are derived from the job id and the offset, so the test can compute the
  // expected content itself.
  blobFill(id, 0, expected.data(), expected.size());
  EXPECT_EQ(whole.body, expected);

  // Range ends are inclusive: bytes 10 to 19 are ten bytes, hence substr(10, 10).
  const Answer ranged = send("GET", "/bff/download/" + id,
                           {{"Cookie", "vl_session=" + demo}, {"Range", "bytes=10-19"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, expected.substr(10, 10));

  const Answer other = pageGet(veteran, "/bff/download/" + id);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.json().value("message", ""), "任务不存在");
  EXPECT_EQ(send("GET", "/bff/download/" + id, {}).status, 401);

  // The file name comes from the id asked for: nothing of it may leave the quoted name.
  svc->context().withState([](State& s) {
    // The job is put straight into the state, because the creating call does not let the caller
    // choose the id.
    Job job;
    job.id = "task_\"x\r\nX-Planted: 1";
    job.userId = s.findAccount("demo")->id;
    job.model = "vl-orin-2";
    s.addJob(job);
  });
  // This job was added after the first advance, so it needs its own to finish.
  svc->knobs().advance(kJobQueuedMs + kJobRunningMs);
  // The path is the same id in percent encoding: %22 is the quote, %0D%0A the line break and %20
  // the space.
  const Answer odd = pageGet(demo, "/bff/download/task_%22x%0D%0AX-Planted:%201");
  ASSERT_EQ(odd.status, 200) << odd.body;
  // The quote, carriage return, line feed, colon and space each become an underscore, while
  // letters, digits and the hyphen stay. That turns the line break into two underscores, and the
  // colon with its space into two more.
  EXPECT_EQ(odd.header("Content-Disposition"),
            "attachment; filename=\"task__x__X-Planted__1.mp4\"");
  EXPECT_FALSE(odd.headers.count("X-Planted"));
}

// Page routes such as /studio have no file of their own and receive the index. Paths that leave
// the tree, by dots, encoded dots or a link, get the same JSON 404 as names that do not exist.
TEST_F(DevServiceBrowserTest, ThePagesAreServedFromTheirTreeAndNothingElse) {
  struct Case {
    std::string path;
    int status;
    std::string type;  // prefix of Content-Type
    std::string body;  // when not empty
  } cases[] = {
      {"/", 200, "text/html", kIndex},
      {"/studio", 200, "text/html", kIndex},
      {"/console", 200, "text/html", kIndex},
      {"/boot.js", 200, "text/javascript", "window.booted = true;\n"},
      {"/style.css", 200, "text/css", ""},
      {"/views/studio.js", 200, "text/javascript", ""},
      {"/views/../../secret.txt", 404, "application/json", ""},
      {"/views/%2e%2e/%2e%2e/secret.txt", 404, "application/json", ""},
      {"/views/link.js", 404, "application/json", ""},
      {"/__bridge/runtime.js", 404, "application/json", ""},
      {"/poll-worker.js", 404, "application/json", ""},
      {"/caps", 200, "application/json", ""},
  };
  for (const Case& c : cases) {
    const Answer a = send("GET", c.path, {});
    EXPECT_EQ(a.status, c.status) << c.path;
    // rfind with position 0 tests for a prefix, so a charset after the type is allowed.
    EXPECT_EQ(a.header("Content-Type").rfind(c.type, 0), 0u) << c.path << ": " << a.header("Content-Type");
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.path;
    }
    // Pages must be revalidated on each load, so an edited file shows up at once. /caps is an API
    // answer and is left out.
    if (c.status == 200 && c.path != "/caps") {
      EXPECT_EQ(a.header("Cache-Control"), "no-cache") << c.path;
    }
  }
}

}  // namespace
}  // namespace velloran::devservice
