#include "shell/local_server.h"

#include <openssl/crypto.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <httplib.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "shell/embedded_pages.h"
#include "shell/guarded_server.h"

namespace velloran::shell {

using base::Json;

namespace {

// Bodies the server holds in memory (bridge calls) are refused above this.
constexpr int64_t kMaxHeldBody = 64 * 1024 * 1024;

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookieValue(const std::string& header, const std::string& name) {
  size_t i = 0;
  while (i < header.size()) {
    size_t j = header.find(';', i);
    if (j == std::string::npos) j = header.size();
    std::string item = base::trimSpace(std::string_view(header).substr(i, j - i));
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 &&
        item[name.size()] == '=') {
      return item.substr(name.size() + 1);
    }
    i = j + 1;
  }
  return "";
}

// The host names the server answers to: its address, and "localhost" when that is 127.0.0.1;
// `port` is ":P".
bool ownHost(const std::string& host, const std::string& address, const std::string& port) {
  const std::string h = base::toLowerASCII(base::trimSpace(host));
  return h == address + port || (address == kLoopback && h == "localhost" + port);
}

bool ownOrigin(const std::string& origin, const std::string& address, const std::string& port) {
  const std::string o = base::toLowerASCII(base::trimSpace(origin));
  return o.rfind("http://", 0) == 0 && ownHost(o.substr(7), address, port);
}

// "application/json", with or without parameters such as a charset.
bool isJSONContentType(const std::string& value) {
  std::string type = base::toLowerASCII(value.substr(0, value.find(';')));
  return base::trimSpace(type) == "application/json";
}

void sendJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(base::encodeJson(body), "application/json; charset=utf-8");
}

// {"result": <answer>} streamed around the encoded answer rather than copied into one more large
// string, or {"error": <text>} (status 200: the page's call is rejected with the text).
void sendAnswer(httplib::Response& res, base::Result<std::string> answer) {
  if (!answer.ok()) {
    sendJSON(res, 200, Json{{"error", answer.error().message()}});
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  auto text = std::make_shared<std::string>(std::move(answer.value()));
  static const std::string head = "{\"result\":", tail = "}";
  res.set_content_provider(head.size() + text->size() + tail.size(), "application/json; charset=utf-8",
                           [text](size_t, size_t, httplib::DataSink& sink) {
                             return sink.write(head.data(), head.size()) &&
                                    sink.write(text->data(), text->size()) &&
                                    sink.write(tail.data(), tail.size());
                           });
}

// An answer sent before (all of) the request body was read: the connection cannot carry another
// request after it.
void sendJSONAndClose(httplib::Response& res, int status, const Json& body) {
  sendJSON(res, status, body);
  res.set_header("Connection", "close");
  GuardedServer::closeAfterAnswer();
}

int importStatus(app::ImportRefusal r) {
  switch (r) {
    case app::ImportRefusal::BadName: return 400;
    case app::ImportRefusal::UnsupportedType: return 415;
    case app::ImportRefusal::TooLarge: return 413;
    case app::ImportRefusal::Failed: return 500;
  }
  return 500;
}

// The body's declared length, or -1 when there is none (chunked) or it does not read as a number.
int64_t declaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return -1;
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(v);
}

void sendText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, "text/plain; charset=utf-8");
}

LocalRequest toLocal(const httplib::Request& req) {
  LocalRequest r;
  r.method = req.method;
  r.path = req.path;  // already decoded by the server
  // httplib keeps parameters in a multimap ordered by key; order within a key is arrival order,
  // which is all "first value" lookups need.
  for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
  r.header = [&req](const char* name) { return req.get_header_value(name); };
  return r;
}

void sendLocal(const httplib::Request& req, httplib::Response& res, LocalResponse out) {
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  if (!out.source) {
    if (!out.body.empty()) {
      res.set_content(out.body, out.header("Content-Type"));
    }
    return;
  }
  std::string contentType;
  for (const auto& [k, v] : out.serve.headers) {
    if (base::toLowerASCII(k) == "content-type") {
      contentType = v;
    } else {
      res.set_header(k, v);
    }
  }
  if (!out.serve.text.empty() || out.serve.status == 304) {
    if (!out.serve.text.empty()) res.set_content(out.serve.text, contentType);
    return;
  }
  auto source = out.source;
  auto serve = std::make_shared<ServeResponse>(std::move(out.serve));
  (void)req;
  res.set_content_provider(
      static_cast<size_t>(serve->contentLength), contentType,
      [source, serve](size_t, size_t, httplib::DataSink& sink) {
        base::Status st = streamBody(*serve, *source,
                                     [&](const char* p, size_t n) { return sink.write(p, n); });
        return st.ok();
      });
}

}  // namespace

