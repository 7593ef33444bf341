#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <stdlib.h>

namespace velloran::testing {

// A fresh directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velloran-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Waits for `done` with a generous cap that only keeps a broken build from hanging the run; false
// at the cap, for the test to fail with its own message.
// The conditions waited for here have no event of their own (a file on disk, a counter of the dev
// service), so they are re-checked: at once, then ever less often (up to every 50 ms) until the cap.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::mutex mu;
  std::condition_variable recheck;
  std::unique_lock lk(mu);
  auto step = std::chrono::milliseconds(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    recheck.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + step));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
  return true;
}

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs fn on a thread of its own and answers what it returned. A call still running after `cap`
// is a hang: its thread holds references into the test's frame, so the test cannot go on without
// it, and the program ends as failed with a message instead of stalling the whole run.
template <typename F>
auto finishesWithin(std::chrono::seconds cap, const char* what, F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(cap) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s still running after %lld s (hung)\n", what,
                 static_cast<long long>(cap.count()));
    std::fflush(stdout);
    std::_Exit(1);
  }
  runner.join();
  return result.get();
}

}  // namespace velloran::testing
