/*
 * Answers HTTP requests for a body of known size, with conditional requests and byte ranges, in
 * two steps. serveContent first decides everything that goes into the head: status, headers, exact
 * content length and a list of parts, each an optional text prefix plus a slice of the source.
 * streamBody then walks those parts, reading the slices through ContentSource::readAt and passing
 * them to the sink. Both steps need the same source, because the promised length comes from its
 * size. Memory, static data and open files differ only in how they implement readAt.
 */
#include "shell/file_serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/http_date.h"
#include "base/mime.h"
#include "base/text.h"

namespace velloran::shell {

using base::Error;

base::Result<size_t> MemorySource::readAt(int64_t offset, char* buf, size_t n) {
  // Reading at or past the end gives 0 bytes, not an error. The test also keeps the subtraction
  // below from going negative and turning into a huge size_t.
  if (offset >= size()) return size_t{0};
  n = std::min<size_t>(n, static_cast<size_t>(size() - offset));
  std::memcpy(buf, data_.data() + offset, n);
  return n;
}

base::Result<size_t> StaticSource::readAt(int64_t offset, char* buf, size_t n) {
  if (offset >= size()) return size_t{0};
  n = std::min<size_t>(n, static_cast<size_t>(size() - offset));
  std::memcpy(buf, data_.data() + offset, n);
  return n;
}

base::Result<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat check then turns
  // away whatever is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::fromErrno(errno, "open " + path);
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return Error("not a regular file: " + path);
  }
  // Size and time are taken once here from the open descriptor, so they describe this very file
  // even if the path is replaced later.
  return std::unique_ptr<FileSource>(new FileSource(fd, sb.st_size, sb.st_mtim.tv_sec));
}

FileSource::~FileSource() { ::close(fd_); }

// pread takes its own offset and leaves the descriptor's position alone, so reads may come in any
// order. Fewer than n bytes may come back, and callers must loop.
base::Result<size_t> FileSource::readAt(int64_t offset, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::fromErrno(errno, "read");
  }
}

std::string ServeResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::toLowerASCII(k) == base::toLowerASCII(name)) return v;
  }
  return "";
}

