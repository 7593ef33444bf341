// The one local HTTP server through which every host of the pages reaches the App: the desktop
// window's web view, a browser in serve mode, and the tests. It listens on a loopback address
// only (127.0.0.1, or in serve mode the data directory's own 127.x.y.z) and trusts a request
// only when it carries this run's random token (session cookie or bearer header), names this
// server in its Host header and, with the cookie, its Origin, so neither another local page nor
// a DNS rebinding site can drive the App. Behind those checks: the bridge (bound-method calls and the
// event stream) and the local routes.
//
// A bound method that answers later (MethodTable::callLater) gets {"later": ticket} at once; when
// it is done the "bridge:reply" event names the ticket, and POST /__bridge/reply/<ticket> gives
// {"result": …}, {"error": …} or, still running, {"pending": true}. A page that missed the event
// (its stream was reconnecting) asks again when the stream opens.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "app/methods.h"
#include "base/result.h"
#include "shell/event_hub.h"
#include "shell/ui_routes.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}

namespace velloran::shell {

class GuardedServer;
struct LaterReplies;

// The session cookie's name is this followed by "_" and the port: two of our servers on one
// address (a main window and its editor) each keep their own.
inline constexpr const char* kSessionCookie = "vl_session";
inline constexpr const char* kLoopback = "127.0.0.1";

// An address of the loopback range that nothing else uses, the same for the same seed (a data
// directory): 127.x.y.z outside 127.0.0.0/16, where hosts files and other servers live. Cookies are
// scoped by host and not by port, so a browser sends a cookie of 127.0.0.1 to every server there.
std::string privateLoopbackAddress(const std::string& seed);

class LocalServer {
 public:
  enum class Mode { kMain, kEditor };

  LocalServer(const app::MethodTable& methods, EventHub& hub, RouteDeps deps, Mode mode);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Binds address:port (0: `preferred` when it is free, else any free port) and serves on a
  // background thread. `address` must be of the loopback range.
  base::Status start(int port, int preferred = 0, const std::string& address = kLoopback);
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const;      // http://<address>:<port>
  std::string sessionURL() const;  // origin + /__session?token=<token>
  std::string cookieName() const;  // kSessionCookie + "_" + port

 private:
  void install();
  void handleImport(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);

  const app::MethodTable& methods_;
  EventHub& hub_;
  RouteDeps deps_;
  Mode mode_;
  std::string token_;
  int port_ = 0;
  std::string address_ = kLoopback;
  std::unique_ptr<GuardedServer> svr_;
  // Answers of calls that answer later, kept for their pages to fetch; shared with the calls
  // still running, which may end after this server.
  std::shared_ptr<LaterReplies> later_;
  bool started_ = false;
};

// The script that gives the pages their binding object and runtime object over the bridge.
// `nativeDialogs`: files are picked through the App's dialogs ("native"); otherwise the pages pick
// them in the browser and stream them to the import route ("import", with runtime.importFiles).
std::string bridgeRuntimeScript(const app::MethodTable& methods, bool nativeDialogs = true);

}  // namespace velloran::shell
