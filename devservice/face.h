// What a face of the dev service gets: its routes, the shared state and knobs, the service's own
// address, and the answer shapes the client expects. A face is one file defining
// `void register<Name>Face(FaceContext&)`, named once in kFaces (dev_service.cpp).
//
// Every route a face adds runs behind the frame: the request is logged, injected faults and rate
// limits apply before the face sees it (drop and wrong lengths after), and Range and
// Accept-Encoding are taken off the request so that the server library neither cuts nor
// compresses answers on its own. Paths under /__dev/ are the control API: never logged, never
// faulted, and refused to other hosts, other origins and bodies that are not JSON.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "knobs.h"
#include "state.h"

namespace velloran::devservice {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
// A route that reads the request body itself, in pieces, instead of finding it in req.body: for
// uploads, which must not be held in memory whole. A body the face leaves unread is read and
// dropped by the frame after the face returns.
using ReaderHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

class FaceContext {
 public:
  // `pattern` is a regular expression over the whole path, as the server library matches it.
  void get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h)); }
  void post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h)); }
  void put(const std::string& pattern, Handler h) { add("PUT", pattern, std::move(h)); }
  void patch(const std::string& pattern, Handler h) { add("PATCH", pattern, std::move(h)); }
  void del(const std::string& pattern, Handler h) { add("DELETE", pattern, std::move(h)); }
  void options(const std::string& pattern, Handler h) { add("OPTIONS", pattern, std::move(h)); }
  // Body-reading routes are tried before every plain route of the same method.
  void postReader(const std::string& pattern, ReaderHandler h) {
    addReader_("POST", pattern, std::move(h));
  }
  void putReader(const std::string& pattern, ReaderHandler h) {
    addReader_("PUT", pattern, std::move(h));
  }

  // Runs fn(State&) under the state lock and returns what it returns.
  template <typename F>
  auto withState(F&& fn) {
    std::lock_guard lock(stateMu_);
    return fn(state_);
  }

  Knobs& knobs() { return knobs_; }
  // The service's own origin: http(s)://127.0.0.1:<port>.
  std::string url() const { return url_(); }
  // Where faces keep files (stored objects, finished videos): --data, or a private temporary
  // folder.
  const std::filesystem::path& dataDir() const { return dataDir_; }
  // The page tree UI packs are built from and the browser pages are served from.
  const std::filesystem::path& pagesDir() const { return pagesDir_; }

  // Seeded state again; the knobs are the caller's business.
  void resetState() {
    std::lock_guard lock(stateMu_);
    state_ = seededState();
  }

 private:
  friend class DevService;
  using Adder =
      std::function<void(const std::string& method, const std::string& pattern, Handler h)>;
  using ReaderAdder =
      std::function<void(const std::string& method, const std::string& pattern, ReaderHandler h)>;
  FaceContext(Adder adder, ReaderAdder readerAdder, std::function<std::string()> url, Knobs& knobs)
      : add_(std::move(adder)),
        addReader_(std::move(readerAdder)),
        url_(std::move(url)),
        knobs_(knobs),
        state_(seededState()) {}
  void add(const std::string& method, const std::string& pattern, Handler h) {
    add_(method, pattern, std::move(h));
  }

  Adder add_;
  ReaderAdder addReader_;
  std::function<std::string()> url_;
  Knobs& knobs_;
  std::filesystem::path dataDir_;
  std::filesystem::path pagesDir_;
  std::mutex stateMu_;
  State state_;
};

// Answers in the shapes the client reads.

void sendJson(httplib::Response& res, int status, const base::Json& body);
// The panel envelope of a success: {success: true, message: "", data}.
void sendEnvelope(httplib::Response& res, const base::Json& data);
// The panel's refusal: HTTP 200 with {success: false, message}.
void sendEnvelopeFailure(httplib::Response& res, const std::string& message);
// {"error": {"code", "message"}}
void sendError(httplib::Response& res, int status, const std::string& code,
               const std::string& message);
// {"message"}
void sendMessage(httplib::Response& res, int status, const std::string& message);

// Text made safe to stand in HTML (or XML) text and in a quoted attribute value: & < > " ' become
// character references. Whatever comes from a request or a knob is passed through this before it
// goes into markup.
std::string htmlEscape(std::string_view text);

// The browser's session cookie: an opaque id of a WebSession (state.h).
inline constexpr const char* kSessionCookie = "vl_session";
// The value of one cookie of the request's Cookie header; empty when absent.
std::string requestCookie(const httplib::Request& req, std::string_view name);
// A request signed in by the session cookie rather than by an Authorization header. A request
// that carries the header is judged by it alone, cookie or not: programs keep their own rules.
bool cookieAuthenticated(const httplib::Request& req);
// The account behind the request: an API key (`Authorization: Bearer sk-...`) or, without an
// Authorization header, a live session cookie. Null when neither names one. Call under the lock.
Account* requestAccount(State& s, const httplib::Request& req);

// The account behind the request's panel access token (or, without an Authorization header, its
// session cookie); nothing after answering 401 itself.
std::optional<int64_t> panelUser(FaceContext& ctx, const httplib::Request& req, httplib::Response& res);

// The socket of the connection a request arrived on, -1 when it cannot be found; and whether the
// client on a socket has hung up. A face that keeps a client waiting checks it, so that a client
// that gave up does not hold a server thread to the end of the wait.
int connectionSocket(const httplib::Request& req);
bool peerClosed(int fd);

// The model records /caps sends, on shelf or not.
base::Json capsModels();

// The request body as JSON; an empty body reads as null.
base::Result<base::Json> jsonBody(const httplib::Request& req);
// A string member of a JSON object; empty when absent or of another type.
std::string stringField(const base::Json& body, const char* key);

}  // namespace velloran::devservice
