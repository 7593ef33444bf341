// The local HTTP server's connection handling, bounded before anyone is known.
//
// The server library reads a request head on a pool thread, line after line with no total, for
// as long as the peer keeps sending within each read timeout. Anyone who can open a connection
// could therefore hold threads (a few bytes every few seconds) and memory (millions of header
// lines) before a single check ran. Here a connection reaches the pool only once its whole head
// has arrived: one gate thread gathers heads from every new connection, within a byte limit and
// a time limit, and drops the oldest waiting connection when too many wait. A connection carries
// a further request only after an authenticated one (`trustConnection`); those later heads are
// bounded the same way while they are read.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velloran::shell {

struct ConnectionLimits {
  size_t headBytes = 32 * 1024;                // a request line and every header line together
  std::chrono::milliseconds headTime{10'000};  // from the first byte asked for to the blank line
  size_t waitingHeads = 256;                   // connections still sending their head
  size_t threads = 48;                         // connections being served at once
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {});
  ~GuardedServer() override;

  // Called while a request is handled: the connection it came on may carry another request.
  static void trustConnection();
  // Called while a request is handled: its connection ends after the answer (a body left unread).
  static void closeAfterAnswer();

  // Accepts on a thread of this server's own, after a bind_to_* call.
  void listenInBackground();
  // Stops the listener, then ends every connection (waiting or served) and joins every thread this
  // server started. The caller must have made long answers (event streams) end first. Idempotent;
  // the destructor calls it.
  void shutdown();

  struct Conn;

 private:
  bool process_and_close_socket(socket_t sock) override;
  void gateLoop();
  void admit(int fd);
  void serve(int fd, std::string head);
  void dropWaiting(int fd, const char* answer);

  ConnectionLimits limits_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: readable for good once stopping, so every wait ends

  std::mutex mu_;
  bool stopping_ = false;
  struct Waiting {
    std::string head;
    std::chrono::steady_clock::time_point deadline;
    uint64_t seq = 0;  // tells a reused descriptor from the connection that had it before
  };
  std::map<int, Waiting> waiting_;  // gate thread only, but admit() inserts under mu_
  std::deque<std::pair<int, uint64_t>>
      order_;  // arrival order of waiting_, oldest first (may hold stale)
  std::thread gate_;
  std::thread listener_;
  std::unique_ptr<httplib::ThreadPool> pool_;
};

}  // namespace velloran::shell
