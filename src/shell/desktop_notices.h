// Desktop notices through GLib's GNotification: the program registers as a GApplication (not
// unique: one program per data directory is decided by the data directory's lock, not the bus)
// and sends each notice to the desktop's notification service. Without a session bus or without a
// service nothing is shown and nothing fails. Clicking a notice activates "app.present", which
// brings the window to the front.
#pragma once

#include <functional>

#include "app/notices.h"

namespace velloran::shell {

// The name the desktop knows the program by: the desktop entry, the icon and the metadata carry it.
inline constexpr const char* kAppID = "org.velloran.Velloran";

class DesktopNotifier : public app::Notifier {
 public:
  // Chooses the notification interface that reports clicks to this process. It changes the
  // environment, so call it at the start of main, before any thread exists.
  static void preferClickableService();

  // Call on the GTK thread after the display is open. `present` runs on the GTK thread.
  explicit DesktopNotifier(std::function<void()> present);
  void notify(const app::Notice& n) override;

 private:
  struct State;
  State* state_;  // lives as long as the process, as the application does
};

}  // namespace velloran::shell
