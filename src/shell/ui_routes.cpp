/*
 * Turns a decoded request into a response object: the main and editor handlers choose a branch by
 * path, and file answers end in serveFrom, which pairs a byte source with serveContent's verdict.
 * The main handler folds view addresses into "/", sends the entry page on to the active pack, and
 * looks for pack files on disk before the embedded ones. Request paths are reduced by
 * cleanSlashPath before a file is looked up. Nothing is remembered between requests, so the active
 * version is asked for through RouteDeps whenever it matters.
 */
#include "shell/ui_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "shell/embedded_pages.h"
#include "base/text.h"

namespace velloran::shell {

namespace fs = std::filesystem;

// The match is exact and case-sensitive, on a name without a leading slash. Null means there is no
// such page.
const EmbeddedFile* findEmbedded(std::string_view relPath) {
  for (const EmbeddedFile& f : embeddedPages()) {
    if (f.path == relPath) return &f;
  }
  return nullptr;
}

// A missing key and an empty value look alike, so "?view=" acts like no view.
std::string LocalRequest::param(const std::string& key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return "";
}

// The source stays null, which marks the body as the content to send. With nosniff a browser does
// not reinterpret the text as another type.
LocalResponse LocalResponse::text(int status, std::string body) {
  LocalResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

// The location goes into the header as given, so callers must escape whatever came from a request
// or a version name.
LocalResponse LocalResponse::redirect(int status, std::string location) {
  LocalResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Names compare without regard to case. Headers added by the routes win over those from
// serveContent, which count only when there is a source.
std::string LocalResponse::header(const std::string& name) const {
  const std::string want = base::toLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (base::toLowerASCII(k) == want) return v;
  }
  if (source) return serve.header(name);
  return "";
}

namespace {

const char* const kNotFound = "404 page not found";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The unsigned type keeps both table indexes within 0 to 15 for bytes above 127: 0xE9 gives "%E9".
std::string percent(unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  return {'%', hex[c >> 4], hex[c & 0xF]};
}

LocalResponse serveFrom(const LocalRequest& req, std::shared_ptr<ContentSource> src,
                        std::string_view name, std::time_t modTime) {
  LocalResponse r;
  ServeRequest sreq{req.method, req.header};
  // This reads through src, so it has to run before the pointer is moved into the response. The
  // response then owns the source for as long as the bytes are being streamed.
  r.serve = serveContent(sreq, name, modTime, *src);
  r.status = r.serve.status;
  r.source = std::move(src);
  return r;
}

// The built-in pages, as the window's default handler serves them.
LocalResponse serveBuiltin(const LocalRequest& req, std::string rel) {
  // A folder address means its index page: "" becomes "index.html" and "guide/" becomes
  // "guide/index.html".
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  const EmbeddedFile* f = findEmbedded(rel);
  if (f == nullptr) return LocalResponse::text(404, kNotFound);
  return serveFrom(req, std::make_shared<StaticSource>(f->data), f->path, f->modTime);
}

LocalResponse builtinEntry(const LocalRequest& req) { return serveBuiltin(req, "index.html"); }

std::string viewSuffix(const LocalRequest& req) {
  const std::string view = req.param("view");
  return view.empty() ? "" : "?view=" + queryEscape(view);
}

// The entry page's answer changes whenever another pack becomes active, with nothing in the URL to
// tell: a cached copy (a browser may keep the built-in page on its Last-Modified alone) would keep
// a window on the pages it just switched away from, so every use asks again.
LocalResponse entryPage(const LocalRequest& req, const RouteDeps& deps) {
  // Without a callback or an active pack the built-in page answers, and safe=1 forces it even
  // while a pack is active. Otherwise version "2.1" with view "/docs" redirects to
  // "/ui/2.1/index.html?view=%2Fdocs", so the page's relative links resolve inside the pack.
  const std::string v = deps.activeUIVersion ? deps.activeUIVersion() : "";
  LocalResponse r = v.empty() || req.param("safe") == "1"
                        ? builtinEntry(req)
                        : LocalResponse::redirect(302, "/ui/" + pathEscape(v) + "/index.html" + viewSuffix(req));
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

// A relative name the file layer would refuse counts as missing.
bool acceptableRel(const std::string& rel) {
  // A NUL would cut the name short in the system calls, so the file opened would differ from the
  // name checked. Dot segments are not tested here; cleanSlashPath has already removed them.
  return !rel.empty() && rel.find('\\') == std::string::npos && rel.find(':') == std::string::npos &&
         rel.find('\0') == std::string::npos;
}

// Serves one UI file from memory, refusing anything over the size limit.
LocalResponse serveUIBlob(const LocalRequest& req, const fs::path& file, std::string_view name) {
  auto src = FileSource::open(file.string());
  if (!src) return LocalResponse::text(404, kNotFound);
  // The size is checked before the buffer is allocated. A file of exactly 4194304 bytes still
  // passes.
  if ((*src)->size() > kMaxUIFileBytes) return LocalResponse::text(500, "读取失败");
  std::string bytes(static_cast<size_t>((*src)->size()), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = (*src)->readAt(static_cast<int64_t>(got), bytes.data() + got, bytes.size() - got);
    // Short reads just continue the loop, but an end before the announced size, as when the file
    // shrinks meanwhile, is an error rather than a truncated page.
    if (!n || *n == 0) return LocalResponse::text(500, "读取失败");
    got += *n;
  }
  return serveFrom(req, std::make_shared<MemorySource>(std::move(bytes)), name, (*src)->modTime());
}

// The pack file, when `rel` names a regular file that really lies inside the pack folder
// (symbolic links leading out of it do not count).
std::optional<fs::path> packFile(const fs::path& packDir, const std::string& rel) {
  std::error_code ec;
  const fs::path candidate = packDir / rel;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  const fs::path realDir = fs::canonical(packDir, ec);
  if (ec) return std::nullopt;
  const fs::path realFile = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Both paths are canonical and compared by component, not by character, so a folder "2" does not
  // match a sibling "20". The file is inside only if every component of the folder was matched.
  auto [d, f] = std::mismatch(realDir.begin(), realDir.end(), realFile.begin(), realFile.end());
  if (d != realDir.end()) return std::nullopt;
  return realFile;
}

LocalResponse serveUIAsset(const LocalRequest& req, const RouteDeps& deps) {
  const std::string rest = req.path.substr(4);  // after "/ui/"
  const size_t slash = rest.find('/');
  const std::string version = rest.substr(0, slash);
  // The version becomes a folder name under uiRootDir. With ".." the pack folder itself would be
  // the parent, and packFile's containment test, which is relative to that folder, would not
  // notice.
  if (version.empty() || version == "." || version == ".." ||
      version.find('\\') != std::string::npos) {
    return LocalResponse::text(404, kNotFound);
  }
  if (slash == std::string::npos) {
    // The path arrives decoded: written back as it came it could carry quotes, markup or line
    // breaks into the header.
    std::string location;
    // Segments are escaped one by one to keep the slashes: "/ui/a b" becomes "/ui/a%20b", and the
    // redirect adds the final slash. After the last segment i is size + 1, which ends the loop.
    for (size_t i = 0; i <= req.path.size();) {
      const size_t j = std::min(req.path.find('/', i), req.path.size());
      location += pathEscape(std::string_view(req.path).substr(i, j - i));
      if (j < req.path.size()) location += '/';
      i = j + 1;
    }
    return LocalResponse::redirect(301, location + "/");
  }
  std::string sub = rest.substr(slash + 1);
  if (sub.empty()) sub = "index.html";
  const std::string cleaned = cleanSlashPath("/" + sub);
  // Names such as ".." reduce to the root and name no file.
  if (cleaned == "/") return LocalResponse::text(404, kNotFound);
  const std::string rel = cleaned.substr(1);
  if (acceptableRel(rel) && !deps.uiRootDir.empty()) {
    // A pack file that exists decides the answer, even if it is too large or unreadable; the
    // built-in page replaces only one that packFile did not find.
    if (auto file = packFile(deps.uiRootDir / version, rel)) return serveUIBlob(req, *file, rel);
  }
  // A pack may leave files out; the built-in pages fill in.
  if (acceptableRel(rel)) {
    if (const EmbeddedFile* f = findEmbedded(rel)) {
      if (f->data.size() > static_cast<size_t>(kMaxUIFileBytes)) return LocalResponse::text(500, "读取失败");
      return serveFrom(req, std::make_shared<StaticSource>(f->data), f->path, f->modTime);
    }
  }
  return LocalResponse::text(404, kNotFound);
}

LocalResponse serveAssetMedia(const LocalRequest& req, const RouteDeps& deps) {
  if (req.method != "GET" && req.method != "HEAD") return LocalResponse::text(405, "method not allowed");
  const std::string p = req.param("path");
  auto [resolved, allowed] =
      deps.resolveMediaPath ? deps.resolveMediaPath(p) : std::make_pair(std::string(), false);
  // A refused path and a file that cannot be opened give the same answer. Without a resolver
  // nothing is allowed.
  if (!allowed) return LocalResponse::text(404, kNotFound);
  auto src = FileSource::open(resolved);
  if (!src) return LocalResponse::text(404, kNotFound);
  // Read before the call below, because argument evaluation order is unspecified and the move
  // could already have emptied src.
  const std::time_t mtime = (*src)->modTime();
  LocalResponse r = serveFrom(req, std::shared_ptr<ContentSource>(std::move(*src)), resolved, mtime);
  r.headers.emplace_back("Content-Disposition", "inline");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace

// A slash is escaped too, so the value remains one segment: "a/b" becomes "a%2Fb".
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Characters a path segment may hold as they are.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
        c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out += percent(c);
    }
  }
  return out;
}

// A space becomes "+", so a real plus sign has to be written as "%2B".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += percent(c);
    }
  }
  return out;
}

