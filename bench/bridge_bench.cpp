// The bridge as the pages use it, over loopback HTTP with keep-alive:
//  - GetTasks with 500 tasks: calls per second and latency percentiles. Peer: a bare server of the
//    same HTTP library answering the same bytes from memory, i.e. the transport's own floor.
//  - Event throughput: events per second from publish to a page's event stream, and whether any
//    was lost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/app.h"
#include "shell/local_server.h"

using Clock = std::chrono::steady_clock;
using velloran::base::Json;
namespace shell = velloran::shell;

namespace {

// A shell with no window behind it. Only emit has an effect: what the App emits goes to the same
// hub the benchmark publishes to, so a page's stream can carry both kinds of event.
struct NoWindow : velloran::app::WindowShell {
  explicit NoWindow(shell::EventHub& h) : hub(h) {}
  void emit(const std::string& e, const Json& p) override { hub.publish(e, p); }
  velloran::base::Result<std::vector<velloran::app::Screen>> screens() override {
    return velloran::base::Error("none");
  }
  void setSize(int, int) override {}
  void center() override {}
  void quit() override {}
  shell::EventHub& hub;
};

struct Figures {
  double perSecond, p50us, p99us;
};

// Calls run strictly one after another, so perSecond is the rate of a single waiting caller, close
// to the inverse of the mean latency. `calls` must be at least 1, because the percentiles index
// into the sorted samples.
Figures measure(httplib::Client& c, const char* path, const std::string& body, int calls) {
  std::vector<double> lat;
  lat.reserve(calls);
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto s = Clock::now();
    auto r = c.Post(path, body, "application/json");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "call failed\n");
      std::exit(1);
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  // Taken before the sort, so ordering the samples is not charged to the calls.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(lat.begin(), lat.end());
  // With 2000 samples these are sorted entries 1000 and 1980; the integer arithmetic keeps both
  // indexes below the size.
  return {calls / secs, lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a literal.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velloran-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());

  static shell::EventHub hub;
  static auto* app = new velloran::app::App(std::make_unique<velloran::relay::Client>("http://127.0.0.1:1"), dir, false);
  static NoWindow window(hub);
  app->Startup(&window);
  for (int i = 0; i < 500; ++i) {
    std::string prompt;
    // Two characters of three UTF-8 bytes each, 100 times: 600 bytes a prompt, about 300 KB of
    // prompts in the whole answer.
    for (int k = 0; k < 100; ++k) prompt += "镜头";
    app->tasks().add({.Prompt = prompt, .Images = {"/refs/a.png", "/refs/b.png", "/refs/c.png"},
                      .AspectRatio = "9:16", .Resolution = "720p", .Duration = "5", .Model = "m"});
  }
  shell::LocalServer server(app->methods(), hub, {}, shell::LocalServer::Mode::kMain);
  if (!server.start(0).ok()) return 1;
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  // Without this, small requests could be held back by Nagle's algorithm. The peer gets the same
  // setting on both ends, so the comparison stays even.
  client.set_tcp_nodelay(true);
  client.set_default_headers({{"Authorization", "Bearer " + server.token()}});

  // The peer: the same answer, prepared once, from a bare server.
  auto first = client.Post("/__bridge/call/GetTasks", "[]", "application/json");
  const std::string answer = first->body;
  httplib::Server peer;
  peer.set_tcp_nodelay(true);
  // The handler holds `answer` by reference, so the string must live until peerThread is joined.
  peer.Post("/__bridge/call/GetTasks", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json; charset=utf-8");
  });
  // Binding is separate from serving so that the port is known before the thread starts.
  const int peerPort = peer.bind_to_any_port("127.0.0.1");
  std::thread peerThread([&] { peer.listen_after_bind(); });
  httplib::Client peerClient("127.0.0.1", peerPort);
  peerClient.set_keep_alive(true);
  peerClient.set_tcp_nodelay(true);

  const int calls = 2000;
  measure(client, "/__bridge/call/GetTasks", "[]", 100);  // warm up both
  measure(peerClient, "/__bridge/call/GetTasks", "[]", 100);
  Figures ours = measure(client, "/__bridge/call/GetTasks", "[]", calls);
  Figures bare = measure(peerClient, "/__bridge/call/GetTasks", "[]", calls);
  std::printf("GetTasks with 500 tasks (%zu bytes a answer), %d calls over one keep-alive connection\n",
              answer.size(), calls);
  std::printf("  bridge:            %7.0f calls/s  p50 %6.0f us  p99 %6.0f us\n", ours.perSecond, ours.p50us, ours.p99us);
  std::printf("  bare server (peer): %6.0f calls/s  p50 %6.0f us  p99 %6.0f us\n", bare.perSecond, bare.p50us, bare.p99us);

  // Event throughput through the hub and the event stream to one page.
  const int events = 50000;
  // Written by the page thread; the final values are read after its join.
  std::atomic<int> received{0};
  std::atomic<bool> inOrder{true};
  std::thread page([&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(60);
    std::string buf;
    int expect = 0;
    c.Get("/__bridge/events", {{"Authorization", "Bearer " + server.token()}}, [&](const char* d, size_t n) {
      // Chunks can end anywhere. Given "event: bench\ndata: 7\n\nevent: be", the loop handles one
      // block and leaves "event: be" in buf for the next chunk.
      buf.append(d, n);
      size_t end;
      while ((end = buf.find("\n\n")) != std::string::npos) {
        std::string block = buf.substr(0, end);
        buf.erase(0, end + 2);
        auto at = block.find("data: ");
        // The App shares this hub, so blocks of other events are passed over without advancing
        // `expect`.
        if (block.rfind("event: bench", 0) == 0 && at != std::string::npos) {
          // `expect` advances even on a mismatch, so after 0, 1, 3 the next number wanted is 3,
          // not 4. inOrder is never set back to true.
          if (std::stoi(block.substr(at + 6)) != expect++) inOrder = false;
          ++received;
        }
      }
      // Returning false ends the Get once the last event is in, which lets main join this thread.
      return received < events;
    });
  });
  while (hub.subscribers() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = Clock::now();
  for (int i = 0; i < events; ++i) hub.publish("bench", Json(i));
  // Publishing alone; the delivery time below starts from the same t0 and so includes it.
  const double publishSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  page.join();
  const double deliverSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("events: %d published in %.1f ms (%.0f/s, the App never waits); delivered to the page "
              "in %.1f ms (%.0f/s), %d received, %s\n",
              events, publishSecs * 1e3, events / publishSecs, deliverSecs * 1e3, events / deliverSecs,
              received.load(), inOrder ? "in order" : "OUT OF ORDER");

  // stop() makes listen_after_bind return; joining first would wait forever.
  peer.stop();
  peerThread.join();
  server.stop();
  std::filesystem::remove_all(dir);
  // _Exit does not flush stdio, so figures still buffered for a pipe or file would be lost without
  // this.
  std::fflush(stdout);
  std::_Exit(0);  // the App's workers are never joined
}
