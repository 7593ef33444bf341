#include "base/executor.h"

#include <algorithm>

#include "base/worker.h"

namespace velloran::base {

Executor::Executor(size_t maxThreads)
    : maxThreads_(std::max<size_t>(1, maxThreads)), root_(Context::withCancel(Context::background())) {}

Executor::~Executor() {
  (void)stop(std::chrono::minutes(1));
  // Work still running past the deadline is waited for all the same: its thread refers to what
  // this executor's owner is about to destroy. An owner that cannot wait ends the process first.
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
}

bool Executor::post(std::string name, Work fn) { return post(std::string(), std::move(name), std::move(fn)); }

bool Executor::post(const std::string& sequence, std::string name, Work fn) {
  return enqueue(Item{std::move(name), sequence, std::move(fn), Clock::now(), nullptr});
}

bool Executor::every(std::string name, std::chrono::milliseconds first,
                     std::function<std::chrono::milliseconds()> interval, Work fn) {
  return enqueue(Item{std::move(name), std::string(), std::move(fn), Clock::now() + first, std::move(interval)});
}

bool Executor::enqueue(Item item) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  const bool timedOnly = item.due > Clock::now();
  if (timedOnly) {
    timed_.emplace(item.due, std::move(item));
  } else if (!item.sequence.empty() && busy_.count(item.sequence)) {
    waiting_[item.sequence].push_back(std::move(item));
    return true;  // its sequence's running item hands it on when it ends
  } else {
    if (!item.sequence.empty()) busy_[item.sequence] = true;
    ready_.push_back(std::move(item));
  }
  // A thread is started only when the free ones are fewer than the items waiting for one (a free
  // thread already woken for an earlier item still counts as free until it takes it), or when
  // none is free to wait for a timed item's due time.
  const bool needThread = timedOnly ? idleThreads_ == 0 : ready_.size() > idleThreads_;
  if (needThread && liveThreads_ < maxThreads_) {
    ++liveThreads_;
    try {
      pool_.emplace_back([this] { runThread(); });
    } catch (...) {
      --liveThreads_;  // the threads there are will get to it
      if (liveThreads_ == 0) throw;
    }
  } else {
    cv_.notify_all();  // a timed item may change what the free threads wait for
  }
  return true;
}

bool Executor::takeReady(Item& out) {
  const auto now = Clock::now();
  // Timed items whose time has come join the others, behind their sequence if it is busy.
  while (!timed_.empty() && timed_.begin()->first <= now) {
    Item item = std::move(timed_.begin()->second);
    timed_.erase(timed_.begin());
    if (!item.sequence.empty() && busy_.count(item.sequence)) {
      waiting_[item.sequence].push_back(std::move(item));
    } else {
      if (!item.sequence.empty()) busy_[item.sequence] = true;
      ready_.push_back(std::move(item));
    }
  }
  if (ready_.empty()) return false;
  out = std::move(ready_.front());
  ready_.pop_front();
  running_.push_back(out.name);
  return true;
}

void Executor::finished(const Item& item, std::optional<std::chrono::milliseconds> again) {
  running_.erase(std::find(running_.begin(), running_.end(), item.name));
  if (!item.sequence.empty()) {
    auto w = waiting_.find(item.sequence);
    if (w != waiting_.end() && !w->second.empty()) {
      ready_.push_back(std::move(w->second.front()));
      w->second.pop_front();
      if (w->second.empty()) waiting_.erase(w);
      cv_.notify_one();
    } else {
      busy_.erase(item.sequence);
    }
  }
  if (item.repeat && !stopping_) {
    const auto next = Clock::now() + again.value_or(std::chrono::seconds(1));
    Item again{item.name, item.sequence, item.fn, next, item.repeat};
    timed_.emplace(next, std::move(again));
    cv_.notify_one();
  }
  idleCv_.notify_all();
}

void Executor::runThread() {
  std::unique_lock lk(mu_);
  for (;;) {
    Item item;
    if (takeReady(item)) {
      lk.unlock();
      nameThisThread(item.name);
      runGuarded(item.name, [&] { item.fn(root_.first); });
      // Asked outside the lock: the interval may come from settings guarded by locks of their own.
      std::optional<std::chrono::milliseconds> again;
      if (item.repeat) (void)faultOf([&] { again = item.repeat(); });
      lk.lock();
      finished(item, again);
      continue;
    }
    if (stopping_) break;
    ++idleThreads_;
    if (timed_.empty()) {
      cv_.wait(lk);
    } else {
      const Clock::time_point due = timed_.begin()->first;  // the entry may go while we wait
      cv_.wait_until(lk, due);
    }
    --idleThreads_;
  }
  --liveThreads_;
  idleCv_.notify_all();
}

std::vector<std::string> Executor::stop(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    timed_.clear();
  }
  root_.second();
  cv_.notify_all();
  std::unique_lock lk(mu_);
  const bool ended = idleCv_.wait_until(lk, until, [&] { return liveThreads_ == 0; });
  if (!ended) return running_;
  lk.unlock();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  return {};
}

bool Executor::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return idleCv_.wait_for(lk, limit, [&] { return ready_.empty() && waiting_.empty() && running_.empty(); });
}

size_t Executor::threads() const {
  std::lock_guard lk(mu_);
  return liveThreads_;
}

}  // namespace velloran::base
