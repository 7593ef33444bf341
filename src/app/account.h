// The account facade: sign-in, automatic sign-in at start, registration, top-up and sign-out as
// the pages see them, the displayed name and balance, the saved credentials, and the merge of the
// service's task history after each sign-in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/events.h"
#include "app/model_catalog.h"
#include "app/task_views.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/jobs.h"
#include "relay/session.h"
#include "relay/sign_in.h"

namespace velloran::app {

inline constexpr const char* kCredentialFileName = "login.cred.dpapi";

// What the account methods answer to the page.
struct LoginResult {
  bool OK = false;
  std::string Msg;
  std::string Account;
  double Balance = 0;

  base::Json toJson() const;
};

// Told when the user has signed out, after the session ended and before the pages hear of it. A
// component that must react registers itself with the account: the account knows this interface
// only, so every include between it and its listeners points from them to it.
class SignOutListener {
 public:
  virtual void signedOut() = 0;

 protected:
  ~SignOutListener() = default;
};

class Account {
 public:
  Account(relay::SignIn& signIn, relay::Jobs& jobs, const relay::Session& session, HistoryTasks& tasks,
          EventSink& events, ModelCatalog& models, base::Executor& work, std::filesystem::path dataDir)
      : signIn_(signIn), jobs_(jobs), session_(session), tasks_(tasks), events_(events), models_(models), work_(work), dataDir_(std::move(dataDir)) {}

  // Bound methods.
  LoginResult Login(const std::string& account, const std::string& password);
  LoginResult TryAutoLogin();
  LoginResult Register(const std::string& account, const std::string& password, const std::string& card);
  LoginResult Topup(const std::string& code);
  void Logout();
  base::Json AuthState();

  // Called at the end of every sign-out (set once while the App is built).
  // Registered by the composition root before any sign-out can happen.
  void addSignOutListener(SignOutListener* l) { signOutListeners_.push_back(l); }

  // Reads the name and balance again; in the background when asked from a workflow.
  void refreshMe();
  void refreshMeLater();
  // Fetches the service's history and merges it: (added, removed). Every sign-in starts one.
  std::pair<int, int> syncHistory();
  // Merges that have ended (whatever their outcome), for whoever must wait for one.
  uint64_t historyMerges() const;
  bool waitForHistoryMerges(uint64_t atLeast, std::chrono::milliseconds limit);

 private:
  struct SavedCred {
    std::string Account, Password, Refresh;
  };
  std::filesystem::path credPath() const;
  base::Status saveCredentials(const std::string& account, const std::string& password,
                               const std::string& refresh);
  std::optional<SavedCred> loadCredentials() const;
  void clearCredentials();
  void saveOrLog(const std::string& account, const std::string& password, const std::string& refresh);
  base::Result<relay::LoginResult> doLogin(const std::string& account, const std::string& password);
  base::Result<std::pair<relay::LoginResult, std::string>> doRestore(const std::string& refresh);
  void signedIn(const relay::LoginResult& r);
  std::pair<int, int> mergeHistory();

  relay::SignIn& signIn_;
  relay::Jobs& jobs_;
  const relay::Session& session_;
  HistoryTasks& tasks_;
  EventSink& events_;
  ModelCatalog& models_;
  base::Executor& work_;
  const std::filesystem::path dataDir_;

  std::mutex mu_;
  std::string account_;
  double balance_ = 0;
  bool loggedIn_ = false;

  std::vector<SignOutListener*> signOutListeners_;

  mutable std::mutex mergeMu_;
  std::condition_variable mergeCv_;
  uint64_t merges_ = 0;
};

}  // namespace velloran::app
