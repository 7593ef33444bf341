// The desktop's notification service as the window's program meets it: a stand-in that owns
// org.freedesktop.Notifications on a private session bus (dbus-run-session), records what it is
// asked to show, and clicks a notice back. Run as `dbus-run-session -- desktop_notices_test`.
#include "shell/desktop_notices.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velloran::shell {
namespace {

// GDBus checks incoming calls against this description before onCall sees them. The argument types
// of Notify must therefore stay in step with the format string that unpacks them there.
constexpr const char* kInterface = R"(<node><interface name='org.freedesktop.Notifications'>
  <method name='Notify'>
    <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
    <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
    <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
  </method>
  <method name='GetCapabilities'><arg type='as' direction='out'/></method>
  <method name='GetServerInformation'>
    <arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>
  </method>
  <method name='CloseNotification'><arg type='u' direction='in'/></method>
  <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
  <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
</interface></node>)";

// Holds copies of what one Notify call carried, because the strings inside the message do not
// outlive the call.
struct Shown {
  std::string summary, body, image, desktopEntry;
  std::vector<std::string> actions;
};

// State shared by the D-Bus callbacks and the test. Both run on the thread that iterates the main
// context, so there is no lock.
struct FakeService {
  GDBusConnection* conn = nullptr;
  std::vector<Shown> shown;
  bool named = false;
};

void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer data) {
  auto* svc = static_cast<FakeService*>(data);
  const std::string m = method;
  if (m == "Notify") {
    const char *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    // The strings marked with & are borrowed from params and need no freeing. The iterator and the
    // hints dictionary are handed over to this function, which releases both below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    Shown s{summary, body, "", "", {}};
    const char* a;
    while (g_variant_iter_next(actions, "&s", &a)) s.actions.emplace_back(a);
    g_variant_iter_free(actions);
    const char* hint = nullptr;
    // A missing hint leaves the field empty. The found text is borrowed from hints, so it is
    // copied before hints is released.
    if (g_variant_lookup(hints, "image-path", "&s", &hint)) s.image = hint;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &hint)) s.desktopEntry = hint;
    g_variant_unref(hints);
    (void)app;
    (void)icon;
    svc->shown.push_back(s);
    // The reply is the notice's id, taken from the count after the push: the first notice gets 1
    // and the second 2. The click sent later relies on this.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(svc->shown.size())));
  } else if (m == "GetCapabilities") {
    const char* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else {
    // Reached for CloseNotification, which returns no values, so an empty reply completes it.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

// Runs the default main context until `done` or ten seconds.
template <class F>
bool iterateUntil(F done) {
  // The limit turns a message that never arrives into a failed test instead of a hang.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE makes the iteration return at once when nothing is pending. A blocking one could sit
    // past the deadline without checking it.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

TEST(DesktopNotices, ANoticeReachesTheServiceAndItsClickPresentsTheWindow) {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr) << "run under dbus-run-session";
  // Static, since the callbacks hold its address and the connection stays registered after the
  // test body ends. It also lets the lambdas below use it without a capture.
  static FakeService svc;
  GError* err = nullptr;
  // Its own connection: the program's shared one must see the service as another peer.
  svc.conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(svc.conn, nullptr) << (err ? err->message : "");
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, &err);
  ASSERT_NE(info, nullptr);
  static const GDBusInterfaceVTable vtable{onCall, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so whoever sees the name can already
  // call it.
  ASSERT_NE(g_dbus_connection_register_object(svc.conn, "/org/freedesktop/Notifications", info->interfaces[0],
                                              &vtable, &svc, nullptr, &err),
            0u);
  g_bus_own_name_on_connection(
      svc.conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer d) { static_cast<FakeService*>(d)->named = true; }, nullptr,
      &svc, nullptr);
  ASSERT_TRUE(iterateUntil([] { return svc.named; }));

  static std::atomic<int> presented{0};
  DesktopNotifier::preferClickableService();
  // Static like the service, so a late signal still finds the notifier and its counter.
  static DesktopNotifier notifier([] { ++presented; });
  notifier.notify({3, app::Notice::Kind::Downloaded, "视频已下载", "任务#3 海边日落"});
  notifier.notify({4, app::Notice::Kind::Failed, "任务失败", "任务#4 雪山\n余额不足"});
  ASSERT_TRUE(iterateUntil([] { return svc.shown.size() == 2; }));
  EXPECT_EQ(svc.shown[0].summary, "视频已下载");
  EXPECT_EQ(svc.shown[0].body, "任务#3 海边日落");
  EXPECT_EQ(svc.shown[1].summary, "任务失败");
  EXPECT_EQ(svc.shown[1].body, "任务#4 雪山\n余额不足");
  // The desktop finds the program's entry and icon by its id.
  EXPECT_EQ(svc.shown[0].image, kAppID);
  EXPECT_EQ(svc.shown[0].desktopEntry, kAppID);
  // A click on the notice's body is its default action.
  ASSERT_GE(svc.shown[0].actions.size(), 2u);
  EXPECT_EQ(svc.shown[0].actions[0], "default");

  // Without a destination the signal is broadcast on the bus. The id 1 names the first notice, and
  // "default" is the key found in its actions.
  ASSERT_TRUE(g_dbus_connection_emit_signal(svc.conn, nullptr, "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "ActionInvoked",
                                            g_variant_new("(us)", 1u, "default"), &err));
  EXPECT_TRUE(iterateUntil([] { return presented.load() == 1; }));
}

}  // namespace
}  // namespace velloran::shell
