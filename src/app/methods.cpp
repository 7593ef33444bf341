/*
 * Keeps the bound methods by name and runs them, turning their results into JSON text. All
 * handlers are stored in one form, taking a JSON array and returning encoded text, so callEncoded
 * is the single place where they run and where exceptions become errors. call and callLater are
 * built on it. The arg functions at the end are for reading single arguments out of that array.
 */
#include "app/methods.h"

#include <cmath>
#include <exception>
#include <memory>

namespace velloran::app {

using base::Error;
using base::Json;

// Wraps the handler so its JSON tree is encoded after it returns; an error passes through
// unencoded. Adding a name again replaces the earlier handler.
void MethodTable::add(const std::string& name, MethodHandler handler) {
  handlers_[name] = [h = std::move(handler)](const Json& args) -> base::Result<std::string> {
    auto r = h(args);
    if (!r) return r.error();
    return base::encodeJson(*r, {.indent = -1, .escapeHTML = false});
  };
}

void MethodTable::addEncoded(const std::string& name, EncodedMethodHandler handler) {
  handlers_[name] = std::move(handler);
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

// The outer optional tells an unknown name from a method that ran and failed, which is an error
// inside the result.
std::optional<base::Result<std::string>> MethodTable::callEncoded(const std::string& name,
                                                                  const Json& args) const {
  using R = base::Result<std::string>;
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  if (!args.is_array()) return R(Error("arguments must be a JSON array"));
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return R(Error(name + " failed: " + e.what()));
  } catch (...) {
    return R(Error(name + " failed"));
  }
}

bool MethodTable::callLater(const std::string& name, const Json& args, Reply reply) const {
  if (!has(name)) return false;
  // Without a runner, even a method marked as answering later runs here, in the caller's thread.
  // Dereferencing callEncoded's result relies on the has check above, so a name must not disappear
  // from the table in between.
  if (!answersLater(name) || !runner_) {
    reply(std::move(*callEncoded(name, args)));
    return true;
  }
  // Shared, so that whichever of the runner and the refusal below ends up answering can.
  auto once = std::make_shared<Reply>(std::move(reply));
  // The name and arguments are copied because the work may outlive this call. The table itself is
  // captured by pointer and must outlive the work.
  const bool ran = runner_(name, [this, name, args, once] { (*once)(std::move(*callEncoded(name, args))); });
  if (!ran) (*once)(base::Result<std::string>(Error("程序正在退出")));
  return true;
}

// Parses the text that callEncoded produced, so it serves handlers of both kinds at the price of
// an extra parse.
std::optional<base::Result<Json>> MethodTable::call(const std::string& name,
                                                    const Json& args) const {
  auto text = callEncoded(name, args);
  if (!text) return std::nullopt;
  if (!text->ok()) return base::Result<Json>(text->error());
  return base::parseJson(text->value());
}

namespace {
// Null stands for a missing argument and for a JSON null alike, which is why both read as the zero
// value in the functions below.
const Json* argAt(const Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return nullptr;
  return &args[i];
}
// Counts from 1 for the reader: index 0 is reported as "argument 1".
Error wrongType(size_t i, const char* want) {
  return Error("argument " + std::to_string(i + 1) + " must be " + want);
}
}  // namespace

base::Result<std::string> argString(const Json& args, size_t i) {
  const Json* v = argAt(args, i);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return wrongType(i, "a string");
  return v->get<std::string>();
}

base::Result<int64_t> argInt(const Json& args, size_t i) {
  const Json* v = argAt(args, i);
  if (v == nullptr) return int64_t{0};
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<int64_t>();
  // Page scripts have only doubles; accept one that holds a whole number.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 3.0 is taken as 3, while 3.5, NaN and infinities are refused. The bound lies just under
    // 2^53, below which a double holds every whole number exactly, so the cast loses nothing.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
      return static_cast<int64_t>(d);
    }
  }
  return wrongType(i, "an integer");
}

base::Result<double> argNumber(const Json& args, size_t i) {
  const Json* v = argAt(args, i);
  if (v == nullptr) return 0.0;
  if (!v->is_number()) return wrongType(i, "a number");
  return v->get<double>();
}

// No coercion: 0, 1 and "true" are errors, and only a missing or null argument reads as false.
base::Result<bool> argBool(const Json& args, size_t i) {
  const Json* v = argAt(args, i);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return wrongType(i, "true or false");
  return v->get<bool>();
}

}  // namespace velloran::app
