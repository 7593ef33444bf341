// The command line: `velloran <command> …` does what the pages do, in scripts and batches, through
// the same bound methods on the program running over the data directory (the window or serve
// mode), or on one started for the command. Output follows the usual manners of a Linux tool: a
// table or live lines on a terminal, plain lines or JSON otherwise, errors on stderr; exit status
// 0 on success, 1 when the work failed, 2 for a command line that cannot be run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velloran::shell {

// The position of the command's name among the arguments (after the global --data-dir and
// --origin), when they name one.
std::optional<size_t> commandIndex(const std::vector<std::string>& args);

// Runs the command the arguments name; answers the exit status.
int runCommand(const std::vector<std::string>& args);

// The commands' names, for the help text and completion.
const std::vector<std::string>& commandNames();

}  // namespace velloran::shell
