// The service's history merged into a local list loaded from a state file: whatever both hold,
// every local task keeps a distinct id, drafts are never lost, every listed service task is in
// the list afterwards, and the merged list saves and loads again.
#include <algorithm>
#include <set>

#include "app/task_store.h"
#include "relay/jobs.h"
#include "fuzz_input.h"

using namespace velloran;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size, 3);
  // f: the state file, the history answer's body, flags ("n": the history was fetched before any
  // local task was known).
  auto history = relay::decodeHistoryAnswer(200, f[1]);
  if (!history) return 0;

  const fs::path dir = fuzz::Scratch::dir() / "merge";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  fuzz::writeScratch("merge/app_state.json", f[0]);
  app::TaskStore store(dir / "app_state.json", nullptr);
  (void)store.Load();

  const auto before = store.List();
  std::set<std::string> known = f[2].find('n') != std::string::npos ? std::set<std::string>() : store.serviceTaskIDs();
  store.syncHistory(*history, known);
  const auto after = store.List();

  // A hand-edited file may repeat an id; the merge must never add a repeat of its own.
  std::set<int> idsBefore;
  bool distinctBefore = true;
  for (const auto& t : before) distinctBefore = idsBefore.insert(t.ID).second && distinctBefore;
  std::set<int> ids;
  std::set<std::string> serviceIDs;
  for (const auto& t : after) {
    const bool fresh = ids.insert(t.ID).second;
    if (distinctBefore) VL_FUZZ_CHECK(fresh);
    if (!idsBefore.count(t.ID)) VL_FUZZ_CHECK(t.ID > 0);
    serviceIDs.insert(t.TaskID);
  }
  for (const auto& h : *history) {
    if (!h.TaskID.empty()) VL_FUZZ_CHECK(serviceIDs.count(h.TaskID) == 1);
  }
  auto draft = [](const app::TaskView& t) { return t.TaskID.empty(); };
  VL_FUZZ_CHECK(std::count_if(before.begin(), before.end(), draft) == std::count_if(after.begin(), after.end(), draft));

  app::TaskStore reread(dir / "app_state.json", nullptr);
  VL_FUZZ_CHECK(reread.Load().ok());
  VL_FUZZ_CHECK(reread.List().size() == after.size());
  return 0;
}
