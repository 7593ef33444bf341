/*
 * Lists, imports, edits, reveals and removes the files of the user's asset library, and keeps the
 * folder settings that say where that library is. A path from a page is first resolved against the
 * data directory, then its links are followed, and only then is it compared with the permitted
 * folders. The live settings sit in Folders, and persist() copies them to the task store after a
 * change. New content is written to a temporary file in the destination folder and given its final
 * name only when complete. An import runs from beginImport through ImportFile::write to commit,
 * and the ImportFile's destructor clears up whatever was not finished.
 */
#include "app/assets.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/crypto.h"
#include "base/image_header.h"
#include "base/text.h"
#include "base/text_decode.h"
#include "base/worker.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the editor
// process gets the same environment as this one.
extern char** environ;

namespace velloran::app {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

// Waits for a child to end without holding up a stop: the child's pidfd and the context's
// cancellation are waited on together.
void reapWhenEnded(const base::Context& life, pid_t pid) {
  // The descriptor becomes readable when the child ends. An ended child keeps its pid until it is
  // waited for, so this also works if the editor has already closed.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // A kernel without pidfds: ask now and then.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      // Bounds the delay in noticing the child's end to about a second. Leaving early gives up on
      // the child, not on the stop.
      if (life.sleepFor(std::chrono::seconds(1))) return;
    }
    return;
  }
  const base::CancelFd cancel(life);
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
  // No timeout is needed, because cancellation makes the second descriptor readable. A signal only
  // restarts the wait.
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // Only when the child's descriptor fired is there something to collect. After a mere
  // cancellation, waitpid would block until the user closed the editor.
  if (fds[0].revents != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pidfd);
}

// Also the answer when there is no shell for a dialog or the dialog came back without a choice,
// then with an empty text.
Error notExist(const std::string& what) { return Error::fromErrno(ENOENT, what); }

Error fromCode(const std::error_code& ec, const std::string& what) {
  // A failure can come without a code: fs::remove answers false with a zero code when the entry
  // was already gone. Error number 0 would read as success, so EIO stands in for it.
  return Error::fromErrno(ec.value() != 0 ? ec.value() : EIO, what);
}

Error withText(const std::string& prefix, const Error& cause) {
  // The cause is kept inside the new error, so the wording can change without losing it.
  return Error::withCause(prefix + cause.message(), cause);
}

// A write under `folder` the system refused: a storage fault is worded with the folder.
Error diskErr(int e, const char* what, const fs::path& folder) {
  return base::storageFault(Error::fromErrno(e, what), folder.string());
}

// Uses the overload that does not throw, so a path that cannot be examined simply counts as no
// folder.
bool isFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Exists (links followed) and is not a folder.
bool isPresentFile(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The path with symbolic links resolved as far as it exists, and "." and ".." removed.
fs::path realPath(const fs::path& p) {
  std::error_code ec;
  // Resolves the part that exists and appends the rest, so a file still to be created can be
  // checked too. If resolving fails, as with a loop of links, the path is only cleaned as text.
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) r = p.lexically_normal();
  // A trailing separator leaves an empty last component, which would never match in
  // isInsideFolder. "/data/image/" therefore becomes "/data/image", while the root stays as it is.
  if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) r = r.parent_path();
  return r;
}

// The path cleaned without touching the file system; a trailing separator dropped.
fs::path cleanPath(const fs::path& p) {
  // For example, "/a/./b/../c/" becomes "/a/c", whether or not any of these folders exists.
  fs::path r = p.lexically_normal();
  if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) r = r.parent_path();
  return r;
}

// The entry itself (a link stays a link), in its real folder.
fs::path realEntry(const fs::path& p) {
  // Only the folder part is resolved. If the library holds x.png as a link to a picture elsewhere,
  // the answer is still x.png in the library, so RemoveAsset deletes the link and not the picture.
  const fs::path c = cleanPath(p);
  // With no last name, or with "..", there is no entry to keep apart from its folder, so the whole
  // path is resolved.
  if (!c.has_filename() || c.filename() == "..") return realPath(c);
  return realPath(c.parent_path()) / c.filename();
}

