// Background workers. A thread started here gets a name (seen in debuggers and `top -H`) and an
// outermost frame that catches anything unexpected, logs it and lets the program go on. Most
// work runs in the executor or a worker group instead (docs/overview.md lists every thread);
// a worker started here is detached and ends with the process.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velloran::base {

// Where a worker's unexpected fault is reported; stderr until the application installs its own.
void setFaultReporter(std::function<void(const std::string& worker, const std::string& what)> fn);

void startWorker(std::string name, std::function<void()> fn);

// Gives the calling thread its name (Linux keeps the first 15 bytes).
void nameThisThread(const std::string& name);

// Runs fn in the current thread behind the same fault catcher; true when it returned normally.
bool runGuarded(const std::string& name, const std::function<void()>& fn);

// Runs fn behind a catcher that reports nothing: the fault's description when it threw, for
// callers that turn a fault into state of their own.
std::optional<std::string> faultOf(const std::function<void()>& fn);

}  // namespace velloran::base
