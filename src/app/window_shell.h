// What the application needs from the window that hosts its pages. The GTK window, serve mode and
// tests each provide one; the App never knows which.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velloran::app {

// One entry of a file dialog's type list: a display name and its patterns ("*.png"; "*" for all
// files), matched without regard to letter case.
struct FileFilter {
  std::string Name;
  std::vector<std::string> Patterns;
};

// What a shell without native dialogs answers (serve mode: the pages import files instead).
inline constexpr const char* kNoDialogText = "浏览器模式下没有系统对话框，请用页面上的导入选择文件";

struct Screen {
  int Width = 0;  // logical pixels
  int Height = 0;
  bool IsCurrent = false;
  bool IsPrimary = false;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Sends a named event with one argument to every page listening. Callable from any thread.
  virtual void emit(const std::string& event, const base::Json& payload) = 0;
  virtual base::Result<std::vector<Screen>> screens() = 0;
  virtual void setSize(int width, int height) = 0;
  virtual void center() = 0;
  // Ends the program; the shell then calls App::Shutdown.
  virtual void quit() = 0;

  // Native dialogs, run on the shell's own UI thread; the caller waits for the answer. A cancelled
  // dialog answers an empty path (list); an error means no dialog could be shown.
  virtual base::Result<std::string> chooseFolder(const std::string& /*title*/) {
    return base::Error(kNoDialogText);
  }
  virtual base::Result<std::string> openFile(const std::string& /*title*/,
                                             const std::vector<FileFilter>& /*filters*/) {
    return base::Error(kNoDialogText);
  }
  virtual base::Result<std::vector<std::string>> openFiles(const std::string& /*title*/,
                                                           const std::vector<FileFilter>& /*filters*/) {
    return base::Error(kNoDialogText);
  }
  // Shows a folder (an existing directory, checked by the caller) in the desktop's file manager.
  virtual base::Status showFolder(const std::string& /*folder*/) { return base::Error(kNoDialogText); }
  // Shows a file (checked by the caller) selected in its folder, where the file manager can; never
  // opens it.
  virtual base::Status showFile(const std::string& /*file*/) { return base::Error(kNoDialogText); }
};

}  // namespace velloran::app