// Encodes byte by byte in the form style, with a space as a plus sign: "a b/é" in UTF-8 becomes
// "a+b%2F%C3%A9". The loop variable is unsigned because a negative char would give a negative
// index into the digit table.
std::string queryComponent(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', hex[c >> 4], hex[c & 0xF]};
    }
  }
  return out;
}

int64_t mtimeMillis(const fs::path& p) {
  struct stat st {};
  // Follows links, so a linked asset shows the time of its target. A file that cannot be examined
  // gets 0 instead of dropping out of the list.
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Widened before multiplying, so that the result does not depend on the size of time_t. 5 s and
  // 250,000,000 ns give 5250.
  return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

const std::vector<FileFilter>& assetFilters() {
  static const std::vector<FileFilter> f = {
      {"图片/视频/音频",
       {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.gif", "*.bmp", "*.mp4", "*.mov", "*.webm", "*.mkv",
        "*.mp3", "*.wav", "*.ogg", "*.m4a", "*.aac"}},
      {"所有文件", {"*"}},
  };
  return f;
}

// Expects the form extensionOf returns, in lower case and with the dot. SaveAssetImage has its own
// test for the same set, so a format added here must be admitted there too.
bool isWritableImageExt(const std::string& ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

bool isScriptExt(const std::string& ext) { return ext == ".txt" || ext == ".md" || ext == ".csv"; }

// Folds ASCII letters only. Other letters keep their case and must match exactly.
std::string lowerPath(const fs::path& p) { return base::toLowerASCII(p.string()); }

}  // namespace

// ---- helpers ----

std::string extensionOf(std::string_view name) {
  // The last dot decides: "clip.old.MP4" gives ".mp4".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = name.substr(dot);
  // A separator after the last dot means the dot belongs to a folder name, as in
  // "my.files/readme", and the file has no extension.
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return "";
  return base::toLowerASCII(ext);
}

// Goes by the name alone and reads no content. The empty answer means "not an asset", and callers
// use it as their filter.
std::string assetTypeOf(std::string_view name) {
  static const std::pair<const char*, const char*> kTable[] = {
      {".png", "image"}, {".jpg", "image"}, {".jpeg", "image"}, {".webp", "image"}, {".gif", "image"},
      {".bmp", "image"}, {".mp4", "video"}, {".mov", "video"},  {".webm", "video"}, {".mkv", "video"},
      {".avi", "video"}, {".mp3", "audio"}, {".wav", "audio"},  {".ogg", "audio"},  {".m4a", "audio"},
      {".aac", "audio"}, {".flac", "audio"},
  };
  const std::string ext = extensionOf(name);
  for (const auto& [e, t] : kTable) {
    if (ext == e) return t;
  }
  return "";
}

std::string resolveAssetDir(std::string_view folder, const fs::path& dataDir) {
  const std::string t = base::trimSpace(folder);
  // Blank stays blank and does not turn into the data directory. Callers test for the empty string
  // to recognise a missing setting or path.
  if (t.empty()) return "";
  const fs::path p(t);
  if (p.is_absolute()) return t;
  // With "/data" as the data directory, "image" becomes "/data/image", independent of the working
  // directory.
  return (dataDir / p).string();
}

bool isInsideFolder(const fs::path& folder, const fs::path& path) {
  if (folder.empty() || path.empty()) return false;
  const fs::path f = realPath(folder), p = realPath(path);
  // Compares whole components, so "/a/bc" is not inside "/a/b" although the text begins the same.
  auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  // The folder must be used up and the path must go on, so a folder does not count as inside
  // itself.
  return fi == f.end() && pi != p.end();
}

void to_json(Json& j, const AssetItem& a) {
  j = Json::object();
  j["path"] = a.path;
  j["name"] = a.name;
  j["type"] = a.type;
  j["mtime"] = a.mtime;
}

std::vector<AssetItem> listAssetsIn(const std::string& folder) {
  std::vector<AssetItem> out;
  if (folder.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened gives an empty list, and an error on the way ends the loop with
  // the entries found so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Subfolders are skipped, not entered: the list covers one level only.
    if (it->is_directory(e2)) continue;
    const std::string name = it->path().filename().string();
    // An edited image being saved: its temporary file is not an asset of its own.
    if (name.rfind(".vledit-", 0) == 0) continue;
    std::string type = assetTypeOf(name);
    // This also hides unfinished imports. Their temporary names have no asset extension, whereas
    // those of the editor end in a real one and need the check above.
    if (type.empty()) continue;
    const fs::path p = fs::path(folder) / name;
    out.push_back({p.string(), name, std::move(type), mtimeMillis(p)});
  }
  // The directory is read in no fixed order. Sorting is by byte value, so "B.png" comes before
  // "a.png".
  std::sort(out.begin(), out.end(), [](const AssetItem& a, const AssetItem& b) { return a.name < b.name; });
  return out;
}

Json SettingsView::toJson() const {
  Json j = Json::object();
  j["downloadDir"] = downloadDir;
  j["assetDir"] = assetDir;
  j["autoMatch"] = autoMatch;
  return j;
}

// ---- folders and listing ----

AssetLibrary::AssetLibrary(Folders& folders, TaskSettings& tasks, EventSink& events, base::Executor& work,
                           fs::path dataDir)
    : folders_(folders), tasks_(tasks), events_(events), work_(work), dataDir_(std::move(dataDir)) {}

void AssetLibrary::persist() {
  // Every setter must be followed by this call, or the change lasts only until the program ends,
  // since the next start reads the folders back from the task store. The values go by position,
  // asset folder first.
  tasks_.SetSettings({folders_.assetDir(), folders_.downloadDir(), folders_.autoMatch()});
}

SettingsView AssetLibrary::GetSettings() {
  // Here the download folder comes first, the reverse of persist(). Both are strings, so a swap
  // would still compile.
  return {folders_.downloadDir(), folders_.assetDir(), folders_.autoMatch()};
}

base::Result<std::string> AssetLibrary::EnsureAssetDir() {
  if (base::trimSpace(folders_.assetDir()).empty()) {
    // Stored as a relative name, so the default library moves along with the data directory.
    folders_.setAssetDir("image");
    persist();
  }
  // This setting is also what is returned. It may be relative, so a caller that needs a real
  // folder has to resolve it, as beginImport does.
  const std::string setting = folders_.assetDir();
  // Missing folders are made 0755 (less what the umask takes); one that exists keeps its mode: a
  // private folder the user chose must not become listable by others.
  const fs::path dir = resolve(setting);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return setting;
  fs::path made;
  // Creates one level at a time: for "/data/image" it looks at "/", then "/data", then
  // "/data/image", and makes only what is missing.
  for (const fs::path& part : dir) {
    made /= part;
    if (fs::is_directory(made, ec)) continue;
    // EEXIST is accepted because the folder may have been made by someone else since the check. If
    // the name turns out to be a plain file, the check after the loop reports it.
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) return Error::fromErrno(errno, made.string());
  }
  if (!fs::is_directory(dir, ec)) return notExist(dir.string());
  return setting;
}

