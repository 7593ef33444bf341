/*
 * Drives the loopback HTTP server from outside, with httplib clients and raw sockets, as a page or
 * a stray program would. The fixture starts one server per test over two temporary directories,
 * and tests assign `active` between requests to change which page pack is current. Bridge calls go
 * in as a JSON array by POST and return a result, an error or a ticket for a later answer, while
 * events published on the hub come back over a long-lived stream. The remaining tests build their
 * own servers or hubs to vary limits, addresses, ports and queue sizes.
 */
#include "shell/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "app_harness.h"
#include "base/executor.h"
#include "shell/embedded_pages.h"
#include "shell/guarded_server.h"
#include "test_util.h"

namespace velloran::shell {
namespace {

using base::Json;

// An App whose methods the server offers, destroyed when the test ends (after the server the
// test made has gone).
app::App& sharedApp() {
  // Every call passes this one directory, and the pointer is never deleted, so no App loses its
  // data directory while it is still running.
  static testing::TempDir* dir = new testing::TempDir();
  return testing::keptApp("http://127.0.0.1:1", dir->path()).app;
}

// Starts a fresh server on a free port for each test, with a client that already carries the
// bearer token.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(packs / "v");
    std::filesystem::create_directories(packs / "v/assets");
    testing::writeAll(packs / "v/index.html", "PACK v");
    testing::writeAll(packs / "v/assets/app.js", "console.log('v')");
    // Five MiB, for the case in RoutesAndRedirects where a pack file exists but is answered with
    // 500.
    testing::writeAll(packs / "v/big.js", std::string(5 * 1024 * 1024, 'x'));
    // Each digit equals its own offset, so the body of a range answer shows which bytes were sent.
    testing::writeAll(media / "clip.mp4", "0123456789");
    RouteDeps deps;
    // Reads the member at the time of the call, so a test can switch packs without restarting the
    // server. The server's threads do the reading, hence `active` is assigned only while no
    // request is under way.
    deps.activeUIVersion = [this] { return active; };
    // The second value says whether the path may be served; this one file is the only one that
    // passes.
    deps.resolveMediaPath = [this](const std::string& p) {
      return std::make_pair(p, p == (media / "clip.mp4").string());
    };
    deps.uiRootDir = packs.path();
    server = std::make_unique<LocalServer>(sharedApp().methods(), hub, deps, LocalServer::Mode::kMain);
    // Port 0 lets the system choose a free port. The port and the token are read from the started
    // server, so the client has to be built after this.
    ASSERT_TRUE(server->start(0).ok());
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_default_headers({{"Authorization", "Bearer " + server->token()}});
  }
  void TearDown() override { server->stop(); }

  httplib::Result get(const std::string& path, httplib::Headers h = {}) { return client->Get(path.c_str(), h); }
  // Posts a bridge call and returns the parsed body. Refusals go through the same parse, so a 400
  // or 404 must carry JSON as well.
  Json call(const std::string& method, const std::string& body, int wantStatus = 200) {
    auto r = client->Post(("/__bridge/call/" + method).c_str(), body, "application/json");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, wantStatus) << method << " " << body;
    return Json::parse(r->body);
  }

  // The Location header exactly as the server wrote it.
  std::string rawLocation(const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
    // "Connection: close" makes the server hang up after its answer, which is what ends the read
    // loop below.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(server->port()) + "\r\nAuthorization: Bearer " +
                            server->token() + "\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t at = resp.find("\r\nLocation: ");
    if (at == std::string::npos) return "";
    // 12 is the length of the text searched for: two bytes of line break and ten of "Location: ".
    const size_t start = at + 12;
    return resp.substr(start, resp.find("\r\n", start) - start);
  }

  testing::TempDir packs, media;
  // Name of the current pack; empty means none, and the built-in pages are served.
  std::string active;
  EventHub hub;
  // Declared after the hub, `active` and the directories, so it is destroyed before them.
  std::unique_ptr<LocalServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(LocalServerTest, RefusesRequestsWithoutTheTokenOrForThisHost) {
  // Has no default headers: each case brings its own credentials, or none.
  httplib::Client anon("127.0.0.1", server->port());
  // The first four cases lack a valid credential and get 401. The next two carry the right token
  // but a Host with another name or another port, and get 403: a page whose DNS name points at
  // loopback sends its own name there. The last two show that the cookie is found among others and
  // that localhost is accepted too.
  struct Case {
    httplib::Headers headers;
    std::string path;
    int status;
  } cases[] = {
      {{}, "/", 401},
      {{{"Authorization", "Bearer wrong"}}, "/", 401},
      {{{"Cookie", server->cookieName() + "=nope"}}, "/studio", 401},
      {{}, "/__session?token=wrong", 401},
      {{{"Authorization", "Bearer " + server->token()}, {"Host", "evil.example:" + std::to_string(server->port())}}, "/", 403},
      {{{"Authorization", "Bearer " + server->token()}, {"Host", "127.0.0.1:1"}}, "/", 403},
      {{{"Cookie", "a=b; " + server->cookieName() + "=" + server->token()}}, "/", 200},
      {{{"Authorization", "Bearer " + server->token()}, {"Host", "localhost:" + std::to_string(server->port())}}, "/", 200},
  };
  for (const auto& c : cases) {
    auto r = anon.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  auto r = anon.Get(("/__session?token=" + server->token()).c_str());
  ASSERT_TRUE(r);
  // The session address trades the token in the URL for a cookie and moves on to "/". The client
  // does not follow redirects unless told to, so the 302 itself can be examined.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  EXPECT_EQ(r->get_header_value("Set-Cookie"),
            server->cookieName() + "=" + server->token() + "; Path=/; HttpOnly; SameSite=Strict");
}

