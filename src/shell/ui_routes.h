// The local routes in front of the built-in pages: view addresses onto the entry page, the entry
// page onto the active UI pack, UI pack files with the built-in pages as fallback, and local media
// through the App's media check. The editor window has its own, smaller set.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/assets.h"
#include "shell/file_serving.h"

namespace velloran::shell {

inline constexpr int64_t kMaxUIFileBytes = 4 * 1024 * 1024;

struct LocalRequest {
  std::string method;
  std::string path;  // decoded
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  std::function<std::string(const char*)> header;

  // The first value of a query parameter, or empty.
  std::string param(const std::string& key) const;
};

struct LocalResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                        // for answers without a source
  std::shared_ptr<ContentSource> source;   // with `serve`: the bytes to stream
  ServeResponse serve;

  static LocalResponse text(int status, std::string body);
  static LocalResponse redirect(int status, std::string location);
  std::string header(const std::string& name) const;
};

struct RouteDeps {
  // The active UI pack version, empty while the built-in pages are in use.
  std::function<std::string()> activeUIVersion;
  // Whether and where a media path may be read: (resolved path, allowed).
  std::function<std::pair<std::string, bool>(const std::string&)> resolveMediaPath;
  // The folder holding one sub-folder per UI pack version.
  std::filesystem::path uiRootDir;
  // Serve mode's import of files picked in a browser: (file name, kind, declared length or -1).
  std::function<std::variant<std::unique_ptr<app::ImportFile>, app::ImportError>(
      const std::string&, const std::string&, int64_t)>
      beginImport;
  // Whether the host has native file dialogs (the window) or the pages import files (serve mode).
  bool nativeDialogs = false;
};

// The main window's routes.
LocalResponse handleMainRoute(const LocalRequest& req, const RouteDeps& deps);
// The editor window's routes: its entry page is "editor-window.html".
LocalResponse handleEditorRoute(const LocalRequest& req);

// Exposed for tests.
std::string uiEntryVersion(const std::string& path);
std::string cleanSlashPath(const std::string& path);
std::string pathEscape(std::string_view s);   // one URL path segment
std::string queryEscape(std::string_view s);  // one query value

}  // namespace velloran::shell
