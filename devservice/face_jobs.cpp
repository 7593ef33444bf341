// The generation API, reached with an API token's key: job creation, one job's state, the model
// ids. Answers vary by job in the ways the client must read alike (where the id sits, which status
// word, which form of progress), so that any client run that creates a few jobs meets them all.
#include <cmath>
#include <string>
#include <vector>

#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

std::string trimmed(const Json& v) {
  if (!v.is_string()) return {};
  std::string s = v.get<std::string>();
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool onShelf(const std::string& model) {
  for (const Json& m : capsModels()) {
    if (m.value("model", "") == model && m.value("onShelf", false)) return true;
  }
  return false;
}

// The asset ids of the reference lists, each item {assetId} or the id itself; false when a list
// or an item has another shape.
bool referencedAssets(const Json& body, std::vector<std::string>& out) {
  for (const char* key : {"referenceImages", "referenceVideos", "referenceAudios"}) {
    const Json list = body.value(key, Json());
    if (list.is_null()) continue;
    if (!list.is_array()) return false;
    for (const Json& item : list) {
      const std::string id =
          item.is_object() ? trimmed(item.value("assetId", Json())) : trimmed(item);
      if (id.empty()) return false;
      out.push_back(id);
    }
  }
  return true;
}

// Synonyms the client folds into one phase; the job's seq picks one.
const char* statusWord(const Job& job, JobPhase phase) {
  static const char* const kWords[4][3] = {{"queued", "pending", "submitted"},
                                           {"running", "processing", "in_progress"},
                                           {"completed", "succeeded", "success"},
                                           {"failed", "failure", "error"}};
  return kWords[static_cast<int>(phase)][job.seq % 3];
}

// An integer percent, a fraction written with a decimal point, or a "45%" text, by job.
Json progressJson(const Job& job, double fraction) {
  const int64_t percent = std::lround(fraction * 100);
  switch (job.seq % 3) {
    case 1: {
      // Only a number written with a point reads as a fraction: 0 and 1 go out as percents.
      const double rounded = std::round(fraction * 1000) / 1000;
      if (rounded <= 0 || rounded >= 1) return percent;
      return rounded;
    }
    case 2:
      return std::to_string(percent) + "%";
    default:
      return percent;
  }
}

// Odd jobs answer at the top level, even ones inside `data` under another key.
Json createdAnswer(const Job& job, const char* status) {
  if (job.seq % 2 == 1) return Json{{"id", job.id}, {"status", status}};
  return Json{{"data", {{"task_id", job.id}}}};
}

// `origin` and `copyIds`: a completed job names its object-store copy the way the real service
// does, inside an artifact URL, unless copies are kept under the task id.
Json jobJson(const Job& job, int64_t nowMs, const std::string& origin, bool copyIds) {
  const JobPhase phase = jobPhase(job, nowMs);
  Json j{{"id", job.id},
         {"object", "video"},
         {"model", job.model},
         {"status", statusWord(job, phase)},
         {"progress", progressJson(job, jobProgress(job, nowMs))},
         {"prompt", job.prompt},
         {"created_at", job.createdMs / 1000}};
  if (const int64_t ended = jobEndedMs(job, nowMs); ended > 0) j["completed_at"] = ended / 1000;
  if (phase == JobPhase::kFailed) {
    j["error"] = {{"code", job.failCode}, {"message", "内容未通过审核"}};
  }
  if (phase == JobPhase::kCompleted && copyIds) {
    j["artifacts"] = Json::array(
        {Json{{"url", origin + "/files/tasks/" + videoCopyId(job.id) + "/output.mp4"}}});
  }
  return j;
}

}  // namespace

