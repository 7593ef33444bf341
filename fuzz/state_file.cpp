// The task state file, as a crash, an older version or a hand edit may leave it. Loading decodes
// everything or changes nothing (a refused file is set aside, never lost); a loaded list saves to
// a file that loads and saves back to the same bytes, so no restart drifts the list.
#include "app/task_store.h"
#include "state/atomic_file.h"
#include "fuzz_input.h"

using namespace velloran;
namespace fs = std::filesystem;

namespace {
std::string loadAndSave(const fs::path& file, bool* loaded) {
  app::TaskStore store(file, nullptr);
  auto st = store.Load();
  *loaded = st.ok();
  if (!st.ok()) {
    VL_FUZZ_CHECK(store.List().empty());
    return "";
  }
  VL_FUZZ_CHECK(store.Save().ok());
  return state::ReadFile(file).value();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dir = fuzz::Scratch::dir() / "state";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path file = dir / "app_state.json";
  const std::string input(reinterpret_cast<const char*>(data), size);
  fuzz::writeScratch("state/app_state.json", input);

  bool loaded = false;
  const std::string first = loadAndSave(file, &loaded);
  if (!loaded) {
    // The refused file is kept beside, byte for byte.
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("app_state.json.damaged-", 0) == 0) {
        VL_FUZZ_CHECK(state::ReadFile(e.path()).value() == input);
        ++kept;
      }
    }
    VL_FUZZ_CHECK(kept == 1);
    return 0;
  }
  bool again = false;
  const std::string second = loadAndSave(file, &again);
  VL_FUZZ_CHECK(again);
  VL_FUZZ_CHECK(first == second);
  return 0;
}
