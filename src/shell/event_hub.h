// Fans the App's events out to every connected page. Publishing never waits for a subscriber:
// each subscriber has its own queue, drained by its own connection. A subscriber that falls
// hopelessly behind is cut off (its page reconnects) rather than letting memory grow without end;
// a subscriber that keeps up never loses an event, and sees them in emission order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace velloran::shell {

struct HubEvent {
  std::string name;
  std::string data;  // the payload, encoded once for every subscriber
};

class EventHub {
 public:
  class Subscription {
   public:
    // The next event, waiting at most `timeout`; nothing on timeout or when cut off / closed.
    std::optional<HubEvent> next(std::chrono::milliseconds timeout);
    bool alive() const;

   private:
    friend class EventHub;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<HubEvent> queue;
    bool dead = false;
  };

  explicit EventHub(size_t maxQueued = 100000) : maxQueued_(maxQueued) {}

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& s);
  void publish(const std::string& name, const base::Json& payload);
  // Ends every subscription (shutdown).
  void closeAll();
  size_t subscribers() const;

 private:
  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

}  // namespace velloran::shell
