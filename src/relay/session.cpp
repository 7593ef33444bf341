#include "relay/session.h"

#include <mutex>

namespace velloran::relay {

std::string Session::accessToken() const {
  std::shared_lock lk(mu_);
  return access_;
}

std::string Session::apiKey() const {
  std::shared_lock lk(mu_);
  return apiKey_;
}

bool Session::signedIn() const {
  std::shared_lock lk(mu_);
  return !access_.empty() && !apiKey_.empty();
}

bool Session::accessEndsWithin(std::chrono::seconds margin) const {
  std::shared_lock lk(mu_);
  return !access_.empty() && accessEnds_ != Clock::time_point{} &&
         accessEnds_ - Clock::now() <= margin;
}

std::string Session::userName() const {
  std::shared_lock lk(mu_);
  return userName_;
}

double Session::quotaToPoints(double quota) const {
  std::shared_lock lk(mu_);
  return quota / (quotaPerUnit_ > 0 ? quotaPerUnit_ : kDefaultQuotaPerUnit);
}

std::shared_ptr<CookieJar> Session::jar() const {
  std::shared_lock lk(mu_);
  return jar_;
}

void Session::setTokens(std::string access, Clock::time_point expiresAt, std::string apiKey) {
  std::unique_lock lk(mu_);
  access_ = std::move(access);
  accessEnds_ = expiresAt;
  apiKey_ = std::move(apiKey);
}

void Session::setAccess(std::string access, Clock::time_point expiresAt, int64_t id,
                        const std::string& name) {
  std::unique_lock lk(mu_);
  access_ = std::move(access);
  accessEnds_ = expiresAt;
  if (id != 0) userID_ = id;
  if (!name.empty()) userName_ = name;
}

void Session::setApiKey(std::string apiKey) {
  std::unique_lock lk(mu_);
  apiKey_ = std::move(apiKey);
}

void Session::setUser(int64_t id, const std::string& name) {
  std::unique_lock lk(mu_);
  userID_ = id;
  if (!name.empty()) userName_ = name;
}

void Session::setQuotaPerUnit(double per) {
  std::unique_lock lk(mu_);
  quotaPerUnit_ = per;
}

void Session::setJar(std::shared_ptr<CookieJar> jar) {
  std::unique_lock lk(mu_);
  jar_ = std::move(jar);
}

void Session::dropTokens() {
  std::unique_lock lk(mu_);
  access_.clear();
  accessEnds_ = {};
  apiKey_.clear();
}

void Session::clear() {
  std::unique_lock lk(mu_);
  access_.clear();
  accessEnds_ = {};
  apiKey_.clear();
  userID_ = 0;
  userName_.clear();
  quotaPerUnit_ = kDefaultQuotaPerUnit;
}

}  // namespace velloran::relay
