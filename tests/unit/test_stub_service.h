// A small stand-in HTTP service on 127.0.0.1: each test installs the handlers it needs.
#pragma once

#include <string>
#include <thread>

#include <httplib.h>

namespace velloran::testing {

class StubService {
 public:
  StubService() {
    server.set_tcp_nodelay(true);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~StubService() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  httplib::Server server;
  int port = 0;
  std::thread thread;
};

}  // namespace velloran::testing
