// The storyboard parse of a long script, streamed: how much the program's peak memory grows beside
// the size of the answer it assembles (the peer figure: a reader that buffered the whole stream
// would grow by at least the stream, several times the answer), and how soon a sign-out ends a
// parse in flight.
//
//   bench_storyboard [SCRIPT_KB]      (default 200)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/console.h"
#include "dev_service.h"
#include "relay/client.h"

using namespace velloran;
using Clock = std::chrono::steady_clock;

namespace {

// Peak resident set of this process so far, in KiB (VmHWM).
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t kb = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 200;
  // The service runs in a child process, so the figures are the client's alone.
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    devservice::DevService svc;
    if (!svc.start(0).ok()) ::_exit(1);
    // Every chunk at once: the figure is about memory, not the emulated model's pace.
    svc.knobs().patchFeatures(base::Json{{"storyboard.chunkDelayMs", 0}});
    const int port = svc.port();
    (void)!::write(ports[1], &port, sizeof port);
    for (;;) ::pause();
  }
  int port = 0;
  if (::read(ports[0], &port, sizeof port) != sizeof port) return 1;
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  relay::Client client(url);
  if (!client.signIn().Login(base::Context::background(), "demo", "demo-pass-123").ok()) return 1;

  std::string script;
  for (int i = 0; script.size() < kb * 1024; ++i) {
    script += "场景：第" + std::to_string(i / 8) + "场\n角色" + std::to_string(i % 5) + "：这一句台词说的是第 " +
              std::to_string(i) + " 件事，带着「道具" + std::to_string(i % 7) + "」。\n旁白描述动作与环境。\n\n";
  }
  app::Console console(client.console(), client.storyboard(), client.transport(), base::Context::background());
  const long before = peakKiB();
  const auto t0 = Clock::now();
  auto text = console.StoryboardParse(script, "", "");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!text) {
    std::fprintf(stderr, "parse failed: %s\n", text.error().message().c_str());
    return 1;
  }
  const long grown = peakKiB() - before;
  std::printf("script %zu KB -> storyboard %zu KB in %.2f s; peak RSS grew by %ld KB (%.1fx the answer)\n",
              script.size() / 1024, text->size() / 1024, secs, grown,
              static_cast<double>(grown) * 1024.0 / static_cast<double>(text->size()));

  // A parse held mid-stream, then a sign-out.
  relay::HttpClient control({});
  relay::HttpRequest knob;
  knob.method = "POST";
  knob.url = url + "/__dev/features";
  knob.body = R"({"storyboard.stallAfterChunks": 5})";
  knob.headers = {{"Content-Type", "application/json"}};
  if (!control.Do(base::Context::background(), knob)) return 1;
  auto held = std::async(std::launch::async, [&] { return console.StoryboardParse(script, "", ""); });
  // Long enough for the stream to reach its stall; the figure below is from the sign-out on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto t1 = Clock::now();
  console.signedOut();
  auto r = held.get();
  std::printf("sign-out ended the held parse in %.1f ms (%s)\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t1).count(),
              r ? "it finished instead" : r.error().message().c_str());
  return 0;
}