void registerJobsFace(FaceContext& ctx) {
  ctx.post("/v1/videos", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonBody(req);
    const int64_t now = ctx.knobs().virtualNowMs();
    int status = 200;
    std::string code, message;
    Json answer;
    ctx.withState([&](State& s) {
      Account* a = requestAccount(s, req);
      if (a == nullptr) {
        status = 401, code = "unauthorized", message = "令牌无效";
        return;
      }
      if (!body || !body->is_object()) {
        status = 400, code = "invalid_request", message = "请求格式错误";
        return;
      }
      const std::string key = trimmed(body->value("clientTaskKey", Json()));
      // The same key is the same submission retried: the job it made is the answer.
      if (const Job* existing = s.jobByClientKey(a->id, key)) {
        answer = createdAnswer(*existing, statusWord(*existing, jobPhase(*existing, now)));
        return;
      }
      const std::string model = trimmed(body->value("model", Json()));
      if (!onShelf(model)) {
        status = 422, code = "invalid_request_model", message = "模型不存在或已下架";
        return;
      }
      std::vector<std::string> assetIds;
      if (!referencedAssets(*body, assetIds)) {
        status = 400, code = "invalid_request", message = "参考素材格式错误";
        return;
      }
      for (const std::string& id : assetIds) {
        // Another account's asset is refused like an unknown one: ids are not secrets to guard,
        // but a job must not be built from someone else's files.
        if (s.assetOf(a->id, id) == nullptr) {
          status = 422, code = "asset_not_found", message = "参考素材不存在：" + id;
          return;
        }
      }
      const int64_t price = kJobPricePoints * s.quotaPerUnit;
      if (a->quota < price) {
        status = 402, code = "insufficient_balance", message = "余额不足";
        return;
      }
      a->quota -= price;
      a->usedQuota += price;
      Job job;
      job.userId = a->id;
      job.model = model;
      job.prompt = body->value("prompt", Json()).is_string() ? (*body)["prompt"].get<std::string>()
                                                               : std::string();
      job.resolution = trimmed(body->value("resolution", Json()));
      job.aspectRatio = trimmed(body->value("aspectRatio", Json()));
      const Json duration = body->value("duration", Json());
      job.duration = duration.is_number() ? duration.get<int64_t>() : 0;
      job.clientTaskKey = key;
      job.createdMs = now;
      job.pricePoints = kJobPricePoints;
      job.assetIds = std::move(assetIds);
      if (s.failNextJobs > 0) {
        --s.failNextJobs;
        job.failCode = "content_rejected_nsfw";
      }
      const Job& made = s.addJob(std::move(job));
      s.bill(*a, "charge", -price, "视频生成 " + made.id, wallClockMs() / 1000);
      answer = createdAnswer(made, "queued");
    });
    if (status != 200) return sendError(res, status, code, message);
    sendJson(res, 200, answer);
  });

  ctx.get(R"(/v1/videos/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const int64_t now = ctx.knobs().virtualNowMs();
    const bool copyIds = ctx.knobs().copyIds();
    int status = 200;
    Json answer;
    ctx.withState([&](State& s) {
      const Account* a = requestAccount(s, req);
      if (a == nullptr) {
        status = 401;
        return;
      }
      // Another account's job is answered like one that does not exist.
      const Job* job = s.jobOf(a->id, id);
      if (job == nullptr) {
        status = 404;
        return;
      }
      answer = jobJson(*job, now, ctx.url(), copyIds);
    });
    if (status == 401) return sendError(res, 401, "unauthorized", "令牌无效");
    if (status == 404) return sendError(res, 404, "task_not_found", "任务不存在");
    sendJson(res, 200, answer);
  });

  ctx.get("/v1/models", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const bool known = ctx.withState([&](State& s) {
      return requestAccount(s, req) != nullptr;
    });
    if (!known) return sendError(res, 401, "unauthorized", "令牌无效");
    Json data = Json::array();
    for (const Json& m : capsModels()) {
      if (!m.value("onShelf", false)) continue;
      data.push_back(Json{{"id", m.value("model", "")}, {"object", "model"}});
    }
    sendJson(res, 200, Json{{"object", "list"}, {"data", data}});
  });

  // Control: {failNext: n} makes the next n created jobs end failed, content rejected.
  ctx.post("/__dev/jobs", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonBody(req);
    const Json n = body && body->is_object() ? body->value("failNext", Json()) : Json();
    if (!n.is_number_integer() || n.get<int64_t>() < 0) {
      return sendError(res, 400, "bad_request", "expected {failNext: n >= 0}");
    }
    ctx.withState([&](State& s) { s.failNextJobs = n.get<int64_t>(); });
    sendJson(res, 200, Json{{"ok", true}, {"failNext", n}});
  });

  // Control: every job of every account, oldest first, in the job API's form plus its owner.
  ctx.get("/__dev/jobs", [&ctx](const httplib::Request&, httplib::Response& res) {
    const int64_t now = ctx.knobs().virtualNowMs();
    const bool copyIds = ctx.knobs().copyIds();
    const std::string origin = ctx.url();
    Json list = Json::array();
    ctx.withState([&](State& s) {
      for (const Job& j : s.jobs) {
        Json item = jobJson(j, now, origin, copyIds);
        item["userId"] = j.userId;
        item["clientTaskKey"] = j.clientTaskKey;
        item["assetIds"] = j.assetIds;
        list.push_back(std::move(item));
      }
    });
    sendJson(res, 200, Json{{"jobs", list}, {"failNext", ctx.withState([](State& s) {
                                                return s.failNextJobs;
                                              })}});
  });
}

}  // namespace velloran::devservice
