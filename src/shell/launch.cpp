#include "shell/launch.h"

#include <cstdlib>

#include "base/text.h"

namespace velloran::shell {

std::string editorArgument(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--editor") return base::trimSpace(args[i + 1]);
  }
  return "";
}

base::Result<LaunchOptions> parseLaunch(const std::vector<std::string>& args) {
  LaunchOptions o;
  o.editorPath = editorArgument(args);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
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
      if (i + 1 < args.size()) ++i;  // its value was read above
    } else if (a == "--version") {
      o.showVersion = true;
    } else if (a == "-h" || a == "--help") {
      o.showHelp = true;
    }
  }
  return o;
}

}  // namespace velloran::shell
