/*
 * Turns a script into one streamed chat request and gathers the reply's text fragments into a
 * single string. `Parse` builds the body and lets the client push body pieces through callbacks
 * into a `StreamedContent`, which cuts them into lines and appends each line's text. Pieces may
 * break anywhere, so an unfinished line waits in `pending_` for the next `feed`, and `finish` must
 * follow the last one. The first failure is kept in `error_` and stops further reading; `Parse`
 * then ranks HTTP status, stream error and transport error to choose what it returns.
 */
#include "relay/storyboard.h"

#include "base/json.h"
#include "base/text.h"
#include "relay/scrub.h"

namespace velloran::relay {

using base::Error;
using base::Json;

// Any mode other than the two fixed ones, "smart" included, falls through to the last pair: "
// fixed_15 " with "expensive" gives "sb-v14-gpt-15s", while "fixed_20" gives "sb-v14".
std::string storyboardModel(const std::string& durationMode, const std::string& quality) {
  std::string mode = base::trimSpace(durationMode);
  if (mode.empty()) mode = "smart";
  const bool expensive = quality == "expensive";
  if (mode == "fixed_15") return expensive ? "sb-v14-gpt-15s" : "sb-v14-15s";
  if (mode == "fixed_30") return expensive ? "sb-v14-gpt-30s" : "sb-v14-30s";
  return expensive ? "sb-v14-gpt" : "sb-v14";
}

bool StreamedContent::feed(std::string_view bytes) {
  if (error_) return false;
  if (pending_.capacity() < kFirstLine) pending_.reserve(kFirstLine);
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const size_t take = nl == std::string_view::npos ? bytes.size() : nl;
    // Checked before appending, so `pending_` never holds more than the limit; a line of exactly 8
    // MiB still passes.
    if (pending_.size() + take > kLongestLine) {
      error_ = Error("单行数据超过 8 MiB");
      return false;
    }
    pending_.append(bytes.substr(0, take));
    // No newline left: the tail stays for the next call. "ab\ncd" then "e\n" yields the lines "ab"
    // and "cde".
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    std::string l = std::move(pending_);
    pending_.clear();
    if (!line(l)) return false;
  }
  return true;
}

bool StreamedContent::finish() {
  if (error_) return false;
  if (pending_.empty()) return true;
  std::string l = std::move(pending_);
  pending_.clear();
  return line(l);
}

bool StreamedContent::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  constexpr std::string_view kData = "data: ";
  if (l.substr(0, kData.size()) != kData) return true;
  const std::string payload = base::trimSpace(std::string(l.substr(kData.size())));
  if (payload.empty() || payload == "[DONE]") return true;
  auto chunk = base::parseJson(payload);
  if (!chunk || !chunk->is_object()) return true;
  // Tested before `choices`, so a chunk carrying both adds no content.
  if (const Json* err = base::optObject(*chunk, "error")) {
    error_ = Error("解析服务：" + base::optString(*err, "message").value_or(""));
    serviceError_ = true;
    return false;
  }
  if (const Json* choices = base::optArray(*chunk, "choices")) {
    for (const Json& c : *choices) {
      const Json* delta = base::optObject(c, "delta");
      if (delta) content_ += base::optString(*delta, "content").value_or("");
    }
  }
  return true;
}

base::Result<std::string> Storyboard::Parse(const base::Context& ctx, const std::string& script,
                                            const std::string& durationMode, const std::string& quality) {
  // Normalised here as well because the mode itself is sent in the body, where an unrecognised
  // value goes out unchanged.
  std::string mode = base::trimSpace(durationMode);
  if (mode.empty()) mode = "smart";
  Json body = Json::object();
  body["model"] = storyboardModel(mode, quality);
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", script}}});
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  body["response_format"] = Json{{"type", "json_object"}};
  body["duration_mode"] = mode;
  body["metadata"] = Json{{"duration_mode", mode}};

  auto sk = t_.skTokenOrErr();
  if (!sk) return sk.error();
  HttpRequest req = t_.newJSONRequest("POST", "/v1/chat/completions", body);
  req.headers.emplace_back("Authorization", "Bearer " + *sk);
  StreamedContent stream;
  int status = 0;
  bool answered = false;
  std::string errorBody;
  req.onResponse = [&](const HttpResponse& r) {
    answered = true;
    status = r.status;
    return true;
  };
  req.onBody = [&](std::string_view piece) {
    if (status < 200 || status > 299) {
      // An error answer: only its first 4 KiB say anything.
      errorBody.append(piece.substr(0, 4096 - std::min<size_t>(4096, errorBody.size())));
      // With 4000 bytes held, at most 96 more are taken; reaching 4096 returns false, as nothing
      // further is needed.
      return errorBody.size() < 4096;
    }
    return stream.feed(piece);
  };
  std::shared_ptr<HttpClient> client = t_.streamClient();
  auto resp = client->Do(ctx, req);
  // An answer without a body byte never reached onResponse: its status comes with the result (or
  // with the failure that came after its headers).
  if (!answered) {
    if (resp) {
      status = resp->status;
      answered = true;
    } else if (const BodyReadFailed* f = resp.error().find<BodyReadFailed>()) {
      status = f->status;
      answered = true;
    }
  }
  if (!resp && !answered) return SafeErr(resp.error(), "无法连接服务器");
  // Comes before the check of `resp`, so an error status is reported even when the transfer also
  // failed.
  if (status < 200 || status > 299) return Error::api(parseError(status, errorBody));
  // The stream's own error goes first: it says why reading stopped, which a failed `resp` may not.
  if (stream.serviceError()) return *stream.error();
  if (stream.error()) return Error::withCause("读取解析结果失败：" + stream.error()->message(), *stream.error());
  if (!resp) return Error::withCause("读取解析结果失败：" + resp.error().message(), resp.error());
  // Reached only after a complete transfer, so a line cut off by a broken connection is not parsed
  // as the last one.
  if (!stream.finish()) {
    if (stream.serviceError()) return *stream.error();
    return Error::withCause("读取解析结果失败：" + stream.error()->message(), *stream.error());
  }
  std::string text = base::trimSpace(stream.content());
  if (text.empty()) return Error("解析服务未返回内容");
  return text;
}

}  // namespace velloran::relay
