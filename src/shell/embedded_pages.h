// The page tree built into the executable (frontend/dist), looked up by relative path.
#pragma once

#include <ctime>
#include <span>
#include <string_view>

namespace velloran::shell {

struct EmbeddedFile {
  std::string_view path;  // relative to the page root, "/"-separated, e.g. "index.html"
  std::string_view data;
  std::time_t modTime;
};

std::span<const EmbeddedFile> embeddedPages();

// The file at a relative path, or nullptr.
const EmbeddedFile* findEmbedded(std::string_view relPath);

}  // namespace velloran::shell
