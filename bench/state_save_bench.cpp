// Saving the task state file with a realistic list: 500 tasks, each with three references and a
// 200-character Chinese prompt.
//
//   bench_state_save                 in-process figures (Google Benchmark), then the save storm
//
// Peer: the obvious way to write the same document (nlohmann's own indented dump, written to a
// temporary file, flushed and renamed), with the same durability as ours. The storm runs 1000 saves
// from 4 threads while a fifth thread keeps changing tasks, and reports how long those changes
// waited, once against the store being saved and once against another store (the same load with
// no shared lock), next to the time one snapshot copy takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/task_store.h"
#include "bench_tasks.h"
#include "base/json.h"
#include "state/atomic_file.h"

namespace fs = std::filesystem;
using velloran::app::Phase;
using velloran::app::Task;
using velloran::app::TaskDraft;
using velloran::app::TaskStore;
using Clock = std::chrono::steady_clock;

namespace {

fs::path benchDir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "velloran-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

void fill(TaskStore& store, int count = 500) {
  for (int i = 0; i < count; ++i) {
    TaskDraft d = velloran::bench::taskDraft(i);
    d.Videos = {"/home/user/素材/动作参考_" + std::to_string(i) + ".mp4"};
    Task t = store.add(d);
    t.Status = i % 3 == 0 ? Phase::Completed : Phase::Generating;
    t.TaskID = "task_" + std::to_string(100000 + i);
    t.Progress = (i % 100) / 100.0;
    t.ErrorMsg = i % 5 == 0 ? "服务端预扣 6 积分（档位价 12）" : "";
    store.restoreRecord(t);
  }
}

TaskStore& sharedStore() {
  static TaskStore* store = [] {
    auto* s = new TaskStore(benchDir() / "app_state.json", nullptr);
    fill(*s);
    return s;
  }();
  return *store;
}

// A status update as the program makes them: a poll's answer moving a job's progress.
void pollAnswer(TaskStore& store, const char* serviceID) {
  thread_local bool high = false;
  high = !high;
  store.applyPoll(serviceID, "running", high ? 0.6 : 0.4, "");
}

void saveAfterEachChange(benchmark::State& state, TaskStore& store) {
  for (auto _ : state) {
    // A change before each save, as in the program: otherwise later saves could be skipped.
    pollAnswer(store, "task_100000");
    if (!store.Save().ok()) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(store.stateFile()));
}

void BM_TaskStoreSave(benchmark::State& state) { saveAfterEachChange(state, sharedStore()); }
BENCHMARK(BM_TaskStoreSave)->Unit(benchmark::kMillisecond);

// A studio's history: one task changed, then saved, with 10,000 tasks in the list.
TaskStore& largeStore() {
  static TaskStore* store = [] {
    auto* s = new TaskStore(benchDir() / "large_state.json", nullptr);
    fill(*s, 10000);
    return s;
  }();
  return *store;
}

void BM_TaskStoreSave10k(benchmark::State& state) { saveAfterEachChange(state, largeStore()); }
BENCHMARK(BM_TaskStoreSave10k)->Unit(benchmark::kMillisecond);

// The peer: the same document built with nlohmann and written with its own indented dump.
void BM_PeerNlohmannDump(benchmark::State& state) {
  TaskStore& store = sharedStore();
  fs::path path = benchDir() / "peer.json";
  for (auto _ : state) {
    nlohmann::ordered_json root;
    root["version"] = 4;
    root["saved_at"] = "";
    nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
    for (const auto& v : store.List()) {
      nlohmann::ordered_json o;
      o["id"] = v.ID;
      o["prompt"] = v.Prompt;
      o["images"] = v.Images;
      o["videos"] = v.Videos;
      o["audios"] = v.Audios;
      o["aspect_ratio"] = v.AspectRatio;
      o["resolution"] = v.Resolution;
      o["duration"] = v.Duration;
      o["model"] = v.Model;
      o["status_text"] = v.Status;
      o["progress"] = v.Progress;
      o["task_id"] = v.TaskID;
      o["video_path"] = v.VideoPath;
      o["error_msg"] = v.ErrorMsg;
      o["error_code"] = 0;
      o["readonly"] = v.ReadOnly;
      o["client_key"] = "";
      o["submit_state"] = "";
      tasks.push_back(std::move(o));
    }
    root["tasks"] = std::move(tasks);
    root["task_id_counter"] = 501;
    std::string text = root.dump(2);
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      state.SkipWithError("write failed");
    }
    ::fsync(fd);
    ::close(fd);
    fs::rename(tmp, path);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_PeerNlohmannDump)->Unit(benchmark::kMillisecond);

struct StormResult {
  double stormMs;
  std::vector<double> waits;  // microseconds, sorted
};

// 1000 saves of `saved` from 4 threads while one thread keeps changing a task of `updated`.
StormResult storm(TaskStore& saved, TaskStore& updated) {
  std::atomic<bool> done{false};
  StormResult r;
  std::thread updater([&] {
    while (!done) {
      auto t0 = Clock::now();
      pollAnswer(updated, "task_100001");
      r.waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto s0 = Clock::now();
  std::vector<std::thread> savers;
  for (int w = 0; w < 4; ++w) {
    savers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        pollAnswer(saved, "task_100000");
        (void)saved.Save();
      }
    });
  }
  for (auto& t : savers) t.join();
  r.stormMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
  done = true;
  updater.join();
  std::sort(r.waits.begin(), r.waits.end());
  return r;
}

void saveStorm() {
  TaskStore store(benchDir() / "storm.json", nullptr);
  fill(store);
  TaskStore other(benchDir() / "other.json", nullptr);
  fill(other);

  // For scale: one full copy of the list (what a save held the lock for before tasks were shared
  // copy-on-write; now it copies 500 pointers).
  const int copies = 50;
  auto c0 = Clock::now();
  for (int i = 0; i < copies; ++i) benchmark::DoNotOptimize(store.List());
  const double copyUs =
      std::chrono::duration<double, std::micro>(Clock::now() - c0).count() / copies;

  auto print = [](const char* what, const StormResult& r) {
    auto pct = [&](double p) { return r.waits[static_cast<size_t>(p * (r.waits.size() - 1))]; };
    std::printf("%-34s saves %.3f ms each; Update waits (%zu): median %.0f us, p99 %.0f us, "
                "max %.0f us\n",
                what, r.stormMs / 1000, r.waits.size(), pct(0.5), pct(0.99), r.waits.back());
  };
  std::printf("\nsave storm: 1000 saves (each after a change) from 4 threads, a 5th thread "
              "updating tasks\none full copy of the 500-task list: %.0f us\n", copyUs);
  // The peer run: the same load, but the savers save another store, so the updater never meets
  // their lock. What remains is the cost of sharing two cores with four busy threads.
  print("updates to the store being saved:", storm(store, store));
  print("updates to another store (peer):", storm(other, store));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  saveStorm();
  std::error_code ec;
  fs::remove_all(benchDir(), ec);
  return 0;
}
