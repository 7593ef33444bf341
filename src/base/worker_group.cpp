/*
 * Runs a set of threads, counts those still going and keeps the text of the first exception. The
 * count is raised before a thread exists and lowered near its end, so waiting means seeing zero
 * first and joining afterwards. One mutex guards the count and the fault; the thread list has no
 * lock and is the owner's alone.
 */
#include "base/worker_group.h"

#include "base/worker.h"

namespace velloran::base {

WorkerGroup::WorkerGroup(std::function<void()> onFirstFault) : onFirstFault_(std::move(onFirstFault)) {}

WorkerGroup::~WorkerGroup() { wait(); }

void WorkerGroup::start(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  try {
    threads_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
      std::optional<std::string> fault;
      // The count goes down however the worker ends, so wait() can never be left hanging.
      struct CountDown {
        WorkerGroup& g;
        std::optional<std::string>& fault;
        ~CountDown() { g.finished(std::move(fault)); }
      } countDown{*this, fault};
      nameThisThread(name);
      fault = faultOf(fn);
    });
  } catch (...) {
    // No thread was made: nothing will count this one down.
    std::lock_guard lk(mu_);
    --running_;
    throw;
  }
}

void WorkerGroup::finished(std::optional<std::string> fault) {
  bool first = false;
  if (fault) {
    std::lock_guard lk(mu_);
    first = !fault_;
    if (first) fault_ = std::move(fault);
  }
  // Called without mu_, because the callback may ask firstFault(), which locks it. This worker
  // still counts as running, so wait() cannot return before the callback ends.
  if (first && onFirstFault_) (void)faultOf(onFirstFault_);
  std::lock_guard lk(mu_);
  --running_;
  cv_.notify_all();
}

std::optional<std::string> WorkerGroup::wait() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  return firstFault();
}

std::optional<std::string> WorkerGroup::firstFault() const {
  std::lock_guard lk(mu_);
  return fault_;
}

bool WorkerGroup::faulted() const { return firstFault().has_value(); }

}  // namespace velloran::base
