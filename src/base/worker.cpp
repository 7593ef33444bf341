/*
 * Runs callables behind a catcher, either on a new detached thread or in the calling one. What was
 * thrown is turned into text and handed to the installed reporter, or to stderr when there is none
 * or it throws as well. A second catcher gives the text back to its caller and reports nothing.
 * The reporter is shared by all threads, so it is read and replaced under one mutex.
 */
#include "base/worker.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace velloran::base {

namespace {
std::mutex reporterMu;
std::function<void(const std::string&, const std::string&)>& reporter() {
  static std::function<void(const std::string&, const std::string&)> fn;
  return fn;
}

void report(const std::string& name, const std::string& what) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    // The reporter is copied under the lock and called after its release, so it may run long or
    // install another reporter without deadlocking.
    std::lock_guard lk(reporterMu);
    fn = reporter();
  }
  if (fn) {
    try {
      fn(name, what);
      return;
    } catch (...) {
      // fall through to stderr: a failing reporter must not hide the original fault
    }
  }
  std::fprintf(stderr, "velloran: worker %s failed: %s\n", name.c_str(), what.c_str());
}
}  // namespace

void setFaultReporter(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lk(reporterMu);
  reporter() = std::move(fn);
}

bool runGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    report(name, e.what());
  } catch (...) {
    report(name, "unknown exception");
  }
  return false;
}

std::optional<std::string> faultOf(const std::function<void()>& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("未知错误");
  }
}

void nameThisThread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void startWorker(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    nameThisThread(name);
    runGuarded(name, fn);
  }).detach();
}

}  // namespace velloran::base