// Pages of other local servers share our site (loopback, any port), so the session cookie alone
// must not let them call the bridge.
TEST_F(LocalServerTest, PagesOfOtherLocalOriginsCannotDriveTheBridge) {
  httplib::Client anon("127.0.0.1", server->port());
  const std::string port = std::to_string(server->port());
  const std::string cookie = server->cookieName() + "=" + server->token();
  // Scheme, host and port of the origin must all match, with the host's case ignored; "null" is
  // what a sandboxed page sends. The content type is compared without its parameters. The origin
  // is judged first: port 3000 with text/plain gives 403, not 415.
  struct Case {
    std::string origin;  // empty: no Origin header
    std::string contentType;
    int status;
  } cases[] = {
      {"http://127.0.0.1:" + port, "application/json", 200},
      {"http://LOCALHOST:" + port, "application/json; charset=utf-8", 200},
      {"", "application/json", 200},
      {"http://127.0.0.1:3000", "application/json", 403},
      {"http://localhost:3000", "text/plain", 403},
      {"null", "application/json", 403},
      {"https://127.0.0.1:" + port, "application/json", 403},
      {"http://127.0.0.1:" + port, "text/plain;charset=UTF-8", 415},
      {"", "text/plain", 415},
      {"", "application/x-www-form-urlencoded", 415},
  };
  for (const auto& c : cases) {
    httplib::Headers h{{"Cookie", cookie}};
    // Without an Origin header the request passes this check, as programs other than browsers send
    // none.
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    auto r = anon.Post("/__bridge/call/CreateTask", h, "[{}]", c.contentType);
    ASSERT_TRUE(r);
    // Errors of a method also come with status 200, so 200 here shows that the call reached the
    // bridge, not that a task was created.
    EXPECT_EQ(r->status, c.status) << c.origin << " " << c.contentType;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  // A foreign origin is refused on every route, not only the bridge.
  auto page = anon.Get("/", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:3000"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  // The bearer token cannot be sent by a foreign page without asking first; the body rule holds.
  auto plain = anon.Post("/__bridge/call/GetAppVersion", {{"Authorization", "Bearer " + server->token()}}, "[]",
                         "text/plain");
  ASSERT_TRUE(plain);
  // Browsers send text/plain and form bodies to other origins without a preflight request, which
  // JSON requires; that is why the type is enforced even when the token is right.
  EXPECT_EQ(plain->status, 415);
}

TEST_F(LocalServerTest, RoutesAndRedirects) {
  // With v current, "/console?x=1" goes to the pack's index with the path in `view`, its slash
  // escaped as %2F, and x=1 is dropped; "/?safe=1" gets the built-in page instead. With w current,
  // v's index leads back to the root, but v's other files are still served. Characters decoded
  // from the path are escaped again in Location, and a path containing a line break gets 404, as
  // it would otherwise end the header early.
  struct Case {
    std::string active, path;
    int status;
    std::string location, body;
  } cases[] = {
      {"v", "/console?x=1", 302, "/ui/v/index.html?view=%2Fconsole", ""},
      {"v", "/", 302, "/ui/v/index.html", ""},
      {"v", "/?safe=1", 200, "", "<!DOCTYPE html"},
      {"", "/studio", 200, "", "<!DOCTYPE html"},
      {"v", "/ui/v", 301, "/ui/v/", ""},
      {"", "/ui/v", 301, "/ui/v/", ""},
      {"", "/ui/a%22%3E%3Cb%3E", 301, "/ui/a%22%3E%3Cb%3E/", ""},
      {"", "/ui/x%0D%0AX-Injected:%201", 404, "", ""},
      {"", "/ui/v/", 200, "", "PACK v"},
      {"w", "/ui/v/index.html", 302, "/", ""},
      {"w", "/ui/v/index.html?view=/docs", 302, "/?view=%2Fdocs", ""},
      {"w", "/ui/v/assets/app.js", 200, "", "console.log('v')"},
      {"v", "/ui/v/style.css", 200, "", ""},  // left out of the pack: built-in copy
      {"", "/ui/../x", 404, "", "404 page not found"},
      {"", "/ui/v/../../../etc/passwd", 404, "", "404 page not found"},
      {"", "/ui/v/a\\b.js", 404, "", "404 page not found"},
      {"", "/ui/v/big.js", 500, "", "读取失败"},
      {"", "/no-such-file.js", 404, "", "404 page not found"},
      {"", "/media?path=/etc/passwd", 404, "", "404 page not found"},
  };
  for (const auto& c : cases) {
    // Both requests of this round, the client's and the raw one, must see the same pack.
    active = c.active;
    auto r = get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    // The client library hands Location back decoded; read the raw header instead.
    EXPECT_EQ(rawLocation(c.path), c.location) << c.path;
    // Only the beginning is compared, as the built-in pages are long; an empty `body` means the
    // content is not checked.
    if (!c.body.empty()) {
      EXPECT_EQ(r->body.substr(0, c.body.size()), c.body) << c.path;
    }
  }
}

TEST_F(LocalServerTest, MediaHonoursRangesConditionsAndMethods) {
  const std::string path = "/media?path=" + queryEscape((media / "clip.mp4").string());
  // Both ends of a range are included, so 2-5 is four bytes out of ten.
  auto r = get(path, {{"Range", "bytes=2-5"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "2345");
  EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "inline");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");

  // Sends the server's own date back; the file has not changed since, so no body is needed.
  auto again = get(path, {{"If-Modified-Since", r->get_header_value("Last-Modified")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);

  // Two ranges cannot share one Content-Range header, so the answer becomes multipart, with one
  // part for each range.
  auto multi = get(path, {{"Range", "bytes=0-0,9-9"}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_NE(multi->get_header_value("Content-Type").find("multipart/byteranges"), std::string::npos);

  auto head = client->Head(path.c_str());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD reports the length that GET would send, but no body follows.
  EXPECT_EQ(head->get_header_value("Content-Length"), "10");
  EXPECT_TRUE(head->body.empty());

  auto post = client->Post(path.c_str(), "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "method not allowed");
}

TEST_F(LocalServerTest, BridgeCallsAndTheirErrors) {
  EXPECT_EQ(call("GetAppVersion", "[]"), Json::parse(R"({"result":"10.54"})"));
  // An empty body counts as an empty list of arguments.
  EXPECT_EQ(call("GetAppVersion", ""), Json::parse(R"({"result":"10.54"})"));
  // The blanks around the prompt and the empty aspect ratio are deliberate: the stored task must
  // show the trimmed text and the default 9:16.
  const int id = call("CreateTask", R"([{"prompt":"  一只猫  ","aspectRatio":""}])")["result"].get<int>();
  Json tasks = call("GetTasks", "[]")["result"];
  bool found = false;
  for (const Json& t : tasks) {
    // The list may hold other tasks as well, so the new one is picked out by its id.
    if (t["id"] == id) {
      found = true;
      EXPECT_EQ(t["prompt"], "一只猫");
      EXPECT_EQ(t["aspect_ratio"], "9:16");
      EXPECT_EQ(t["status"], "待提交");
    }
  }
  EXPECT_TRUE(found);
  // The list answer is kept between changes; a change right after a read must still show.
  call("UpdateTaskPrompt", "[" + std::to_string(id) + ", \"一只狗\"]");
  bool changed = false;
  const Json after = call("GetTasks", "[]")["result"];
  for (const Json& t : after) changed = changed || (t["id"] == id && t["prompt"] == "一只狗");
  EXPECT_TRUE(changed);
  // Two layers of errors meet here. A method that ran and failed answers 200 with an "error"
  // field, while a call the bridge cannot make gets 404 for an unknown name or 400 for a body that
  // is not a JSON array.
  EXPECT_EQ(call("UpdateTask", "[999999, {}]"), Json::parse(R"({"error":"任务不存在"})"));
  EXPECT_EQ(call("CreateTask", R"([{"images":"nope"}])")["error"], "task request: \"images\" must be a list of paths");
  EXPECT_EQ(call("NoSuchMethod", "[]", 404)["error"], "unknown method: NoSuchMethod");
  EXPECT_NE(call("GetTasks", "{not json", 400)["error"].get<std::string>().find("not valid JSON"), std::string::npos);
  EXPECT_EQ(call("GetTasks", R"({"a":1})", 400)["error"], "request body must be a JSON array of arguments");
  // A record nested past any real use is refused with a reason, not copied until the stack ends.
  const std::string deep = "[" + std::string(100000, '[') + std::string(100000, ']') + "]";
  // The text is well-formed JSON, 100001 arrays deep, so it is the depth that gets it refused and
  // not the syntax.
  EXPECT_NE(call("CreateTask", deep, 400)["error"].get<std::string>().find("nested deeper"), std::string::npos);
  // The server must still be running after that body.
  EXPECT_EQ(call("GetAppVersion", "[]"), Json::parse(R"({"result":"10.54"})"));
  auto js = get("/__bridge/runtime.js");
  ASSERT_TRUE(js);
  EXPECT_NE(js->body.find("\"GetAppVersion\""), std::string::npos);
}

TEST_F(LocalServerTest, EventStreamDeliversEveryEventInOrderToEverySubscriber) {
  constexpr int kEvents = 300;
  // Reads the stream as one subscriber until it holds kEvents numbers. It runs on its own thread,
  // and each caller passes its own vector, so no lock is needed.
  auto listen = [this](std::vector<int>& seen) {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(30);
    std::string buffer;
    c.Get("/__bridge/events", {{"Authorization", "Bearer " + server->token()}},
          [&](const char* data, size_t n) {
            // A network chunk may end in the middle of an event or hold several. The bytes are
            // therefore collected, complete blocks are cut off at the blank line that ends an
            // event, and the remainder waits for the next chunk.
            buffer.append(data, n);
            size_t end;
            while ((end = buffer.find("\n\n")) != std::string::npos) {
              std::string block = buffer.substr(0, end);
              buffer.erase(0, end + 2);
              auto d = block.find("data: ");
              // Blocks of any other kind are skipped.
              if (block.find("event: seq") != std::string::npos && d != std::string::npos) {
                seen.push_back(Json::parse(block.substr(d + 6))["n"].get<int>());
              }
            }
            // Returning false makes the client drop the connection, which is how an endless stream
            // is left.
            return static_cast<int>(seen.size()) < kEvents;
          });
  };
  std::vector<int> a, b;
  std::thread ta([&] { listen(a); }), tb([&] { listen(b); });
  // An event published before a listener has subscribed would not reach it, and that listener
  // would then wait for a count it can never complete.
  ASSERT_TRUE(testing::waitFor([&] { return hub.subscribers() >= 2; }));
  ASSERT_EQ(hub.subscribers(), 2u);
  std::vector<std::thread> publishers;
  std::atomic<int> next{0};
  // Several threads publish; the order each subscriber sees must be one and the same.
  for (int p = 0; p < 3; ++p) {
    publishers.emplace_back([&] {
      // The shared counter hands out each number from 0 to 299 once. Between taking a number and
      // publishing it another thread may get ahead, so the stream need not be in numeric order.
      for (int i; (i = next++) < kEvents;) hub.publish("seq", Json{{"n", i}});
    });
  }
  for (auto& t : publishers) t.join();
  ta.join();
  tb.join();
  ASSERT_EQ(a.size(), static_cast<size_t>(kEvents));
  // The two sequences are compared with each other, not with 0 to 299, because only the common
  // order is promised.
  EXPECT_EQ(a, b);
}

// No page of another origin may frame ours: every answer says so, refusals and errors included.
TEST_F(LocalServerTest, NoAnswerMayBeFramed) {
  httplib::Client anon("127.0.0.1", server->port());
  // One page, one script, one 404 and one 401, so that the headers are seen on success and on
  // refusal.
  std::vector<httplib::Result> answers;
  answers.push_back(get("/"));
  answers.push_back(get("/__bridge/runtime.js"));
  answers.push_back(get("/no/such/file"));
  answers.push_back(anon.Get("/"));
  for (const auto& r : answers) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << r->status;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << r->status;
  }
}

// A raw connection to the server, for what no well-behaved client sends.
class RawConn {
 public:
  // Connects at once; a failure is only recorded, for the test to ask about through connected().
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{30, 0};  // a hang fails the test instead of holding it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would end the test program. A partial write also counts as failure.
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Everything until the server closes (or the receive limit passes).
  std::string readAll() {
    std::string out;
    char buf[4096];
    // An error such as a reset ends the loop like a close does, and what had arrived by then is
    // still returned.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Before anyone is known the server holds a head of bounded size for a bounded time, and a
// connection that did not prove the token gets one answer only.
TEST_F(LocalServerTest, RequestHeadsAreBoundedBeforeAuthentication) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  {
    // Header lines without end: cut off with 431 after a few tens of KiB, not read for ever.
    RawConn c(server->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n" + host));
    // A block of 1000 lines of 12 bytes, 12000 bytes for each send.
    const std::string lines = [] {
      std::string l;
      for (int i = 0; i < 1000; ++i) l += "X-Flood: 1\r\n";
      return l;
    }();
    // Counts what the local socket accepted, which includes bytes still in the buffers, so the
    // bound lies far above the server's limit. The loop normally ends when the server has closed
    // and a send fails.
    size_t sent = 0;
    while (sent < (64u << 20) && c.send(lines)) sent += lines.size();
    EXPECT_LT(sent, 64u << 20) << "the server read 64 MiB of header lines";
  }
  {
    // A head just over the limit, sent at once: the answer says why.
    RawConn c(server->port());
    // The value alone has headBytes characters, so with the lines before it the head is over the
    // limit. No blank line follows: the refusal must come before the head is complete.
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(ConnectionLimits{}.headBytes, 'x')));
    // rfind from position 0 asks whether the text begins with this.
    EXPECT_EQ(c.readAll().rfind("HTTP/1.1 431", 0), 0u);
  }
  {
    // Two requests on one connection without the token: the second is never read.
    RawConn c(server->port());
    const std::string anon = "GET /studio HTTP/1.1\r\n" + host + "\r\n";
    // Both requests leave in one write, so the second is already waiting when the first is
    // refused.
    ASSERT_TRUE(c.send(anon + anon));
    const std::string got = c.readAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
    // Starting at 1 steps over the first status line, so a match would be a second answer.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  }
  {
    // With the token, the connection is kept for the next request.
    RawConn c(server->port());
    const std::string authed = "GET /__bridge/runtime.js HTTP/1.1\r\n" + host + "Authorization: Bearer " +
                               server->token() + "\r\n\r\n";
    // The second copy loses its closing blank line to make room for "Connection: close"; without
    // that header readAll would wait for a server that keeps the connection open.
    ASSERT_TRUE(c.send(authed + authed.substr(0, authed.size() - 2) + "Connection: close\r\n\r\n"));
    const std::string got = c.readAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(got.find("HTTP/1.1 200", 1), std::string::npos) << got.substr(0, 300);
  }
}

// Connections that trickle their heads wait at the gate, not on the threads that serve calls.
TEST_F(LocalServerTest, SlowHeadsDoNotStarveAuthenticatedCalls) {
  // Holding the connections here keeps them all open until the test ends.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 120; ++i) {
    slow.push_back(std::make_unique<RawConn>(server->port()));
    // The Host line is never finished, so each of these heads stays incomplete.
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1"));
  }
  httplib::Client c("127.0.0.1", server->port());
  c.set_default_headers({{"Authorization", "Bearer " + server->token()}});
  // Short on purpose: a call that had to wait for the slow connections would run into this limit.
  c.set_read_timeout(std::chrono::seconds(3));
  for (int i = 0; i < 5; ++i) {
    auto r = c.Post("/__bridge/call/GetAppVersion", "[]", "application/json");
    ASSERT_TRUE(r) << "call " << i << " got no answer while 120 connections trickle";
    EXPECT_EQ(r->body, R"({"result":"10.54"})");
  }
}

// A method that waits long on the service answers later: it holds none of the server's threads,
// its page learns from the event stream when the answer is ready and fetches it, and a stopping
// program still answers every call it accepted.
TEST(LocalServerLater, SlowCallsAnswerLaterWithoutHoldingTheServer) {
  std::mutex mu;
  std::condition_variable_any cv;
  // Guarded by `mu`; until it is set, each Slow call stays blocked.
  bool open = false;
  std::atomic<int> running{0};
  app::MethodTable methods;
  methods.add("Quick", [](const Json&) -> base::Result<Json> { return Json("quick"); });
  // Waits until the test opens the gate, then returns its own arguments, so each answer can be
  // traced back to its call; the argument "fail" takes the error path instead.
  methods.add("Slow", [&](const Json& args) -> base::Result<Json> {
    ++running;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    if (args.size() == 1 && args[0] == "fail") return base::Error("出错了");
    return args;
  });
  methods.markLater("Slow");
  auto work = std::make_unique<base::Executor>(4);
  // Later methods are run through this function, here on a pool of four threads, so at most four
  // Slow calls are in progress at a time.
  methods.setRunner([&](const std::string& name, std::function<void()> fn) {
    return work->post(name, [fn = std::move(fn)](const base::Context&) { fn(); });
  });
  EventHub hub;
  // Subscribed before the first call, so that no announcement can be missed.
  auto sub = hub.subscribe();
  LocalServer server(methods, hub, RouteDeps{}, LocalServer::Mode::kMain);
  ASSERT_TRUE(server.start(0).ok());
  httplib::Client c("127.0.0.1", server.port());
  c.set_default_headers({{"Authorization", "Bearer " + server.token()}});
  // If the server held a Slow request until its answer was ready, this limit would expire, since
  // the gate opens only after all of them were sent.
  c.set_read_timeout(std::chrono::seconds(5));
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = c.Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(r) << path;
    // Status 0 stands for no answer at all.
    return r ? std::make_pair(r->status, Json::parse(r->body)) : std::make_pair(0, Json());
  };

  // More slow calls than the server has threads, each answered at once with a ticket.
  constexpr int kSlow = 60;
  std::vector<std::string> tickets;
  for (int i = 0; i < kSlow; ++i) {
    // Call 0 is the one that fails; call i sends [i] and must get [i] back.
    auto [status, body] = post("/__bridge/call/Slow", i == 0 ? R"(["fail"])" : "[" + std::to_string(i) + "]");
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(body.contains("later")) << body.dump();
    tickets.push_back(body["later"].get<std::string>());
  }
  // All four workers are now blocked and the other 56 calls are queued, which is the state in
  // which Quick has to answer.
  ASSERT_TRUE(testing::waitFor([&] { return running.load() == 4; }));
  EXPECT_EQ(post("/__bridge/call/Quick", "[]").second, Json::parse(R"({"result":"quick"})"));
  EXPECT_EQ(post("/__bridge/reply/" + tickets[1], "[]").second, Json::parse(R"({"pending":true})"));
  // A ticket that was never issued is a 404, distinct from the "pending" of a known one.
  EXPECT_EQ(post("/__bridge/reply/0123abcd", "[]").first, 404);

  {
    std::lock_guard lk(mu);
    // Changed under the lock, so a worker between testing the condition and going to sleep cannot
    // miss the wake-up.
    open = true;
  }
  cv.notify_all();
  std::set<std::string> announced;
  // Calls finish in any order, so the tickets are gathered in a set; events with other names are
  // passed over.
  while (announced.size() < tickets.size()) {
    auto e = sub->next(std::chrono::seconds(10));
    ASSERT_TRUE(e) << "only " << announced.size() << " answers were announced";
    if (e->name == "bridge:reply") announced.insert(Json::parse(e->data)["ticket"].get<std::string>());
  }
  EXPECT_EQ(announced, std::set<std::string>(tickets.begin(), tickets.end()));
  EXPECT_EQ(post("/__bridge/reply/" + tickets[0], "[]").second, Json::parse(R"({"error":"出错了"})"));
  for (int i = 1; i < kSlow; ++i) {
    EXPECT_EQ(post("/__bridge/reply/" + tickets[static_cast<size_t>(i)], "[]").second, (Json{{"result", Json::array({i})}}));
  }
  // Asked again (the event and a reconnect both ask), the answer is still there.
  EXPECT_EQ(post("/__bridge/reply/" + tickets[5], "[]").second, (Json{{"result", Json::array({5})}}));

  // Once the program stops, a call is still answered: with the reason it was not run.
  EXPECT_TRUE(work->stop(std::chrono::seconds(5)).empty());
  // The pool has stopped, yet the call still gets a ticket, and the reason is fetched by the same
  // route as an ordinary answer.
  auto [status, body] = post("/__bridge/call/Slow", "[7]");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(post("/__bridge/reply/" + body["later"].get<std::string>(), "[]").second,
            Json::parse(R"({"error":"程序正在退出"})"));
  server.stop();
}

// The pages' contract (a page file) names exactly the methods the program registers, which of
// them answer later, and which work before start-up (the editor window's, and quitting).
TEST(PageContract, NamesEveryMethodTheProgramOffersAndHowItAnswers) {
  const EmbeddedFile* file = findEmbedded("rules/contract.js");
  ASSERT_NE(file, nullptr);
  const std::string text(file->data);
  // The contract is JSON between two comments inside a script; the text between the markers is cut
  // out and parsed on its own.
  const std::string begin = "/* contract:begin */", end = "/* contract:end */";
  const size_t from = text.find(begin), to = text.find(end);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
  auto parsed = base::parseJson(text.substr(from + begin.size(), to - from - begin.size()));
  ASSERT_TRUE(parsed) << parsed.error().message();
  const Json& methods = (*parsed)["methods"];

  testing::TempDir dir;
  // This App is not started, which makes the methods that depend on start-up show themselves by
  // their error.
  app::App& unstarted = testing::keptApp("http://127.0.0.1:1", dir.path(), false).app;
  const auto& table = unstarted.methods();
  std::set<std::string> named, registered;
  for (const auto& [name, m] : methods.items()) named.insert(name);
  for (const auto& name : table.names()) registered.insert(name);
  std::vector<std::string> unnamed, gone;
  // set_difference needs sorted input, which std::set provides. Taking it both ways lets a failure
  // say on which side each name is absent.
  std::ranges::set_difference(registered, named, std::back_inserter(unnamed));
  std::ranges::set_difference(named, registered, std::back_inserter(gone));
  EXPECT_TRUE(unnamed.empty()) << "registered, not in the contract: " << ::testing::PrintToString(unnamed);
  EXPECT_TRUE(gone.empty()) << "in the contract, not registered: " << ::testing::PrintToString(gone);

  for (const auto& [name, m] : methods.items()) {
    // Already reported above as not registered.
    if (!table.has(name)) continue;
    EXPECT_EQ(m.value("later", false), table.answersLater(name)) << name << ": answers later";
    if (name == "Quit") continue;  // works before start-up, and calling it would end nothing here
    auto r = table.call(name, Json::array());
    // Only this message counts as gated. Called without arguments, a method may fail for another
    // reason and still count as working before start-up.
    const bool gated = r && !r->ok() && r->error().message() == "程序尚未启动完成";
    // A flag left out of the contract means false, so a gated method needs no entry for it.
    EXPECT_EQ(m.value("early", false), !gated) << name << ": works before start-up";
  }
}

TEST(GuardedServerTest, HeadsThatStallOrCrowdAreDropped) {
  // Limits small enough to reach in a test: 300 ms to finish a head, and four unfinished heads at
  // a time.
  ConnectionLimits limits;
  limits.headTime = std::chrono::milliseconds(300);
  limits.waitingHeads = 4;
  GuardedServer svr(limits);
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const int port = svr.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  svr.listenInBackground();
  {
    RawConn stalled(port);
    // The blank line that ends a head is left out, so the time limit decides and the answer is
    // 408.
    ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(stalled.readAll().rfind("HTTP/1.1 408", 0), 0u);
  }
  {
    // The fifth waiting connection makes the first one give way; whole requests still pass.
    std::vector<std::unique_ptr<RawConn>> waiting;
    for (int i = 0; i < 5; ++i) {
      waiting.push_back(std::make_unique<RawConn>(port));
      ASSERT_TRUE(waiting.back()->send("GET / HTTP/1.1\r\n"));
    }
    // The oldest connection is closed without a word. An empty answer rather than a 408 shows that
    // it went for lack of room and not for time.
    EXPECT_EQ(waiting.front()->readAll(), "");
    // Sent while the unfinished heads are still held open, so a complete request must get past
    // them.
    RawConn whole(port);
    ASSERT_TRUE(whole.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string got = whole.readAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  }
  svr.shutdown();
}

TEST(LocalServerAddress, PrivateLoopbackAddressesAreStableAndOutsideTheCommonOnes) {
  // The address depends on the seed alone: the same data gets the same host again, and with it the
  // same origin.
  EXPECT_EQ(privateLoopbackAddress("data-a"), privateLoopbackAddress("data-a"));
  EXPECT_NE(privateLoopbackAddress("data-a"), privateLoopbackAddress("data-b"));
  for (const std::string seed : {"", "x", "data", "data-a", "velloran/data"}) {
    const std::string a = privateLoopbackAddress(seed);
    in_addr bin{};
    ASSERT_EQ(::inet_pton(AF_INET, a.c_str(), &bin), 1) << a;
    const uint32_t h = ntohl(bin.s_addr);
    EXPECT_EQ(h >> 24, 127u) << a;
    EXPECT_NE((h >> 16) & 0xff, 0u) << a;  // never 127.0.x.x
    EXPECT_NE(h & 0xff, 0u) << a;
    EXPECT_NE(h & 0xff, 255u) << a;
  }
  // Served there, the server answers to that host only.
  EventHub hub;
  LocalServer s(sharedApp().methods(), hub, RouteDeps{}, LocalServer::Mode::kMain);
  const std::string addr = privateLoopbackAddress("local-server-test");
  // The second argument is the preferred port, 0 for none; the third is the address to bind.
  ASSERT_TRUE(s.start(0, 0, addr).ok());
  EXPECT_EQ(s.origin(), "http://" + addr + ":" + std::to_string(s.port()));
  httplib::Client c(addr, s.port());
  c.set_default_headers({{"Authorization", "Bearer " + s.token()}});
  const std::string port = ":" + std::to_string(s.port());
  // The token is right in all three cases, so only the Host decides. The usual loopback names,
  // accepted by the fixture's server, are refused here.
  for (const auto& [hostHeader, status] : std::vector<std::pair<std::string, int>>{
           {addr + port, 200}, {"127.0.0.1" + port, 403}, {"localhost" + port, 403}}) {
    auto r = c.Post("/__bridge/call/GetAppVersion", {{"Host", hostHeader}}, "[]", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << hostHeader;
  }
  s.stop();
}

TEST(EventHubTest, ASlowSubscriberNeverBlocksPublishingAndIsCutOffWhenHopeless) {
  // Each subscriber may fall at most 100 events behind.
  EventHub hub(100);
  auto slow = hub.subscribe();
  auto fast = hub.subscribe();
  for (int i = 0; i < 150; ++i) {
    hub.publish("e", Json(i));
    // `fast` keeps up for the first 100 events and then stops reading, so it ends with 50 waiting,
    // within the limit. `slow` reads none of the 150 and passes the limit on the way.
    if (i < 100) {
      auto e = fast->next(std::chrono::milliseconds(0));
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->data, std::to_string(i));
    }
  }
  EXPECT_FALSE(slow->alive());
  EXPECT_TRUE(fast->alive());
  // Being cut off also ends delivery: the events queued before it are not handed out.
  EXPECT_FALSE(slow->next(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace velloran::shell

namespace velloran::shell {
namespace {

// The window asks for its last port so that the pages' storage (per origin) survives a restart; a
// port someone else holds must not stop the program.
TEST(LocalServerPort, APreferredPortIsTakenWhenFreeAndPassedOverWhenNot) {
  EventHub hub;
  LocalServer first(sharedApp().methods(), hub, RouteDeps{}, LocalServer::Mode::kMain);
  ASSERT_TRUE(first.start(0).ok());
  // `first` stays up to the end of the test, so this port remains taken.
  const int held = first.port();
  LocalServer second(sharedApp().methods(), hub, RouteDeps{}, LocalServer::Mode::kMain);
  // Start succeeds although the preferred port is in use; another one is taken instead.
  ASSERT_TRUE(second.start(0, held).ok());
  EXPECT_NE(second.port(), held);
  const int freed = second.port();
  // Must stop before `third` starts, or the port asked for would still be held.
  second.stop();
  LocalServer third(sharedApp().methods(), hub, RouteDeps{}, LocalServer::Mode::kMain);
  ASSERT_TRUE(third.start(0, freed).ok());
  EXPECT_EQ(third.port(), freed);
  third.stop();
  first.stop();
}

}  // namespace
}  // namespace velloran::shell
