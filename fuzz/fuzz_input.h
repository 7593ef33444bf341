// Helpers shared by the fuzz targets: the input cut into fields, and a scratch folder for readers
// that only take a path.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velloran::fuzz {

// The input as NUL-separated fields; missing ones are empty. Corpus files stay readable text with
// a NUL between the parts.
inline std::vector<std::string> fields(const uint8_t* data, size_t size, size_t n) {
  std::vector<std::string> out(n);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 == n) {
      out[i] = std::string(rest);
      break;
    }
    const size_t cut = rest.find('\0');
    if (cut == std::string_view::npos) {
      out[i] = std::string(rest);
      break;
    }
    out[i] = std::string(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  return out;
}

// One private folder per process, removed when the process ends normally.
class Scratch {
 public:
  static const std::filesystem::path& dir() {
    static Scratch s;
    return s.dir_;
  }

 private:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velloran-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ::abort();
    dir_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

inline std::filesystem::path writeScratch(const std::string& name, std::string_view bytes) {
  const auto p = Scratch::dir() / name;
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// A finding is an abort with the reason, so both libFuzzer and the replay driver stop on it.
#define VL_FUZZ_CHECK(cond)                                                   \
  do {                                                                        \
    if (!(cond)) {                                                            \
      ::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      ::abort();                                                              \
    }                                                                         \
  } while (0)

}  // namespace velloran::fuzz