std::string bridgeRuntimeScript(const app::MethodTable& methods, bool nativeDialogs) {
  // The script is a page file like the others; only the line before it is the program's.
  static const EmbeddedFile* const file = findEmbedded("bridge-runtime.js");
  Json config = Json::object();
  config["names"] = methods.names();
  config["picker"] = nativeDialogs ? "native" : "import";
  return "window.__velloranBridge = " + base::encodeJson(config) + ";\n" +
         (file ? std::string(file->data) : std::string("console.error('bridge-runtime.js is missing');\n"));
}

std::string privateLoopbackAddress(const std::string& seed) {
  const std::string h = base::sha256Hex("velloran-loopback\n" + seed);
  const auto byte = [&h](size_t i) { return std::stoi(h.substr(2 * i, 2), nullptr, 16); };
  return "127." + std::to_string(1 + byte(0) % 254) + "." + std::to_string(byte(1)) + "." +
         std::to_string(1 + byte(2) % 254);
}

struct LaterReplies {
  // Answers are kept a while after they are ready, and fetching one does not remove it: a page
  // may ask twice (on the event and on reconnecting), and the second must not find nothing.
  static constexpr auto kKeep = std::chrono::minutes(10);
  static constexpr size_t kMostWaiting = 256;

  struct Entry {
    std::optional<base::Result<std::string>> answer;
    std::chrono::steady_clock::time_point ready;
  };
  std::mutex mu;
  std::map<std::string, Entry> entries;
  std::function<void(const std::string& ticket)> announce;  // cleared when the server stops

