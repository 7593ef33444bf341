// Byte ranges both ways: any Range header against any body gives a 200, a 206 whose Content-Range
// the download engine reads back to exactly the bytes sent, a multipart/byteranges body whose
// every part does the same, or a 416; and the engine's Content-Range reader takes any text without
// harm and never answers a range it was not given.
#include "relay/transfer/download.h"
#include "shell/file_serving.h"
#include "fuzz_input.h"

using namespace velloran;

namespace {

std::string headerOf(std::string_view block, std::string_view name) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(at, end - at);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      return std::string(line.substr(name.size() + 2));
    }
    at = end + 2;
  }
  return "";
}

// Every part of a multipart/byteranges body: the bytes it carries match its Content-Range.
void checkMultipart(const std::string& body, const std::string& boundary, const std::string& source,
                    size_t parts) {
  const std::string delim = "--" + boundary;
  size_t at = 0, seen = 0;
  while (true) {
    const size_t start = body.find(delim, at);
    VL_FUZZ_CHECK(start != std::string::npos);
    const size_t afterDelim = start + delim.size();
    if (body.compare(afterDelim, 2, "--") == 0) break;  // the closing boundary
    const size_t headEnd = body.find("\r\n\r\n", afterDelim);
    VL_FUZZ_CHECK(headEnd != std::string::npos);
    const std::string_view head(body.data() + afterDelim, headEnd - afterDelim);
    auto cr = relay::parseContentRange(headerOf(head, "Content-Range"));
    VL_FUZZ_CHECK(cr && cr->total == static_cast<int64_t>(source.size()));
    VL_FUZZ_CHECK(cr->first >= 0 && cr->first <= cr->last && cr->last < cr->total);
    const size_t len = static_cast<size_t>(cr->last - cr->first + 1);
    const size_t dataAt = headEnd + 4;
    VL_FUZZ_CHECK(body.compare(dataAt, len, source, static_cast<size_t>(cr->first), len) == 0);
    VL_FUZZ_CHECK(body.compare(dataAt + len, 2, "\r\n") == 0);
    at = dataAt + len;
    ++seen;
  }
  VL_FUZZ_CHECK(seen == parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size, 3);
  // f: Range header, Content-Range text for the engine's reader, the body served.
  if (auto cr = relay::parseContentRange(f[1])) {
    // A reading always comes from the text: the first number is in it as written.
    VL_FUZZ_CHECK(f[1].find(std::to_string(cr->first)) != std::string::npos);
  }

  shell::MemorySource src(f[2]);
  shell::ServeRequest req{"GET", [&](const char* name) { return std::string(name) == "Range" ? f[0] : ""; }};
  shell::ServeResponse r = shell::serveContent(req, "clip.bin", 0, src);
  std::string body;
  VL_FUZZ_CHECK(shell::streamBody(r, src, [&](const char* p, size_t n) {
                  body.append(p, n);
                  return true;
                }).ok());
  VL_FUZZ_CHECK(static_cast<int64_t>(body.size()) == r.contentLength);
  const int64_t total = static_cast<int64_t>(f[2].size());
  switch (r.status) {
    case 200: VL_FUZZ_CHECK(body == f[2]); break;
    case 416: VL_FUZZ_CHECK(r.header("Content-Range") == "bytes */" + std::to_string(total)); break;
    case 206: {
      const std::string type = r.header("Content-Type");
      const std::string kMulti = "multipart/byteranges; boundary=";
      if (type.rfind(kMulti, 0) == 0) {
        checkMultipart(body, type.substr(kMulti.size()), f[2], r.parts.size());
      } else {
        auto cr = relay::parseContentRange(r.header("Content-Range"));
        VL_FUZZ_CHECK(cr && cr->total == total && cr->first >= 0 && cr->first <= cr->last && cr->last < total);
        VL_FUZZ_CHECK(body == f[2].substr(static_cast<size_t>(cr->first), static_cast<size_t>(cr->last - cr->first + 1)));
      }
      break;
    }
    default: VL_FUZZ_CHECK(false);
  }
  return 0;
}
