// The tasks submitted from this run: only they are downloaded on their own when they finish.
#pragma once

#include <mutex>
#include <set>

namespace velloran::app {

class OwnTasks {
 public:
  void mark(int id) {
    std::lock_guard lk(mu_);
    ids_.insert(id);
  }
  void unmark(int id) {
    std::lock_guard lk(mu_);
    ids_.erase(id);
  }
  bool has(int id) const {
    std::lock_guard lk(mu_);
    return ids_.count(id) != 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<int> ids_;
};

}  // namespace velloran::app
