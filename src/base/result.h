// Result<T>: a value or an Error. Status (= Result<void>) for operations that only succeed or fail.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "base/error.h"

namespace velloran::base {

// Holds exactly one of the two alternatives, and the index tells which. Check ok() before value()
// or error(): each asserts that its own alternative is the one held.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Building by index keeps the choice explicit, whatever conversions T may have.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // On a temporary the value can be moved out, which also serves move-only types.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  template <typename U>
  T valueOr(U&& fallback) const& {
    // Copies the held value; the fallback argument is evaluated by the caller even on success.
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

// With no value to hold, an empty optional means success, so a default-constructed Status is ok.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *err_;
  }
  const std::optional<Error>& errorOpt() const { return err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

// The empty braces pick the default constructor, hence success.
inline Status okStatus() { return {}; }

}  // namespace velloran::base
