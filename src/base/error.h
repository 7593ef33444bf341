// Errors are values. An Error is an immutable, cheaply copied chain of nodes: each node has the
// text a user or log sees, an optional typed payload, and an optional cause. Callers look for a
// payload anywhere in the chain (find<APIError>(), isCanceled()), so wrapping an error with more
// context never hides what it was.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velloran::base {

// The error every HTTP-level failure reported by the service becomes.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;

  // Message when non-empty, else Code, else "请求失败（HTTP <status>）".
  std::string text() const;
};

// Payload markers. Canceled and DeadlineExceeded come from a Context; Errno from a system call;
// CurlCode from the HTTP transport (kept as a plain number so base does not depend on curl).
struct Canceled {};
struct DeadlineExceeded {};
struct Errno {
  int code = 0;
};
struct CurlCode {
  int code = 0;
};
// A host name that the resolver could not turn into addresses.
struct NameNotResolved {};

class Error {
 public:
  Error() = delete;
  explicit Error(std::string message) : node_(std::make_shared<Node>(std::move(message))) {}

  // An error carrying a typed payload; its text is `message`.
  template <typename T>
  static Error withPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.mutableNode().payload = std::move(payload);
    return e;
  }

  // A payload and a cause together (a transport failure whose low-level reason is known).
  template <typename T>
  static Error withPayload(std::string message, T payload, const Error& cause) {
    Error e = withCause(std::move(message), cause);
    e.mutableNode().payload = std::move(payload);
    return e;
  }

  static Error api(APIError e);
  static Error api(int status, std::string code, std::string message) {
    return api(APIError{status, std::move(code), std::move(message)});
  }
  static Error canceled();
  static Error deadlineExceeded();
  // `what` names the failed operation ("open /x/y"); the text is "<what>: <strerror>".
  static Error fromErrno(int code, std::string_view what);

  // The "%w" of a format: text = prefix + ": " + cause text; the cause stays in the chain.
  static Error wrap(std::string_view prefix, const Error& cause);
  // A new top-level text that does not repeat the cause's text but keeps it in the chain.
  static Error withCause(std::string message, const Error& cause);

  const std::string& message() const { return node_->message; }
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // The first payload of type T found walking from this error down its causes.
  template <typename T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }
  template <typename T>
  bool has() const {
    return find<T>() != nullptr;
  }

 private:
  struct Node {
    explicit Node(std::string m) : message(std::move(m)) {}
    std::string message;
    std::any payload;
    std::shared_ptr<const Error> cause;
  };
  Node& mutableNode() { return const_cast<Node&>(*node_); }
  std::shared_ptr<const Node> node_;
};

inline const APIError* findAPIError(const Error& e) { return e.find<APIError>(); }
inline bool isCanceled(const Error& e) { return e.has<Canceled>(); }
inline bool isDeadline(const Error& e) { return e.has<DeadlineExceeded>(); }
// The first system errno in the chain, or 0.
inline int findErrno(const Error& e) {
  const Errno* p = e.find<Errno>();
  return p ? p->code : 0;
}
inline int findCurlCode(const Error& e) {
  const CurlCode* p = e.find<CurlCode>();
  return p ? p->code : 0;
}

// What the user can act on when the disk refused a write: "磁盘空间不足" (full, or over quota),
// "磁盘读写出错" (an I/O error), "磁盘为只读" or "没有写入权限"; nothing for any other failure.
std::optional<std::string> storageFaultWords(const Error& e);
// A write under `folder` that failed: worded by the fault and the folder ("磁盘空间不足（/x/y）"),
// `e` kept as the cause; `e` itself when it is no storage fault.
Error storageFault(const Error& e, std::string_view folder);

}  // namespace velloran::base
