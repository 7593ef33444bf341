// Context: cancellation and deadlines for one piece of work. A child context ends when its parent
// ends, when its own cancel function is called, or when its deadline passes, whichever comes first.
// Waits (sleepFor) and transfers (which poll err()) return promptly once it has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Free-function spelling used by workflows: `if (auto e = sleepFor(ctx, 2s)) return *e;`
inline std::optional<Error> sleepFor(const Context& ctx, Clock::duration d) {
  return ctx.sleepFor(d);
}

}  // namespace velloran::base
