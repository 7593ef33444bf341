/*
 * Checks how a method, request headers, a modification time and a file name turn into a status,
 * response headers and a body. Fixture hands its headers to serveContent through a lookup
 * function, and the body helper then streams the resulting response from the same source it was
 * made for, so ranges are checked by the bytes that really come out. The last test turns HTTP
 * dates into times and back without serving anything.
 */
#include "shell/file_serving.h"

#include <map>

#include <gtest/gtest.h>

#include "base/http_date.h"

namespace velloran::shell {
namespace {

struct Fixture {
  std::map<std::string, std::string> headers;
  std::string method = "GET";

  ServeResponse serve(ContentSource& src, std::time_t mtime = 1700000000, std::string name = "a.txt") {
    // The lookup points into this fixture and is used only during the call. It compares names
    // exactly, so tests must spell a header as the serving code asks for it; a missing header
    // reads as an empty string.
    ServeRequest req{method, [this](const char* k) {
                       auto it = headers.find(k);
                       return it == headers.end() ? std::string() : it->second;
                     }};
    return serveContent(req, name, mtime, src);
  }
};

std::string body(const ServeResponse& r, ContentSource& src) {
  std::string out;
  // The body may come in several parts, so they are joined; returning true asks for the next one.
  EXPECT_TRUE(streamBody(r, src, [&](const char* p, size_t n) {
                out.append(p, n);
                return true;
              }).ok());
  return out;
}

TEST(FileServing, RangesAndConditions) {
  // Ten bytes, so valid positions are 0 to 9: "-3" means the last three (7-9), "8-100" is cut back
  // to 8-9, and "10-" starts past the end and gets 416.
  MemorySource src("0123456789");
  const std::string mtime = base::formatHTTPDate(1700000000);
  const std::string earlier = base::formatHTTPDate(1600000000);
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {{}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "416 requested range not satisfiable", "bytes */10"},
      {{{"Range", "bytes=5-2"}}, 416, "416 requested range not satisfiable", "bytes */10"},
      {{{"Range", "items=1-2"}}, 416, "416 requested range not satisfiable", "bytes */10"},
      {{{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", ""},  // more than the whole: ignored
      {{{"If-Modified-Since", mtime}}, 304, "", ""},
      {{{"If-Modified-Since", earlier}}, 200, "0123456789", ""},
      {{{"If-Unmodified-Since", earlier}}, 412, "412 precondition failed", ""},
      {{{"If-None-Match", "*"}}, 304, "", ""},
      {{{"If-Match", "\"abc\""}}, 412, "412 precondition failed", ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", mtime}}, 206, "01", "bytes 0-1/10"},
      {{{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200, "0123456789", ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"etag\""}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.headers = c.headers;
    ServeResponse r = f.serve(src);
    // The value of the first header in map order, used only to tell the rows apart in a failure
    // message.
    const std::string label = c.headers.empty() ? "plain" : c.headers.begin()->second;
    EXPECT_EQ(r.status, c.status) << label;
    // Error answers bring their text through the same streaming, so they are compared like any
    // other body.
    EXPECT_EQ(body(r, src), c.body) << label;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << label;
    // Length and Last-Modified are checked only for answers that carry content, the 200 and 206
    // rows.
    if (c.status != 304 && c.status < 400) {
      EXPECT_EQ(r.contentLength, static_cast<int64_t>(c.body.size())) << label;
      EXPECT_EQ(r.header("Last-Modified"), mtime);
    }
  }
}

TEST(FileServing, MultipleRangesAreMultipart) {
  MemorySource src("0123456789");
  Fixture f;
  // Two ranges of two bytes each stay below the ten of the whole, so both are served; "0-9,0-9" in
  // the test above asks for twenty and gets the plain file.
  f.headers["Range"] = "bytes=0-1,5-6";
  ServeResponse r = f.serve(src);
  ASSERT_EQ(r.status, 206);
  const std::string type = r.header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
  // The boundary is not fixed, so it is read from the header and built into the expected text.
  const std::string b = type.substr(type.find('=') + 1);
  const std::string want = "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n--" +
                           b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 5-6/10\r\n\r\n56\r\n--" + b + "--\r\n";
  EXPECT_EQ(body(r, src), want);
  // The length covers the part headers and the closing boundary as well, not just the four bytes
  // of content.
  EXPECT_EQ(r.contentLength, static_cast<int64_t>(want.size()));
}

TEST(FileServing, ShortBodiesAreSniffedWithoutReadingPastThem) {
  // Lengths are given explicitly because a string built from a bare literal would end at the first
  // zero byte. "RIFFs" has the opening mark but is too short to hold the kind at offset 8, so it
  // falls back to text.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("RIFFs", 5), "text/plain; charset=utf-8"},
      {std::string("RIFF\x01\0\0\0WAVE", 12), "audio/wave"},
      {std::string("RIFF\x01\0\0\0WEBPVP8 ", 16), "image/webp"},
  };
  for (const auto& [bytes, type] : cases) {
    MemorySource src(bytes);
    Fixture f;
    // The name has no extension, which leaves the bytes as the only source for the type.
    ServeResponse r = f.serve(src, 0, "no-extension");
    EXPECT_EQ(r.status, 200) << bytes;
    EXPECT_EQ(r.header("Content-Type"), type) << bytes;
  }
}

TEST(FileServing, AnEmptyBodyHasNoRangeToGive) {
  MemorySource src("");
  // Even "0-0" asks for a first byte that is not there, and "-5" finds no last bytes to give, so
  // all three are refused.
  for (const char* range : {"bytes=-5", "bytes=0-", "bytes=0-0"}) {
    Fixture f;
    f.headers["Range"] = range;
    ServeResponse r = f.serve(src);
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("Content-Range"), "bytes */0") << range;
  }
}

TEST(FileServing, ContentTypeByExtensionElseSniffedAndHead) {
  // A known extension decides without regard to case or content: "app.JS" holding "x" is still
  // JavaScript. Only names without one are judged by their bytes.
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"app.JS", "x", "text/javascript; charset=utf-8"},
      {"clip.mp4", "x", "video/mp4"},
      {"noext", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"noext", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"noext", "plain words", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    MemorySource src(c.data);
    Fixture f;
    EXPECT_EQ(f.serve(src, 0, c.name).header("Content-Type"), c.want) << c.name;
  }
  MemorySource src("0123456789");
  Fixture f;
  f.method = "HEAD";
  ServeResponse r = f.serve(src);
  EXPECT_TRUE(r.headOnly);
  // HEAD reports the length that a GET would send.
  EXPECT_EQ(r.contentLength, 10);
  // Without a modification time there are no date conditions and no Last-Modified.
  Fixture g;
  // Later than the fixture's usual time, so with a known modification time this header would lead
  // to 304.
  g.headers["If-Modified-Since"] = base::formatHTTPDate(2000000000);
  ServeResponse unknown = g.serve(src, 0);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.header("Last-Modified"), "");
}

TEST(HttpDate, ReadsAllThreeForms) {
  // All three name the same second. The second form has a two-digit year, 94 for 1994, and the
  // third has no zone and is read as GMT.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto t = base::parseHTTPDate(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(base::formatHTTPDate(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
  }
  EXPECT_FALSE(base::parseHTTPDate("yesterday").has_value());
  // The whole text must be a date; a valid start is not enough.
  EXPECT_FALSE(base::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").has_value());
}

}  // namespace
}  // namespace velloran::shell
