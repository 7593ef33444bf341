// The desktop window: a GTK window holding a WebKit web view that shows the pages from the local
// server. A thin shell: it loads the session address, keeps navigation on the local origin (other
// links open in the system browser), and carries out window operations for the App on the GTK
// main thread.
#pragma once

#include <functional>
#include <string>

#include "app/window_shell.h"
#include "shell/event_hub.h"

namespace velloran::shell {

struct WindowSettings {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
};

WindowSettings mainWindowSettings();
WindowSettings editorWindowSettings(const std::string& imagePath);

class GtkWindowShell : public app::WindowShell {
 public:
  explicit GtkWindowShell(EventHub& hub) : hub_(hub) {}

  // gtk_init_check: false when there is no display to open a window on.
  static bool initDisplay(int* argc, char*** argv);

  // Creates the window; call on the GTK thread after initDisplay.
  void create(const WindowSettings& s, std::string allowedOrigin);
  void setAllowedOrigin(std::string origin);
  // A second origin the view may load (the editor window's editor, served by the service). Pages
  // from it never get the bridge: the binding and the session cookie belong to the local origin.
  void allowFrameOrigin(std::string origin);
  // Loads the address and runs until the window closes.
  void run(const std::string& url);
  // SIGINT and SIGTERM close the window the way its close button does, so the program stops
  // through its normal end. Call on the GTK thread before run.
  void closeOnSignals();
  // Brings the window to the front (a second launch, a clicked notice). From any thread.
  void present();

  // Test hook: once the page shows `expectText` in the element with id `elementId`, saves a
  // screenshot of the web view to `pngPath`, prints one line and closes the window; gives up with
  // a failure after the timeout.
  void enableSelfTest(std::string pngPath, std::string elementId, std::string expectText);
  bool selfTestPassed() const { return selfTestPassed_; }

  // app::WindowShell
  void emit(const std::string& event, const base::Json& payload) override;
  base::Result<std::vector<app::Screen>> screens() override;
  void setSize(int width, int height) override;
  void center() override;
  void quit() override;
  base::Result<std::string> chooseFolder(const std::string& title) override;
  base::Result<std::string> openFile(const std::string& title,
                                     const std::vector<app::FileFilter>& filters) override;
  base::Result<std::vector<std::string>> openFiles(const std::string& title,
                                                   const std::vector<app::FileFilter>& filters) override;
  base::Status showFolder(const std::string& folder) override;
  base::Status showFile(const std::string& file) override;

  // Internal, for the GTK callbacks.
  struct Impl;

 private:
  EventHub& hub_;
  Impl* impl_ = nullptr;
  bool selfTestPassed_ = false;
};

}  // namespace velloran::shell
