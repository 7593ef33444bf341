/*
 * Puts the pages of the local server in a GTK window and lets other threads drive that window.
 * Control starts with initDisplay and create, then run, which blocks in the GTK loop until the
 * window's destroy handler ends it. Work from elsewhere reaches GTK in two ways: runOnMain waits
 * and is used where an answer is needed, postToMain queues and returns. GTK callbacks share one
 * Impl, whose closed flag tells posted work that the window is gone. The file choosers, the screen
 * list and the hand-over to the file manager report through base::Result or base::Status.
 */
#include "shell/gtk_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>

#include "app/app.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macro would rename base::Status below.
#undef Status
#endif

namespace velloran::shell {

namespace {

// Runs fn on the GTK main thread and waits for it; runs it at once when already there.
void runOnMain(const std::function<void()>& fn) {
  // The thread that runs the loop must not queue the call and then wait for it: it would be
  // waiting for itself. It calls fn directly instead.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  struct Call {
    std::function<void()> fn;
    std::promise<void> done;
  };
  auto* call = new Call{fn, {}};
  // The future is taken before the hand-over, because the callback deletes the Call and may have
  // done so by the time g_main_context_invoke returns.
  auto fut = call->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->fn();
        c->done.set_value();
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  // Callers pass lambdas that capture their locals by reference; this wait keeps those locals
  // alive until fn has finished.
  fut.wait();
}

// Fire and forget on the main thread.
void postToMain(std::function<void()> fn) {
  // The function is queued even when the caller is already on the main thread, so it runs after
  // the current callback returns. Calls posted one after another have equal priority and run in
  // that order, which setSize followed by center relies on. Whatever fn captures, such as the
  // shell itself, must still exist by then.
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      f);
}

// The character after the origin has to be "/" or "?", or the address has to end there. A bare
// prefix test would let an origin ending in ":80" also match an address on port 8080.
bool sameOrigin(const std::string& uri, const std::string& origin) {
  return uri == origin || uri.rfind(origin + "/", 0) == 0 || uri.rfind(origin + "?", 0) == 0;
}

}  // namespace

// State shared by the shell's methods and the GTK callbacks. The callbacks hold its address as
// their user data, so it must stay at that address while the window or the test timer can still
// call back.
struct GtkWindowShell::Impl {
  GtkWindowShell* owner = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string origin;
  std::string frameOrigin;  // empty: none
  // Set by the destroy handler. After that the window pointer refers to a destroyed widget, so
  // posted work checks this flag first.
  bool closed = false;
  // Both stay 0 until setSize runs; center then asks GTK for the size instead.
  int width = 0, height = 0;  // the size last asked for
  // self-test
  std::string testPng, testElement, testExpect;
  guint testTimer = 0;
  gint64 testDeadline = 0;
  // True while a script or snapshot is outstanding, so that timer ticks do not start a second one.
  bool testBusy = false;
};

// The numbers are the opening size, then the smallest size: 1600 by 950, not to be shrunk below
// 960 by 600.
WindowSettings mainWindowSettings() {
  return {std::string("Velloran 版本") + app::kAppVersion, 1600, 950, 960, 600};
}

// Only the last path component goes into the title: "/a/b/cat.png" shows as "cat.png".
WindowSettings editorWindowSettings(const std::string& imagePath) {
  return {"预览编辑 - " + std::filesystem::path(imagePath).filename().string(), 1280, 860, 900, 600};
}

