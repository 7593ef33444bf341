/*
 * Gives each subscriber a queue of its own: publish encodes the payload once and appends a copy to
 * the live queues, and next takes events off on the subscriber's side. The hub's lock guards the
 * list, while each subscription's lock guards its queue and dead flag. Where both are held the
 * hub's is taken first, and new code must keep that order to avoid a deadlock.
 */
#include "shell/event_hub.h"

#include <algorithm>

namespace velloran::shell {

std::optional<HubEvent> EventHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu);
  cv.wait_for(lk, timeout, [&] { return dead || !queue.empty(); });
  // A dead subscription yields nothing even with events still queued, so callers use alive to tell
  // this from a timeout.
  if (queue.empty() || dead) return std::nullopt;
  HubEvent e = std::move(queue.front());
  queue.pop_front();
  return e;
}

bool EventHub::Subscription::alive() const {
  std::lock_guard lk(mu);
  return !dead;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto s = std::make_shared<Subscription>();
  std::lock_guard lk(mu_);
  subs_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& s) {
  {
    std::lock_guard lk(mu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
  }
  std::lock_guard lk(s->mu);
  s->dead = true;
  s->cv.notify_all();
}

void EventHub::publish(const std::string& name, const base::Json& payload) {
  HubEvent e{name, base::encodeJson(payload)};
  // Holding the hub lock across the whole fan-out keeps every subscriber's order the same as the
  // order of publish calls, even when several threads publish at once.
  std::lock_guard lk(mu_);
  for (const auto& s : subs_) {
    std::lock_guard slk(s->mu);
    if (s->dead) continue;
    // The backlog can be freed at once, since next hands out nothing after dead is set.
    if (s->queue.size() >= maxQueued_) {
      s->dead = true;
      s->queue.clear();
    } else {
      s->queue.push_back(e);
    }
    s->cv.notify_one();
  }
}

void EventHub::closeAll() {
  std::lock_guard lk(mu_);
  for (const auto& s : subs_) {
    std::lock_guard slk(s->mu);
    s->dead = true;
    s->cv.notify_all();
  }
  subs_.clear();
}

size_t EventHub::subscribers() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

}  // namespace velloran::shell
