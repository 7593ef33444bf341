/*
 * Finds or starts a program that serves a data directory over HTTP and sends method calls to it.
 * Opening first asks for a running program's session address; if there is none, it spawns its own
 * executable in serve mode and reads the address from the child's output. Either address is split
 * into host, port and token, which later calls use for their requests. The destructor ends a child
 * started here and leaves a program that was already running alone.
 */
#include "shell/cli_bridge.h"

#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "shell/activation.h"

extern char** environ;

namespace velloran::shell {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

constexpr const char* kServeLine = "VELLORAN_SERVE_URL=";
constexpr auto kStartLimit = std::chrono::seconds(30);

// The serve line from the program's standard output, within the start limit.
base::Result<std::string> serveLine(int fd) {
  // Fixed once, so other output from the program cannot extend the wait.
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  std::string buf;
  for (;;) {
    const size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.rfind(kServeLine, 0) == 0) return line.substr(std::strlen(kServeLine));
      // One read may bring several lines, so the buffer is searched again before waiting for more.
      continue;
    }
    // Checked before poll because a negative timeout there would wait forever; a remainder under 1
    // ms truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("程序启动超时");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file means no process holds the write end any more, which shows only because open()
    // closes its own copy after the spawn.
    if (n <= 0) return Error("程序未能启动");
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

void stopWithParent() {
  const char* owner = std::getenv(kStopWithParentEnv);
  if (owner == nullptr) return;
  const pid_t parent = static_cast<pid_t>(std::atol(owner));
  ::unsetenv(kStopWithParentEnv);  // not for the programs this one starts in turn
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The kernel signals only a parent's death that comes after the prctl call; if the parent went
  // earlier, the parent id has already changed and the process signals itself.
  if (::getppid() != parent) ::kill(::getpid(), SIGTERM);
}

base::Result<std::unique_ptr<CliBridge>> CliBridge::open(const fs::path& dataDir, const std::optional<std::string>& origin) {
  std::unique_ptr<CliBridge> b(new CliBridge());
  auto running = requestBridge(dataDir);
  if (!running) return running.error();
  if (*running) {
    if (auto st = b->connect(**running); !st) return st.error();
    return b;
  }
  // Nobody holds the directory: a program without a window, for this command only.
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on its
  // standard output stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  std::vector<std::string> args = {"velloran", "--serve", "--port", "0", "--data-dir", dataDir.string()};
  if (origin) {
    args.push_back("--origin");
    args.push_back(*origin);
  }
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The program ends with this command even when the command itself is killed: it is told whose
  // it is, and asks the kernel to stop it when that process goes.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kStopWithParentEnv) + "=" + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    return Error::fromErrno(rc, "start velloran --serve");
  }
  // Stored before the steps that can still fail, so that an early return leaves the child and the
  // pipe to the destructor.
  b->child_ = pid;
  b->childOut_ = out[0];
  auto line = serveLine(out[0]);
  if (!line) return line.error();  // the destructor stops what did start
  if (auto st = b->connect(*line); !st) return st.error();
  return b;
}

base::Status CliBridge::connect(const std::string& sessionURL) {
  // http://<host>:<port>/__session?token=<token>
  const std::string scheme = "http://";
  if (sessionURL.rfind(scheme, 0) != 0) return Error("运行中的程序给出的地址无效");
  const size_t slash = sessionURL.find('/', scheme.size());
  const size_t colon = sessionURL.rfind(':', slash);
  const size_t tok = sessionURL.find("token=");
  if (slash == std::string::npos || colon == std::string::npos || colon < scheme.size() || tok == std::string::npos)
    return Error("运行中的程序给出的地址无效");
  host_ = sessionURL.substr(scheme.size(), colon - scheme.size());
  port_ = std::atoi(sessionURL.substr(colon + 1, slash - colon - 1).c_str());
  token_ = sessionURL.substr(tok + 6);
  // atoi gives 0 for text without leading digits, so such a port is refused here too.
  if (host_.empty() || port_ <= 0 || token_.empty()) return Error("运行中的程序给出的地址无效");
  return {};
}

base::Result<Json> CliBridge::call(const std::string& method, const Json& args) {
  httplib::Client http(host_, port_);
  http.set_connection_timeout(std::chrono::seconds(5));
  http.set_read_timeout(std::chrono::minutes(2));
  const httplib::Headers headers = {{"Authorization", "Bearer " + token_}};
  // Covers transport and HTTP failures only; a method's own refusal arrives with status 200 and is
  // read from the answer further down.
  auto post = [&](const std::string& path, const std::string& body) -> base::Result<Json> {
    auto res = http.Post(path, headers, body, "application/json");
    if (!res) return Error("与程序的连接中断（" + httplib::to_string(res.error()) + "）");
    if (res->status == 404) return Error("程序不认识这个调用: " + method);
    if (res->status != 200) return Error("程序拒绝了调用（HTTP " + std::to_string(res->status) + "）");
    auto doc = base::parseJson(res->body);
    if (!doc || !doc->is_object()) return Error("程序的回答无法解析");
    return *doc;
  };
  auto answer = post("/__bridge/call/" + method, args.dump());
  if (!answer) return answer.error();
  if (auto ticket = base::optString(*answer, "later")) {
    // Asked for until it is ready, as the pages do when its event comes.
    for (;;) {
      auto r = post("/__bridge/reply/" + *ticket, "[]");
      if (!r) return r.error();
      // An answer without "pending" counts as finished.
      if (base::optBool(*r, "pending").value_or(false)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      answer = std::move(r);
      break;
    }
  }
  // Reached by immediate and delayed answers alike, so both report errors the same way.
  if (auto err = base::optString(*answer, "error")) return Error(*err);
  auto it = answer->find("result");
  // A method that returns nothing yields a null Json, not an error.
  return it == answer->end() ? Json() : *it;
}

CliBridge::~CliBridge() {
  if (child_ > 0) {
    ::kill(child_, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // waitpid gives 0 while the child still runs; its pid, once reaped, or -1 ends the loop.
    while (::waitpid(child_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Closed only after the child has ended, so its last output does not meet a broken pipe.
  if (childOut_ >= 0) ::close(childOut_);
}

}  // namespace velloran::shell
