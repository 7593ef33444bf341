// Process entry. Three ways to run:
//   velloran                      the main window
//   velloran --editor PATH        the image editor window for one file
//   velloran --serve              no window: the pages and the bridge for a browser (and tests);
//                                 prints VELLORAN_SERVE_URL=<session address> once ready
// Common flags: --port N, --origin URL, --data-dir DIR; --help lists them all.
// The main window and serve mode own their data directory (one program per directory, see
// shell/activation.h); the editor window shares it with the main window by design.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/text.h"
#include "shell/activation.h"
#include "shell/desktop_notices.h"
#include "shell/event_hub.h"
#include "shell/gtk_window.h"
#include "shell/launch.h"
#include "shell/local_server.h"
#include "state/atomic_file.h"
#include "shell/cli.h"
#include "shell/cli_bridge.h"
#include "state/data_dir.h"
#include "state/instance_lock.h"

namespace {

using velloran::app::App;
using velloran::base::Json;
namespace shell = velloran::shell;

using Options = shell::LaunchOptions;

// An end before any work has started: nothing runs that static teardown could pull the ground from.
[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  std::exit(code);
}

// The end of a stop whose work did not reach a consistent point in time: that work still uses the
// App, so neither the App nor anything static may be torn down under it. What could be saved has
// been by then.
[[noreturn]] void endStuck(const std::vector<std::string>& stuck, int code) {
  std::string names;
  for (const std::string& n : stuck) names += (names.empty() ? "" : ", ") + n;
  std::fprintf(stderr, "velloran: still running when the stop's time was up, ending now: %s\n", names.c_str());
  std::fflush(nullptr);
  std::_Exit(code);
}

// Stops the App's work; ends the process at once when some of it would not stop.
int stopApp(App& app, int code) {
  if (auto stuck = app.Shutdown(); !stuck.empty()) endStuck(stuck, code);
  return code;
}

// After the first stop request: a second one ends the process at once, whatever the stop is doing.
void secondSignalEnds(const sigset_t& signals) {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// The first bytes of a small file; empty when it cannot be read.
std::string readSmallFile(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return "";
  char buf[32] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return std::string(buf, n);
}

void report(const std::string& text) { std::fprintf(stderr, "velloran: %s\n", text.c_str()); }

// Failures before anything has started; later ones return through the normal end.
[[noreturn]] void fail(const std::string& text) {
  report(text);
  endProcess(1);
}

// The shell of serve mode: events go to the connected pages, there is no screen to size, and
// quitting ends the process the same way an interrupt does.
class HeadlessShell : public velloran::app::WindowShell {
 public:
  explicit HeadlessShell(shell::EventHub& hub) : hub_(hub) {}
  void emit(const std::string& event, const Json& payload) override { hub_.publish(event, payload); }
  velloran::base::Result<std::vector<velloran::app::Screen>> screens() override {
    return velloran::base::Error("no screens without a window");
  }
  void setSize(int, int) override {}
  void center() override {}
  void quit() override { ::kill(::getpid(), SIGTERM); }

 private:
  shell::EventHub& hub_;
};

// Where the command line finds this program's bridge: set once the local server is up, read by
// the activation listener's thread.
class BridgeAddress {
 public:
  void set(std::string url) {
    std::lock_guard lk(mu_);
    url_ = std::move(url);
  }
  std::string get() const {
    std::lock_guard lk(mu_);
    return url_;
  }

 private:
  mutable std::mutex mu_;
  std::string url_;
};
BridgeAddress bridgeAddress;

// How long a second launch waits for the holder of the data directory to answer: it may have
// taken the lock a moment ago and not be listening yet.
constexpr std::chrono::seconds kActivationWait{10};

// The data directory's lock for the main window and serve mode. Held: the rest of the run owns
// the directory. Busy: a window asks the holder to come forward and this process ends (0 when it
// did); serve mode never takes over a directory in use and ends with 1. A directory that cannot be
// written takes no lock (there is no file to make it with): the App runs read-only over it and
// says so, and a run that writes nothing cannot spoil another's files.
std::optional<velloran::state::InstanceLock> ownDataDir(const std::filesystem::path& dataDir, bool serve) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);  // a failure shows in the lock's own error
  if (std::filesystem::is_directory(dataDir, ec) && !velloran::state::probeWritable(dataDir)) return std::nullopt;
  auto lock = velloran::state::InstanceLock::acquire(dataDir);
  if (!lock) fail("cannot lock the data directory: " + lock.error().message());
  if (lock->held()) return std::move(*lock);
  const std::string who = lock->holder() > 0 ? " (pid " + std::to_string(lock->holder()) + ")" : "";
  const std::string inUse = "the data directory " + dataDir.string() + " is in use by another velloran" + who;
  if (serve) fail(inUse + "; give another one with --data-dir");
  auto answer = shell::requestActivation(dataDir, kActivationWait);
  if (!answer) fail(inUse + " that does not answer (" + answer.error().message() + ")");
  if (*answer == shell::kActivatedServe) fail(inUse + " running without a window (--serve)");
  endProcess(0);  // the running window came forward
}