// Takes pointers because GTK removes the options it recognises from the argument list.
bool GtkWindowShell::initDisplay(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

// Must come before run, setAllowedOrigin, allowFrameOrigin and enableSelfTest, which use impl_
// without checking it. The window is only built here; run loads the page and shows it.
void GtkWindowShell::create(const WindowSettings& s, std::string allowedOrigin) {
  impl_ = new Impl();
  impl_->owner = this;
  impl_->origin = std::move(allowedOrigin);

  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl_->window), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.minWidth;
  hints.min_height = s.minHeight;
  // The mask makes GTK read only the two minimum fields of the geometry; the zeros in the others
  // are not taken as limits.
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER);

  impl_->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // GdkRGBA channels run from 0 to 1, hence the division. This dark colour is what shows behind a
  // page that has not painted yet.
  const GdkRGBA bg{24 / 255.0, 24 / 255.0, 28 / 255.0, 1.0};
  webkit_web_view_set_background_color(impl_->view, &bg);
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));

  // Navigation stays on the local origin; anything else goes to the system browser.
  g_signal_connect(
      impl_->view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          // FALSE leaves other decisions, such as those about responses, to WebKit's default
          // handling.
          return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Building a std::string from a null pointer is undefined, so a missing address becomes an
        // empty one.
        const std::string target = uri ? uri : "";
        // New-window requests never take this branch, even for the local origin: no second view is
        // created here, so they are refused below and web addresses go to the browser. The
        // emptiness check matters because an empty origin would match any target starting with "/"
        // or "?".
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (sameOrigin(target, impl->origin) ||
             (!impl->frameOrigin.empty() && sameOrigin(target, impl->frameOrigin)))) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        // Only http and https are handed to the desktop; an address with another scheme is dropped
        // without launching anything.
        if (target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0) {
          g_app_info_launch_default_for_uri(target.c_str(), nullptr, nullptr);
        }
        return TRUE;
      }),
      impl_);

  // The close button, quit and the self-test all end up here. Leaving gtk_main is what lets run
  // return.
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->closed = true;
                     gtk_main_quit();
                   }),
                   impl_);
}

// The navigation handler reads the origin at each decision, so a change applies from the next
// navigation on.
void GtkWindowShell::setAllowedOrigin(std::string origin) { impl_->origin = std::move(origin); }

// There is one slot: a later call replaces the earlier origin.
void GtkWindowShell::allowFrameOrigin(std::string origin) { impl_->frameOrigin = std::move(origin); }

// The first load passes through the navigation handler as well, so the allowed origin has to cover
// url before this is called.
void GtkWindowShell::run(const std::string& url) {
  webkit_web_view_load_uri(impl_->view, url.c_str());
  gtk_widget_show_all(impl_->window);
  gtk_main();
}

void GtkWindowShell::present() {
  postToMain([this] {
    if (!impl_ || impl_->closed) return;
    guint32 when = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // Window managers refuse focus to a request without a time stamp (focus-stealing prevention);
    // the server's current time says "now, on the user's behalf".
    GdkWindow* gw = gtk_widget_get_window(impl_->window);
    // The GDK window is null until the widget is realized, and a build with X11 support may still
    // be running on another backend. In both cases the time stays GDK_CURRENT_TIME.
    if (gw && GDK_IS_X11_WINDOW(gw)) when = gdk_x11_get_server_time(gw);
#endif
    gtk_window_present_with_time(GTK_WINDOW(impl_->window), when);
    std::fprintf(stderr, "velloran: window brought to the front\n");
  });
}

void GtkWindowShell::enableSelfTest(std::string pngPath, std::string elementId,
                                    std::string expectText) {
  impl_->testPng = std::move(pngPath);
  impl_->testElement = std::move(elementId);
  impl_->testExpect = std::move(expectText);
  // Monotonic time in microseconds, so changes to the system clock do not move the limit. With a
  // tick every 200 ms, 60 seconds allow about 300 tries.
  impl_->testDeadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  impl_->testTimer = g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->closed) return G_SOURCE_REMOVE;
        // Checked before testBusy, so a script or snapshot that never answers cannot keep the test
        // running forever. selfTestPassed_ is still false at this point.
        if (g_get_monotonic_time() > impl->testDeadline) {
          std::fprintf(stderr, "VELLORAN_SELF_TEST=failed: the page never showed \"%s\"\n",
                       impl->testExpect.c_str());
          gtk_widget_destroy(impl->window);
          return G_SOURCE_REMOVE;
        }
        if (impl->testBusy) return G_SOURCE_CONTINUE;
        impl->testBusy = true;
        // The id is pasted between single quotes as it is, so it must contain no quote or
        // backslash. A missing element yields an empty string rather than a script error.
        const std::string js = "(function(){var e=document.getElementById('" + impl->testElement +
                               "');return e?e.textContent.trim():'';})()";
        webkit_web_view_evaluate_javascript(
            impl->view, js.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* obj, GAsyncResult* res, gpointer data) {
              auto* impl = static_cast<Impl*>(data);
              GError* err = nullptr;
              JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
              std::string text;
              // A failed script gives no value; the text then stays empty and is compared like any
              // other answer.
              if (v != nullptr) {
                char* s = jsc_value_to_string(v);
                text = s ? s : "";
                g_free(s);
                g_object_unref(v);
              }
              if (err) g_error_free(err);
              // The trimmed text must match exactly. Clearing the flag lets the next tick ask
              // again; on a match it stays set, so no further script starts while the snapshot is
              // being taken.
              if (text != impl->testExpect) {
                impl->testBusy = false;
                return;
              }
              // The page answered through the bridge; keep a picture of it and finish.
              webkit_web_view_get_snapshot(
                  impl->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                  [](GObject* obj, GAsyncResult* res, gpointer data) {
                    auto* impl = static_cast<Impl*>(data);
                    GError* err = nullptr;
                    cairo_surface_t* surface =
                        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
                    bool saved = false;
                    if (surface != nullptr) {
                      saved = cairo_surface_write_to_png(surface, impl->testPng.c_str()) ==
                              CAIRO_STATUS_SUCCESS;
                      cairo_surface_destroy(surface);
                    }
                    if (err) g_error_free(err);
                    // Seeing the text is not enough: the test passes only once the PNG has been
                    // written.
                    impl->owner->selfTestPassed_ = saved;
                    std::printf("VELLORAN_SELF_TEST=%s\n", saved ? "ok" : "failed: no screenshot");
                    std::fflush(stdout);
                    // Destroying the window sets closed, which removes the timer at its next tick,
                    // and ends the main loop.
                    gtk_widget_destroy(impl->window);
                  },
                  impl);
            },
            impl);
        return G_SOURCE_CONTINUE;
      },
      impl_);
}

