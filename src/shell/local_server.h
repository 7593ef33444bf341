// The one local HTTP server through which every host of the pages reaches the App: the desktop
// window's web view, a browser in serve mode, and the tests. It listens on 127.0.0.1 only and
// trusts a request only when it carries this run's random token (session cookie or bearer header)
// and names this server in its Host header, so neither another local user's page nor a DNS
// rebinding site can drive the App. Behind those checks: the bridge (bound-method calls and the
// event stream) and the local routes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "app/methods.h"
#include "base/result.h"
#include "shell/event_hub.h"
#include "shell/ui_routes.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}

namespace velloran::shell {

inline constexpr const char* kSessionCookie = "vl_session";

class LocalServer {
 public:
  enum class Mode { kMain, kEditor };

  LocalServer(const app::MethodTable& methods, EventHub& hub, RouteDeps deps, Mode mode);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Binds 127.0.0.1:port (0: `preferred` when it is free, else any free port) and serves on a
  // background thread.
  base::Status start(int port, int preferred = 0);
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const;      // http://127.0.0.1:<port>
  std::string sessionURL() const;  // origin + /__session?token=<token>

 private:
  void install();
  void handleImport(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);

  const app::MethodTable& methods_;
  EventHub& hub_;
  RouteDeps deps_;
  Mode mode_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
};

// The script that gives the pages their binding object and runtime object over the bridge.
// `nativeDialogs`: files are picked through the App's dialogs ("native"); otherwise the pages pick
// them in the browser and stream them to the import route ("import", with runtime.importFiles).
std::string bridgeRuntimeScript(const app::MethodTable& methods, bool nativeDialogs = true);

}  // namespace velloran::shell
