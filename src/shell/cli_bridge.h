// The command line's way to the program: the bridge of the program that holds the data directory
// (asked for over the activation socket, same user only), or of a program in serve mode started
// for the command and stopped at its end. Calls go through the same bound methods and gate as the
// pages' (`POST /__bridge/call/<Method>`), so no rule has a second implementation here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace velloran::shell {

// Set for a program the command line starts: the process id of the command, with which the
// program ends (`stopWithParent`).
inline constexpr const char* kStopWithParentEnv = "VELLORAN_STOP_WITH_PARENT";

// In a program started by a command: have the kernel send it SIGTERM when the command's process
// ends, however it ends, and stop at once when that has already happened.
void stopWithParent();

class CliBridge {
 public:
  // `origin` is passed on to a program the command starts; a running one keeps its own.
  static base::Result<std::unique_ptr<CliBridge>> open(const std::filesystem::path& dataDir,
                                                       const std::optional<std::string>& origin);
  // Stops the program it started (as an interrupt would), waiting for it to end.
  ~CliBridge();
  CliBridge(const CliBridge&) = delete;
  CliBridge& operator=(const CliBridge&) = delete;

  // The method's result, or its worded refusal as the error. A call answered later is waited for.
  base::Result<base::Json> call(const std::string& method, const base::Json& args = base::Json::array());
  // Whether the program was started for this command (it then has not signed in yet).
  bool started() const { return child_ > 0; }

 private:
  CliBridge() = default;
  base::Status connect(const std::string& sessionURL);

  std::string host_;
  int port_ = 0;
  std::string token_;
  pid_t child_ = -1;
  int childOut_ = -1;  // kept open: the program may still write to its standard output
};

}  // namespace velloran::shell
