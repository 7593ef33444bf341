// One GET whose body goes straight into an open file at a given offset, the piece every fetch
// path is built from. The body is written only when the response is the one the caller wants
// (`accept`); otherwise the first bytes are kept for the error message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "relay/http_client.h"

namespace velloran::relay {

struct FileFetch {
  std::optional<base::Error> transportErr;  // before the headers, or while the body streamed
  std::optional<base::Error> writeErr;      // the file refused a write
  HttpResponse resp;                        // status and headers; body: at most 512 bytes, unaccepted only
  bool accepted = false;
  int64_t written = 0;
  bool overflow = false;  // the body went on past `limit`; nothing beyond it was written
};

struct FileFetchRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  int fd = -1;
  int64_t offset = 0;
  int64_t limit = -1;  // most bytes to take; -1: no limit
  std::function<bool(const HttpResponse&)> accept;
  // After each write: (file offset, bytes written there).
  std::function<void(int64_t, int64_t)> wrote;
};

FileFetch fetchIntoFile(const base::Context& ctx, HttpClient& client, const FileFetchRequest& r);

// Request headers: `base` first, then `extra`, an extra header replacing one of the same name.
std::vector<std::pair<std::string, std::string>> mergeHeaders(
    std::vector<std::pair<std::string, std::string>> base, const std::map<std::string, std::string>& extra);

}  // namespace velloran::relay
