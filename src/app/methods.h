// The bound-method table: the one list of everything the pages may call on the App. Every host
// (the desktop window, serve mode, tests) dispatches through it by name with a JSON array of
// arguments; no host knows individual methods.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velloran::app {

// A handler answers a JSON result or an error whose text the page receives as the rejection.
using MethodHandler = std::function<base::Result<base::Json>(const base::Json& args)>;
// For large answers read often (the task list): the handler writes the JSON text itself, so no
// tree is built only to be encoded again.
using EncodedMethodHandler = std::function<base::Result<std::string>(const base::Json& args)>;

class MethodTable {
 public:
  void add(const std::string& name, MethodHandler handler);
  void addEncoded(const std::string& name, EncodedMethodHandler handler);
  bool has(const std::string& name) const { return handlers_.count(name) != 0; }
  std::vector<std::string> names() const;

  // Methods that wait long on the service (a language model's stream, an image being made)
  // answer later: a host that can (the local server) starts them with `callLater`, they run on
  // the runner's threads, and the host's own threads stay free for everything else.
  using Reply = std::function<void(base::Result<std::string>)>;
  // Runs `work` elsewhere; false when it cannot (the program is stopping).
  using Runner = std::function<bool(const std::string& name, std::function<void()> work)>;
  void markLater(const std::string& name) { later_.insert(name); }
  bool answersLater(const std::string& name) const { return later_.count(name) != 0; }
  void setRunner(Runner runner) { runner_ = std::move(runner); }
  // False when no such method is bound. Otherwise `reply` is called exactly once: from the
  // runner's thread for a method that answers later, before returning for any other.
  bool callLater(const std::string& name, const base::Json& args, Reply reply) const;

  // Nothing when no such method is bound. Arguments that are not a JSON array, and a handler
  // that throws, come back as errors, never as a crash of the caller.
  std::optional<base::Result<base::Json>> call(const std::string& name,
                                               const base::Json& args) const;
  // The same, answering the result as JSON text (what a host sends on).
  std::optional<base::Result<std::string>> callEncoded(const std::string& name,
                                                       const base::Json& args) const;

 private:
  std::map<std::string, EncodedMethodHandler> handlers_;
  std::set<std::string> later_;
  Runner runner_;
};

// Typed access to the i-th argument (0-based), with a clear message for a wrong or missing one.
// A missing argument reads as the type's zero value, as page scripts omit trailing ones.
base::Result<std::string> argString(const base::Json& args, size_t i);
base::Result<int64_t> argInt(const base::Json& args, size_t i);
base::Result<double> argNumber(const base::Json& args, size_t i);
base::Result<bool> argBool(const base::Json& args, size_t i);

}  // namespace velloran::app
