// Context: cancellation and deadlines for one piece of work. A child context ends when its parent
// ends, when its own cancel function is called, or when its deadline passes, whichever comes first.
// A context that ends wakes whoever waits on it (sleepFor, waitFor, a stop callback on its
// stopToken), so waits need no polling to notice cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.h"

namespace velloran::base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends.
  static Context background();

  // A child that ends when `cancel` is called (or the parent ends).
  static std::pair<Context, std::function<void()>> withCancel(const Context& parent);
  // A child that also ends at `deadline`.
  static std::pair<Context, std::function<void()>> withDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> withTimeout(const Context& parent,
                                                               Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
  }

  // Why the context has ended (Error::canceled() or Error::deadlineExceeded()), or nothing.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Waits for `d` unless the context ends first; then answers why it ended.
  std::optional<Error> sleepFor(Clock::duration d) const;

  // Stopped when the context is cancelled (directly or through a parent). A deadline stops
  // nothing by itself, as nobody is there to act when it passes: a wait also waits until
  // `deadline()`. A std::stop_callback on it runs at cancellation, in the cancelling thread.
  std::stop_token stopToken() const;

  // Waits on `cv` (its lock `lk` held) until `pred()` holds, the context is cancelled or its
  // deadline passes; `lk` is held again on return. True when `pred()` holds.
  template <class Lock, class Pred>
  bool waitFor(std::condition_variable_any& cv, Lock& lk, Pred pred) const {
    if (auto dl = deadline()) return cv.wait_until(lk, stopToken(), *dl, std::move(pred));
    return cv.wait(lk, stopToken(), std::move(pred));
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A descriptor that becomes readable when the context is cancelled, for a wait in poll(2) beside
// sockets; -1 when the context can never be cancelled (poll ignores a negative descriptor).
class CancelFd {
 public:
  explicit CancelFd(const Context& ctx);
  ~CancelFd();
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  // Destroyed before the descriptor is closed: a cancellation running now finishes first.
  std::optional<std::stop_callback<std::function<void()>>> wake_;
};

// Free-function spelling used by workflows: `if (auto e = sleepFor(ctx, 2s)) return *e;`
inline std::optional<Error> sleepFor(const Context& ctx, Clock::duration d) {
  return ctx.sleepFor(d);
}

}  // namespace velloran::base
