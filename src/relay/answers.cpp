/*
 * Turns a refused HTTP answer into an APIError. parseError takes the code and message from a JSON
 * body, shortens the message, and asks statusText for a phrase when no message is left. A body
 * that does not parse leaves the code empty and gets the phrase alone.
 */
#include "relay/answers.h"

#include "base/json.h"
#include "base/text.h"

namespace velloran::relay {

using base::APIError;
using base::Json;

std::string statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The top-level message is read first, and a nested error object overrides it only with a message
// of its own: {"message":"a","error":{"code":"x"}} gives code x and message a.
APIError parseError(int status, const std::string& body) {
  APIError e{status, "", ""};
  auto doc = base::parseJson(body);
  if (doc) {
    e.Message = base::trimmedString(*doc, "message");
    bool fromObject = false;
    if (const Json* err = base::optObject(*doc, "error")) {
      const std::string code = base::optString(*err, "code").value_or("");
      const std::string msg = base::optString(*err, "message").value_or("");
      if (!code.empty() || !msg.empty()) {
        fromObject = true;
        e.Code = code;
        if (!msg.empty()) e.Message = msg;
      }
    }
    // Here "error" may be a plain string, which is taken as the code; an object that gave a code
    // or message has already settled it.
    if (!fromObject) {
      if (auto code = base::optString(*doc, "error")) e.Code = *code;
    }
  }
  // A service message is shown to the user: never a page of text.
  e.Message = base::trimErrText(e.Message);
  // Tested after trimming, so a message that trimming empties also gets the phrase. A status that
  // statusText does not list leaves it empty.
  if (e.Message.empty()) e.Message = statusText(status);
  // Replaces whatever the body said; the code from the body is kept.
  if (status == 429) e.Message = "操作过于频繁，请等 1 分钟后再试";
  return e;
}

}  // namespace velloran::relay
