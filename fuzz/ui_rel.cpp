// Paths and versions from a UI pack's manifest and pointer become file names under the pack
// store: a cleaned path never leaves the pack, a safe version is one plain folder name, and the
// version order is a strict order (the newest pack wins by it).
#include <algorithm>

#include "app/ui_packs.h"
#include "fuzz_input.h"

using namespace velloran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size, 3);
  const std::string rel = app::cleanUIRel(f[0]);
  if (!rel.empty()) {
    VL_FUZZ_CHECK(rel.front() != '/');
    VL_FUZZ_CHECK(rel.find('\\') == std::string::npos);
    VL_FUZZ_CHECK(rel.find('\0') == std::string::npos);
    size_t i = 0;
    while (i <= rel.size()) {
      size_t j = std::min(rel.find('/', i), rel.size());
      const std::string seg = rel.substr(i, j - i);
      VL_FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..");
      i = j + 1;
    }
    const std::filesystem::path root = "/pack";
    const auto joined = (root / rel).lexically_normal();
    VL_FUZZ_CHECK(joined.string().rfind("/pack/", 0) == 0);
    (void)app::escapeRelPath(rel);
  }
  for (const std::string& v : {f[0], f[1]}) {
    if (app::safeUIVersion(v)) {
      VL_FUZZ_CHECK(!v.empty() && v.front() != '.');
      VL_FUZZ_CHECK(v.find_first_of("/\\:") == std::string::npos);
      VL_FUZZ_CHECK(std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    }
  }
  const bool ab = app::uiVersionLess(f[1], f[2]), ba = app::uiVersionLess(f[2], f[1]);
  VL_FUZZ_CHECK(!(ab && ba));
  VL_FUZZ_CHECK(!app::uiVersionLess(f[1], f[1]));
  return 0;
}
