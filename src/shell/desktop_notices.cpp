#include "shell/desktop_notices.h"

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace velloran::shell {

struct DesktopNotifier::State {
  GApplication* app = nullptr;
  std::function<void()> present;
};

void DesktopNotifier::preferClickableService() {
  // The freedesktop interface, which every desktop's notification daemon speaks, sends a click
  // back to the process that showed the notice. GNOME's own interface instead activates the action
  // on the bus name of the id, which a non-unique application does not own: a click there would
  // reach nobody. Only when the user has not chosen otherwise.
  g_setenv("GNOTIFICATION_BACKEND", "freedesktop", FALSE);
}

DesktopNotifier::DesktopNotifier(std::function<void()> present) : state_(new State{nullptr, std::move(present)}) {
  state_->app = g_application_new(kAppID, G_APPLICATION_NON_UNIQUE);
  GSimpleAction* action = g_simple_action_new("present", nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     auto* st = static_cast<State*>(data);
                     if (st->present) st->present();
                   }),
                   state_);
  g_action_map_add_action(G_ACTION_MAP(state_->app), G_ACTION(action));
  g_object_unref(action);
  GError* err = nullptr;
  // Without a session bus this still succeeds (as a local application); notices then go nowhere.
  if (!g_application_register(state_->app, nullptr, &err)) {
    std::fprintf(stderr, "velloran: desktop notices unavailable: %s\n", err ? err->message : "?");
    g_clear_error(&err);
  }
}

void DesktopNotifier::notify(const app::Notice& n) {
  struct Send {
    State* st;
    std::string id, title, body;
  };
  auto* s = new Send{state_, "task-" + std::to_string(n.TaskID), n.Title, n.Body};
  // GApplication belongs to the GTK thread; tasks end on workers.
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Send*>(p);
        GNotification* note = g_notification_new(s->title.c_str());
        g_notification_set_body(note, s->body.c_str());
        GIcon* icon = g_themed_icon_new(kAppID);
        g_notification_set_icon(note, icon);
        g_object_unref(icon);
        g_notification_set_default_action(note, "app.present");
        // One notice per task: a later one for the same task replaces the earlier.
        g_application_send_notification(s->st->app, s->id.c_str(), note);
        g_object_unref(note);
        delete s;
        return G_SOURCE_REMOVE;
      },
      s);
}

}  // namespace velloran::shell
