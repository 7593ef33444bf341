// Sign-in and the session's life on the service: the panel access token (short-lived, renewed
// through the "new_api_refresh" cookie) and the SK token, the user's own API token named
// "桌面客户端" that the client finds or creates at every sign-in and uses for the generation API
// and uploads. What it learns it keeps in the transport's `Session`.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/transport.h"

namespace velloran::relay {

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

class SignIn {
 public:
  explicit SignIn(Transport& t) : t_(t) {}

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

 private:
  base::Result<base::Json> loginWithRetry(const base::Context& ctx, const std::string& account,
                                          const std::string& password);
  base::Result<LoginResult> finishAuth(const base::Context& ctx);
  base::Result<std::string> ensureAPIToken(const base::Context& ctx);
  base::Result<MeResult> meOnce(const base::Context& ctx);
  void fetchQuotaPerUnit(const base::Context& ctx);
  void clearSession();

  Transport& t_;
};

}  // namespace velloran::relay
