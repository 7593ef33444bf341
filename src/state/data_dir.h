// The data directory: where the task state file, saved credentials, UI packs and the default
// download folder live. Beside the executable when that folder is writable (a portable install);
// otherwise the user's data folder, so state is never lost to a read-only install location.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace velloran::state {

// Fixes the data directory for this run (from --data-dir). Must be called before the first
// DefaultDataDir(); later calls are ignored once the directory has been determined.
void SetDataDirOverride(const std::filesystem::path& dir);

// Determined once per run, then remembered: the override; else the executable's folder when it is
// writable; else $XDG_DATA_HOME/velloran (~/.local/share/velloran); else the working directory.
std::filesystem::path DefaultDataDir();

// The rule itself, without memory, for tests: `exeDir` and the environment values are inputs.
std::filesystem::path chooseDataDir(const std::optional<std::filesystem::path>& exeDir,
                                    const char* xdgDataHome, const char* home);

// The user's own data folder ($XDG_DATA_HOME/velloran or ~/.local/share/velloran), empty when
// neither variable is usable.
std::filesystem::path userDataDir(const char* xdgDataHome, const char* home);

// Whether a file can be made in `dir` (made and removed at once): the error says why not. Mode
// bits alone do not tell a read-only mount or a full disk, so this tries for real.
base::Status probeWritable(const std::filesystem::path& dir);

}  // namespace velloran::state