// Touches no GTK object, so it publishes on the calling thread without going through the main
// loop.
void GtkWindowShell::emit(const std::string& event, const base::Json& payload) {
  hub_.publish(event, payload);
}

base::Result<std::vector<app::Screen>> GtkWindowShell::screens() {
  std::vector<app::Screen> out;
  runOnMain([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    // Stays null while the window is not realized; no listed screen is then marked as the current
    // one.
    GdkMonitor* current = nullptr;
    if (impl_ && impl_->window && gtk_widget_get_window(impl_->window)) {
      current = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(impl_->window));
    }
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle geo{};
      gdk_monitor_get_geometry(m, &geo);  // logical pixels
      out.push_back({geo.width, geo.height, m == current, gdk_monitor_is_primary(m) != 0});
    }
  });
  // A missing display and a display without monitors both leave the list empty and give the same
  // error.
  if (out.empty()) return base::Error("no screens");
  return out;
}

void GtkWindowShell::setSize(int width, int height) {
  postToMain([this, width, height] {
    if (!impl_ || impl_->closed) return;
    // Kept because gtk_window_resize is only a request: a center posted right after it could still
    // read the old size from GTK.
    impl_->width = width;
    impl_->height = height;
    gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
  });
}

void GtkWindowShell::center() {
  postToMain([this] {
    if (!impl_ || impl_->closed) return;
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gw = gtk_widget_get_window(impl_->window);
    // Before the window is realized it is on no monitor yet, so the primary one is used; a display
    // may have none, which leaves the window where it is.
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    if (m == nullptr) return;
    GdkRectangle geo{};
    gdk_monitor_get_workarea(m, &geo);
    int w = impl_->width, h = impl_->height;
    if (w <= 0 || h <= 0) gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
    // The work area leaves out panels and docks. For an area of 1920 by 1040 at 0,0 and a window
    // of 1280 by 860, the corner goes to 320,90. A window larger than the area gives a negative
    // margin, which max turns into 0 so the top left corner stays visible.
    gtk_window_move(GTK_WINDOW(impl_->window), geo.x + std::max(0, (geo.width - w) / 2),
                    geo.y + std::max(0, (geo.height - h) / 2));
  });
}

// GLib runs these callbacks from the main loop, not inside the signal handler, so quit may
// allocate and queue work. Each of the two signals has its own source, removed after it fires
// once.
void GtkWindowShell::closeOnSignals() {
  const auto close = +[](gpointer self) -> gboolean {
    static_cast<GtkWindowShell*>(self)->quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, close, this);
  g_unix_signal_add(SIGTERM, close, this);
}

// Callable from any thread and more than once: after the first destroy, the closed check turns
// later calls into nothing.
void GtkWindowShell::quit() {
  postToMain([this] {
    if (impl_ && !impl_->closed) gtk_widget_destroy(impl_->window);
  });
}

