// Transport: the one request path to the service. The service is one origin with five faces,
// each reached with its own credential (`Auth`): the account panel and the backend-for-frontend
// (access token, renewed through a refresh cookie), the generation API and upload service (the
// user's own API token, "SK"), and public endpoints. This file holds the origin, the HTTP clients
// (rebuilt from the policy's network section whenever a new policy is set), the request builder,
// `exchange` and `call` with each kind's answer and error mapping, and the panel renewal they rely
// on. The tokens are the `Session`'s, under its own lock; one reader/writer lock guards the HTTP
// clients. Neither is held across a network exchange. The feature clients (jobs, ledger, upload,
// sign-in, console, storyboard, capabilities) are small classes over this one.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/answers.h"
#include "relay/http_client.h"
#include "relay/policy.h"
#include "relay/policy_store.h"
#include "relay/session.h"

namespace velloran::relay {

// The origin used when none is given (a build setting).
std::string defaultOrigin();

// Trimmed; empty → the default origin; "http://" put in front unless the text starts with
// "http://" or "https://" (any letter case, scheme written in lower case); trailing "/" removed.
std::string normalizeBase(const std::string& origin);

// The two answer shapes the request kinds decode. `out` receives the payload when given: the
// panel envelope's `data` (only with `success` true), or the plain body's JSON.
base::Status decodePanelEnvelope(const HttpResponse& resp, base::Json* out);
base::Status decodePlainAnswer(const HttpResponse& resp, base::Json* out);

// Whether a failed request is worth another try: transport failures and 408/429/502/503/504,
// never a cancellation or an expired deadline.
bool retryableNetErr(const std::optional<base::Error>& err);

inline constexpr const char* kRefreshCookie = "new_api_refresh";

// Whom a request speaks for: the credential it carries and how its answer is read.
enum class Auth {
  kPanel,   // the access token; the panel's envelope
  kBFF,     // the access token; a plain answer, 503 meaning the ledger is off
  kAPIKey,  // the user's own API token ("SK"); a plain answer
  kNone,    // no credential; a plain answer
};

// How a request travels, beyond the defaults.
struct Via {
  // Another of the client's HTTP clients (an upload's, which keeps no connection).
  HttpClient* client = nullptr;
  // With the access token: renewed first when near its end and once more after a 401, unless
  // this is the renewal itself or a sign-in.
  bool renew = true;
  // A public endpoint of the panel, answered in its envelope.
  bool envelope = false;
};

// One URL path segment: unreserved characters stay, everything else is percent-encoded, so a
// value (a job id, a ledger key) can never change which resource a path names.
std::string escapeSegment(const std::string& s);

class Transport {
 public:
  // The policy store outlives the transport; its network section shapes the HTTP clients.
  Transport(std::string origin, PolicyStore& policy);

  std::string BaseURL() const;
  bool isOwnURL(const std::string& u) const;

  std::shared_ptr<HttpClient> httpClient() const;
  std::shared_ptr<HttpClient> noKeepClient() const;
  // Streams and image generation run for minutes: clients of their own, on the plain dialer,
  // bounded by the caller's deadline rather than an overall timeout.
  std::shared_ptr<HttpClient> streamClient() const { return streamHTTP_; }
  std::shared_ptr<HttpClient> imageClient() const { return imageHTTP_; }
  std::shared_ptr<CookieJar> jar() const;
  // Replaces the main client by one that uses `jar` (a cleared session, an installed cookie).
  void setJar(std::shared_ptr<CookieJar> jar);

  ClientPolicy Policy() const { return policy_.current(); }
  Session& session() { return session_; }
  const Session& session() const { return session_; }

  // The request builder: URL = origin + path; JSON body; Accept (and Content-Type with a body);
  // Origin for paths under /api/user/auth/.
  HttpRequest newJSONRequest(const std::string& method, const std::string& path,
                             const std::optional<base::Json>& body) const;

  // Every request goes through these two. `exchange` answers the raw reply; `call` also reads it
  // as the kind's answer: the panel's envelope (its `data`, only with `success` true), or the
  // plain body's JSON; `out` receives that payload when given and non-empty.
  base::Result<HttpResponse> exchange(const base::Context& ctx, Auth auth,
                                      const std::string& method, const std::string& path,
                                      const std::optional<base::Json>& body, const Via& via = {});
  base::Status call(const base::Context& ctx, Auth auth, const std::string& method,
                    const std::string& path, const std::optional<base::Json>& body, base::Json* out,
                    const Via& via = {});

  // The access token's renewal, which the request path relies on and sign-in uses.
  base::Status ensureFreshToken(const base::Context& ctx);
  base::Status refreshAccessToken(const base::Context& ctx);
  bool hasRefreshCookie() const;
  base::Status applyAuth(const base::Json& payload);
  base::Result<std::string> skTokenOrErr() const;
  std::string skTokenValue() const;
  std::string accessToken() const;
  void setSessionTokens(std::string access, std::chrono::system_clock::time_point expiresAt,
                        std::string sk);  // for the session code and tests

 private:
  base::Result<HttpResponse> sendOnce(const base::Context& ctx, Auth auth,
                                      const std::string& method, const std::string& path,
                                      const std::optional<base::Json>& body, HttpClient* client);

  PolicyStore& policy_;
  mutable std::shared_mutex mu_;
  std::string baseURL_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<HttpClient> noKeepHTTP_;
  std::shared_ptr<HttpClient> streamHTTP_;
  std::shared_ptr<HttpClient> imageHTTP_;
  Session session_;
};

// The HTTP clients a policy asks for.
std::shared_ptr<HttpClient> newHTTPClientPolicy(std::shared_ptr<CookieJar> jar, const PolicyNetwork& network);
std::shared_ptr<HttpClient> newNoKeepClient(const PolicyNetwork& network);

}  // namespace velloran::relay
