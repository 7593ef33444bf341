// Bound methods registered from their member functions: the argument types are deduced from the
// function, read from the page's JSON array with the table's typed readers, and the answer is
// turned into JSON by its type. Every method registered through `bind` waits behind one gate (the
// App's "started" check), so no method can be bound without it; `bindEarly` is for the few that
// need nothing started: the version, quitting, the API address and the image editor window's own
// methods, which it calls before (or without) the start-up.
#pragma once

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/methods.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace velloran::app {

namespace binding {

template <class T>
struct ArgReader;
template <>
struct ArgReader<std::string> {
  static base::Result<std::string> read(const base::Json& a, size_t i) { return argString(a, i); }
};
template <>
struct ArgReader<bool> {
  static base::Result<bool> read(const base::Json& a, size_t i) { return argBool(a, i); }
};
template <>
struct ArgReader<double> {
  static base::Result<double> read(const base::Json& a, size_t i) { return argNumber(a, i); }
};
template <>
struct ArgReader<int64_t> {
  static base::Result<int64_t> read(const base::Json& a, size_t i) { return argInt(a, i); }
};
template <>
struct ArgReader<int> {
  static base::Result<int> read(const base::Json& a, size_t i) {
    auto v = argInt(a, i);
    if (!v) return v.error();
    if (*v < INT_MIN || *v > INT_MAX) return base::Error("argument " + std::to_string(i + 1) + " is out of range");
    return static_cast<int>(*v);
  }
};
template <>
struct ArgReader<std::vector<int>> {
  static base::Result<std::vector<int>> read(const base::Json& a, size_t i) {
    std::vector<int> out;
    if (!a.is_array() || i >= a.size() || a[i].is_null()) return out;
    if (!a[i].is_array()) return base::Error("argument " + std::to_string(i + 1) + " must be a list of integers");
    for (size_t k = 0; k < a[i].size(); ++k) {
      auto v = ArgReader<int>::read(a[i], k);
      if (!v) return base::Error("argument " + std::to_string(i + 1) + " must be a list of integers");
      out.push_back(*v);
    }
    return out;
  }
};
// Records the page sends as one object argument decode themselves.
template <class T>
  requires requires(const base::Json& j) { T::fromJson(j); }
struct ArgReader<T> {
  static base::Result<T> read(const base::Json& a, size_t i) {
    return T::fromJson(a.is_array() && i < a.size() ? a[i] : base::Json());
  }
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

template <class R>
base::Result<base::Json> toAnswer(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!r) return r.error();
    return base::Json(nullptr);
  } else if constexpr (IsResult<T>::value) {
    // A value or the error text the page's call is rejected with.
    if (!r) return r.error();
    return toAnswer(std::move(*r));
  } else if constexpr (requires { r.begin(); r.begin()->toJson(); }) {
    base::Json list = base::Json::array();
    for (const auto& item : r) list.push_back(item.toJson());
    return list;
  } else if constexpr (requires { r.toJson(); }) {
    return r.toJson();
  } else {
    return base::Json(std::forward<R>(r));
  }
}

// Reads the arguments by their types, calls `f` with them, and makes its answer with `answer`
// (a method that answers nothing answers null).
template <class Out, class R, class... A, class F, class Answer, size_t... I>
base::Result<Out> callWith(const base::Json& args, F&& f, Answer&& answer, std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> values;
  std::optional<base::Error> err;
  auto readOne = [&]<size_t K>(std::integral_constant<size_t, K>) {
    if (err) return;
    using T = std::tuple_element_t<K, std::tuple<A...>>;
    auto v = ArgReader<T>::read(args, K);
    if (!v) {
      err = v.error();
    } else {
      std::get<K>(values) = std::move(*v);
    }
  };
  (readOne(std::integral_constant<size_t, I>{}), ...);
  (void)readOne;  // a method without arguments reads none
  if (err) return *err;
  if constexpr (std::is_void_v<R>) {
    f(std::move(*std::get<I>(values))...);
    return Out(base::Json(nullptr));
  } else {
    return answer(f(std::move(*std::get<I>(values))...));
  }
}

}  // namespace binding

class Binder {
 public:
  using Gate = std::function<std::optional<base::Error>()>;
  Binder(MethodTable& table, Gate gate) : table_(table), gate_(std::move(gate)) {}

  template <class C, class R, class... A>
  void bind(const std::string& name, C* obj, R (C::*fn)(A...)) {
    add(name, obj, fn, true);
  }
  // The same, answering later where the host can (see MethodTable::callLater).
  template <class C, class R, class... A>
  void bindLater(const std::string& name, C* obj, R (C::*fn)(A...)) {
    add(name, obj, fn, true);
    table_.markLater(name);
  }
  template <class C, class R, class... A>
  void bindEarly(const std::string& name, C* obj, R (C::*fn)(A...)) {
    add(name, obj, fn, false);
  }
  // A method whose answer is JSON text already (large answers read often: the task list).
  template <class C, class... A>
  void bindEncoded(const std::string& name, C* obj, std::string (C::*fn)(A...)) {
    table_.addEncoded(name, [gate = gate_, obj, fn](const base::Json& args) -> base::Result<std::string> {
      if (auto e = gate()) return *e;
      return binding::callWith<std::string, std::string, std::decay_t<A>...>(
          args, [&](auto&&... xs) { return (obj->*fn)(std::forward<decltype(xs)>(xs)...); },
          [](std::string&& text) -> base::Result<std::string> { return std::move(text); },
          std::index_sequence_for<A...>{});
    });
  }

 private:
  template <class C, class R, class... A>
  void add(const std::string& name, C* obj, R (C::*fn)(A...), bool gated) {
    Gate gate = gated ? gate_ : Gate();
    table_.add(name, [gate, obj, fn](const base::Json& args) -> base::Result<base::Json> {
      if (gate) {
        if (auto e = gate()) return *e;
      }
      return binding::callWith<base::Json, R, std::decay_t<A>...>(
          args, [&](auto&&... xs) -> R { return (obj->*fn)(std::forward<decltype(xs)>(xs)...); },
          [](auto&& r) { return binding::toAnswer(std::forward<decltype(r)>(r)); }, std::index_sequence_for<A...>{});
    });
  }

  MethodTable& table_;
  Gate gate_;
};

}  // namespace velloran::app
