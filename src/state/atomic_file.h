// Crash-safe replacement of a file: write a ".tmp" sibling, flush it to disk, rename it over the
// target. A reader (or the next start after a power cut) sees either the old or the new content.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace velloran::state {

// A failure leaves the old content and no ".tmp" behind; a storage fault comes worded with the
// folder ("磁盘空间不足（…）"), the system's error kept as its cause.
base::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file.
base::Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace velloran::state