shell::RouteDeps routeDeps(App& app, bool nativeDialogs) {
  shell::RouteDeps deps;
  deps.nativeDialogs = nativeDialogs;
  deps.activeUIVersion = [&app] { return app.ActiveUIVersion(); };
  deps.resolveMediaPath = [&app](const std::string& p) { return app.ResolveMediaPath(p); };
  deps.uiRootDir = app.dataDir() / "ui";
  deps.beginImport = [&app](const std::string& name, const std::string& kind, int64_t length) {
    return app.assets().beginImport(name, kind, length);
  };
  return deps;
}

int runServe(App& app, const Options& o, shell::EventHub& hub) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by every thread started from here
  shell::stopWithParent();  // after the block: a stop from the kernel waits in sigwait like any other

  // Declared before the server and the lock, so destroyed after them.
  HeadlessShell headless(hub);
  const bool editor = !o.editorPath.empty();
  std::optional<velloran::state::InstanceLock> lock;
  std::unique_ptr<shell::ActivationListener> activation;
  if (!editor) {
    if (auto owned = ownDataDir(app.dataDir(), true)) lock.emplace(std::move(*owned));
    // A window launched over this directory learns that there is no window to bring forward.
    if (lock) {
      if (auto l = shell::listenForActivation(app.dataDir(), [] { return std::string(shell::kActivatedServe); },
                                              [] { return bridgeAddress.get(); }))
        activation = std::move(*l);
    }
  }
  if (editor) {
    app.HandEditorPath(o.editorPath);
  } else {
    app.Startup(&headless);
  }
  shell::LocalServer server(app.methods(), hub, routeDeps(app, false),
                            editor ? shell::LocalServer::Mode::kEditor : shell::LocalServer::Mode::kMain);
  // Not 127.0.0.1: the browser would send our session cookie to every other server there.
  if (auto st = server.start(o.port, 0, shell::privateLoopbackAddress(app.dataDir().string())); !st) {
    // Workers are running by now: the same way out as a normal end, only with a failure code.
    report(st.error().message());
    return editor ? 1 : stopApp(app, 1);
  }
  app.assets().setLocalOrigin(server.origin());
  if (!editor) bridgeAddress.set(server.sessionURL());
  std::printf("VELLORAN_SERVE_URL=%s\n", server.sessionURL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  secondSignalEnds(stop);
  // The work stops first: a call the pages are waiting on returns then, so the server's own
  // threads end at once.
  const int code = editor ? 0 : stopApp(app, 0);
  server.stop();
  return code;
}

