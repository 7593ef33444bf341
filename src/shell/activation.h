// Bringing the running program forward from a second launch over the same data directory.
//
// The program that holds the data directory's lock (state/instance_lock.h) listens on a Unix
// socket in the abstract namespace, named after the user and the directory's real path; a second
// launch that finds the lock taken connects, says "activate" and reads one word back: "shown"
// (the window came forward) or "serve" (a program without a window holds the directory).
//
// Why not the desktop's session bus: serve mode and headless machines usually have none, and the
// answer must be the same with or without it. Why abstract rather than a socket file in the data
// directory: the name vanishes with its process, so a process killed without warning leaves
// nothing that could answer or block, and a deep data directory cannot exceed the 108-byte limit
// of socket paths. Anyone on the machine could reach an abstract name, so the listener answers
// only peers of its own user (SO_PEERCRED), and a client trusts only a listener of its own user.
//
// The command line asks the same listener where the running program's bridge is ("bridge"): it
// answers its session address, token included, which only the user who runs it may have.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/worker_group.h"

namespace velloran::shell {

inline constexpr const char* kActivatedShown = "shown";
inline constexpr const char* kActivatedServe = "serve";

// The abstract socket name for this user and data directory (without the leading NUL).
std::string activationName(const std::filesystem::path& dataDir);

// The listener's thread, which answers requests until the listener is destroyed.
class ActivationListener {
 public:
  ActivationListener(int fd, std::function<std::string()> onActivate, std::function<std::string()> bridge);
  // Wakes the thread out of its accept and joins it.
  ~ActivationListener();
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;

 private:
  const int fd_;
  base::WorkerGroup thread_;  // the accept loop; joined by the destructor
};

// Starts the listener; `onActivate` runs on its thread for every request and answers the word to
// send back.
// `bridge`, when given, answers the bridge's session address (empty while the server is not up).
base::Result<std::unique_ptr<ActivationListener>> listenForActivation(const std::filesystem::path& dataDir,
                                                                      std::function<std::string()> onActivate,
                                                                      std::function<std::string()> bridge = nullptr);

// Asks the holder of the data directory to come forward and answers its word. Retries until
// `wait` has passed while nobody listens yet (the holder may still be starting).
base::Result<std::string> requestActivation(const std::filesystem::path& dataDir, std::chrono::milliseconds wait);

// The session address of the bridge of the program holding the data directory; nothing when no
// program listens (or one that says nothing of a bridge); an error when one of another user does.
base::Result<std::optional<std::string>> requestBridge(const std::filesystem::path& dataDir);

}  // namespace velloran::shell
