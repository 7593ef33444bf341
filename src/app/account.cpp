// The account, password and last refresh value are kept in "login.cred.dpapi", sealed for the
// current user; they never appear in a log line or message.
#include "app/account.h"

#include <cstdio>
#include <set>
#include <system_error>

#include "base/text.h"
#include "base/worker.h"
#include "relay/jobs.h"
#include "state/atomic_file.h"
#include "state/credential_protect.h"

namespace velloran::app {

using base::Context;
using base::Error;
using base::Json;
using namespace std::chrono_literals;

Json LoginResult::toJson() const {
  return Json{{"ok", OK}, {"msg", Msg}, {"account", Account}, {"balance", Balance}};
}

std::filesystem::path Account::credPath() const { return dataDir_ / kCredentialFileName; }

// A sealing error returns before the file is touched, so an earlier credential file stays as it
// was. The caller gets either that error or the result of the write.
base::Status Account::saveCredentials(const std::string& account, const std::string& password,
                                  const std::string& refresh) {
  Json j{{"account", account}, {"password", password}};
  // An empty refresh value is left out of the record; loadCredentials reads a missing one back as
  // "", so both forms mean the same.
  if (!refresh.empty()) j["refresh"] = refresh;
  std::string plain = base::encodeJson(j);
  auto sealed = state::DPAPIProtect(plain);
  std::fill(plain.begin(), plain.end(), '\0');
  if (!sealed) return sealed.error();
  return state::WriteFileAtomic(credPath(), *sealed);
}

// A missing file, a failed unseal, bad JSON and a blank account or password all give nullopt, so
// TryAutoLogin handles them alike, as nothing saved.
std::optional<Account::SavedCred> Account::loadCredentials() const {
  auto bytes = state::ReadFile(credPath());
  if (!bytes) return std::nullopt;
  auto plain = state::DPAPIUnprotect(*bytes);
  if (!plain) return std::nullopt;
  auto doc = base::parseJson(*plain);
  std::fill(plain->begin(), plain->end(), '\0');
  if (!doc || !doc->is_object()) return std::nullopt;
  SavedCred c;
  c.Account = base::trimmedString(*doc, "account");
  c.Password = base::optString(*doc, "password").value_or("");
  c.Refresh = base::optString(*doc, "refresh").value_or("");
  // A refresh value alone is not enough: TryAutoLogin needs the password for its fallback and
  // writes it again after a restore.
  if (c.Account.empty() || c.Password.empty()) return std::nullopt;
  return c;
}

void Account::clearCredentials() {
  std::error_code ec;
  // The error_code overload does not throw, so a missing or locked file cannot stop Logout
  // halfway.
  std::filesystem::remove(credPath(), ec);
}

// Shared last step of doLogin and doRestore. mu_ is released before the models and events run, so
// a listener may call AuthState, which takes mu_ itself. The history merge is posted, so signing
// in does not wait for it.
void Account::signedIn(const relay::LoginResult& r) {
  {
    std::lock_guard lk(mu_);
    loggedIn_ = true;
    account_ = r.Name;
    balance_ = r.Balance;
  }
  models_.refresh();
  events_.emit(event::kAuthChanged);
  (void)work_.post("history-sync", [this](const Context&) { syncHistory(); });
}

base::Result<relay::LoginResult> Account::doLogin(const std::string& account, const std::string& password) {
  auto [ctx, cancel] = Context::withTimeout(work_.context(), 45s);
  auto r = signIn_.Login(ctx, account, password);
  cancel();
  if (!r) return r.error();
  signedIn(*r);
  return r;
}

base::Result<std::pair<relay::LoginResult, std::string>> Account::doRestore(const std::string& refresh) {
  if (auto st = signIn_.SetRefreshToken(refresh); !st) return st.error();
  auto [ctx, cancel] = Context::withTimeout(work_.context(), 45s);
  auto r = signIn_.RestoreSession(ctx);
  cancel();
  if (!r) return r.error();
  signedIn(*r);
  // The value is read back from signIn_ rather than echoed from the argument, so if the restore
  // changed it, the caller saves the current one.
  return std::make_pair(*r, signIn_.RefreshToken());
}

// A failed save is only logged: the sign-in has already succeeded and stands, and only the stored
// copy for the next automatic login is affected.
void Account::saveOrLog(const std::string& account, const std::string& password, const std::string& refresh) {
  if (auto st = saveCredentials(account, password, refresh); !st) {
    events_.log("保存登录凭据失败: " + errText(st.error()));
  }
}

LoginResult Account::Login(const std::string& rawAccount, const std::string& password) {
  const std::string account = base::trimSpace(rawAccount);
  if (account.empty() || password.empty()) return {false, "请输入账号与密码", "", 0};
  auto r = doLogin(account, password);
  if (!r) return {false, errText(r.error()), "", 0};
  // Saved only after the service accepted the login, so a mistyped password does not replace a
  // stored one that works.
  saveOrLog(account, password, signIn_.RefreshToken());
  events_.log("登录成功：" + r->Name + "（余额 " + base::trimNum(r->Balance) + " 积分）");
  return {true, "登录成功", r->Name, r->Balance};
}

LoginResult Account::TryAutoLogin() {
  auto cred = loadCredentials();
  if (!cred) return {false, "无本地保存的账号密码", "", 0};
  // The refresh value is tried first and the password second. A failed restore has not run
  // signedIn, so the account state is untouched when the password login starts. If both fail, the
  // credential file is kept for another try.
  if (!cred->Refresh.empty()) {
    auto restored = doRestore(cred->Refresh);
    if (restored) {
      const auto& [r, refresh] = *restored;
      saveOrLog(cred->Account, cred->Password, refresh);
      events_.log("自动登录成功（会话续期）：" + r.Name + "（余额 " + base::trimNum(r.Balance) + " 积分）");
      return {true, "自动登录成功", r.Name, r.Balance};
    }
    events_.log("会话续期失败，改用账号密码登录: " + errText(restored.error()));
  }
  auto r = doLogin(cred->Account, cred->Password);
  if (!r) {
    events_.log("自动登录失败，请手动登录: " + errText(r.error()));
    return {false, errText(r.error()), "", 0};
  }
  saveOrLog(cred->Account, cred->Password, signIn_.RefreshToken());
  events_.log("自动登录成功：" + r->Name + "（余额 " + base::trimNum(r->Balance) + " 积分）");
  return {true, "自动登录成功", r->Name, r->Balance};
}

// Registering does not sign in or save anything: the result carries balance 0 and the message asks
// the user to log in.
LoginResult Account::Register(const std::string& rawAccount, const std::string& password,
                          const std::string& rawCard) {
  const std::string account = base::trimSpace(rawAccount);
  const std::string card = base::trimSpace(rawCard);
  if (account.empty() || password.empty()) return {false, "请输入账号与密码", "", 0};
  if (card.empty()) return {false, "首次注册必须填写充值卡密（注册即充值）", "", 0};
  auto [ctx, cancel] = Context::withTimeout(work_.context(), 60s);
  auto added = signIn_.Register(ctx, account, password, card);
  cancel();
  if (!added) return {false, errText(added.error()), "", 0};
  char points[64];
  // Two fixed decimals, so 12.5 is shown as "12.50".
  std::snprintf(points, sizeof points, "%.2f", *added);
  events_.log("注册成功：" + account + "，已到账 " + points + " 积分");
  const std::string msg = *added > 0 ? "注册成功，已到账 " + std::string(points) + " 积分，请登录" : "注册成功，请登录";
  return {true, msg, account, 0};
}

LoginResult Account::Topup(const std::string& rawCode) {
  const std::string code = base::trimSpace(rawCode);
  if (code.empty()) return {false, "请输入兑换码", "", 0};
  if (!session_.signedIn()) return {false, "请先登录", "", 0};
  auto [ctx, cancel] = Context::withTimeout(work_.context(), 30s);
  auto added = signIn_.Topup(ctx, code);
  cancel();
  if (!added) return {false, errText(added.error()), "", 0};
  // The top-up answer holds only the amount added, so the new balance must be fetched before it is
  // read below. If that fetch fails, the top-up still reports success, with the balance known
  // before. refreshMe locks mu_ itself, so it has to run outside the lock.
  refreshMe();
  std::string account;
  double balance;
  {
    std::lock_guard lk(mu_);
    account = account_;
    balance = balance_;
  }
  const std::string msg = "充值成功，到账 " + base::trimNum(*added) + " 积分";
  events_.log(msg);
  return {true, msg, account, balance};
}

void Account::Logout() {
  auto [ctx, cancel] = Context::withTimeout(work_.context(), 15s);
  (void)signIn_.Logout(ctx);
  // The service's answer is ignored, so the local sign-out goes on even when the request fails.
  cancel();
  clearCredentials();
  {
    std::lock_guard lk(mu_);
    loggedIn_ = false;
    account_.clear();
    balance_ = 0;
  }
  models_.drop();
  // Listeners run after the account state is cleared and outside mu_, so one that asks AuthState
  // sees the signed-out state.
  for (SignOutListener* l : signOutListeners_) l->signedOut();
  events_.emit(event::kAuthChanged);
  events_.log("已退出登录");
}

void Account::refreshMe() {
  if (!session_.signedIn()) return;
  auto [ctx, cancel] = Context::withTimeout(work_.context(), 20s);
  auto me = signIn_.Me(ctx);
  cancel();
  if (!me) return;
  {
    std::lock_guard lk(mu_);
    balance_ = me->Balance;
    // An empty name in the answer keeps the one already known, while the balance is always
    // replaced.
    if (!me->Name.empty()) account_ = me->Name;
  }
  events_.emit(event::kAuthChanged);
}

std::pair<int, int> Account::syncHistory() {
  const auto counts = mergeHistory();
  // Also after a merge that changed nothing or failed: the page and tests learn it has ended.
  events_.tasksChanged();
  {
    std::lock_guard lk(mergeMu_);
    // Failed merges count too. The count rises under mergeMu_, so a waiter cannot miss the change
    // between testing it and going to sleep.
    ++merges_;
  }
  mergeCv_.notify_all();
  return counts;
}

std::pair<int, int> Account::mergeHistory() {
  // Only tasks the service could have listed may be judged expired: one confirmed while the list
  // was on its way is not in it and must stay.
  const std::set<std::string> known = tasks_.serviceTaskIDs();
  auto [ctx, cancel] = Context::withTimeout(work_.context(), 20s);
  auto list = jobs_.History(ctx, 200);
  cancel();
  if (!list) {
    const base::APIError* api = base::findAPIError(list.error());
    // These two statuses are passed over without a log line; other failures are logged. Both
    // return {0, 0}, the same as a merge that changed nothing.
    if (api && (api->Status == 503 || api->Status == 401)) return {0, 0};
    events_.log("任务历史加载失败: " + errText(list.error()));
    return {0, 0};
  }
  auto [added, removed] = tasks_.syncHistory(*list, known);
  if (added > 0 || removed > 0) {
    events_.log("任务历史已同步（新增 " + std::to_string(added) + " 条，清理 " + std::to_string(removed) + " 条过期记录）");
  }
  return {added, removed};
}

uint64_t Account::historyMerges() const {
  std::lock_guard lk(mergeMu_);
  return merges_;
}

// atLeast is a total, not a number of further merges: to wait for the next one, read
// historyMerges() first, say 3, and pass 4. A total already reached returns true at once; false
// means the limit ran out.
bool Account::waitForHistoryMerges(uint64_t atLeast, std::chrono::milliseconds limit) {
  std::unique_lock lk(mergeMu_);
  return mergeCv_.wait_for(lk, limit, [&] { return merges_ >= atLeast; });
}

Json Account::AuthState() {
  // One lock covers all three values, so the page does not get a new name with an old balance.
  std::lock_guard lk(mu_);
  return Json{{"authed", loggedIn_}, {"account", account_}, {"balance", balance_}};
}

// For callers that must not wait for the request, which refreshMe allows up to 20 seconds.
void Account::refreshMeLater() {
  (void)work_.post("me", [this](const Context&) { refreshMe(); });
}

}  // namespace velloran::app
