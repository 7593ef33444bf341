/*
 * Carries the page's account and script commands to the service, each as one blocking call under
 * its own timeout whose context is cancelled as soon as the answer is in. Billing and token calls
 * hang on the program's lifetime alone, so a sign-out does not interrupt them. Script parses hang
 * on one shared context that lasts until the next sign-out, which cancels it and leaves the
 * following parse to make a new one.
 */
#include "app/console.h"

#include <chrono>

#include "app/events.h"
#include "base/context.h"
#include "base/text.h"

namespace velloran::app {

using base::Context;
using base::Error;
using namespace std::chrono_literals;

namespace {

const Error kSignIn("请先登录");

}  // namespace

base::Json BillingView::toJson() const {
  base::Json list = base::Json::array();
  for (const auto& it : items) list.push_back(it.toJson());
  return base::Json{{"balance", balance}, {"items", list}, {"nextBefore", nextBefore}};
}

base::Result<BillingView> Console::Billing(int64_t limit, int64_t before) {
  if (!service_.session().signedIn()) return kSignIn;
  auto [ctx, cancel] = Context::withTimeout(life_, 15s);
  // A limit outside 1 to 200 is replaced, not clamped: 0 and 500 both ask for 50 records, while
  // 200 goes through as it is.
  auto page = api_.Billing(ctx, limit >= 1 && limit <= 200 ? limit : 50, before);
  cancel();
  if (!page) return Error(errText(page.error()));
  return BillingView{page->Balance, std::move(page->Items), page->NextBefore};
}

base::Result<std::vector<relay::APIToken>> Console::ListAPITokens() {
  if (!service_.session().signedIn()) return kSignIn;
  auto [ctx, cancel] = Context::withTimeout(life_, 20s);
  auto out = api_.ListAPITokens(ctx);
  cancel();
  return out;
}

base::Result<relay::APIToken> Console::CreateAPIToken(const std::string& name) {
  if (!service_.session().signedIn()) return kSignIn;
  auto [ctx, cancel] = Context::withTimeout(life_, 25s);
  auto out = api_.CreateAPIToken(ctx, name);
  cancel();
  return out;
}

base::Result<std::string> Console::RevealAPIToken(int64_t id) {
  if (!service_.session().signedIn()) return kSignIn;
  auto [ctx, cancel] = Context::withTimeout(life_, 20s);
  auto out = api_.RevealAPIToken(ctx, id);
  cancel();
  return out;
}

base::Status Console::DeleteAPIToken(int64_t id) {
  if (!service_.session().signedIn()) return kSignIn;
  auto [ctx, cancel] = Context::withTimeout(life_, 20s);
  auto out = api_.DeleteAPIToken(ctx, id);
  cancel();
  return out;
}

base::Result<std::string> Console::StoryboardParse(const std::string& script, const std::string& durationMode,
                                                   const std::string& quality) {
  if (!service_.session().signedIn()) return kSignIn;
  const std::string text = base::trimSpace(script);
  if (text.empty()) return Error("剧本内容为空");
  // Derived from session() and not life_, so that signedOut() reaches a parse already waiting; the
  // program's end still does too, since that context is itself a child of life_.
  auto [ctx, cancel] = Context::withTimeout(session(), service_.Policy().StoryboardTimeout());
  auto out = storyboard_.Parse(ctx, text, durationMode, quality);
  cancel();
  return out;
}

Context Console::session() {
  std::lock_guard lk(mu_);
  if (!session_) session_ = Context::withCancel(life_);
  return session_->first;
}

void Console::signedOut() {
  std::optional<std::pair<Context, std::function<void()>>> ended;
  {
    std::lock_guard lk(mu_);
    // Emptied under the lock, cancelled after it: whatever the cancel wakes can call session()
    // without blocking on mu_, and gets a fresh context. With no parse since the last sign-out
    // there is nothing to cancel.
    ended.swap(session_);
  }
  if (ended) ended->second();
}

}  // namespace velloran::app
