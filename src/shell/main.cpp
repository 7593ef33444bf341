// Process entry. This first form runs the application headless: it starts the App, prints its
// events to standard error and runs until interrupted, when it shuts down (writing the task state
// file) and exits 0. The window and the local server take this place as they are built.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "app/app.h"
#include "state/data_dir.h"

namespace {

using velloran::app::App;
using velloran::app::Screen;
using velloran::base::Json;

class ConsoleShell : public velloran::app::WindowShell {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::fprintf(stderr, "[%s] %s\n", event.c_str(), payload.dump().c_str());
  }
  velloran::base::Result<std::vector<Screen>> screens() override {
    return velloran::base::Error("no screens in a headless run");
  }
  void setSize(int, int) override {}
  void center() override {}
  void quit() override { ::kill(::getpid(), SIGTERM); }
};

void usage() {
  std::fprintf(stderr, "usage: velloran [--origin URL] [--data-dir DIR] [--version]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string origin = VELLORAN_DEFAULT_ORIGIN;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "velloran: %s needs a value\n", name);
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "--version") {
      std::printf("velloran %s\n", velloran::app::kAppVersion);
      return 0;
    } else if (a == "--origin") {
      origin = value("--origin");
    } else if (a == "--data-dir") {
      velloran::state::SetDataDirOverride(value("--data-dir"));
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "velloran: unknown argument %s\n", a.c_str());
      usage();
      return 1;
    }
  }

  // Block the stop signals in every thread; the main thread collects them with sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The App lives until the process ends: background workers are never joined, so it must not be
  // destroyed under them.
  static App* app = new App(std::make_unique<velloran::relay::Client>(origin));
  static ConsoleShell shell;
  app->Startup(&shell);
  std::fprintf(stderr, "velloran %s running headless; data directory %s; Ctrl+C to stop\n",
               velloran::app::kAppVersion, app->dataDir().c_str());

  int sig = 0;
  sigwait(&stop, &sig);
  app->Shutdown();
  return 0;
}