base::Status AssetLibrary::ChooseAssetDir(const std::string& path) {
  // The folder must already exist; nothing is created here. An empty path resolves to an empty
  // string and is refused as well.
  if (!isFolder(resolve(path))) return notExist(path);
  folders_.setAssetDir(path);
  persist();
  return {};
}

base::Result<std::string> AssetLibrary::ChooseAssetDirDialog() {
  WindowShell* sh = shell();
  if (sh == nullptr) return notExist("");
  auto chosen = sh->chooseFolder("选择资产库目录");
  if (!chosen) return chosen.error();
  if (chosen->empty()) return notExist("");
  (void)ChooseAssetDir(*chosen);
  return *chosen;
}

base::Status AssetLibrary::SetDownloadDir(const std::string& path) {
  const std::string resolved = resolve(path);
  if (!isFolder(resolved)) return notExist(path);
  // Downloads join file names onto this folder as it is stored; stored absolute, it means the same
  // folder whatever the working directory.
  folders_.setDownloadDir(resolved);
  persist();
  return {};
}

void AssetLibrary::SetAutoMatch(bool on) {
  folders_.setAutoMatch(on);
  persist();
}

std::vector<std::string> AssetLibrary::OpenAssetFiles() {
  WindowShell* sh = shell();
  if (sh == nullptr) return {};
  auto picked = sh->openFiles("选择素材文件", assetFilters());
  if (!picked) return {};
  // No shell, a failed dialog and an empty choice all end in an empty list, so the page has a
  // single case to handle.
  return onlyExisting(*picked);
}

