// The dev service's world in memory: who exists, what they own, what they have done. One lock
// (FaceContext::withState) guards all of it; faces hold it only while they read or change records,
// never across a wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::devservice {

// The panel counts money in quota units; one point is this many units unless a test changes it.
inline constexpr int64_t kDefaultQuotaPerUnit = 500000;

struct Account {
  int64_t id = 0;
  std::string username;
  std::string password;  // dev data: kept as typed so a failing test can print it
  std::string displayName;
  int64_t quota = 0;  // balance in quota units
  int64_t usedQuota = 0;
  bool enabled = true;
};

// An API token of the panel; the desktop client looks for its own by name.
struct ApiToken {
  int64_t id = 0;
  int64_t userId = 0;
  std::string name;
  std::string key;  // without the "sk-" prefix, as the panel stores it
  int64_t remainQuota = 0;
  bool unlimitedQuota = true;
  int64_t expiredTime = -1;  // Unix seconds; -1 never
  bool modelLimitsEnabled = false;
  std::string group;
  int64_t createdTime = 0;  // Unix seconds
};

// A top-up (recharge) card: redeemed once, by top-up or at registration.
struct TopupCard {
  std::string code;
  int64_t quota = 0;
  int64_t usedBy = 0;  // account id; 0 while unused
  bool used() const { return usedBy != 0; }
};

// A sign-in: lives from login to logout. Its refresh value rotates at every renewal, so a stolen
// or replayed old cookie stops working the moment the rightful holder renews.
struct PanelSession {
  int64_t id = 0;
  int64_t userId = 0;
  std::string refresh;  // the current value of the refresh cookie; empty once signed out
};

// An access token. Each one lives until its own expiry or its session's logout; a renewal does not
// cut short the one it replaces, so workers that raced to renew keep working.
struct AccessGrant {
  std::string token;
  int64_t userId = 0;
  int64_t sessionId = 0;
  int64_t expiresAtMs = 0;  // Unix milliseconds, wall clock
};

// A browser sign-in: the session cookie's value names it. The value is random and means nothing
// by itself, so a leaked cookie never gives away the password or a token, and logout kills it here.
struct WebSession {
  std::string id;  // the cookie's value
  int64_t userId = 0;
  int64_t expiresAtMs = 0;  // wall clock; pushed forward on every use
};

// How long a browser sign-in lasts without being used.
inline constexpr int64_t kWebSessionLifetimeMs = 7LL * 24 * 3600 * 1000;

// A video job. Its phase is not stored: it follows from its age on the knobs' virtual clock, so a
// test that jumps the clock sees every job move at once.
struct Job {
  int64_t seq = 0;  // service-wide, from 1; the history's numeric id and the pick of answer forms
  std::string id;   // "task_<hex>"
  int64_t userId = 0;
  std::string model;
  std::string prompt;
  std::string resolution;
  std::string aspectRatio;
  int64_t duration = 0;  // seconds; 0 when the client sent none
  std::string clientTaskKey;
  int64_t createdMs = 0;  // on the virtual clock
  int64_t pricePoints = 0;
  // Set: the job ends failed with this code instead of completing.
  std::string failCode;
  std::vector<std::string> assetIds;  // the uploads it references, as the client sent them
};

// A job waits this long in the queue, then runs this long, on the virtual clock.
inline constexpr int64_t kJobQueuedMs = 2000;
inline constexpr int64_t kJobRunningMs = 8000;
// Every job costs the same: the service is not where prices are tested.
inline constexpr int64_t kJobPricePoints = 5;

enum class JobPhase { kQueued, kRunning, kCompleted, kFailed };
JobPhase jobPhase(const Job& job, int64_t nowMs);
// 0 to 1: 0 while queued, rising while running, 1 once ended either way.
double jobProgress(const Job& job, int64_t nowMs);
// When it ended on the virtual clock; 0 while it has not.
int64_t jobEndedMs(const Job& job, int64_t nowMs);
// "queued", "running", "completed" or "failed".
const char* jobPhaseWord(JobPhase phase);
// The id of a completed job's video copy in the object store: "copy-" + the task id. It differs
// from the task id so that a client that fetches the copy by the task id finds nothing.
std::string videoCopyId(std::string_view jobId);

// A claimed submission; an empty taskId means claimed and not yet completed.
struct LedgerEntry {
  int64_t userId = 0;
  std::string clientKey;
  std::string fingerprint;
  std::string taskId;
};

// A stored upload. One account never holds two assets of the same bytes: an identical upload is
// answered with the first one's id, which is what lets a client skip files the service has.
struct Asset {
  std::string id;  // "asset_<hex>"
  int64_t userId = 0;
  std::string sha256;  // lower-case hex of the bytes
  int64_t size = 0;
  std::string name;  // the file name the client gave, or the store key's last segment
  std::string mime;
  std::string file;  // the bytes, under FaceContext::dataDir()
};

