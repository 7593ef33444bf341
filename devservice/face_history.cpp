// The account's task history as the backend-for-frontend keeps it: the jobs of the generation API
// seen through the panel sign-in, in the client's own words, and their deletion.
#include <algorithm>
#include <charconv>
#include <set>
#include <string>

#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

// The default also stands in for a limit that cannot be used; the maximum caps larger requests.
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 500;

// The switch has no default, so a compiler can warn when a phase is added without a word; the
// empty string covers values outside the enum.
const char* chineseStatus(JobPhase p) {
  switch (p) {
    case JobPhase::kQueued:
      return "排队中";
    case JobPhase::kRunning:
      return "生成中";
    case JobPhase::kCompleted:
      return "已完成";
    case JobPhase::kFailed:
      return "失败";
  }
  return "";
}

// The client's own numbering of failures: 6 balance, 1 content, 0 anything it has no number for.
int errorNumber(const std::string& code) {
  // Both tests match the start of the code, so "insufficient_balance" gives 6 and
  // "content_rejected_nsfw" gives 1.
  if (code.rfind("insufficient_", 0) == 0) return 6;
  if (code.rfind("content_rejected", 0) == 0) return 1;
  return 0;
}

Json historyItem(const Job& job, int64_t nowMs, const std::string& url) {
  // Phase, progress and end time all use the same nowMs, so one item cannot mix two moments.
  const JobPhase phase = jobPhase(job, nowMs);
  const bool failed = phase == JobPhase::kFailed;
  // Progress is a whole percent rounded down: 0.456 gives 45. Duration goes out as text, empty
  // when the job has none. The error text is the same for every failure, so error_code alone tells
  // them apart.
  return Json{
      {"id", job.seq},
      {"task_id", job.id},
      {"status", chineseStatus(phase)},
      {"progress", static_cast<int64_t>(jobProgress(job, nowMs) * 100)},
      {"prompt", job.prompt},
      {"model", job.model},
      {"duration", job.duration > 0 ? std::to_string(job.duration) : ""},
      {"resolution", job.resolution},
      {"aspect_ratio", job.aspectRatio},
      {"created_at", job.createdMs / 1000},
      {"finished_at", jobEndedMs(job, nowMs) / 1000},
      {"video_url", phase == JobPhase::kCompleted ? url + "/v1/videos/" + job.id + "/content" : ""},
      {"error_msg", failed ? "内容未通过审核" : ""},
      {"error_code", failed ? errorNumber(job.failCode) : 0},
      {"bytes", 0},
      {"readonly", false},
  };
}

// The account behind the panel access token, or 0; answers the refusals itself.
int64_t historyUser(FaceContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!ctx.knobs().feature("history", true)) {
    sendError(res, 503, "history_disabled", "历史任务功能未启用");
    return 0;
  }
  // panelUser has already answered when it has no value, so on 0 the caller just returns.
  return panelUser(ctx, req, res).value_or(0);
}

}  // namespace

void registerHistoryFace(FaceContext& ctx) {
  ctx.get("/bff/tasks", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const int64_t user = historyUser(ctx, req, res);
    if (user == 0) return;
    int64_t limit = kDefaultLimit;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      int64_t n = 0;
      // Zero, negative, overflowing or non-numeric text keeps the default. Digits followed by
      // other text count, so "50x" gives 50.
      if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc() && n > 0)
        limit = std::min(n, kMaxLimit);
    }
    // Read once, so every item of the list is judged at the same moment.
    const int64_t now = ctx.knobs().virtualNowMs();
    const std::string url = ctx.url();
    Json items = Json::array();
    ctx.withState([&](State& s) {
      // Jobs are stored in creation order; the newest come first.
      for (auto it = s.jobs.rbegin(); it != s.jobs.rend(); ++it) {
        // Skipped before the limit is tested, so other accounts' jobs take no room in the list.
        if (it->userId != user) continue;
        if (static_cast<int64_t>(items.size()) >= limit) break;
        items.push_back(historyItem(*it, now, url));
      }
    });
    sendJson(res, 200, Json{{"items", items}});
  });

  ctx.post("/bff/tasks/delete", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const int64_t user = historyUser(ctx, req, res);
    if (user == 0) return;
    const auto body = jsonBody(req);
    const Json ids = body && body->is_object() ? body->value("task_ids", Json()) : Json();
    const Json scope = body && body->is_object() ? body->value("scope", Json()) : Json();
    // This scope wins when both are sent: task_ids is then neither required nor read.
    const bool finished = scope.is_string() && scope.get<std::string>() == "finished";
    if (!finished && !ids.is_array()) {
      return sendMessage(res, 400, "请提供 task_ids 或 scope");
    }
    // A set, so an id sent twice is counted once. Entries that are not strings are dropped without
    // being counted, and an empty list deletes nothing.
    std::set<std::string> wanted;
    if (!finished) {
      for (const Json& id : ids) {
        if (id.is_string()) wanted.insert(id.get<std::string>());
      }
    }
    const int64_t now = ctx.knobs().virtualNowMs();
    int64_t deleted = 0, skipped = 0;
    ctx.withState([&](State& s) {
      // Ids named that the account does not have count as skipped: nothing was deleted for them.
      if (!finished) {
        // Must run before the erase, or the ids just deleted would look unknown and be counted as
        // skipped too.
        for (const std::string& id : wanted) {
          if (s.jobOf(user, id) == nullptr) ++skipped;
        }
      }
      std::erase_if(s.jobs, [&](const Job& j) {
        // Jobs of other accounts, and those not named, are kept without being counted.
        if (j.userId != user || (!finished && !wanted.contains(j.id))) return false;
        const JobPhase p = jobPhase(j, now);
        // Unfinished jobs stay and count as skipped under either form of request. With one
        // completed, one running and one unknown id named, the answer is deleted 1, skipped 2;
        // scope "finished" on two completed and one running gives 2 and 1.
        if (p == JobPhase::kQueued || p == JobPhase::kRunning) {
          ++skipped;
          return false;
        }
        ++deleted;
        return true;
      });
    });
    sendJson(res, 200, Json{{"deleted", deleted}, {"skipped", skipped}});
  });
}

}  // namespace velloran::devservice
