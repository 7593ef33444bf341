#include "relay/ledger.h"

#include <map>

#include "base/text.h"

namespace velloran::relay {

using base::Json;

namespace {

const std::map<int, ClientError>& table() {
  // Each key repeats the Code inside its entry, and the two must agree. Entry 99 has to stay,
  // because clientErrorFor falls back on it with at(), which throws for a missing key.
  static const std::map<int, ClientError> t = {
      {1, {1, "素材未通过，请修改后重试", false}},
      {2, {2, "请求参数不合法，请检查提示词和参数", false}},
      {3, {3, "图片或视频规格不支持，请调整尺寸或时长", false}},
      {4, {4, "当前任务较多，请稍后重试", true}},
      {5, {5, "生成超时，请重试", true}},
      {6, {6, "账户余额不足，请充值", false}},
      {7, {7, "素材上传失败，请重试", true}},
      {8, {8, "D3服务异常，请稍后重试", true}},
      {9, {9, "服务暂时不可用，请稍后重试", true}},
      {99, {99, "未知错误，请稍后重试或联系客服", false}},
  };
  return t;
}

bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
bool endsWith(const std::string& s, std::string_view p) {
  // The size test comes first because the unsigned subtraction would wrap round for a text shorter
  // than the suffix.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// A ledger answer decides whether a job is created: one that does not decode must never pass as
// "nothing there" (that creates a second job). It is an error, which callers treat as unavailable.
base::Error undecodable(const base::Error& why) { return base::Error::withCause("服务器响应解析失败", why); }
// For an answer that is valid JSON but not an object, where there is no underlying error to
// attach.
base::Error undecodable() { return base::Error("服务器响应解析失败"); }

// An optional text field of a ledger answer: absent or null is empty, another type an error.
base::Result<std::string> optionalText(const Json& j, const char* key) {
  return base::stringField(j, key).orDefault("");
}

}  // namespace

std::string ClientError::String() const {
  if (Code == 0) return "";
  return "E" + std::to_string(Code) + " " + Message;
}

ClientError clientErrorFor(int code) {
  auto it = table().find(code);
  // The fallback carries its own number, so an unlisted code 42 is shown as E99 and the 42 is
  // lost.
  return it == table().end() ? table().at(99) : it->second;
}

SubmitErrorClass ClassifySubmitError(const std::optional<base::Error>& err) {
  if (!err) return SubmitErrorClass::None;
  if (const base::APIError* api = base::findAPIError(*err)) {
    switch (api->Status) {
      // These statuses say that the request was turned down, so no job was made. The rest, such as
      // 409 or 502, and errors without an API status, such as a broken connection, leave that
      // open: the job may exist.
      case 400: case 401: case 402: case 403: case 404: case 413: case 415: case 422: case 429:
        return SubmitErrorClass::Rejected;
      default:
        return SubmitErrorClass::Unknown;
    }
  }
  return SubmitErrorClass::Unknown;
}

ClaimAction claimActionOf(const SubmissionClaim& c) {
  // Action words are compared exactly, without trimming or lower-casing.
  if (c.Action == "reuse" && !c.TaskID.empty()) return ClaimAction::Reuse;
  if (c.Action == "pending") return ClaimAction::Pending;
  return ClaimAction::New;
}

ClientError SubmitClientError(int status, const std::string& rawCode) {
  const std::string code = base::toLowerASCII(base::trimSpace(rawCode));
  int c;
  // The error word is tested before the HTTP status because it says more: status 400 with
  // "pool_busy" gives 4, which may be retried, where the status alone would give 2.
  if (startsWith(code, "insufficient_") || code == "quota_exhausted") {
    c = 6;
  } else if (startsWith(code, "content_rejected")) {
    c = 1;
  } else if (startsWith(code, "invalid_request")) {
    c = 2;
  } else if (startsWith(code, "spec_invalid")) {
    c = 3;
  } else if (endsWith(code, "_busy")) {
    c = 4;
  } else if (startsWith(code, "credential_")) {
    c = 9;
  } else if (status == 402) {
    c = 6;
  } else if (status == 429) {
    c = 4;
  } else if (status == 400 || status == 422) {
    c = 2;
  } else if (status == 401 || status == 403) {
    c = 9;
  } else if (status < 500) {
    c = 99;
  } else {
    c = 8;
  }
  return clientErrorFor(c);
}

ClientError ClientErrorFromRaw(const std::string& raw) {
  std::string s = base::trimSpace(raw);
  if (s.empty()) return clientErrorFor(99);
  // The letter is optional, so "E4", "e4" and "4" are the same code. A word starting with e loses
  // it as well, which does not disturb the suffix tests below.
  if (s[0] == 'E' || s[0] == 'e') s.erase(0, 1);
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) {
    // Zeros alone mean no error: the result has code 0, and its String() is empty.
    if (s.find_first_not_of('0') == std::string::npos) return ClientError{};
    // Nine digits always fit an int; longer text could make stoi throw, so it gets the unknown
    // entry instead.
    if (s.size() > 9) return clientErrorFor(99);
    return clientErrorFor(std::stoi(s));
  }
  if (startsWith(s, "content_rejected")) return clientErrorFor(1);
  if (startsWith(s, "invalid_request")) return clientErrorFor(2);
  if (startsWith(s, "spec_invalid")) return clientErrorFor(3);
  if (endsWith(s, "_busy")) return clientErrorFor(4);
  if (endsWith(s, "_timeout")) return clientErrorFor(5);
  if (endsWith(s, "_error")) return clientErrorFor(8);
  if (startsWith(s, "credential_") || startsWith(s, "quota_")) return clientErrorFor(9);
  return clientErrorFor(99);
}

base::Result<SubmissionClaim> Ledger::Claim(const base::Context& ctx, const std::string& clientKey,
                                            const std::string& fingerprint) {
  Json body{{"clientKey", clientKey}};
  if (!fingerprint.empty()) body["fingerprint"] = fingerprint;
  Json out = Json::object();
  if (auto st = t_.call(ctx, Auth::kBFF, "POST", "/bff/submissions/claim", body, &out); !st)
    return st.error();
  return decodeSubmissionClaim(out);
}

base::Result<SubmissionClaim> decodeSubmissionClaim(const Json& out) {
  if (!out.is_object()) return undecodable();
  // The action must be present. If a missing one were read as empty text, claimActionOf would
  // answer New and a second job could be created.
  auto action = base::stringField(out, "action").required();
  if (!action) return undecodable(action.error());
  auto taskID = optionalText(out, "taskId");
  if (!taskID) return undecodable(taskID.error());
  return SubmissionClaim{std::move(*action), std::move(*taskID)};
}

base::Status Ledger::Complete(const base::Context& ctx, const std::string& clientKey,
                              const std::string& taskID) {
  return t_.call(ctx, Auth::kBFF, "POST", "/bff/submissions/complete",
                Json{{"clientKey", clientKey}, {"taskId", taskID}}, nullptr);
}

base::Status Ledger::Release(const base::Context& ctx, const std::string& clientKey) {
  return t_.call(ctx, Auth::kBFF, "POST", "/bff/submissions/release", Json{{"clientKey", clientKey}},
                nullptr);
}

base::Result<SubmissionLookup> Ledger::Lookup(const base::Context& ctx, const std::string& clientKey) {
  Json out = Json::object();
  if (auto st = t_.call(ctx, Auth::kBFF, "GET", "/bff/submissions/" + escapeSegment(clientKey),
                       std::nullopt, &out);
      !st) {
    return st.error();
  }
  return decodeSubmissionLookup(out);
}

base::Result<SubmissionLookup> decodeSubmissionLookup(const Json& out) {
  if (!out.is_object()) return undecodable();
  // A missing `found` is an error and not false, since false would tell the caller that no
  // submission is recorded.
  auto found = base::boolField(out, "found").required();
  if (!found) return undecodable(found.error());
  SubmissionLookup l;
  l.Found = *found;
  // The three texts may be absent or null and are then empty, but one of a wrong type fails the
  // whole lookup.
  for (auto [key, field] : {std::pair{"taskId", &l.TaskID}, {"state", &l.State}, {"serverStatus", &l.ServerStatus}}) {
    auto v = optionalText(out, key);
    if (!v) return undecodable(v.error());
    *field = std::move(*v);
  }
  return l;
}

}  // namespace velloran::relay
