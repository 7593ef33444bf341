// velloran-devservice: the service emulated on 127.0.0.1 for tests and for running the client
// without the real service. Runs in-process (tests) or as its own program (main.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "face.h"
#include "knobs.h"

namespace velloran::devservice {

struct DevServiceOptions {
  // Both or neither: PEM files of the server certificate (chain) and its key. With them the
  // service speaks HTTPS only.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Where faces keep files; empty: a temporary folder removed at stop.
  std::filesystem::path dataDir;
  // The page tree UI packs are built from (the client's frontend/dist); empty: the one of the
  // source tree this service was built from.
  std::filesystem::path uiPagesDir;
  // Faces beyond the built-in ones, registered after them (tests add their own probes here).
  std::vector<std::function<void(FaceContext&)>> extraFaces;
};

class DevService {
 public:
  explicit DevService(DevServiceOptions opts = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Listens on 127.0.0.1:port (0: any free port); returns once connections are being served.
  base::Status start(int port);
  // Ends stalls and delays, closes every connection and waits for the server's threads.
  void stop();

  int port() const { return port_; }
  bool tls() const { return !opts_.tlsCertFile.empty(); }
  std::string url() const;

  Knobs& knobs() { return knobs_; }
  // What the faces share; tests use it to arrange or inspect records directly.
  FaceContext& context() { return *ctx_; }
  // Seeded state, knobs cleared, waiting stalls released.
  void reset();

 private:
  void install();
  void serve(const Handler& face, const httplib::Request& req, httplib::Response& res);
  bool ownOrigin(const std::string& origin) const;
  bool ownHost(const std::string& host) const;
  bool controlAdmitted(const httplib::Request& req, httplib::Response& res) const;
  bool crossSiteAllowed(const httplib::Request& req) const;

  DevServiceOptions opts_;
  Knobs knobs_;
  std::unique_ptr<FaceContext> ctx_;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  bool ownDataDir_ = false;
};

}  // namespace velloran::devservice
