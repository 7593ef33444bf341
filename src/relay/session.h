// Who is signed in: the panel's access token and when it ends, the user's own API token ("SK"),
// the account's id and name, the unit the panel counts quota in, and the cookie jar that keeps the
// refresh cookie. One lock guards them, never held across a network exchange and never held while
// taking another (the client takes it under its own when it changes the jar).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "relay/http_client.h"

namespace velloran::relay {

class Session {
 public:
  using Clock = std::chrono::system_clock;

  Session() : jar_(std::make_shared<CookieJar>()) {}

  std::string accessToken() const;
  std::string apiKey() const;
  // Both tokens: the panel's and the generation API's.
  bool signedIn() const;
  // An access token is held whose known end is `margin` away or less.
  bool accessEndsWithin(std::chrono::seconds margin) const;
  std::string userName() const;
  double quotaToPoints(double quota) const;
  std::shared_ptr<CookieJar> jar() const;

  void setTokens(std::string access, Clock::time_point expiresAt, std::string apiKey);
  // A first or renewed access token; an id of 0 or an empty name leaves the account's as it was.
  void setAccess(std::string access, Clock::time_point expiresAt, int64_t id,
                 const std::string& name);
  void setApiKey(std::string apiKey);
  void setUser(int64_t id, const std::string& name);
  void setQuotaPerUnit(double per);
  void setJar(std::shared_ptr<CookieJar> jar);
  // Before a sign-in: no token of an earlier session may be sent with it.
  void dropTokens();
  // Signed out: nothing of the account is left (the client gives it a fresh jar).
  void clear();

 private:
  static constexpr double kDefaultQuotaPerUnit = 500000;

  mutable std::shared_mutex mu_;
  std::string access_;
  Clock::time_point accessEnds_{};
  std::string apiKey_;
  int64_t userID_ = 0;
  std::string userName_;
  double quotaPerUnit_ = kDefaultQuotaPerUnit;
  std::shared_ptr<CookieJar> jar_;
};

}  // namespace velloran::relay
