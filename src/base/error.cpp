/*
 * Builds error values that pair a readable text with a typed payload or a cause, and words disk
 * failures for the user. Because wrapping keeps the cause, storageFault can recognise an errno
 * deep in a chain, and its own result still answers findErrno.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace velloran::base {

std::string APIError::text() const {
  if (!Message.empty()) return Message;
  if (!Code.empty()) return Code;
  return "请求失败（HTTP " + std::to_string(Status) + "）";
}

Error Error::api(APIError e) {
  // Taken before `e` is moved from, since the move may empty the strings it reads.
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
  // An empty `what` leaves the system's text alone, without a leading colon.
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
  // This node was just created and has no other owner yet, so writing to it alters no other Error.
  e.mutableNode().cause = std::make_shared<const Error>(cause);
  return e;
}

std::optional<std::string> storageFaultWords(const Error& e) {
  // Without an errno in the chain this is 0, which takes the default.
  switch (findErrno(e)) {
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间不足";
    case EIO:
      return "磁盘读写出错";
    case EROFS:
      return "磁盘为只读";
    case EACCES:
    case EPERM:
      return "没有写入权限";
    default:
      return std::nullopt;
  }
}

Error storageFault(const Error& e, std::string_view folder) {
  auto words = storageFaultWords(e);
  if (!words) return e;
  std::string text = *words;
  if (!folder.empty()) text += "（" + std::string(folder) + "）";
  return Error::withCause(std::move(text), e);
}

}  // namespace velloran::base