base::Status AssetLibrary::OpenFolder(const std::string& folder) {
  WindowShell* sh = shell();
  if (sh == nullptr) return Error(kNoDialogText);
  std::string target = resolve(folder);
  if (target.empty()) {
    // What the file manager shows when asked for nothing in particular: the user's own folder.
    const char* home = std::getenv("HOME");
    target = home != nullptr && *home != '\0' ? home : dataDir_.string();
  }
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (ec || !fs::exists(st)) return notExist(target);
  // Handing a file to the desktop would open (or run) it; only folders are shown.
  if (!fs::is_directory(st)) return Error("只能打开文件夹");
  return sh->showFolder(realPath(target).string());
}

base::Status AssetLibrary::RevealFile(const std::string& path) {
  WindowShell* sh = shell();
  if (sh == nullptr) return Error(kNoDialogText);
  // The same rule as for playback applies: only video or audio inside the asset or download folder
  // is shown. Anything refused gets the same message as a missing file.
  const auto [real, allowed] = ResolveMediaPath(path);
  if (!allowed) return Error("文件已不存在");
  // If the desktop cannot point at the file itself, its folder is opened instead.
  if (sh->showFile(real)) return {};
  return sh->showFolder(fs::path(real).parent_path().string());
}

std::vector<AssetItem> AssetLibrary::ListAssets() { return listAssetsIn(resolve(folders_.assetDir())); }

// Lists any folder the page names and leaves the library setting untouched.
std::vector<AssetItem> AssetLibrary::ScanAssetDir(const std::string& folder) { return listAssetsIn(resolve(folder)); }

// ---- editing ----

base::Result<Json> AssetLibrary::SaveAssetImage(const std::string& path, const std::string& dataURL) {
  // All checks come before the first write, and the new picture replaces the old one only by the
  // final rename. A failure at any step before that leaves the old picture as it was.
  const std::string resolved = resolve(path);
  if (resolved.empty()) return Error("素材路径为空");
  const std::string ext = extensionOf(resolved);
  const std::string mime = base::imageMimeByExt(ext);
  // GIF and BMP are refused by name, even where a MIME type is known for them.
  if (mime.empty() || ext == ".gif" || ext == ".bmp") return Error("该格式不支持保存：" + ext);
  if (!isPresentFile(resolved)) return Error("素材不存在或已被移动");
  // Only the editor's own picture or a picture of the library may be replaced: a page must not
  // turn this into a way of writing image bytes over any file of the user.
  const fs::path target = realPath(resolved);
  const std::string editor = folders_.editorPath();
  // Both sides are compared with links resolved, so another spelling of the same file still
  // matches. This is what permits saving a handed-over picture that lies outside the library.
  const bool isEditorFile = !editor.empty() && realPath(editor) == target;
  const std::string assetDir = resolve(folders_.assetDir());
  if (!isEditorFile && !isInsideFolder(assetDir, target)) return Error("只能回存素材库目录内的图片");

  // The type the page declares must fit the file's extension; for a .png file that means
  // "data:image/png;base64,".
  const std::string prefix = "data:" + mime + ";base64,";
  if (dataURL.compare(0, prefix.size(), prefix) != 0) return Error("图片数据格式不匹配");
  auto bytes = base::base64Decode(std::string_view(dataURL).substr(prefix.size()));
  if (!bytes || bytes->empty()) return Error("图片数据损坏");
  if (bytes->size() > kMaxSavedImageBytes) return Error("图片过大（超过 48MB），未保存");
  // The decoded bytes are checked against the extension too, since the declared type is only the
  // page's word.
  if (!base::imageMagicMatches(ext, *bytes)) return Error("图片内容与扩展名不匹配");

  // Placed beside the target, because a rename works only within one file system. listAssetsIn
  // recognises the prefix and leaves the file out.
  std::string tmpl = (target.parent_path() / (".vledit-XXXXXX" + ext)).string();
  // Replaces the six X in tmpl itself, so tmpl is the real name afterwards. The suffix length
  // protects the extension, and O_CLOEXEC keeps the descriptor out of an editor process started
  // meanwhile.
  const int fd = ::mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0) return withText("临时文件创建失败：", diskErr(errno, "create", target.parent_path()));
  bool replaced = false;
  // Holds references, so it sees the value replaced has at the moment of return. Every early
  // return below thus removes the temporary file.
  struct Cleanup {
    const std::string& tmp;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(tmp.c_str());
    }
  } cleanup{tmpl, replaced};
  size_t off = 0;
  while (off < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
    if (n < 0 && errno == EINTR) continue;
    // write may take only part of the data, hence the loop. A result of 0 is treated as EIO, or
    // the loop might never end.
    if (n <= 0) {
      // Kept before close, which may overwrite errno.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return withText("写入失败：", diskErr(e, "write", target.parent_path()));
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the picture's name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return withText("写入失败：", diskErr(e, "sync", target.parent_path()));
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return withText("写入失败：", diskErr(errno, "close", target.parent_path()));
  (void)::chmod(tmpl.c_str(), 0644);
  // Replaces the picture in one step: a reader gets either the old or the new one. The mode was
  // widened just before, because mkostemps creates files that only their owner can read.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    return withText("替换原文件失败：", diskErr(errno, "rename", target.parent_path()));
  }
  replaced = true;
  Json r = Json::object();
  r["ok"] = true;
  r["path"] = resolved;
  r["size"] = static_cast<int64_t>(bytes->size());
  r["msg"] = "已保存";
  return r;
}

