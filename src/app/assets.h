// The asset library: the local folder of reference media (images, videos, audio) and the folder
// settings around it, the file dialogs that feed it, imports from a browser, media access for the
// pages, saving edited images back, removal, and script files.
//
// Every operation that reads or writes a file decides first where the file really lies: paths are
// resolved against the data directory, symbolic links followed, and the result compared element by
// element with the real asset (or download) folder, so no "..", link or odd spelling leads outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/events.h"
#include "app/folders.h"
#include "app/task_views.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/result.h"

namespace velloran::app {

// "image", "video", "audio", or empty: by the extension, compared in lower case.
std::string assetTypeOf(std::string_view name);
// The extension as the asset rules read it: from the last "." to the end, unless a "/" or "\"
// follows it; lower case; empty when there is none.
std::string extensionOf(std::string_view name);
// Trimmed; empty stays empty; an absolute path unchanged; a relative one joined onto `dataDir`.
std::string resolveAssetDir(std::string_view folder, const std::filesystem::path& dataDir);
// Whether `path` lies strictly inside `folder`, both with symbolic links resolved (the file itself
// need not exist yet). Equal paths are not inside.
bool isInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& path);

struct AssetItem {
  std::string path, name, type;
  int64_t mtime = 0;  // Unix milliseconds; 0 when unreadable
};
void to_json(base::Json& j, const AssetItem& a);

// Media files directly in `folder` (not in sub-folders), sorted by name byte by byte. An empty or
// unreadable folder lists as empty.
std::vector<AssetItem> listAssetsIn(const std::string& folder);

struct SettingsView {
  std::string downloadDir, assetDir;
  bool autoMatch = true;
  base::Json toJson() const;
};

// A file arriving from a browser: written to a hidden temporary file in the target folder, then
// linked under its final name without replacing anything. Destroyed before `commit`, it leaves
// nothing behind.
class ImportFile {
 public:
  ~ImportFile();
  ImportFile(const ImportFile&) = delete;
  ImportFile& operator=(const ImportFile&) = delete;

  // False on a write error or once more than the size limit has arrived (then `tooLarge`).
  bool write(const char* data, size_t n);
  bool tooLarge() const { return tooLarge_; }
  // The write the file refused (a full disk, say), worded with its folder.
  const std::optional<base::Error>& writeError() const { return writeErr_; }
  const std::string& tooLargeText() const { return tooLargeText_; }
  struct Stored {
    std::string path, name, type;
    base::Json toJson() const;
  };
  base::Result<Stored> commit();

 private:
  friend class AssetLibrary;
  ImportFile() = default;
  int fd_ = -1;
  std::filesystem::path folder_, temp_;
  std::string wanted_, type_, tooLargeText_;
  int64_t written_ = 0, limit_ = 0;
  bool tooLarge_ = false, failed_ = false;
  std::optional<base::Error> writeErr_;
};

enum class ImportRefusal { BadName, UnsupportedType, TooLarge, Failed };
struct ImportError {
  ImportRefusal kind;
  std::string message;
};

inline constexpr int64_t kMaxImportBytes = int64_t{2} << 30;         // 2 GiB
inline constexpr int64_t kMaxScriptImportBytes = int64_t{16} << 20;  // what ReadTextFile holds whole
inline constexpr size_t kMaxSavedImageBytes = 48u << 20;             // what the image editor may save

class AssetLibrary {
 public:
  AssetLibrary(Folders& folders, TaskSettings& tasks, EventSink& events, base::Executor& work,
               std::filesystem::path dataDir);

  // Bound methods.
  SettingsView GetSettings();
  base::Result<std::string> EnsureAssetDir();
  base::Status ChooseAssetDir(const std::string& path);
  base::Result<std::string> ChooseAssetDirDialog();
  base::Status SetDownloadDir(const std::string& path);
  void SetAutoMatch(bool on);
  std::vector<std::string> OpenAssetFiles();
  base::Status OpenFolder(const std::string& folder);
  // A downloaded video (or a video or sound of the library) selected in its folder; the folder
  // alone where the file manager cannot select it.
  base::Status RevealFile(const std::string& path);
  std::vector<AssetItem> ListAssets();
  std::vector<AssetItem> ScanAssetDir(const std::string& folder);

  base::Result<base::Json> SaveAssetImage(const std::string& path, const std::string& dataURL);
  // Only the picture this editor window was handed (HandEditorPath) or one inside the asset folder.
  base::Status SetEditorPath(const std::string& path);
  base::Json EditorAssetInfo();
  std::pair<std::string, bool> ResolveMediaPath(const std::string& path);
  std::string GetAssetMediaURL(const std::string& path);
  base::Result<base::Json> OpenEditorWindow(const std::string& path);
  base::Result<base::Json> RemoveAsset(const std::string& path);

  // The editor window's picture as its opener named it on the command line, not as a page asks.
  void HandEditorPath(const std::string& path);

  base::Result<std::string> OpenStoryboardFile();
  base::Result<std::string> ReadTextFile(const std::string& path);

  // A browser's file for the asset folder (kind empty) or the scripts folder (kind "script").
  // `declaredLength` < 0 when unknown.
  std::variant<std::unique_ptr<ImportFile>, ImportError> beginImport(const std::string& name,
                                                                     const std::string& kind,
                                                                     int64_t declaredLength);

  // The local server's origin ("http://127.0.0.1:P"), so media addresses are absolute.
  void setLocalOrigin(std::string origin);
  std::string resolve(std::string_view path) const { return resolveAssetDir(path, dataDir_); }
  std::filesystem::path scriptsDir() const { return dataDir_ / "scripts"; }

 private:
  void persist();
  WindowShell* shell() const { return events_.shell(); }

  Folders& folders_;
  TaskSettings& tasks_;
  EventSink& events_;
  base::Executor& work_;
  const std::filesystem::path dataDir_;
  mutable std::mutex originMu_;
  std::string origin_;
  std::mutex handedMu_;
  std::string handedEditorPath_;
};

}  // namespace velloran::app