  // False when too many calls are still running.
  bool open(const std::string& ticket) {
    std::lock_guard lk(mu);
    const auto now = std::chrono::steady_clock::now();
    size_t running = 0;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.answer && now - it->second.ready > kKeep) {
        it = entries.erase(it);
        continue;
      }
      if (!it->second.answer) ++running;
      ++it;
    }
    if (running >= kMostWaiting) return false;
    entries[ticket] = Entry{};
    return true;
  }
  void settle(const std::string& ticket, base::Result<std::string> answer) {
    std::lock_guard lk(mu);
    auto it = entries.find(ticket);
    if (it == entries.end()) return;
    it->second.answer = std::move(answer);
    it->second.ready = std::chrono::steady_clock::now();
    if (announce) announce(ticket);
  }
  // Nothing for an unknown ticket; an entry without an answer while the call runs.
  std::optional<Entry> look(const std::string& ticket) {
    std::lock_guard lk(mu);
    auto it = entries.find(ticket);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

LocalServer::LocalServer(const app::MethodTable& methods, EventHub& hub, RouteDeps deps, Mode mode)
    : methods_(methods), hub_(hub), deps_(std::move(deps)), mode_(mode),
      token_(base::randomHex(32)), svr_(std::make_unique<GuardedServer>()),
      later_(std::make_shared<LaterReplies>()) {
  later_->announce = [&hub](const std::string& ticket) { hub.publish("bridge:reply", Json{{"ticket", ticket}}); };
}

LocalServer::~LocalServer() { stop(); }

std::string LocalServer::origin() const { return "http://" + address_ + ":" + std::to_string(port_); }

std::string LocalServer::cookieName() const { return std::string(kSessionCookie) + "_" + std::to_string(port_); }

std::string LocalServer::sessionURL() const { return origin() + "/__session?token=" + token_; }

void LocalServer::install() {
  // Every served connection holds a pool thread while it is open (GuardedServer): event streams for
  // as long as a page listens, browser keep-alive connections for a few seconds.
  // No page of another origin may frame ours (clickjacking); the pages frame only the service's
  // editor, never themselves.
  svr_->set_default_headers({{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}});
  // Imports stream up to their own limit; everything else is held in memory and stays far below
  // it (checked before the body is read, in the pre-routing handler).
  svr_->set_payload_max_length(static_cast<size_t>(app::kMaxImportBytes) + 1);
  svr_->set_keep_alive_timeout(5);
  // Answers are written in pieces (headers, then body); without this, small answers wait for the
  // peer's delayed acknowledgement.
  svr_->set_tcp_nodelay(true);

  svr_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string port = ":" + std::to_string(port_);
    if (!ownHost(req.get_header_value("Host"), address_, port)) {
      sendText(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/__session") {
      if (req.method != "GET" || !sameSecret(req.get_param_value("token"), token_)) {
        sendText(res, 401, "unauthorized");
        return httplib::Server::HandlerResponse::Handled;
      }
      GuardedServer::trustConnection();
      res.set_header("Set-Cookie", cookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Cache-Control", "no-store");
      res.set_redirect("/", 302);
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string auth = req.get_header_value("Authorization");
    const bool bearer = auth.rfind("Bearer ", 0) == 0 && sameSecret(auth.substr(7), token_);
    if (!bearer && !sameSecret(cookieValue(req.get_header_value("Cookie"), cookieName()), token_)) {
      sendText(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Every loopback origin is the same site whatever its port, so SameSite lets a page of any
    // other local server send our cookie. Such a request names its own origin; only ours passes.
    if (!bearer && req.has_header("Origin") && !ownOrigin(req.get_header_value("Origin"), address_, port)) {
      sendText(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    GuardedServer::trustConnection();
    const int64_t length = declaredLength(req);
    if (req.path == "/__import") {
      if (length > app::kMaxImportBytes) {
        sendJSONAndClose(res, 413, Json{{"error", "文件过大（超过 2GB），未导入"}});
        return httplib::Server::HandlerResponse::Handled;
      }
    } else if (length > kMaxHeldBody || (length < 0 && req.has_header("Transfer-Encoding"))) {
      sendText(res, 413, "request body too large");
      res.set_header("Connection", "close");
      GuardedServer::closeAfterAnswer();
      return httplib::Server::HandlerResponse::Handled;
    }
    // Ranges are ours to interpret (with If-Range and the multi-range form); the server library
    // would otherwise cut every answer to them a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr_->Post("/__bridge/call/([A-Za-z0-9_]+)", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
    const std::string name = req.matches[1];
    // A page of another origin can send a simple (text/plain) request without asking first; a
    // JSON body needs a preflight, which never gets a CORS answer here.
    if (!isJSONContentType(req.get_header_value("Content-Type"))) {
      sendJSON(res, 415, Json{{"error", "bridge calls must be application/json"}});
      return;
    }
    if (!methods_.has(name)) {
      sendJSON(res, 404, Json{{"error", "unknown method: " + name}});
      return;
    }
    Json args = Json::array();
    if (!base::trimSpace(req.body).empty()) {
      auto parsed = base::parseJson(req.body);
      if (!parsed) {
        sendJSON(res, 400, Json{{"error", "request body is not valid JSON: " + parsed.error().message()}});
        return;
      }
      if (!parsed->is_array()) {
        sendJSON(res, 400, Json{{"error", "request body must be a JSON array of arguments"}});
        return;
      }
      args = std::move(*parsed);
    }
    if (methods_.answersLater(name)) {
      const std::string ticket = base::randomHex(16);
      if (!later_->open(ticket)) {
        sendJSON(res, 429, Json{{"error", "too many calls are still running"}});
        return;
      }
      (void)methods_.callLater(name, args, [later = later_, ticket](base::Result<std::string> r) {
        later->settle(ticket, std::move(r));
      });
      res.set_header("Cache-Control", "no-store");
      sendJSON(res, 200, Json{{"later", ticket}});
      return;
    }
    sendAnswer(res, std::move(*methods_.callEncoded(name, args)));
  });

  svr_->Post("/__bridge/reply/([0-9a-f]+)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!isJSONContentType(req.get_header_value("Content-Type"))) {
      sendJSON(res, 415, Json{{"error", "bridge calls must be application/json"}});
      return;
    }
    auto entry = later_->look(req.matches[1]);
    res.set_header("Cache-Control", "no-store");
    if (!entry) {
      sendJSON(res, 404, Json{{"error", "no such call"}});
    } else if (!entry->answer) {
      sendJSON(res, 200, Json{{"pending", true}});
    } else {
      sendAnswer(res, std::move(*entry->answer));
    }
  });

  svr_->Get("/__bridge/runtime.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(bridgeRuntimeScript(methods_, deps_.nativeDialogs), "text/javascript; charset=utf-8");
  });

  svr_->Get("/__bridge/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = hub_.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            static const std::string hello = "retry: 1000\n: connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          auto e = sub->next(std::chrono::seconds(15));
          if (!sub->alive()) return false;
          // A comment on a quiet stream finds out whether the page is still there.
          std::string chunk = e ? "event: " + e->name + "\ndata: " + e->data + "\n\n" : ": ping\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [this, sub](bool) { hub_.unsubscribe(sub); });
  });

  if (mode_ == Mode::kMain && deps_.beginImport) {
    svr_->Post("/__import", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& read) { handleImport(req, res, read); });
  }

  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    LocalRequest lreq = toLocal(req);
    sendLocal(req, res, mode_ == Mode::kEditor ? handleEditorRoute(lreq) : handleMainRoute(lreq, deps_));
  };
  svr_->Get(".*", route);
  svr_->Post(".*", route);
  svr_->Put(".*", route);
  svr_->Patch(".*", route);
  svr_->Delete(".*", route);
  svr_->Options(".*", route);
  svr_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    sendText(res, 500, "internal error");
  });
}

