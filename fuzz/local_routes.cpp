// The local routes as a page (or anything else on the machine) reaches them: method, path, query
// and the Range and conditional headers, against a UI pack folder and one media file. Whatever is
// asked, a file answer streams exactly the length it announced, a 206 covers the bytes its
// Content-Range names, a 304 has no body, and nothing outside the pack or the media file is read.
#include <fcntl.h>
#include <sys/stat.h>

#include "relay/transfer/download.h"
#include "shell/ui_routes.h"
#include "fuzz_input.h"

using namespace velloran;
namespace fs = std::filesystem;

namespace {

constexpr std::time_t kMediaTime = 1700000000;  // 2023-11-14 22:13:20 GMT

struct World {
  fs::path media;
  std::string mediaBytes;
  shell::RouteDeps deps;
  std::string active;
};

World& world() {
  static World w = [] {
    World x;
    const fs::path root = fuzz::Scratch::dir() / "ui";
    fs::create_directories(root / "20990101-1" / "js");
    std::ofstream(root / "20990101-1" / "index.html") << "<!doctype html><p>pack</p>";
    std::ofstream(root / "20990101-1" / "js" / "app.js") << "window.x = 1;\n";
    std::ofstream(root / "secret.txt") << "outside every pack";
    for (int i = 0; i < 3000; ++i) x.mediaBytes += static_cast<char>('a' + i % 26);
    x.media = fuzz::writeScratch("clip.webm", x.mediaBytes);
    const struct timespec times[2] = {{kMediaTime, 0}, {kMediaTime, 0}};
    ::utimensat(AT_FDCWD, x.media.c_str(), times, 0);
    x.deps.uiRootDir = root;
    x.deps.activeUIVersion = [] { return world().active; };
    x.deps.resolveMediaPath = [](const std::string& p) {
      const bool ok = p == world().media.string();
      return std::make_pair(ok ? p : std::string(), ok);
    };
    return x;
  }();
  return w;
}

std::vector<std::pair<std::string, std::string>> query(const std::string& q, const std::string& media) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i <= q.size()) {
    size_t j = std::min(q.find('&', i), q.size());
    const std::string kv = q.substr(i, j - i);
    const size_t eq = kv.find('=');
    std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    // "@media" stands for the real media file's path, which differs from run to run.
    if (v == "@media") v = media;
    if (!kv.empty()) out.emplace_back(k, v);
    i = j + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  const auto f = fuzz::fields(data, size, 9);
  // f: method, path, query, Range, If-Range, If-None-Match, If-Modified-Since, If-Match,
  // If-Unmodified-Since. A method ending in "!" runs with the pack active.
  std::string method = f[0];
  w.active.clear();
  if (!method.empty() && method.back() == '!') {
    method.pop_back();
    w.active = "20990101-1";
  }
  shell::LocalRequest req;
  req.method = method;
  req.path = f[1];
  req.params = query(f[2], w.media.string());
  static const char* const kNames[] = {"Range", "If-Range", "If-None-Match", "If-Modified-Since",
                                       "If-Match", "If-Unmodified-Since"};
  req.header = [&](const char* name) -> std::string {
    for (size_t i = 0; i < 6; ++i) {
      if (std::string_view(name) == kNames[i]) return f[3 + i];
    }
    return "";
  };

  shell::LocalResponse r = shell::handleMainRoute(req, w.deps);
  VL_FUZZ_CHECK(r.status >= 200 && r.status < 600);
  if (!r.source) return 0;
  VL_FUZZ_CHECK(r.status == r.serve.status);
  const shell::ServeResponse& s = r.serve;
  if (s.status == 304 || s.status == 412) {
    VL_FUZZ_CHECK(s.parts.empty());
  }
  std::string body;
  auto streamed = shell::streamBody(s, *r.source, [&](const char* p, size_t n) {
    body.append(p, n);
    return true;
  });
  VL_FUZZ_CHECK(streamed.ok());
  if (s.status == 304) VL_FUZZ_CHECK(body.empty());
  if (!s.parts.empty() || !s.trailer.empty()) {
    VL_FUZZ_CHECK(static_cast<int64_t>(body.size()) == s.contentLength);
  }
  // The only file outside the built-in pages and the pack that may ever be read.
  if (r.header("Content-Disposition") == "inline") {
    VL_FUZZ_CHECK(r.source->size() == static_cast<int64_t>(w.mediaBytes.size()));
  }
  VL_FUZZ_CHECK(body.find("outside every pack") == std::string::npos);
  if (s.status == 206 && s.parts.size() == 1) {
    auto cr = relay::parseContentRange(r.header("Content-Range"));
    VL_FUZZ_CHECK(cr && cr->first == s.parts[0].offset && cr->last - cr->first + 1 == s.parts[0].length &&
                  cr->total == r.source->size());
  }
  return 0;
}
