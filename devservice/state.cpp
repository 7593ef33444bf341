/*
 * Keeps the emulated service's records in plain vectors and finds them by scanning from the front,
 * so the first match wins. Ids come from counters held beside the vectors. The pointers and
 * references handed out aim into those vectors, so a later append or erase on the same vector can
 * leave them dangling. Callers pass in the current time, from which job phases and expiries are
 * worked out. Nothing here takes a lock. The seed goes through the same add and bill calls, which
 * leaves the counters ready for the next record.
 */
#include "state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/crypto.h"

namespace velloran::devservice {

Account* State::findAccount(std::string_view username) {
  for (Account& a : accounts) {
    if (a.username == username) return &a;
  }
  return nullptr;
}

Account* State::accountById(int64_t id) {
  for (Account& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

TopupCard* State::findCard(std::string_view code) {
  for (TopupCard& c : cards) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

std::vector<ApiToken*> State::tokensOf(int64_t userId) {
  std::vector<ApiToken*> out;
  for (ApiToken& t : tokens) {
    // The loop variable is a reference, so the address taken is that of the stored token, not of a
    // copy that dies with the iteration.
    if (t.userId == userId) out.push_back(&t);
  }
  return out;
}

ApiToken& State::addToken(int64_t userId, std::string name, int64_t createdTime) {
  ApiToken t;
  t.id = nextTokenId++;
  t.userId = userId;
  t.name = std::move(name);
  // Derived from the id rather than drawn at random: a test that fails can be rerun and print the
  // same keys, and nothing here guards real money.
  t.key = base::sha256Hex("velloran-devservice-token:" + std::to_string(t.id)).substr(0, 48);
  t.createdTime = createdTime;
  tokens.push_back(std::move(t));
  return tokens.back();
}

Account* State::accountBySkBearer(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // substr clamps to the length, so a header shorter than the scheme compares unequal instead of
  // throwing. The match is case-sensitive: "bearer x" gives null.
  if (authorization.substr(0, kScheme.size()) != kScheme) return nullptr;
  std::string_view key = authorization.substr(kScheme.size());
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  // Stored keys lack the prefix, so one is taken off before comparing: "Bearer  sk-abc " ends up
  // as "abc".
  if (key.substr(0, 3) == "sk-") key.remove_prefix(3);
  if (key.empty()) return nullptr;
  for (const ApiToken& t : tokens) {
    if (t.key == key) return accountById(t.userId);
  }
  return nullptr;
}

Job& State::addJob(Job job) {
  // Any seq the caller filled in is overwritten, while an id it supplied is kept as it is.
  job.seq = nextJobSeq++;
  if (job.id.empty()) job.id = "task_" + base::randomHex(12);
  jobs.push_back(std::move(job));
  return jobs.back();
}

Asset* State::assetOf(int64_t userId, std::string_view id) {
  for (Asset& a : assets) {
    if (a.userId == userId && a.id == id) return &a;
  }
  return nullptr;
}

Asset* State::assetByHash(int64_t userId, std::string_view sha256) {
  for (Asset& a : assets) {
    if (a.userId == userId && a.sha256 == sha256) return &a;
  }
  return nullptr;
}

StoreUpload* State::storeUpload(std::string_view key) {
  for (StoreUpload& u : storeUploads) {
    if (u.key == key) return &u;
  }
  return nullptr;
}

Job* State::jobOf(int64_t userId, std::string_view id) {
  for (Job& j : jobs) {
    if (j.userId == userId && j.id == id) return &j;
  }
  return nullptr;
}

Job* State::jobByClientKey(int64_t userId, std::string_view clientTaskKey) {
  // Jobs sent without a client key store an empty one, so an empty lookup would otherwise return
  // an unrelated job of the same account.
  if (clientTaskKey.empty()) return nullptr;
  for (Job& j : jobs) {
    if (j.userId == userId && j.clientTaskKey == clientTaskKey) return &j;
  }
  return nullptr;
}

LedgerEntry* State::ledgerEntry(int64_t userId, std::string_view clientKey) {
  for (LedgerEntry& e : ledger) {
    if (e.userId == userId && e.clientKey == clientKey) return &e;
  }
  return nullptr;
}

JobPhase jobPhase(const Job& job, int64_t nowMs) {
  // A job created at 10000 is queued up to 11999, runs from 12000 to 19999 and has ended from
  // 20000 on. failCode has no effect before that end.
  const int64_t age = nowMs - job.createdMs;
  if (age < kJobQueuedMs) return JobPhase::kQueued;
  if (age < kJobQueuedMs + kJobRunningMs) return JobPhase::kRunning;
  return job.failCode.empty() ? JobPhase::kCompleted : JobPhase::kFailed;
}

double jobProgress(const Job& job, int64_t nowMs) {
  switch (jobPhase(job, nowMs)) {
    case JobPhase::kQueued:
      return 0;
    case JobPhase::kRunning:
      // The cast comes before the division, which would otherwise truncate to 0. At age 6000 this
      // is (6000 - 2000) / 8000 = 0.5.
      return static_cast<double>(nowMs - job.createdMs - kJobQueuedMs) / kJobRunningMs;
    default:
      return 1;
  }
}

int64_t jobEndedMs(const Job& job, int64_t nowMs) {
  const JobPhase p = jobPhase(job, nowMs);
  if (p == JobPhase::kQueued || p == JobPhase::kRunning) return 0;
  // Computed from the creation time, so every later query reports the same end, however late it
  // asks.
  return job.createdMs + kJobQueuedMs + kJobRunningMs;
}

const char* jobPhaseWord(JobPhase phase) {
  switch (phase) {
    case JobPhase::kQueued:
      return "queued";
    case JobPhase::kRunning:
      return "running";
    case JobPhase::kCompleted:
      return "completed";
    case JobPhase::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new phase lacks a word.
  return "";
}

std::string videoCopyId(std::string_view jobId) { return "copy-" + std::string(jobId); }

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PanelSession& State::openSession(int64_t userId, int64_t nowMs, int64_t accessLifetimeMs) {
  PanelSession session;
  session.id = nextSessionId++;
  session.userId = userId;
  session.refresh = base::randomHex(32);
  sessions.push_back(std::move(session));
  // The session is stored first and passed from its final place. grantAccess changes only grants,
  // so the reference to the last session stays good.
  grantAccess(sessions.back(), nowMs, accessLifetimeMs);
  return sessions.back();
}

AccessGrant& State::grantAccess(const PanelSession& session, int64_t nowMs,
                                int64_t accessLifetimeMs) {
  // Expired grants are dropped here rather than by a timer; nothing else needs them gone.
  std::erase_if(grants, [nowMs](const AccessGrant& g) { return g.expiresAtMs <= nowMs; });
  grants.push_back(
      AccessGrant{base::randomHex(24), session.userId, session.id, nowMs + accessLifetimeMs});
  return grants.back();
}

PanelSession* State::sessionByRefresh(std::string_view refresh) {
  // Signed-out sessions stay in the list with an empty refresh value, and an empty lookup would
  // match one of them.
  if (refresh.empty()) return nullptr;
  for (PanelSession& s : sessions) {
    if (s.refresh == refresh) return &s;
  }
  return nullptr;
}

void State::closeSession(int64_t sessionId) {
  for (PanelSession& s : sessions) {
    if (s.id == sessionId) s.refresh.clear();
  }
  // With its grants gone, the session's access tokens fail in bearerGrant at once, whatever
  // lifetime they had left.
  std::erase_if(grants, [sessionId](const AccessGrant& g) { return g.sessionId == sessionId; });
}

const WebSession& State::openWebSession(int64_t userId, int64_t nowMs) {
  std::erase_if(webSessions, [nowMs](const WebSession& w) { return w.expiresAtMs <= nowMs; });
  webSessions.push_back(WebSession{base::randomHex(32), userId, nowMs + kWebSessionLifetimeMs});
  return webSessions.back();
}

int64_t State::webSessionUser(std::string_view id, int64_t nowMs) {
  if (id.empty()) return 0;
  for (WebSession& w : webSessions) {
    if (w.id != id) continue;
    // An expired sign-in is refused but not erased; the next openWebSession drops it. Returning 0
    // is unambiguous because account ids start at 1.
    if (w.expiresAtMs <= nowMs) return 0;
    w.expiresAtMs = nowMs + kWebSessionLifetimeMs;
    return w.userId;
  }
  return 0;
}

void State::closeWebSession(std::string_view id) {
  std::erase_if(webSessions, [id](const WebSession& w) { return w.id == id; });
}

const AccessGrant* State::bearerGrant(std::string_view authorization, int64_t nowMs) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.substr(0, kScheme.size()) != kScheme) return nullptr;
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return nullptr;
  for (const AccessGrant& g : grants) {
    // An expired grant can still be listed, since the purge runs only when another is granted, so
    // expiry is checked here too. A grant is already dead at the exact millisecond of its expiry,
    // as in the purge.
    if (g.token == token) return g.expiresAtMs > nowMs ? &g : nullptr;
  }
  return nullptr;
}

void State::bill(const Account& a, std::string kind, int64_t quota, std::string note, int64_t atS) {
  // Records the amount without applying it: the caller must change the balance first, or the
  // stored balance will be the one before the change.
  billing.push_back(BillingRecord{nextBillingId++, a.id, std::move(kind), quota, std::move(note), atS, a.quota});
}

State seededState() {
  State s;
  s.storeSecret = base::randomHex(16);
  // A fixed creation time keeps the seeded records identical from run to run.
  constexpr int64_t kSeededAt = 1735689600;  // 2025-01-01T00:00:00Z
  auto account = [&](std::string user, std::string pass, std::string display, int64_t points) {
    Account a;
    a.id = s.nextAccountId++;
    a.username = std::move(user);
    a.password = std::move(pass);
    a.displayName = std::move(display);
    a.quota = points * s.quotaPerUnit;
    // Copied rather than moved, so the id can still be read for the return.
    s.accounts.push_back(a);
    return a.id;
  };
  // Creation order fixes the ids: demo gets 1, which the used card and the billing history below
  // rely on.
  account("demo", "demo-pass-123", "演示用户", 100);
  account("broke", "broke-pass-123", "余额为零", 0);
  const int64_t veteran = account("veteran", "veteran-pass-123", "老用户", 25);
  const int64_t hoarder = account("hoarder", "hoarder-pass-123", "令牌很多", 60);

  // Keys derive from token ids, so adding or reordering tokens here changes the key of every token
  // seeded after that point.
  s.addToken(veteran, "桌面客户端", kSeededAt);
  s.addToken(veteran, "脚本", kSeededAt);
  // More than one page of the client's token list (it asks for 100), none of them the client's own.
  for (int i = 1; i <= 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "批量令牌-%03d", i);
    s.addToken(hoarder, name, kSeededAt + i);
  }
  // The client's own token exists, but only past the first page: a client that reads page 0 alone
  // would wrongly create a second one.
  const int64_t buried = account("buried", "buried-pass-123", "令牌在后页", 40);
  for (int i = 1; i <= 105; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "旧令牌-%03d", i);
    s.addToken(buried, name, kSeededAt + i);
  }
  // Added after 105 others, so tokensOf returns it at index 105.
  s.addToken(buried, "桌面客户端", kSeededAt + 106);

  auto card = [&](std::string code, int64_t points, int64_t usedBy) {
    s.cards.push_back(TopupCard{std::move(code), points * s.quotaPerUnit, usedBy});
  };
  card("VLDEV-0010-AAAA-0001", 10, 0);
  card("VLDEV-0050-BBBB-0002", 50, 0);
  card("VLDEV-0100-CCCC-0003", 100, 0);
  card("VLDEV-0020-DDDD-0004", 20, 0);
  card("VLDEV-0010-USED-0005", 10, /*demo*/ 1);

  // The demo account's history: more than one page of billing lines (the console pages by 50),
  // and the service's own token, which the console lists beside the client's.
  {
    // Gift 100, 30 charges of 3, a top-up of 180, 30 more charges: the 100 points it holds.
    Account& demo = *s.accountById(1);
    const int64_t unit = s.quotaPerUnit;
    demo.quota = 100 * unit;
    s.bill(demo, "gift", 100 * unit, "注册赠送", kSeededAt);
    for (int i = 1; i <= 60; ++i) {
      // Runs before the 31st charge: the balance has fallen from 100 to 10 points, rises to 190,
      // and the last 30 charges bring it back to 100. The top-up is stamped 60 seconds before that
      // charge, which keeps the lines in time order.
      if (i == 31) {
        demo.quota += 180 * unit;
        s.bill(demo, "topup", 180 * unit, "充值卡 VLDEV-0010-USED-0005", kSeededAt + i * 3600 - 60);
      }
      demo.quota -= 3 * unit;
      s.bill(demo, "charge", -3 * unit, "视频生成 job_seed_" + std::to_string(i), kSeededAt + i * 3600);
    }
    s.addToken(1, "系统令牌", kSeededAt);
  }
  return s;
}

}  // namespace velloran::devservice
