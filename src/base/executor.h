// The program's background work runs here and nowhere else: a bounded pool of named threads
// under one root context. Work posted to the same sequence runs one item at a time, in the order
// posted (a task's submission, its polls and its download never overlap); other work runs side
// by side up to the pool's size and waits its turn beyond it. Stopping cancels the root context,
// so every wait in the work returns at once, lets what is running reach its own end and joins the
// threads: nothing the pool runs outlives its owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace velloran::base {

class Executor {
 public:
  using Work = std::function<void(const Context& life)>;

  explicit Executor(size_t maxThreads = 16);
  // Stops with a generous deadline when the owner has not stopped it.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Ends when the executor stops; work derives its contexts (and their timeouts) from it.
  const Context& context() const { return root_.first; }

  // Runs fn on a pool thread named `name`, with the root context. False once stopping has begun:
  // fn will never run, and the caller undoes what it prepared for it.
  bool post(std::string name, Work fn);
  // The same, after every earlier item of `sequence` has ended.
  bool post(const std::string& sequence, std::string name, Work fn);
  // Runs fn after `first`, then again `interval()` after each run ends, until the executor stops.
  // The interval is asked each time, so a changed setting counts from the next run on.
  bool every(std::string name, std::chrono::milliseconds first,
             std::function<std::chrono::milliseconds()> interval, Work fn);

  // Cancels the root context, refuses new work, and waits until `deadline` for the work that is
  // running or queued (queued work still runs, with the cancelled context, so that it can undo
  // what its poster prepared). Answers the names of the work still running at the deadline, whose
  // threads are then left to end on their own; empty when every thread has been joined.
  std::vector<std::string> stop(std::chrono::milliseconds deadline);

  // True once nothing is queued or running, within `limit` (for tests and benchmarks).
  bool waitIdle(std::chrono::milliseconds limit);
  size_t threads() const;

 private:
  struct Item {
    std::string name;
    std::string sequence;  // empty: none
    Work fn;
    Clock::time_point due;
    std::function<std::chrono::milliseconds()> repeat;  // set for every()
  };

  bool enqueue(Item item);
  void runThread();
  // With mu_ held: the next item that may run now, or nothing.
  bool takeReady(Item& out);
  void finished(const Item& item, std::optional<std::chrono::milliseconds> again);

  const size_t maxThreads_;
  const std::pair<Context, std::function<void()>> root_;

  mutable std::mutex mu_;
  std::condition_variable cv_;      // workers: new work, a due time, stopping
  std::condition_variable idleCv_;  // waitIdle and stop: work ended
  std::deque<Item> ready_;          // in posting order; items of a busy sequence wait in waiting_
  std::multimap<Clock::time_point, Item> timed_;
  std::map<std::string, std::deque<Item>> waiting_;  // per busy sequence
  std::vector<std::string> running_;                 // names of the items running now
  std::map<std::string, bool> busy_;                 // sequences with an item running
  size_t idleThreads_ = 0;
  size_t liveThreads_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> pool_;
};

}  // namespace velloran::base