namespace {

// A pattern such as "*.png" matched without regard to letter case: "*.[pP][nN][gG]" (GTK's own
// case folding for patterns arrived only in later versions).
std::string caseless(const std::string& pattern) {
  std::string out;
  // unsigned char is needed because isalpha, tolower and toupper are undefined for negative
  // values, which the bytes of non-ASCII text could be as plain char.
  for (unsigned char c : pattern) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Runs a file chooser on the GTK main thread and answers the chosen paths (none when cancelled).
base::Result<std::vector<std::string>> runChooser(GtkWidget* parent, GtkFileChooserAction action,
                                                  const std::string& title, bool multiple,
                                                  const std::vector<app::FileFilter>& filters) {
  std::vector<std::string> out;
  // Separates a dialog that could not be created, which is an error, from one the user cancelled,
  // which is a success with no paths.
  bool shown = false;
  runOnMain([&] {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action, "确定", "取消");
    if (dlg == nullptr) return;
    shown = true;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // Paths are returned as file names, so places that have only a URI are kept out of the choice.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const app::FileFilter& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.Name.c_str());
      for (const std::string& p : f.Patterns) gtk_file_filter_add_pattern(ff, caseless(p).c_str());
      gtk_file_chooser_add_filter(chooser, ff);  // takes the reference
    }
    // Runs a nested main loop until the dialog is answered, so posted work can still run in the
    // meantime.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      // The caller owns both the list and each string in it, hence the two kinds of free.
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it != nullptr; it = it->next) {
        out.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
    }
    g_object_unref(dlg);
  });
  if (!shown) return base::Error("无法打开系统对话框");
  return out;
}

}  // namespace

// Cancelling gives an empty string, not an error, so callers must test for it before using the
// path.
base::Result<std::string> GtkWindowShell::chooseFolder(const std::string& title) {
  auto r = runChooser(impl_ ? impl_->window : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, false, {});
  if (!r) return r.error();
  return r->empty() ? std::string() : r->front();
}

base::Result<std::string> GtkWindowShell::openFile(const std::string& title,
                                                   const std::vector<app::FileFilter>& filters) {
  auto r = runChooser(impl_ ? impl_->window : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, title, false, filters);
  if (!r) return r.error();
  return r->empty() ? std::string() : r->front();
}

// Cancelling gives an empty list here.
base::Result<std::vector<std::string>> GtkWindowShell::openFiles(const std::string& title,
                                                                 const std::vector<app::FileFilter>& filters) {
  return runChooser(impl_ ? impl_->window : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, title, true, filters);
}

// The file managers' common D-Bus interface selects the file in its folder; without one on the
// session bus (or when it refuses) the caller shows the folder instead.
base::Status GtkWindowShell::showFile(const std::string& file) {
  // Runs on the calling thread and blocks it, for up to 3 seconds during the call itself. The path
  // must be absolute, or the conversion to a URI fails.
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &err);
  if (uri == nullptr) {
    std::string msg = err ? err->message : "bad path";
    if (err) g_error_free(err);
    return base::Error(msg);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GVariant* answer = nullptr;
  // Without a bus, answer stays null and err holds the reason, so this case shares the error
  // return below with a refused or timed-out call.
  if (bus != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    answer = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowItems",
                                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                         3000, nullptr, &err);
    g_object_unref(bus);
  }
  g_free(uri);
  std::string msg = err ? err->message : "";
  if (err) g_error_free(err);
  if (answer == nullptr) return base::Error("无法在文件管理器中选中文件：" + msg);
  g_variant_unref(answer);
  return {};
}

base::Status GtkWindowShell::showFolder(const std::string& folder) {
  // The caller has made sure this is a folder: a file's URI would be opened by its default
  // application, which for a program means running it.
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
  if (uri == nullptr) {
    std::string msg = err ? err->message : "bad path";
    if (err) g_error_free(err);
    return base::Error(msg);
  }
  bool ok = false;
  std::string msg;
  // The launch happens on the main thread; ok and msg are filled there and can be read afterwards
  // because runOnMain waits.
  runOnMain([&] {
    GError* e = nullptr;
    ok = g_app_info_launch_default_for_uri(uri, nullptr, &e);
    if (e) {
      msg = e->message;
      g_error_free(e);
    }
  });
  g_free(uri);
  if (!ok) return base::Error("打开文件夹失败：" + msg);
  return {};
}

}  // namespace velloran::shell