void AssetLibrary::HandEditorPath(const std::string& path) {
  const std::string resolved = resolve(path);
  {
    std::lock_guard lk(handedMu_);
    // Remembered apart from the current editor path, so SetEditorPath can still accept this
    // picture after the page has switched to another.
    handedEditorPath_ = resolved;
  }
  folders_.setEditorPath(resolved);
}

base::Status AssetLibrary::SetEditorPath(const std::string& path) {
  // The editor's picture may be saved over (SaveAssetImage): from a page, only the picture this
  // editor window was opened for or one of the library may become it.
  const std::string resolved = resolve(path);
  std::string handed;
  {
    std::lock_guard lk(handedMu_);
    // Copied under the lock so that the file system calls that follow run without it.
    handed = handedEditorPath_;
  }
  const bool isHanded = !handed.empty() && realPath(handed) == realPath(resolved);
  if (!isHanded && !isInsideFolder(resolve(folders_.assetDir()), realPath(resolved))) {
    return Error("只能编辑素材库目录内的图片");
  }
  folders_.setEditorPath(resolved);
  return {};
}

Json AssetLibrary::EditorAssetInfo() {
  const std::string p = folders_.editorPath();
  const std::string ext = extensionOf(p);
  const bool writable = isWritableImageExt(ext);
  Json j = Json::object();
  j["path"] = p;
  j["name"] = fs::path(p).filename().string();
  // For a format that cannot be saved back, the page is given PNG as the type to export, together
  // with the reason.
  j["mime"] = writable ? base::imageMimeByExt(ext) : std::string("image/png");
  j["writable"] = writable;
  j["reason"] = writable ? "" : "该格式不支持回存，请先在编辑器里导出为 PNG/JPG";
  return j;
}