// Resolves dots and repeated slashes purely as text. A ".." at the top is dropped, so the result
// cannot climb above "/": "/a/../../b//c" gives "/b/c". A trailing slash is lost as well.
std::string cleanSlashPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Returns the version only for addresses of a pack's entry page: "/ui/2.1", "/ui/2.1/" and
// "/ui/2.1/index.html" give "2.1", while "/ui/2.1/app.js" gives an empty string.
std::string uiEntryVersion(const std::string& path) {
  if (path.rfind("/ui/", 0) != 0) return "";
  const std::string rest = path.substr(4);
  if (rest.empty()) return "";
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return rest;
  const std::string version = rest.substr(0, slash);
  const std::string remainder = rest.substr(slash + 1);
  if (!version.empty() && (remainder.empty() || remainder == "index.html")) return version;
  return "";
}

LocalResponse handleMainRoute(const LocalRequest& in, const RouteDeps& deps) {
  LocalRequest req = in;
  static const char* const kViews[] = {"/studio", "/gallery", "/console", "/docs", "/tutorial"};
  for (const char* v : kViews) {
    if (req.path == v) {
      req.path = "/";
      auto& ps = req.params;
      // The address decides the view, so any view given in the query is dropped first; param would
      // otherwise return that earlier value.
      ps.erase(std::remove_if(ps.begin(), ps.end(), [](auto& kv) { return kv.first == "view"; }),
               ps.end());
      ps.emplace_back("view", v);
      break;
    }
  }
  if (req.path == "/" || req.path == "/index.html") return entryPage(req, deps);
  if (req.path.rfind("/ui/", 0) == 0) {
    const std::string active = deps.activeUIVersion ? deps.activeUIVersion() : "";
    const std::string entry = uiEntryVersion(req.path);
    // Only entry pages of another version are sent back to "/", where entryPage picks the active
    // one. Other files of that version are still served, so a page already open can go on loading
    // its parts.
    if (!active.empty() && !entry.empty() && entry != active) {
      return LocalResponse::redirect(302, "/" + viewSuffix(req));
    }
    return serveUIAsset(req, deps);
  }
  if (req.path == "/media") return serveAssetMedia(req, deps);
  if (req.method != "GET" && req.method != "HEAD") return LocalResponse::text(405, "method not allowed");
  // cleanSlashPath drops the trailing slash, and serveBuiltin needs it to recognise a folder, so
  // it is put back.
  return serveBuiltin(req, cleanSlashPath(req.path).substr(1) + (req.path.size() > 1 && req.path.back() == '/' ? "/" : ""));
}

// Takes no RouteDeps, so neither packs nor local media can be reached from the editor's routes.
LocalResponse handleEditorRoute(const LocalRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return LocalResponse::text(405, "method not allowed");
  if (req.path == "/" || req.path == "/index.html") return serveBuiltin(req, "editor-window.html");
  return serveBuiltin(req, cleanSlashPath(req.path).substr(1));
}

}  // namespace velloran::shell
