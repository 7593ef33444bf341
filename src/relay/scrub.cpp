#include "relay/scrub.h"

#include <cerrno>

#include <re2/re2.h>

#include "base/text.h"

namespace velloran::relay {

using base::Error;

namespace {

// libcurl's numeric results that carry a transport failure's kind (see curl/curl.h). Kept as
// numbers so that wording an error does not need the transport library.
enum CurlKind : int {
  kUnsupportedProtocol = 1,
  kCouldntResolveProxy = 5,
  kCouldntResolveHost = 6,
  kCouldntConnect = 7,
  kNotBuiltIn = 4,
  kOperationTimedOut = 28,
  kSendError = 55,
  kRecvError = 56,
};

enum class Failure { kTimeout, kUnreachablePeer, kNoRoute, kOther };

bool isTimeoutOrUnsupported(const Error& err) {
  if (base::isDeadline(err)) return true;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* en = e->find<base::Errno>()) {
      int c = en->code;
      if (c == ETIMEDOUT || c == ENOSYS || c == ENOTSUP || c == EOPNOTSUPP) return true;
    }
  }
  int cc = base::findCurlCode(err);
  return cc == kOperationTimedOut || cc == kUnsupportedProtocol || cc == kNotBuiltIn;
}

// What the system itself reported, when it reported anything.
Failure systemFailure(const Error& err) {
  if (err.has<base::NameNotResolved>()) return Failure::kNoRoute;
  switch (base::findErrno(err)) {
    case ECONNREFUSED: case ECONNRESET: case EHOSTDOWN: return Failure::kUnreachablePeer;
    case EHOSTUNREACH: case ENETUNREACH: return Failure::kNoRoute;
    default: return Failure::kOther;
  }
}

// libcurl's code alone. "Couldn't connect" is what it says for every failed dial, whatever the
// reason, so it only decides when the system said nothing more precise.
Failure curlFailure(const Error& err) {
  switch (base::findCurlCode(err)) {
    case kCouldntResolveHost: case kCouldntResolveProxy: return Failure::kNoRoute;
    // curl reports a reset connection as a failed send or receive.
    case kCouldntConnect: case kSendError: case kRecvError: return Failure::kUnreachablePeer;
    default: return Failure::kOther;
  }
}

Failure classify(const Error& err) {
  if (isTimeoutOrUnsupported(err)) return Failure::kTimeout;
  if (Failure f = systemFailure(err); f != Failure::kOther) return f;
  return curlFailure(err);
}

// The words a transport's own error texts use. The first group is what every stack says; the
// rest is what libcurl and the C library print on this platform.
constexpr std::string_view kWords[] = {
    "proxyconnect", "dial tcp", "dial udp", "dial unix", "connectex", "wsarecv", "wsasend",
    "getpeername", "connection refused", "connection reset", "no such host", "i/o timeout",
    "context deadline exceeded", "client.timeout", "127.0.0.1", "localhost", "::1", "0.0.0.0",
    // platform: shared-library path prefix and the transport's own failure phrases
    "/usr/lib/", "failed to connect to", "could not resolve host", "could not resolve proxy",
    "couldn't connect to server", "recv failure", "send failure", "no route to host",
    "network is unreachable", "connection timed out", "operation timed out",
};

struct Patterns {
  std::unique_ptr<RE2> url, schemeCred, apiKey, jwt, ipv4;
  Patterns() {
    url = std::make_unique<RE2>(R"((?i)https?://[^\s"'<>]+)");
    schemeCred = std::make_unique<RE2>(R"(\b[A-Za-z]{2,10}[0-9]{0,4}:[A-Za-z0-9._-]{16,})");
    apiKey = std::make_unique<RE2>(R"(\bsk-[A-Za-z0-9_-]{8,})");
    jwt = std::make_unique<RE2>(R"(\beyJ[A-Za-z0-9._-]{16,})");
    ipv4 = std::make_unique<RE2>(R"((?i)\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b)");
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

std::string replaceFold(std::string_view text, std::string_view word, std::string_view replacement) {
  if (word.empty()) return std::string(text);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool match = i + word.size() <= text.size();
    for (size_t k = 0; match && k < word.size(); ++k) {
      match = lower(text[i + k]) == lower(word[k]);
    }
    if (match) {
      out.append(replacement);
      i += word.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string collapseStars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool prevStar = false;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = base::decodeUtf8(text, i);
    i += len;
    if (cp == '*') {
      if (!prevStar) out.push_back('*');
      prevStar = true;
      continue;
    }
    prevStar = false;
    base::appendUtf8(out, cp == base::kInvalidCodePoint ? U'\uFFFD' : cp);
  }
  return out;
}

std::string ScrubErrMsg(std::string_view text) {
  std::string s = base::trimSpace(text);
  for (std::string_view w : kWords) s = replaceFold(s, w, std::string(w.size(), '*'));
  const Patterns& p = patterns();
  RE2::GlobalReplace(&s, *p.url, "[已隐藏]");
  RE2::GlobalReplace(&s, *p.schemeCred, "[已隐藏]");
  RE2::GlobalReplace(&s, *p.apiKey, "[已隐藏]");
  RE2::GlobalReplace(&s, *p.jwt, "[已隐藏]");
  RE2::GlobalReplace(&s, *p.ipv4, "***");
  return collapseStars(s);
}

Error SafeErr(const Error& err, std::string_view context) {
  std::string ctx = base::trimSpace(context);
  if (ctx.empty()) ctx = "网络请求失败，请稍后重试";
  std::string head;
  switch (classify(err)) {
    case Failure::kTimeout: head = ctx + ": 请求超时，请稍后重试"; break;
    case Failure::kUnreachablePeer: head = ctx + ": 无法连接到服务器，请检查网络后重试"; break;
    case Failure::kNoRoute: head = ctx + ": 服务器解析失败，请稍后重试"; break;
    case Failure::kOther: head = ctx + ": 请求失败，请稍后重试 (debug=" + ScrubErrMsg(err.message()) + ")"; break;
  }
  return Error::wrap(head, err);
}

std::optional<Error> SafeErr(const std::optional<Error>& err, std::string_view context) {
  if (!err) return std::nullopt;
  return SafeErr(*err, context);
}

}  // namespace velloran::relay
