#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace velloran::base {

// Cancellation flows down: a parent keeps weak links to its children and ends them when it ends.
// Deadlines are folded in at creation (a child's deadline is never later than its parent's), so
// checking a context never has to walk up the chain.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> deadline;
  std::optional<Error> reason;  // set once, when canceled (or when the deadline passes)
  std::vector<std::weak_ptr<State>> children;
  bool never = false;  // the background root: nothing can end it, so it tracks no children
  std::stop_source stop;  // requested once, when the context ends by cancellation

  void end(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (reason) return;
      reason = why;
      kids.swap(children);
    }
    cv.notify_all();
    stop.request_stop();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->end(why);
    }
  }

  std::optional<Error> check() {
    std::lock_guard lk(mu);
    if (reason) return reason;
    if (deadline && Clock::now() >= *deadline) return Error::deadlineExceeded();
    return std::nullopt;
  }
};

Context Context::background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(root);
}

std::pair<Context, std::function<void()>> Context::withDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  std::optional<Error> parentReason;
  {
    std::lock_guard lk(parent.s_->mu);
    child->deadline = parent.s_->deadline ? std::min(*parent.s_->deadline, deadline) : deadline;
    if (parent.s_->reason) {
      parentReason = parent.s_->reason;
    } else if (!parent.s_->never) {
      // Drop links to children that are gone so a long-lived parent does not grow without bound.
      auto& kids = parent.s_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  if (parentReason) child->end(*parentReason);
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->end(Error::canceled());
          }};
}

std::pair<Context, std::function<void()>> Context::withCancel(const Context& parent) {
  auto [ctx, cancel] = withDeadline(parent, Clock::time_point::max());
  // withDeadline folded in time_point::max(); keep "no deadline" when the parent has none.
  {
    std::lock_guard lk(ctx.s_->mu);
    if (ctx.s_->deadline == Clock::time_point::max()) ctx.s_->deadline.reset();
  }
  return {ctx, cancel};
}

std::optional<Error> Context::err() const { return s_->check(); }

std::stop_token Context::stopToken() const {
  // The background context can never stop; its token says so and costs a waiter nothing.
  if (s_->never) return {};
  return s_->stop.get_token();
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<Error> Context::sleepFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (s_->reason) return s_->reason;
    const auto now = Clock::now();
    if (s_->deadline && now >= *s_->deadline) return Error::deadlineExceeded();
    if (now >= until) return std::nullopt;
    auto wakeAt = until;
    if (s_->deadline && *s_->deadline < wakeAt) wakeAt = *s_->deadline;
    s_->cv.wait_until(lk, wakeAt);
  }
}

CancelFd::CancelFd(const Context& ctx) {
  std::stop_token token = ctx.stopToken();
  if (!token.stop_possible()) return;
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return;
  const int fd = fd_;
  wake_.emplace(std::move(token), std::function<void()>([fd] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }));
}

CancelFd::~CancelFd() {
  wake_.reset();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velloran::base
