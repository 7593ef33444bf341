// A cancelled context wakes whoever waits on it: a wait returns when the cancellation comes, not
// at the next turn of a polling loop. Measured as the median of several cancellations, so one
// slow scheduling on a loaded machine decides nothing; a wait that polled every 25 ms would sit
// near 12 ms.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/submitter.h"
#include "base/context.h"
#include "relay/edge_dialer.h"
#include "relay/http_client.h"
#include "test_util.h"

namespace velloran {
namespace {

using base::Context;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A TCP port that completes connections and never says a word.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether the thread is asleep in the kernel (state S in its stat line).
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Runs `wait` under a fresh context, cancels it once the wait is under way, and answers how long
// the wait took to return after the cancellation, in milliseconds.
double wakeAfterCancel(const std::function<void(const Context&)>& wait) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Clock::time_point returned;
  std::atomic<pid_t> tid{0};
  std::thread waiter([&, ctx = ctx] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    wait(ctx);
    returned = Clock::now();
  });
  // The wait is under way once its thread sleeps in the kernel.
  EXPECT_TRUE(testing::waitFor([&] { return tid.load() != 0 && sleeping(tid.load()); }))
      << "the waiting thread never went to sleep";
  const Clock::time_point canceled = Clock::now();
  cancel();
  waiter.join();
  return std::chrono::duration<double, std::milli>(returned - canceled).count();
}

TEST(CancelWake, WaitsReturnWhenTheirContextIsCancelled) {
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  relay::HttpClientConfig config;
  config.edgeDial = false;
  relay::HttpClient http(config);
  app::UploadSlots slots;
  auto held = slots.acquire(Context::background(), 1);
  ASSERT_TRUE(held.ok());

  // The resolver's workers outlive their callers until released; what they wait on is theirs.
  struct Hung {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto hung = std::make_shared<Hung>();
  const relay::LookupFunc hungResolver = [hung](const Context&, const std::string&) {
    std::unique_lock lk(hung->mu);
    hung->cv.wait(lk, [&] { return hung->released; });
    return base::Result<std::vector<std::string>>(std::vector<std::string>{});
  };

  const std::vector<std::pair<const char*, std::function<void(const Context&)>>> waits = {
      {"a wait on a condition", [](const Context& ctx) {
         std::mutex mu;
         std::condition_variable_any cv;
         std::unique_lock lk(mu);
         EXPECT_FALSE(ctx.waitFor(cv, lk, [] { return false; }));
       }},
      {"a name lookup (the connect's first step)", [&](const Context& ctx) {
         EXPECT_FALSE(relay::lookupUnder(ctx, hungResolver, "hung.example").ok());
       }},
      {"an upload slot", [&](const Context& ctx) { EXPECT_FALSE(slots.acquire(ctx, 1).ok()); }},
      {"a transfer whose peer is silent", [&](const Context& ctx) {
         relay::HttpRequest req;
         req.method = "GET";
         req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/never";
         EXPECT_FALSE(http.Do(ctx, req).ok());
       }},
  };
  for (const auto& [name, wait] : waits) {
    std::vector<double> ms;
    for (int i = 0; i < 9; ++i) ms.push_back(wakeAfterCancel(wait));
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[ms.size() / 2], 6.0) << name << ": median of " << ms.size() << " cancellations";
  }
  {
    std::lock_guard lk(hung->mu);
    hung->released = true;
  }
  hung->cv.notify_all();
}

}  // namespace
}  // namespace velloran
