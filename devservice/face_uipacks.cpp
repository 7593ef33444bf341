// UI pack publication: `/ui-packs/<version>/manifest.json` and the pack's files, for any version
// asked. A pack is the client's own page tree (FaceContext::pagesDir) with a visible marker in
// its entry page, so a test or a person can tell the pack from the built-in pages. Which version
// /caps names is the `ui` record's business (POST /__dev/ui); the knobs below make a pack go
// wrong in each way a client must survive (README.md).
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/crypto.h"
#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

constexpr int64_t kBigFileBytes = (4 << 20) + 1;  // one byte over what a client accepts

bool flag(FaceContext& ctx, const char* name) { return ctx.knobs().feature(name, false); }

// Every file of the page tree but its own manifest, by "/"-separated relative path.
std::map<std::string, std::string> pageFiles(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string rel = std::filesystem::relative(it->path(), root, ec).generic_string();
    if (ec || rel == "manifest.json") continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The pack of one version as the knobs want it: path → bytes.
std::map<std::string, std::string> packFiles(FaceContext& ctx, const std::string& version) {
  std::map<std::string, std::string> files = pageFiles(ctx.pagesDir());
  auto index = files.find("index.html");
  if (index != files.end()) {
    std::string& html = index->second;
    const std::string shown = htmlEscape(version);
    const std::string marker =
        "\n  <div id=\"uiPackMarker\" data-ui-pack=\"" + shown +
        "\" style=\"position:fixed;right:8px;bottom:8px;z-index:99999;padding:2px "
        "8px;border-radius:4px;"
        "background:#2e7d32;color:#fff;font:12px sans-serif\">界面包 " +
        shown + "</div>";
    const size_t body = html.find("<body");
    const size_t at = body == std::string::npos ? std::string::npos : html.find('>', body);
    if (at != std::string::npos) html.insert(at + 1, marker);
    if (flag(ctx, "ui.brokenScript")) {
      // Right after the boot script, which is the one that watches for failures: a pack breaks
      // in its own scripts, never before the page can notice.
      const std::string tag = "\n  <script src=\"./pack-broken.js\"></script>";
      const std::string close = "</script>";
      const size_t firstScript = html.find("<script");
      const size_t firstEnd = firstScript == std::string::npos ? std::string::npos : html.find(close, firstScript);
      html.insert(firstEnd == std::string::npos ? html.size() : firstEnd + close.size(), tag);
      files["pack-broken.js"] = "throw new Error('pack script failed at load');\n";
    }
  }
  if (flag(ctx, "ui.neverReady")) {
    // The workbench never says it is ready; everything else works.
    auto wb = files.find("views/workbench.js");
    if (wb != files.end()) {
      const std::string ready = "window.__UIReady = true;";
      for (size_t at; (at = wb->second.find(ready)) != std::string::npos;) wb->second.erase(at, ready.size());
    }
  }
  if (flag(ctx, "ui.noIndex")) files.erase("index.html");
  if (flag(ctx, "ui.bigFile")) files["big.bin"] = std::string(kBigFileBytes, 'x');
  return files;
}

Json manifestFor(FaceContext& ctx, const std::string& version) {
  Json list = Json::object();
  const bool upper = flag(ctx, "ui.upperCaseDigests");
  for (const auto& [path, bytes] : packFiles(ctx, version)) {
    std::string d = base::sha256Hex(bytes);
    if (upper) std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::toupper(c); });
    list[path] = d;
  }
  if (flag(ctx, "ui.badDigest") && list.contains("index.html")) {
    std::string d = list["index.html"].get<std::string>();
    d[0] = d[0] == '0' ? '1' : '0';
    list["index.html"] = d;
  }
  if (flag(ctx, "ui.dotDotPath")) list["../escaped.js"] = base::sha256Hex("escaped");
  if (flag(ctx, "ui.numericDigest") && list.contains("index.html")) list["index.html"] = 12345;
  const Json v = ctx.knobs().featureValue("ui.manifestVersion");
  Json files = list;
  if (flag(ctx, "ui.filesAsList")) {
    files = Json::array();
    for (const auto& [path, digest] : list.items()) files.push_back(Json{{"path", path}, {"sha256", digest}});
  }
  return Json{{"version", v.is_string() ? v.get<std::string>() : version}, {"files", files}};
}

// Packs are published under short plain names only. The version comes from the address, so
// anything else would let a link put its own markup into a page of this origin; a client is told
// of hostile names through the `ui` record (POST /__dev/ui), which takes any text.
bool publishableVersion(const std::string& v) {
  if (v.empty() || v.size() > 64 || v.front() == '.') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_';
  });
}

void sendMissing(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found", "text/plain");
}

const char* contentType(const std::string& path) {
  auto ends = [&](const char* ext) {
    const std::string e = ext;
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

void registerUIPacksFace(FaceContext& ctx) {
  ctx.get(R"(/ui-packs/([^/]+)/(.+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string version = req.matches[1];
    const std::string rel = req.matches[2];
    if (!publishableVersion(version)) return sendMissing(res);
    if (rel == "manifest.json") {
      sendJson(res, 200, manifestFor(ctx, version));
      return;
    }
    // Slow packs: every file but the manifest waits, so a client sees the pack's size first.
    const Json delay = ctx.knobs().featureValue("ui.fileDelayMs");
    if (delay.is_number() && delay.get<int64_t>() > 0) {
      if (!ctx.knobs().pause(std::chrono::milliseconds(delay.get<int64_t>()))) return;
    }
    const auto files = packFiles(ctx, version);
    const auto f = files.find(rel);
    if (f == files.end()) return sendMissing(res);
    res.status = 200;
    res.set_content(f->second, contentType(rel));
  });
}

}  // namespace velloran::devservice
