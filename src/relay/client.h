// Client: the one object through which the application talks to the service. The service is one
// origin with five faces, each reached with its own credential (`Auth`): the account panel and
// the backend-for-frontend (access token, renewed through a refresh cookie), the generation API
// and upload service (the user's own API token, "SK"), and public endpoints. This file holds the
// record, its two HTTP clients, the request builder, the one request path (`exchange`, `call`)
// with each kind's answer and error mapping, and the panel renewal it relies on. The tokens are
// the `Session`'s, under its own lock; one reader/writer lock guards the HTTP clients, policy
// and configuration. Neither is held across a network exchange.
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
#include "relay/extras.h"
#include "relay/http_client.h"
#include "relay/policy.h"
#include "relay/session.h"
#include "relay/transfer/download.h"
#include "relay/transfer/engine.h"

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

struct LoginResult {
  int64_t UserID = 0;
  std::string Name;
  double Balance = 0;  // points
  std::string ExpiresAt;
};

struct MeResult {
  int64_t UserID = 0;
  std::string Name;
  double Balance = 0;  // points
};

// The name the client's own API token carries on the panel.
inline constexpr const char* kDesktopTokenName = "桌面客户端";

class Client {
 public:
  explicit Client(std::string origin);

  std::string BaseURL() const;
  bool isOwnURL(const std::string& u) const;

  std::shared_ptr<HttpClient> httpClient() const;
  std::shared_ptr<HttpClient> noKeepClient() const;
  std::shared_ptr<CookieJar> jar() const;
  // Replaces the main client by one that uses `jar` (a cleared session, an installed cookie).
  void setJar(std::shared_ptr<CookieJar> jar);

  // Absent: the defaults. Rebuilds both clients from the new network section, keeping the jar.
  void SetPolicy(const std::optional<ClientPolicy>& p);
  ClientPolicy Policy() const;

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

  // What /caps set (caps.cpp).
  void setDownloadBase(const std::string& base);
  std::string DownloadBase() const;
  void setUIConfig(const std::optional<struct UIConfig>& ui);
  std::shared_ptr<const struct UIConfig> UIConfigValue() const;

  // Finished videos (transfer/): where they can be fetched, and fetching them.
  base::Result<relay::DownloadPlan> DownloadPlan(const base::Context& ctx, const std::string& taskID);
  DownloadInfo GatewayURL(const std::string& taskID) const;
  base::Result<DownloadInfo> DownloadURL(const base::Context& ctx, const std::string& taskID);
  void MarkR2Down(std::chrono::milliseconds d);
  bool R2Available() const;
  bool IsR2URL(const std::string& url) const;
  std::map<std::string, std::string> sourceHeaders(const std::string& url) const;
  std::string probeCopy(const base::Context& ctx, const std::string& copyID);
  // The transfer engine, over this client's policy.
  TransferEngine& transfers() { return engine_; }
  // A verified file at `dest`, or an error; progress as data arrives; what it took in `stats`.
  base::Result<int64_t> SavePlanWithProgress(const base::Context& ctx, const relay::DownloadPlan& plan,
                                             const std::string& dest, ProgressFunc progress,
                                             DownloadStats* stats = nullptr);
  base::Result<int64_t> SavePlan(const base::Context& ctx, const relay::DownloadPlan& plan, const std::string& dest);
  // One URL, without part state or digest (the task's preferred URL, or any URL).
  base::Result<int64_t> Download(const base::Context& ctx, const std::string& taskID, const std::string& dest);
  base::Result<int64_t> SaveTo(const base::Context& ctx, const std::string& url, const std::string& dest);

  // A local reference file as an asset id (upload.cpp).
  base::Result<std::string> UploadAsset(const base::Context& ctx, const std::string& path);

  // The storyboard of a script, assembled from the streamed chat completion (storyboard.cpp).
  base::Result<std::string> StoryboardParse(const base::Context& ctx, const std::string& script,
                                            const std::string& durationMode, const std::string& quality);

  // Images, billing, API tokens, remote files (extras.cpp).
  base::Result<std::string> GenerateImage(const base::Context& ctx, const std::string& model,
                                          const std::string& prompt, const std::string& size);
  base::Result<BillingPage> Billing(const base::Context& ctx, int64_t limit, int64_t before);
  base::Result<std::vector<APIToken>> ListAPITokens(const base::Context& ctx);
  base::Result<APIToken> CreateAPIToken(const base::Context& ctx, const std::string& name);
  base::Result<std::string> RevealAPIToken(const base::Context& ctx, int64_t id);
  base::Status DeleteAPIToken(const base::Context& ctx, int64_t id);
  base::Result<std::string> FetchBytes(const base::Context& ctx, const std::string& url);

  // Sign-in and the session (session.cpp).
  base::Result<LoginResult> Login(const base::Context& ctx, const std::string& account,
                                  const std::string& password);
  base::Result<LoginResult> RestoreSession(const base::Context& ctx);
  std::string RefreshToken() const;
  base::Status SetRefreshToken(const std::string& value);
  base::Result<MeResult> Me(const base::Context& ctx);
  base::Result<double> Register(const base::Context& ctx, const std::string& account,
                                const std::string& password, const std::string& card);
  base::Result<double> Topup(const base::Context& ctx, const std::string& code);
  base::Status Logout(const base::Context& ctx);
  bool LoggedIn() const;
  double quotaToPoints(double quota) const;
  std::string userName() const;

  // Session pieces the request kinds rely on.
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
  base::Result<base::Json> loginWithRetry(const base::Context& ctx, const std::string& account,
                                          const std::string& password);
  base::Result<LoginResult> finishAuth(const base::Context& ctx);
  base::Result<std::string> ensureAPIToken(const base::Context& ctx);
  base::Result<MeResult> meOnce(const base::Context& ctx);
  void fetchQuotaPerUnit(const base::Context& ctx);
  void clearSession();
  base::Result<HttpResponse> sendOnce(const base::Context& ctx, Auth auth,
                                      const std::string& method, const std::string& path,
                                      const std::optional<base::Json>& body, HttpClient* client);

  mutable std::shared_mutex mu_;
  std::string baseURL_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<HttpClient> noKeepHTTP_;
  // Streams and image generation run for minutes: their own clients, on the plain dialer, bounded
  // by the caller's deadline rather than an overall timeout.
  std::shared_ptr<HttpClient> streamHTTP_;
  std::shared_ptr<HttpClient> imageHTTP_;
  Session session_;
  std::string downloadBase_;
  std::atomic<int64_t> r2DownUntil_{0};  // Unix second until which the copy is not used; 0: never marked
  std::shared_ptr<const struct UIConfig> ui_;
  ClientPolicy policy_;
  TransferEngine engine_{[this] { return Policy(); }};
};

// The HTTP clients a policy asks for.
std::shared_ptr<HttpClient> newHTTPClientPolicy(std::shared_ptr<CookieJar> jar, const PolicyNetwork& network);
std::shared_ptr<HttpClient> newNoKeepClient(const PolicyNetwork& network);

}  // namespace velloran::relay
