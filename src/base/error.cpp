/*
 * Builds errors whose text or chain takes some assembly. Plain failures pair their text with a
 * typed payload, while wrap composes a text and leaves the linking to withCause, so find() still
 * reaches the payloads of the cause.
 */
#include "base/error.h"

#include <cstring>
#include <string>

namespace velloran::base {

std::string APIError::text() const {
  if (!Message.empty()) return Message;
  if (!Code.empty()) return Code;
  return "请求失败（HTTP " + std::to_string(Status) + "）";
}

Error Error::api(APIError e) {
  // Taken before e is moved into the payload, which would empty its strings.
  std::string text = e.text();
  return withPayload(std::move(text), std::move(e));
}

Error Error::canceled() { return withPayload(std::string("context canceled"), Canceled{}); }

Error Error::deadlineExceeded() {
  return withPayload(std::string("context deadline exceeded"), DeadlineExceeded{});
}

Error Error::fromErrno(int code, std::string_view what) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += s;
  return withPayload(std::move(text), Errno{code});
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  // Changing the node is allowed only because e was just created and shares it with no other
  // Error.
  e.mutableNode().cause = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace velloran::base