base::Result<Json> AssetLibrary::OpenEditorWindow(const std::string& path) {
  const std::string resolved = resolve(path);
  if (resolved.empty() || assetTypeOf(resolved) != "image") return Error("只有图片支持预览编辑");
  if (!isPresentFile(resolved)) return Error("素材不存在或已被移动");
  std::error_code ec;
  // The kernel's link to the running program, which does not depend on how the program was started
  // or on the working directory.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return Error("无法定位客户端程序");
  // argv points into these strings, so they must stay alive until posix_spawn has returned.
  const std::string exeStr = exe.string(), dir = exe.parent_path().string(), data = dataDir_.string();
  // The editor reads the same data directory, so it sees the same folder settings.
  std::vector<char*> argv = {const_cast<char*>(exeStr.c_str()), const_cast<char*>("--editor"),
                             const_cast<char*>(resolved.c_str()), const_cast<char*>("--data-dir"),
                             const_cast<char*>(data.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = 0;
  // The arguments go to the process directly and not through a command shell, so spaces or quotes
  // in a file name need no escaping.
  const int rc = ::posix_spawn(&pid, exeStr.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return withText("打开编辑窗口失败：", Error::fromErrno(rc, "spawn"));
  // Reaped when it ends, or left to the system when this program stops first: the editor window
  // may well outlive the main one.
  (void)work_.post("editor-reap", [pid](const base::Context& life) { reapWhenEnded(life, pid); });
  Json r = Json::object();
  r["ok"] = true;
  r["path"] = resolved;
  r["msg"] = "已打开编辑窗口";
  return r;
}

// ---- media and removal ----

void AssetLibrary::setLocalOrigin(std::string origin) {
  std::lock_guard lk(originMu_);
  origin_ = std::move(origin);
}

std::pair<std::string, bool> AssetLibrary::ResolveMediaPath(const std::string& path) {
  const std::string resolved = resolve(path);
  if (resolved.empty()) return {"", false};
  // The name as given must already be video or audio, so pictures are refused here.
  const std::string type = assetTypeOf(cleanPath(resolved).string());
  if (type != "video" && type != "audio") return {"", false};
  if (!isPresentFile(resolved)) return {"", false};
  // The file as it really is (links followed) must lie inside the asset or the download folder.
  const fs::path real = realPath(resolved);
  // The target of a link must be of the same kind: a link named a.mp4 that leads to notes.txt is
  // refused.
  if (assetTypeOf(real.filename().string()) != type) return {"", false};
  const std::string assets = resolve(folders_.assetDir()), downloads = resolve(folders_.downloadDir());
  if (!isInsideFolder(assets, real) && !isInsideFolder(downloads, real)) return {"", false};
  // The resolved path is returned, so the caller opens the file that was checked and not the link.
  return {real.string(), true};
}

std::string AssetLibrary::GetAssetMediaURL(const std::string& path) {
  if (!ResolveMediaPath(path).second) return "";
  std::lock_guard lk(originMu_);
  // The address carries the cleaned path with its links intact: "/data/image/a b.mp4" ends up as
  // "/media?path=%2Fdata%2Fimage%2Fa+b.mp4" behind the origin.
  return origin_ + "/media?path=" + queryComponent(cleanPath(resolve(path)).string());
}

base::Result<Json> AssetLibrary::RemoveAsset(const std::string& path) {
  const std::string p = resolve(path), dir = resolve(folders_.assetDir());
  if (p.empty() || dir.empty()) return Error("素材路径为空");
  const fs::path entry = realEntry(p), realDir = realPath(dir);
  // Checked both as an entry and with links followed, so a link that leads back to the library
  // folder is refused as well.
  if (entry == realDir || realPath(p) == realDir) return Error("不能删除素材目录本身");
  if (!isInsideFolder(realDir, entry)) return Error("只能删除素材库目录内的文件");
  if (assetTypeOf(entry.filename().string()).empty()) return Error("不是可识别的素材文件");
  if (!isPresentFile(entry)) return Error("素材不存在或已被移动");

  // A task not yet finished still needs its references for submission. Compared without regard to
  // letter case, which can only refuse more, and both as written and with links followed.
  const std::string asWritten = lowerPath(cleanPath(p)), followed = lowerPath(realPath(p));
  for (const TaskView& t : tasks_.List()) {
    if (status::isEnded(t.Status)) continue;
    for (const auto* list : {&t.Images, &t.Videos, &t.Audios}) {
      for (const std::string& ref : *list) {
        // References may be relative, so they are resolved the same way as the path to delete
        // before the two are compared.
        const std::string r = resolve(ref);
        if (r.empty()) continue;
        if (lowerPath(cleanPath(r)) == asWritten || lowerPath(realPath(r)) == followed) {
          return Error("素材正被在途任务 #" + std::to_string(t.ID) + " 使用，暂不能删除");
        }
      }
    }
  }
  std::error_code ec;
  // A false result without an error code means nothing was deleted, and it is reported as a
  // failure too. For a link, only the link goes.
  if (!fs::remove(entry, ec) || ec) return withText("删除失败：", fromCode(ec, "remove"));
  Json r = Json::object();
  r["ok"] = true;
  r["path"] = p;
  r["msg"] = "已删除素材";
  return r;
}

// ---- script files ----

base::Result<std::string> AssetLibrary::OpenStoryboardFile() {
  WindowShell* sh = shell();
  if (sh == nullptr) return notExist("");
  static const std::vector<FileFilter> filters = {{"剧本/文本", {"*.txt"}}, {"所有文件", {"*"}}};
  auto chosen = sh->openFile("选择分镜剧本(txt)", filters);
  if (!chosen) return chosen.error();
  if (chosen->empty()) return notExist("");
  return *chosen;
}

base::Result<std::string> AssetLibrary::ReadTextFile(const std::string& path) {
  const std::string p = resolve(path);
  // Not blocking at the open: a FIFO would otherwise hold the calling thread until a writer came.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open " + p);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Asks the open descriptor and not the path, so the checks apply to the very file that is read
  // below.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, "stat " + p);
  // A device, FIFO or folder has no end to read to (or no text at all).
  if (!S_ISREG(st.st_mode)) return Error("只能读取普通文本文件：" + p);
  if (st.st_size > kMaxScriptImportBytes) return Error("剧本文件过大（超过 16MB），未读取");
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  // The size may change while reading: never past the limit, whatever the file does meanwhile.
  for (;;) {
    // Growing before the read also covers an empty file: a read of zero bytes would return 0 and
    // look like the end of the file.
    if (have == bytes.size()) {
      if (bytes.size() > static_cast<size_t>(kMaxScriptImportBytes)) return Error("剧本文件过大（超过 16MB），未读取");
      // The one byte beyond the limit tells the cases apart: a file of exactly the limit ends
      // there and is accepted, while one that fills the extra byte is refused on the next pass.
      bytes.resize(std::min<size_t>(bytes.size() + 64 * 1024, static_cast<size_t>(kMaxScriptImportBytes) + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read " + p);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Drops the spare room, and also the remainder if the file shrank after fstat.
  bytes.resize(have);
  return base::DecodeText(bytes);
}

// ---- imports ----

Json ImportFile::Stored::toJson() const {
  Json j = Json::object();
  j["path"] = path;
  j["name"] = name;
  j["type"] = type;
  return j;
}

ImportFile::~ImportFile() {
  if (fd_ >= 0) ::close(fd_);
  // Needed after a successful commit as well: the hard link leaves two names for one file, and
  // this removes the temporary one. After a rename, temp_ is empty and nothing is left to remove.
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool ImportFile::write(const char* data, size_t n) {
  // A failure is final. Later chunks are refused, so a file with a gap in it can never be
  // committed.
  if (failed_) return false;
  // Checked before writing and against the bytes actually received, whatever length was declared
  // in beginImport.
  if (written_ + static_cast<int64_t>(n) > limit_) {
    tooLarge_ = failed_ = true;
    return false;
  }
  size_t off = 0;
  while (off < n) {
    const ssize_t w = ::write(fd_, data + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      writeErr_ = diskErr(w < 0 ? errno : EIO, "write", folder_);
      failed_ = true;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  written_ += static_cast<int64_t>(n);
  return true;
}

base::Result<ImportFile::Stored> ImportFile::commit() {
  if (failed_) return writeErr_ ? *writeErr_ : Error(tooLarge_ ? tooLargeText_ : std::string("写入失败"));
  const int synced = ::fsync(fd_) != 0 ? errno : 0;
  // Closed even when the sync failed, so the descriptor is released either way. The sync error is
  // the one reported if both fail.
  const int closed = ::close(fd_) != 0 ? errno : 0;
  fd_ = -1;
  if (synced != 0 || closed != 0) return diskErr(synced != 0 ? synced : closed, "write", folder_);
  fd_ = -1;
  (void)::chmod(temp_.c_str(), 0644);
  // The wanted name, else name_1.ext, name_2.ext, ...: a hard link never replaces what exists.
  const size_t dot = wanted_.rfind('.');
  // A dot in first place does not start an extension: "cat.png" continues as "cat_1.png", but
  // ".png" as ".png_1".
  const std::string stem = dot == std::string::npos || dot == 0 ? wanted_ : wanted_.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : wanted_.substr(dot);
  for (int n = 0; n < 10000; ++n) {
    const std::string name = n == 0 ? wanted_ : stem + "_" + std::to_string(n) + ext;
    const fs::path target = folder_ / name;
    // link fails if the name exists, in one step, so two imports of the same name at once cannot
    // overwrite each other.
    int rc = ::link(temp_.c_str(), target.c_str());
    if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)) {
      // File systems without hard links: a rename that refuses to replace.
      rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc == 0) temp_.clear();
    }
    if (rc == 0) return Stored{target.string(), name, type_};
    // Only a taken name leads to the next number; any other error would come back for each of
    // them.
    if (errno != EEXIST) return diskErr(errno, "store", folder_);
  }
  return Error("同名文件过多");
}

std::variant<std::unique_ptr<ImportFile>, ImportError> AssetLibrary::beginImport(const std::string& rawName,
                                                                                const std::string& kind,
                                                                                int64_t declaredLength) {
  // The base name only: a browser may send a whole path, and none may lead out of the folder.
  std::string name = rawName;
  // Both kinds of separator count, so "C:\pics\cat.png" becomes "cat.png".
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  name = base::trimSpace(name);
  // A NUL would cut the name short in system calls. The 200 bytes leave room for a suffix such as
  // "_9999" within the usual limit of 255.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos || name.size() > 200) {
    return ImportError{ImportRefusal::BadName, "文件名无效"};
  }
  const bool script = kind == "script";
  if (!script && !kind.empty()) return ImportError{ImportRefusal::BadName, "未知的导入类别"};
  const std::string type = script ? (isScriptExt(extensionOf(name)) ? "script" : "") : assetTypeOf(name);
  if (type.empty()) {
    return ImportError{ImportRefusal::UnsupportedType,
                       script ? "不支持的剧本文件类型，只能导入 txt、md 或 csv 文本"
                              : "不支持的文件类型，只能导入图片、视频或音频"};
  }
  const int64_t limit = script ? kMaxScriptImportBytes : kMaxImportBytes;
  const std::string tooLarge = script ? "剧本文件过大（超过 16MB），未导入" : "文件过大（超过 2GB），未导入";
  // Only an early refusal before anything is created. A wrong or unknown length gets past it and
  // is caught by ImportFile::write.
  if (declaredLength > limit) return ImportError{ImportRefusal::TooLarge, tooLarge};
  fs::path folder;
  if (script) {
    folder = scriptsDir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ImportError{ImportRefusal::Failed, "导入失败：" + fromCode(ec, folder.string()).message()};
  } else {
    auto dir = EnsureAssetDir();
    if (!dir) return ImportError{ImportRefusal::Failed, "导入失败：" + dir.error().message()};
    folder = resolve(*dir);
  }
  // In the destination folder, because neither a hard link nor a rename can cross file systems.
  std::string tmpl = (folder / ".vlimport-XXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return ImportError{ImportRefusal::Failed, "导入失败：" + diskErr(errno, "create", folder).message()};
  std::unique_ptr<ImportFile> f(new ImportFile());
  // From here the object owns the descriptor and the temporary file: dropping it without a commit
  // closes the one and deletes the other.
  f->fd_ = fd;
  f->folder_ = folder;
  f->temp_ = tmpl;
  f->wanted_ = name;
  f->type_ = type;
  f->limit_ = limit;
  f->tooLargeText_ = tooLarge;
  return f;
}

}  // namespace velloran::app
