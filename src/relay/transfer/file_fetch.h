// One GET whose body goes straight into an open file at a given offset, the piece every fetch
// path is built from. The body is written only when the response is the one the caller wants
// (`accept`); otherwise the first bytes are kept for the error message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  bool cut = false;       // `claim` gave up the rest: the range's end was lowered while it ran
  int64_t discarded = 0;  // body bytes that arrived past such an end and were dropped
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
  // Before each write: how many of n bytes at the file offset are still this transfer's to write
  // (fewer ends it). Lets another transfer take over the upper part of a range in flight without
  // either writing a byte the other owns.
  std::function<int64_t(int64_t at, int64_t n)> claim;
};

FileFetch fetchIntoFile(const base::Context& ctx, HttpClient& client, const FileFetchRequest& r);

// One ranged GET of bytes [first, last] into the file at `first`. Only a 206 whose Content-Range
// starts at `first` is written, and never past `last`. The outcome says how the attempt fell short
// so that each caller keeps its own retry policy (the same range again, or another source for the
// missing rest).
enum class RangedOutcome {
  kComplete,    // the whole range was written
  kTransport,   // no answer, or the body broke off (bytes before the break are written)
  kWrongRange,  // a 206 for some other range: nothing written
  kAPIError,    // any other status: nothing written
  kOverflow,    // the body went on past the range: its bytes are not to be trusted
  kWriteError,  // the file refused a write
  kShort,       // the body ended before the range did
};

struct RangedAttempt {
  RangedOutcome outcome = RangedOutcome::kComplete;
  int64_t written = 0;
  int64_t discarded = 0;           // arrived past a lowered end, not written
  int status = 0;                  // the answer's HTTP status, 0 without one
  std::optional<base::Error> err;  // unless complete
};

struct RangedRequest {
  std::string url;
  std::map<std::string, std::string> headers;  // the source's own, over the defaults
  int fd = -1;
  int64_t first = 0, last = -1;
  std::string_view unreachable;  // how a transport failure is worded to the user
  std::function<void(int64_t, int64_t)> wrote;
  // As FileFetchRequest::claim: a range whose end is lowered while it runs is complete at that end.
  std::function<int64_t(int64_t, int64_t)> claim;
};

RangedAttempt rangedAttempt(const base::Context& ctx, HttpClient& client, const RangedRequest& r);

// Request headers: `base` first, then `extra`, an extra header replacing one of the same name.
std::vector<std::pair<std::string, std::string>> mergeHeaders(
    std::vector<std::pair<std::string, std::string>> base, const std::map<std::string, std::string>& extra);

}  // namespace velloran::relay
