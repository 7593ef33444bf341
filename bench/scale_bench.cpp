// The task list as a studio's history grows: the same operations with 500 and with 10,000 tasks in
// one run, so each figure at 10,000 stands beside its own at 500.
//
//   bench_scale [COUNT...]        (default: 500 10000)
//
// For each count: a cold load of the state file, a task added, which saves the list (what
// CreateTask costs; median of 20), a save after one task's status changed (median of 20), the service's
// history of as many tasks merged into the list (every local task submitted, half of them known
// to the service), and the process's resident memory with the list loaded.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/task_store.h"
#include "bench_tasks.h"
#include "relay/history.h"

namespace fs = std::filesystem;
using velloran::app::Phase;
using velloran::app::Task;
using velloran::app::TaskDraft;
using velloran::app::TaskStore;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rssKB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Row {
  int count;
  double loadMs, addMs, saveMs, mergeMs;
  long rssKB;
};

Row measure(int count, const fs::path& dir) {
  const fs::path file = dir / ("state_" + std::to_string(count) + ".json");
  {
    TaskStore seed(file, nullptr);
    for (int i = 0; i < count; ++i) {
      Task t = seed.add(velloran::bench::taskDraft(i));
      t.Status = i % 3 == 0 ? Phase::Completed : Phase::Generating;
      t.TaskID = "task_" + std::to_string(100000 + i);
      t.Progress = (i % 100) / 100.0;
      seed.restoreRecord(t);
    }
    (void)seed.Save();
  }
  const long before = rssKB();
  Row r{count, 0, 0, 0, 0, 0};
  auto store = std::make_unique<TaskStore>(file, nullptr);
  auto t0 = Clock::now();
  (void)store->Load();
  r.loadMs = ms(Clock::now() - t0);
  r.rssKB = rssKB() - before;

  std::vector<double> adds, saves;
  for (int i = 0; i < 20; ++i) {
    t0 = Clock::now();
    store->add(velloran::bench::taskDraft(count + i));  // saves, as CreateTask does
    adds.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    store->applyPoll("task_100000", "running", i % 2 ? 0.6 : 0.4, "");
    (void)store->Save();
    saves.push_back(ms(Clock::now() - t0));
  }
  r.addMs = median(adds);
  r.saveMs = median(saves);

  std::vector<velloran::relay::HistoryTask> history;
  for (int i = 0; i < count; ++i) {
    velloran::relay::HistoryTask h;
    h.TaskID = "task_" + std::to_string(100000 + (i % 2 == 0 ? i : count + i));  // half known here
    h.Status = "生成中";
    h.Progress = 40;
    h.Prompt = velloran::bench::chinesePrompt(i);
    h.Model = "vl-video-2";
    h.Duration = "5";
    history.push_back(std::move(h));
  }
  t0 = Clock::now();
  store->syncHistory(history, store->serviceTaskIDs());
  r.mergeMs = ms(Clock::now() - t0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {500, 10000};
  std::string tmpl = (fs::temp_directory_path() / "velloran-scale-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  std::printf("%-8s %10s %16s %14s %12s %10s\n", "tasks", "load ms", "CreateTask ms", "save ms", "merge ms", "RSS MiB");
  for (int n : counts) {
    const Row r = measure(n, dir);
    std::printf("%-8d %10.1f %16.2f %14.2f %12.1f %10.1f\n", r.count, r.loadMs, r.addMs, r.saveMs, r.mergeMs, r.rssKB / 1024.0);
  }
  fs::remove_all(dir);
  return 0;
}