void LocalServer::handleImport(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& read) {
  // Like the bridge's JSON rule: a foreign page cannot send this type without a preflight.
  std::string type = base::toLowerASCII(req.get_header_value("Content-Type"));
  type = base::trimSpace(type.substr(0, type.find(';')));
  if (type != "application/octet-stream") {
    sendJSONAndClose(res, 415, Json{{"error", "导入内容必须是 application/octet-stream"}});
    return;
  }
  auto begun = deps_.beginImport(req.get_param_value("name"), req.get_param_value("kind"), declaredLength(req));
  if (auto* refused = std::get_if<app::ImportError>(&begun)) {
    sendJSONAndClose(res, importStatus(refused->kind), Json{{"error", refused->message}});
    return;
  }
  std::unique_ptr<app::ImportFile> file = std::move(std::get<0>(begun));
  // Straight to the temporary file as it arrives; the file is dropped on any failure.
  const bool complete = read([&](const char* data, size_t n) { return file->write(data, n); });
  if (file->tooLarge()) {
    sendJSONAndClose(res, 413, Json{{"error", file->tooLargeText()}});
    return;
  }
  if (file->writeError()) {
    // Read to its end or not, the body cannot be kept: the disk refused it.
    sendJSONAndClose(res, 507, Json{{"error", "导入失败：" + file->writeError()->message()}});
    return;
  }
  if (!complete) {
    sendJSONAndClose(res, 400, Json{{"error", "导入中断，文件未保存"}});
    return;
  }
  auto stored = file->commit();
  if (!stored) {
    sendJSON(res, 500, Json{{"error", "导入失败：" + stored.error().message()}});
    return;
  }
  sendJSON(res, 200, stored->toJson());
}

base::Status LocalServer::start(int port, int preferred, const std::string& address) {
  address_ = address;
  install();
  // The server library also asks for SO_REUSEPORT, which would let a second program (or a second
  // copy of this one asking for the same port) listen beside us and take our connections.
  svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0 && preferred > 0 && preferred < 65536 && svr_->bind_to_port(address_, preferred)) {
    port_ = preferred;
  } else if (port == 0) {
    port_ = svr_->bind_to_any_port(address_);
    if (port_ <= 0) return base::Error("cannot listen on " + address_);
  } else {
    if (!svr_->bind_to_port(address_, port)) {
      return base::Error("cannot listen on " + address_ + ":" + std::to_string(port));
    }
    port_ = port;
  }
  svr_->listenInBackground();
  started_ = true;
  // The server's stop only ends a listener that has begun: a stop right after this start would
  // otherwise leave the thread in accept for good, and its join with it.
  for (int i = 0; i < 5000 && !svr_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void LocalServer::stop() {
  {
    // Calls still running may outlive the hub; their answers go nowhere now.
    std::lock_guard lk(later_->mu);
    later_->announce = nullptr;
  }
  if (!started_) return;
  started_ = false;
  hub_.closeAll();  // event streams wait on the hub; let them end
  svr_->shutdown();
}

}  // namespace velloran::shell