// A direct upload to the object store, from its presign to its completion.
struct StoreUpload {
  std::string key;  // "uploads/<userId>/<hex><ext>"
  int64_t userId = 0;
  std::string sha256;  // as presigned; the PUT must announce it
  int64_t size = 0;
  std::string mime;
  int64_t expiresAtMs = 0;  // wall clock
  // Set once a PUT has stored bytes: where, and the SHA-256 of what actually arrived.
  std::string file;
  std::string storedSha256;
  std::string assetId;  // set by completion, so a repeated completion answers the same id
};

// A charge, refund or top-up line of an account's billing list.
struct BillingRecord {
  int64_t id = 0;
  int64_t userId = 0;
  std::string kind;  // "charge", "topup", "refund", "gift"
  int64_t quota = 0;  // signed: a charge is negative
  std::string note;
  int64_t atS = 0;           // Unix seconds
  int64_t quotaAfter = 0;    // the balance right after it
};

// A generated still image, kept in memory and served by the object store.
struct StoredImage {
  std::string id;
  std::string bytes;
};

struct State {
  int64_t quotaPerUnit = kDefaultQuotaPerUnit;

  std::vector<Account> accounts;
  std::vector<ApiToken> tokens;
  std::vector<TopupCard> cards;

  std::vector<PanelSession> sessions;
  std::vector<AccessGrant> grants;
  std::vector<WebSession> webSessions;
  std::vector<Job> jobs;
  std::vector<Asset> assets;
  std::vector<StoreUpload> storeUploads;
  std::vector<LedgerEntry> ledger;
  std::vector<BillingRecord> billing;
  std::vector<StoredImage> images;
  int64_t nextBillingId = 1;

  // Signs the object store's upload URLs; drawn anew by every reset, so older URLs stop working.
  std::string storeSecret;

  int64_t nextAccountId = 1;
  int64_t nextTokenId = 1;
  int64_t nextSessionId = 1;
  int64_t nextJobSeq = 1;
  // Jobs created from now on that end failed (content rejected), counted down per creation.
  int64_t failNextJobs = 0;

  Account* findAccount(std::string_view username);
  Account* accountById(int64_t id);
  TopupCard* findCard(std::string_view code);
  // The account's tokens in creation order.
  std::vector<ApiToken*> tokensOf(int64_t userId);

  ApiToken& addToken(int64_t userId, std::string name, int64_t createdTime);
  // Appends a line to the account's billing list with its balance as it is now.
  void bill(const Account& a, std::string kind, int64_t quota, std::string note, int64_t atS);
  // The account owning an `Authorization: Bearer sk-<key>` value ("sk-" optional), or null.
  Account* accountBySkBearer(std::string_view authorization);

  // Stores the job with a fresh seq and, when `job.id` is empty, a fresh id. Charges nothing:
  // callers that bill do it themselves.
  Job& addJob(Job job);
  Job* jobOf(int64_t userId, std::string_view id);
  Job* jobByClientKey(int64_t userId, std::string_view clientTaskKey);
  LedgerEntry* ledgerEntry(int64_t userId, std::string_view clientKey);

  // Another account's asset is not found, like one that does not exist.
  Asset* assetOf(int64_t userId, std::string_view id);
  Asset* assetByHash(int64_t userId, std::string_view sha256);
  StoreUpload* storeUpload(std::string_view key);

  // A new session with a fresh refresh value and its first access token.
  PanelSession& openSession(int64_t userId, int64_t nowMs, int64_t accessLifetimeMs);
  AccessGrant& grantAccess(const PanelSession& session, int64_t nowMs, int64_t accessLifetimeMs);
  PanelSession* sessionByRefresh(std::string_view refresh);
  // Forgets the session's refresh value and every access token it issued.
  void closeSession(int64_t sessionId);
  // A new browser sign-in; its id is the cookie's value.
  const WebSession& openWebSession(int64_t userId, int64_t nowMs);
  // The account of a live browser sign-in (its expiry renewed), or 0.
  int64_t webSessionUser(std::string_view id, int64_t nowMs);
  void closeWebSession(std::string_view id);

  // The grant behind an `Authorization: Bearer <token>` header value, or null when the header is
  // missing, malformed, unknown or expired at nowMs.
  const AccessGrant* bearerGrant(std::string_view authorization, int64_t nowMs);
};

// Unix milliseconds of the wall clock: access expiry is told to clients as a date, so it cannot
// run on the jobs' virtual clock.
int64_t wallClockMs();

// The state every run starts from and every reset returns to (accounts and cards in README.md).
State seededState();

}  // namespace velloran::devservice
