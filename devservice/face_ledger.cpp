// The submission ledger of the backend-for-frontend: claim a client key before creating a job,
// complete it with the job's id, release it after a refusal, look it up when the outcome is
// unknown. A job created with a key as its clientTaskKey answers for that key even when the ledger
// never heard of it: a creation whose answer was lost must still be found.
#include <string>

#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

// Runs fn(State&, Account&, body) for a signed-in request to an enabled ledger; answers the
// refusals itself.
template <typename F>
void ledgerCall(FaceContext& ctx, const httplib::Request& req, httplib::Response& res, bool needBody,
                F&& fn) {
  if (!ctx.knobs().feature("ledger", true)) {
    return sendError(res, 503, "ledger_disabled", "提交对账功能未启用");
  }
  Json body;
  if (needBody) {
    const auto parsed = jsonBody(req);
    if (!parsed || !parsed->is_object() || stringField(*parsed, "clientKey").empty()) {
      return sendError(res, 400, "bad_request", "缺少 clientKey");
    }
    body = *parsed;
  }
  bool signedIn = false;
  Json answer;
  ctx.withState([&](State& s) {
    // Like the history: the panel's access token, or the web session's cookie for the pages in a
    // browser, which look a client key up after a reload.
    int64_t userId = 0;
    if (req.has_header("Authorization")) {
      const AccessGrant* g = s.bearerGrant(req.get_header_value("Authorization"), wallClockMs());
      userId = g == nullptr ? 0 : g->userId;
    } else {
      userId = s.webSessionUser(requestCookie(req, kSessionCookie), wallClockMs());
    }
    Account* a = userId == 0 ? nullptr : s.accountById(userId);
    if (a == nullptr) return;
    signedIn = true;
    answer = fn(s, *a, body);
  });
  if (!signedIn) return sendError(res, 401, "unauthorized", "未登录或登录已过期");
  sendJson(res, 200, answer);
}

}  // namespace

void registerLedgerFace(FaceContext& ctx) {
  ctx.post("/bff/submissions/claim", [&ctx](const httplib::Request& req, httplib::Response& res) {
    ledgerCall(ctx, req, res, true, [&](State& s, Account& a, const Json& body) -> Json {
      const std::string key = stringField(body, "clientKey");
      LedgerEntry* e = s.ledgerEntry(a.id, key);
      if (e != nullptr && !e->taskId.empty()) return {{"action", "reuse"}, {"taskId", e->taskId}};
      if (const Job* job = s.jobByClientKey(a.id, key)) {
        return {{"action", "reuse"}, {"taskId", job->id}};
      }
      if (e != nullptr) return {{"action", "pending"}};
      s.ledger.push_back(LedgerEntry{a.id, key, stringField(body, "fingerprint"), ""});
      return {{"action", "claimed"}};
    });
  });

  ctx.post("/bff/submissions/complete", [&ctx](const httplib::Request& req,
                                               httplib::Response& res) {
    ledgerCall(ctx, req, res, true, [&](State& s, Account& a, const Json& body) -> Json {
      const std::string key = stringField(body, "clientKey");
      const std::string taskId = stringField(body, "taskId");
      if (LedgerEntry* e = s.ledgerEntry(a.id, key)) {
        e->taskId = taskId;
      } else {
        // A completion without a claim is kept: the claim may have been lost, the job was not.
        s.ledger.push_back(LedgerEntry{a.id, key, "", taskId});
      }
      return {{"ok", true}};
    });
  });

  ctx.post("/bff/submissions/release", [&ctx](const httplib::Request& req,
                                              httplib::Response& res) {
    ledgerCall(ctx, req, res, true, [&](State& s, Account& a, const Json& body) -> Json {
      const std::string key = stringField(body, "clientKey");
      std::erase_if(s.ledger,
                    [&](const LedgerEntry& e) { return e.userId == a.id && e.clientKey == key; });
      return {{"ok", true}};
    });
  });

  // The server library hands the path over decoded, so a key with "/" or "%" in it arrives whole.
  ctx.get(R"(/bff/submissions/(.+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.matches[1];
    const int64_t now = ctx.knobs().virtualNowMs();
    ledgerCall(ctx, req, res, false, [&](State& s, Account& a, const Json&) -> Json {
      const LedgerEntry* e = s.ledgerEntry(a.id, key);
      std::string taskId = e != nullptr ? e->taskId : std::string();
      const Job* job = taskId.empty() ? s.jobByClientKey(a.id, key) : s.jobOf(a.id, taskId);
      if (taskId.empty() && job != nullptr) taskId = job->id;
      const bool found = e != nullptr || job != nullptr;
      std::string state;
      if (e != nullptr) state = e->taskId.empty() ? "claimed" : "completed";
      else if (job != nullptr) state = "created";
      return {{"found", found},
              {"taskId", taskId},
              {"state", state},
              {"serverStatus", job != nullptr ? jobPhaseWord(jobPhase(*job, now)) : ""}};
    });
  });
}

}  // namespace velloran::devservice
