// What the application needs from the window that hosts its pages. The GTK window, serve mode and
// tests each provide one; the App never knows which.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velloran::app {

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
};

}  // namespace velloran::app