int runWindow(App& app, const Options& o, shell::EventHub& hub, int* argc, char*** argv) {
  if (!shell::GtkWindowShell::initDisplay(argc, argv)) {
    fail("cannot open a window (no display); use --serve to run without one");
  }
  const bool editor = !o.editorPath.empty();
  static shell::GtkWindowShell window(hub);
  if (editor) app.HandEditorPath(o.editorPath);
  std::optional<velloran::state::InstanceLock> lock;
  std::unique_ptr<shell::ActivationListener> activation;
  static std::optional<shell::DesktopNotifier> notifier;
  if (!editor) {
    if (auto owned = ownDataDir(app.dataDir(), false)) lock.emplace(std::move(*owned));
    notifier.emplace([] { window.present(); });
    app.setNotifier(&*notifier);
    if (lock) {
      auto l = shell::listenForActivation(app.dataDir(), [] {
        window.present();
        return std::string(shell::kActivatedShown);
      }, [] { return bridgeAddress.get(); });
      if (l) {
        activation = std::move(*l);
      } else {
        report("a second launch cannot reach this window: " + l.error().message());
      }
    }
  }

  if (!editor) {
    window.create(shell::mainWindowSettings(), "");
    app.Startup(&window);
  } else {
    window.create(shell::editorWindowSettings(o.editorPath), "");
  }
  auto server = std::make_unique<shell::LocalServer>(
      app.methods(), hub, routeDeps(app, true),
      editor ? shell::LocalServer::Mode::kEditor : shell::LocalServer::Mode::kMain);
  // The pages keep lists in the web view's storage, which belongs to the origin: the main window
  // asks for the port of its last run, so that a restart finds them (any free port when taken).
  const std::filesystem::path portFile = app.dataDir() / "window_port";
  int lastPort = 0;
  if (!editor && o.port == 0) lastPort = std::atoi(readSmallFile(portFile).c_str());
  if (auto st = server->start(o.port, lastPort); !st) {
    report(st.error().message());
    return editor ? 1 : stopApp(app, 1);
  }
  if (!editor && o.port == 0 && server->port() != lastPort) {
    (void)velloran::state::WriteFileAtomic(portFile, std::to_string(server->port()));
  }
  window.setAllowedOrigin(server->origin());
  if (!editor) bridgeAddress.set(server->sessionURL());
  if (editor) window.allowFrameOrigin(app.relay().transport().BaseURL());
  app.assets().setLocalOrigin(server->origin());
  if (!o.selfTestPng.empty()) window.enableSelfTest(o.selfTestPng, "appVersion", velloran::app::kAppVersion);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  window.closeOnSignals();
  window.run(server->sessionURL());
  secondSignalEnds(stop);

  const int code = !o.selfTestPng.empty() && !window.selfTestPassed() ? 1 : 0;
  const int ended = editor ? code : stopApp(app, code);
  server->stop();
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  shell::DesktopNotifier::preferClickableService();  // while there is only this thread
  std::vector<std::string> args(argv + 1, argv + argc);
  // `velloran <command> ...`: the command line, which runs no App of its own.
  if (shell::commandIndex(args)) return shell::runCommand(args);
  auto parsed = shell::parseLaunch(args);
  if (!parsed) fail(parsed.error().message());
  const Options o = *parsed;
  if (o.showVersion) {
    std::printf("velloran %s\n", velloran::app::kAppVersion);
    return 0;
  }
  if (o.showHelp) {
    std::fputs(shell::helpText().c_str(), stdout);
    return 0;
  }
  if (o.dataDir) velloran::state::SetDataDirOverride(*o.dataDir);

  // The App's work is stopped and joined before it goes; the hub outlives both (the window, kept
  // for the toolkit's sake until the process ends, holds on to it).
  static shell::EventHub hub;
  auto app = std::make_unique<App>(std::make_unique<velloran::relay::Client>(o.origin.value_or(VELLORAN_DEFAULT_ORIGIN)));
  const int code = o.serve ? runServe(*app, o, hub) : runWindow(*app, o, hub, &argc, &argv);
  app.reset();
  std::fflush(nullptr);
  return code;
}
