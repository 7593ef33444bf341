// How the program was asked to run, read from its arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace velloran::shell {

struct LaunchOptions {
  std::string editorPath;  // non-empty: the image editor window for this file
  bool serve = false;
  int port = 0;
  std::optional<std::string> origin;
  std::optional<std::string> dataDir;
  std::string selfTestPng;
  bool showVersion = false;
  bool showHelp = false;
};

// The editor argument: the first "--editor" that has a following argument decides; that argument,
// trimmed, is the path, and an empty one means the main window. A final "--editor" is ignored.
std::string editorArgument(const std::vector<std::string>& args);

// An unknown option is an error ("unknown option '--x'"); of the toolkit's own options only
// --display passes (the toolkit reads it itself). Arguments that are not options are ignored.
base::Result<LaunchOptions> parseLaunch(const std::vector<std::string>& args);

// What --help prints: usage, then one aligned line per option, in the GNU tools' manner.
std::string helpText();

}  // namespace velloran::shell
