// Workers that use their caller's data (the chunks of one download, one file descriptor, one
// progress tracker) belong to a WorkerGroup instead of being detached: the caller waits for every
// one of them, so none outlives the frame it references. A worker that throws is counted down like
// one that returned, and its fault goes back to the caller as a value, so a throw can never leave
// the caller waiting forever nor pass unnoticed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velloran::base {

// The payload of an error made from a worker's fault, so that callers can tell it from a failure
// of the work itself (a fault is not worth retrying another way).
struct WorkerFault {
  std::string what;
};

class WorkerGroup {
 public:
  // onFirstFault runs once, on the faulting worker's thread, when the first fault is caught: a
  // caller can use it to tell the other workers to stop early.
  explicit WorkerGroup(std::function<void()> onFirstFault = {});
  // Joins every worker.
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts fn on a thread of its own named `name`. Not to be called from the group's own workers.
  void start(std::string name, std::function<void()> fn);
  // Waits for every worker started so far and joins it; answers the first fault, if any. For the
  // owner only, like start().
  std::optional<std::string> wait();
  // The description of the first exception a worker let escape.
  std::optional<std::string> firstFault() const;
  bool faulted() const;

 private:
  void finished(std::optional<std::string> fault);

  std::function<void()> onFirstFault_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::optional<std::string> fault_;
  std::vector<std::thread> threads_;
};

}  // namespace velloran::base
