/*
 * Turns the program's arguments into a LaunchOptions value and supplies the --help text.
 * parseLaunch walks the list once, left to right, and stops at the first error; it takes the
 * editor path from editorArgument, which scans the list separately. Nothing is acted on here: help
 * and version requests are only recorded as flags.
 */
#include "shell/launch.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace velloran::shell {

std::string editorArgument(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--editor") return base::trimSpace(args[i + 1]);
  }
  return "";
}

// A repeated --port, --origin, --data-dir or --self-test keeps its last value, whereas the first
// --editor wins. Parsing continues after --help or --version, so a bad argument behind them still
// gives an error.
base::Result<LaunchOptions> parseLaunch(const std::vector<std::string>& args) {
  LaunchOptions o;
  o.editorPath = editorArgument(args);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances the loop's own index, so the value is not examined as an option next. `a` stays
    // bound to the option itself, which lets the error messages name it.
    auto needValue = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--serve") {
      o.serve = true;
    } else if (a == "--port" || a == "--origin" || a == "--data-dir" || a == "--self-test") {
      auto v = needValue();
      if (!v) return base::Error(a + " needs a value");
      if (a == "--port") {
        char* end = nullptr;
        long p = std::strtol(v->c_str(), &end, 10);
        // An empty value needs its own test, because strtol then leaves `end` at the terminator,
        // as after a complete number. "80x" stops at 'x' and is refused; a number too big for long
        // is clamped and fails the range check.
        if (v->empty() || *end != '\0' || p < 0 || p > 65535) {
          return base::Error("--port needs a number from 0 to 65535");
        }
        o.port = static_cast<int>(p);
      } else if (a == "--origin") {
        o.origin = *v;
      } else if (a == "--data-dir") {
        o.dataDir = *v;
      } else {
        o.selfTestPng = *v;
      }
    } else if (a == "--editor") {
      // Without this skip, a path starting with '-' would be refused as an unknown option.
      if (i + 1 < args.size()) ++i;  // its value was read above
    } else if (a == "--version") {
      o.showVersion = true;
    } else if (a == "-h" || a == "--help") {
      o.showHelp = true;
    } else if (a == "--display") {
      if (!needValue()) return base::Error(a + " needs a value");
    } else if (a.rfind("--display=", 0) == 0) {
      // the toolkit's, read by it
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not get here and is ignored.
      return base::Error("unknown option '" + a + "'\nTry 'velloran --help' for more information.");
    }
  }
  return o;
}

std::string helpText() {
  struct Line {
    const char* option;
    const char* text;
  };
  static const Line lines[] = {
      {"--serve", "no window: serve the pages on a loopback address and print"},
      {"", "  VELLORAN_SERVE_URL=<address> for a browser"},
      {"--port N", "port of the local server (default: any free port)"},
      {"--origin URL", "address of the service (default: " VELLORAN_DEFAULT_ORIGIN ")"},
      {"--data-dir DIR", "keep the task list, credentials and downloads in DIR"},
      {"--editor PATH", "open the image editor window for one picture"},
      {"--display DISPLAY", "the X display to open the window on"},
      {"--self-test PNG", "(tests) once the page is up, save a screenshot and exit"},
      {"-h, --help", "display this help and exit"},
      {"--version", "output version information and exit"},
  };
  std::string out =
      "Usage: velloran [OPTION]...\n"
      "  or:  velloran [--data-dir DIR] [--origin URL] COMMAND [ARG]...\n"
      "Desktop client of the video generation service: compose tasks, submit them,\n"
      "follow them and keep the finished videos.\n"
      "\n";
  for (const Line& l : lines) {
    std::string row = "  ";
    row += l.option;
    // Texts start at column 22, or two spaces after a longer option: "--port N" makes a row of 10,
    // padded to 22.
    row.resize(std::max<size_t>(row.size() + 2, 22), ' ');
    out += row + l.text + "\n";
  }
  out +=
      "\n"
      "Without --data-dir the data directory is the program's folder when it is writable,\n"
      "else $XDG_DATA_HOME/velloran (~/.local/share/velloran). One program runs per data\n"
      "directory: a second launch brings the first window to the front.\n"
      "\n"
      "Commands (tasks, add, submit, wait, storyboard, login, logout, balance) work with that\n"
      "program, or with one they start without a window; 'velloran help' lists them.\n";
  return out;
}

}  // namespace velloran::shell
