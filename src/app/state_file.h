// The task state file "app_state.json": the task list and the saved settings, written in indented
// JSON through an atomic replace. Saving maps in-flight statuses to "待重查" and loading repairs
// interrupted work, so after a crash no task claims to be queued or running without asking the
// service again.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

#include "base/json.h"

namespace velloran::app {

inline constexpr const char* kStateFileName = "app_state.json";
inline constexpr int kStateFileVersion = 4;

// The status written for a task.
std::string persistStatus(const std::string& status, const std::string& serverTaskID,
                          const std::string& videoPath);
// The status a stored task comes back with (before the in-flight repairs).
std::string restoreStatus(const std::string& stored, const std::string& serverTaskID,
                          const std::string& videoPath);
// Renames a damaged state file beside itself, never over an earlier copy: the new path.
base::Result<std::filesystem::path> setAsideDamaged(const std::filesystem::path& file);
// The path when it names an existing file, else empty.
std::string videoPathIfExists(const std::string& path);

}  // namespace velloran::app