namespace {

struct ByteRange {
  int64_t start;
  int64_t length;
};

enum class RangeParse { kOk, kInvalid, kNoOverlap };

std::string trimOWS(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<int64_t> parseDigits(std::string_view s) {
  // 18 digits stay below 10^18, which fits int64_t, so the sum below cannot overflow. Signs and
  // inner spaces are refused by the digit test.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "bytes=0-99,200-,-50" against a body of `size` bytes.
RangeParse parseRanges(std::string_view spec, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (spec.substr(0, kPrefix.size()) != kPrefix) return RangeParse::kInvalid;
  bool noOverlap = false;
  std::string_view rest = spec.substr(kPrefix.size());
  while (true) {
    const size_t comma = rest.find(',');
    std::string item = trimOWS(rest.substr(0, comma));
    // Empty items are skipped, so "bytes=0-1,,5-6" gives two ranges; a list of nothing but empty
    // items ends as kInvalid.
    if (!item.empty()) {
      const size_t dash = item.find('-');
      if (dash == std::string::npos) return RangeParse::kInvalid;
      const std::string first = trimOWS(std::string_view(item).substr(0, dash));
      const std::string last = trimOWS(std::string_view(item).substr(dash + 1));
      if (first.empty()) {
        // Suffix range: the last N bytes.
        auto n = parseDigits(last);
        if (!n) return RangeParse::kInvalid;
        // An empty body has no last bytes to give: a 206 would have to name the range "0--1".
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          // With size 1000, "-50" gives start 950 and length 50. With size 30 it is cut to the
          // whole body, start 0 and length 30.
          const int64_t len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        auto start = parseDigits(first);
        if (!start) return RangeParse::kInvalid;
        std::optional<int64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          if (!end || *end < *start) return RangeParse::kInvalid;
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          // Ends are inclusive and cut to the last byte. With size 1000, "200-" gives 800 bytes
          // from 200, and "900-5000" gives 100 bytes from 900.
          const int64_t stop = end ? std::min(*end, size - 1) : size - 1;
          out.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Ranges beyond the end are dropped silently as long as another one overlaps the body;
  // kNoOverlap is left for the case where none does.
  if (out.empty() && noOverlap) return RangeParse::kNoOverlap;
  if (out.empty()) return RangeParse::kInvalid;
  return RangeParse::kOk;
}

bool isETag(std::string_view s) { return !s.empty() && (s[0] == '"' || s.substr(0, 2) == "W/"); }

// We serve no entity tags, so a list of tags never matches; only "*" (any current entity) does.
bool anyTagMatches(std::string_view list) {
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    // On the last item comma is npos, and the resulting huge count is cut by substr to the rest of
    // the list.
    if (trimOWS(list.substr(start, comma - start)) == "*") return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

ServeResponse plain(int status, std::string text) {
  ServeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.text = std::move(text);
  r.contentLength = static_cast<int64_t>(r.text.size());
  return r;
}

const char* statusText(int status) {
  switch (status) {
    case 304: return "";
    case 412: return "412 precondition failed";
    case 416: return "416 requested range not satisfiable";
    default: return "";
  }
}

}  // namespace

ServeResponse serveContent(const ServeRequest& req, std::string_view name, std::time_t modTime,
                           ContentSource& src, std::string contentType) {
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  const int64_t size = src.size();
  const std::string lastModified = modTime > 0 ? base::formatHTTPDate(modTime) : "";

  // Preconditions, in the order HTTP gives them.
  const std::string ifMatch = req.header("If-Match");
  // An If-Match header takes precedence, so If-Unmodified-Since is looked at only without it. A
  // list of concrete tags therefore ends in 412 here.
  if (!ifMatch.empty()) {
    if (!anyTagMatches(ifMatch)) return plain(412, statusText(412));
  } else if (modTime > 0) {
    // A missing or unreadable date leaves the condition out instead of failing the request.
    if (auto ius = base::parseHTTPDate(req.header("If-Unmodified-Since")); ius && modTime > *ius) {
      return plain(412, statusText(412));
    }
  }
  bool notModified = false;
  const std::string ifNoneMatch = req.header("If-None-Match");
  // If-None-Match likewise switches If-Modified-Since off, even when its tags do not match: the
  // request then goes on to the full answer.
  if (!ifNoneMatch.empty()) {
    if (anyTagMatches(ifNoneMatch)) {
      if (!getOrHead) return plain(412, statusText(412));
      notModified = true;
    }
  } else if (getOrHead && modTime > 0) {
    if (auto ims = base::parseHTTPDate(req.header("If-Modified-Since")); ims && modTime <= *ims) {
      notModified = true;
    }
  }
  if (notModified) {
    ServeResponse r;
    r.status = 304;
    if (!lastModified.empty()) r.headers.emplace_back("Last-Modified", lastModified);
    return r;
  }

  // Content type: the caller's, else by extension, else sniffed.
  if (contentType.empty()) contentType = base::mimeTypeByExtension(name);
  if (contentType.empty()) {
    // The first 512 bytes at most are sniffed; a shorter body passes just what was read.
    char head[512];
    auto n = src.readAt(0, head, sizeof head);
    if (!n) return plain(500, "读取失败");
    contentType = base::sniffContentType(std::string_view(head, *n));
  }

  std::string rangeHeader = req.header("Range");
  if (!rangeHeader.empty() && getOrHead) {
    // If-Range: keep the range only while the representation is the one the client has.
    const std::string ifRange = trimOWS(req.header("If-Range"));
    if (!ifRange.empty()) {
      bool same = false;
      if (!isETag(ifRange) && modTime > 0) {
        auto when = base::parseHTTPDate(ifRange);
        // The date must be equal, not merely as late: a range from another version would be joined
        // to bytes the client already holds. An entity tag cannot match here, so it leads to the
        // whole body.
        same = when && *when == modTime;
      }
      if (!same) rangeHeader.clear();
    }
  } else {
    rangeHeader.clear();
  }

  ServeResponse r;
  r.headOnly = req.method == "HEAD";
  if (!lastModified.empty()) r.headers.emplace_back("Last-Modified", lastModified);
  r.headers.emplace_back("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    RangeParse pr = parseRanges(rangeHeader, size, ranges);
    if (pr != RangeParse::kOk) {
      ServeResponse e = plain(416, statusText(416));
      // Tells the client the real size, so that it can ask again with a range that fits. A
      // malformed header gets this answer too.
      e.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return e;
    }
    // With size 100, "0-59,50-99" adds up to 110, so the ranges are dropped and the whole body
    // goes out with status 200.
    int64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    // Ranges that add up to more than the whole body are not worth honouring.
    if (total > size) ranges.clear();
  }

  if (ranges.empty()) {
    r.status = 200;
    r.headers.emplace_back("Content-Type", contentType);
    r.parts.push_back({"", 0, size});
    r.contentLength = size;
    return r;
  }
  r.status = 206;
  if (ranges.size() == 1) {
    const auto& br = ranges[0];
    r.headers.emplace_back("Content-Type", contentType);
    // The header names the last byte inclusively, hence the minus one: start 950 and length 50 of
    // 1000 become "bytes 950-999/1000".
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                                std::to_string(br.start + br.length - 1) + "/" +
                                                std::to_string(size));
    r.parts.push_back({"", br.start, br.length});
    r.contentLength = br.length;
    return r;
  }
  const std::string boundary = base::randomHex(16);
  r.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
  int64_t length = 0;
  bool first = true;
  for (const auto& br : ranges) {
    // The line break before a boundary belongs to the delimiter, not to the preceding part's data,
    // so the first part has none.
    std::string prefix = first ? "" : "\r\n";
    first = false;
    prefix += "--" + boundary + "\r\nContent-Type: " + contentType + "\r\nContent-Range: bytes " +
              std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
              std::to_string(size) + "\r\n\r\n";
    // Content-Length must count the part headers as well as the data, so it is added up from the
    // very strings that will be sent.
    length += static_cast<int64_t>(prefix.size()) + br.length;
    r.parts.push_back({std::move(prefix), br.start, br.length});
  }
  r.trailer = "\r\n--" + boundary + "--\r\n";
  r.contentLength = length + static_cast<int64_t>(r.trailer.size());
  return r;
}

// Sends what serveContent laid out and stops at the first failure, when part of the body may
// already be out. headOnly is not consulted here, so leaving out the body for HEAD is up to the
// caller.
base::Status streamBody(const ServeResponse& resp, ContentSource& src,
                        const std::function<bool(const char*, size_t)>& sink) {
  if (!resp.text.empty()) {
    if (!sink(resp.text.data(), resp.text.size())) return Error("client went away");
    return {};
  }
  std::vector<char> buf(256 * 1024);
  for (const BodyPart& p : resp.parts) {
    if (!p.prefix.empty() && !sink(p.prefix.data(), p.prefix.size())) return Error("client went away");
    int64_t off = p.offset, left = p.length;
    while (left > 0) {
      // Never asks for more than the part has left, so a file that has grown since the open cannot
      // push extra bytes past the promised length.
      auto n = src.readAt(off, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (!n) return n.error();
      // Zero bytes with some still owed means the end came early. Without this exit the loop would
      // spin forever, since left would no longer fall.
      if (*n == 0) return Error("file shrank while being served");
      if (!sink(buf.data(), *n)) return Error("client went away");
      off += static_cast<int64_t>(*n);
      left -= static_cast<int64_t>(*n);
    }
  }
  if (!resp.trailer.empty() && !sink(resp.trailer.data(), resp.trailer.size())) {
    return Error("client went away");
  }
  return {};
}

}  // namespace velloran::shell
