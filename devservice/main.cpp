// velloran-devservice --port N [--data DIR] [--pages DIR] [--tls-cert F --tls-key F]
//
// Serves on 127.0.0.1 until SIGINT or SIGTERM. The one line on standard output,
// VELLORAN_DEVSERVICE_URL=<origin>, appears once connections are served: scripts wait for it.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "dev_service.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "velloran-devservice: %s\n"
               "usage: velloran-devservice --port N [--data DIR] [--pages DIR] [--tls-cert FILE --tls-key FILE]\n"
               "  --port N     port on 127.0.0.1; 0 picks a free one\n"
               "  --data DIR   folder for the files the service keeps (default: a temporary one)\n"
               "  --pages DIR  page tree of UI packs and of the pages at / (default: the source tree's)\n"
               "  --tls-cert, --tls-key   PEM certificate chain and key: serve HTTPS\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using velloran::devservice::DevService;
  using velloran::devservice::DevServiceOptions;

  DevServiceOptions opts;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage("the emulated service for tests and development");
      return 0;
    }
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--port") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        return usage("--port takes a number from 0 to 65535");
      }
    } else if (arg == "--data") {
      opts.dataDir = value;
    } else if (arg == "--pages") {
      opts.uiPagesDir = value;
    } else if (arg == "--tls-cert") {
      opts.tlsCertFile = value;
    } else if (arg == "--tls-key") {
      opts.tlsKeyFile = value;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (port < 0) return usage("--port is required");
  if (opts.tlsCertFile.empty() != opts.tlsKeyFile.empty())
    return usage("--tls-cert and --tls-key go together");

  // Blocked before any thread starts, so every thread inherits the mask and only sigwait below
  // takes the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up mid-answer must not end the service.
  signal(SIGPIPE, SIG_IGN);

  DevService service(opts);
  if (auto st = service.start(port); !st) {
    std::fprintf(stderr, "velloran-devservice: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("VELLORAN_DEVSERVICE_URL=%s\n", service.url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  service.stop();
  return 0;
}
