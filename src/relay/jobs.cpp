#include "relay/jobs.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/text.h"
#include "relay/transfer/download.h"

namespace velloran::relay {

using base::Error;
using base::Json;

namespace {


// localtime_r fills tm_gmtoff with the offset in force at the given moment, so a summer time keeps
// its summer offset when formatted in winter. An offset of 28800 gives +08:00, and -12600 gives
// -03:30.
std::string rfc3339Local(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // Sized for any offset the C library may report, not only real ones (at most ±14:00): a zone
  // text cut short would name another time.
  char zone[24];
  // The sign is printed apart and labs comes before the division, because -12600 / 3600 and -12600
  // % 3600 are both negative and would put a second minus into the text.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return std::string(buf) + zone;
}

Json assetRefs(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const std::string& id : ids) {
    std::string t = base::trimSpace(id);
    // Blank ids are dropped, so a list of blanks gives an empty array and createJobBody leaves its
    // key out. Order and duplicates are kept.
    if (!t.empty()) out.push_back(Json{{"assetId", t}});
  }
  return out;
}

std::optional<double> parseNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports success after reading just a leading number, so the end pointer has to be
  // compared too: "12abc" would otherwise pass as 12. It also accepts "inf" and "nan", which
  // isfinite turns away.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

}  // namespace

// A word outside the lists comes back trimmed and in lower case instead of being replaced: "
// Paused " gives "paused", for which jobStateOf answers Unknown.
std::string normalizeStatus(const std::string& raw) {
  const std::string s = base::toLowerASCII(base::trimSpace(raw));
  if (s == "queued" || s == "pending" || s == "created" || s == "submitted" || s == "not_start") return "queued";
  if (s == "running" || s == "processing" || s == "submitting" || s == "in_progress") return "running";
  if (s == "completed" || s == "success" || s == "succeeded" || s == "finished") return "completed";
  if (s == "failed" || s == "failure" || s == "error") return "failed";
  return s;
}

JobState jobStateOf(const std::string& normalized) {
  if (normalized == "queued") return JobState::Queued;
  if (normalized == "running") return JobState::Running;
  if (normalized == "completed") return JobState::Completed;
  if (normalized == "failed") return JobState::Failed;
  return JobState::Unknown;
}

// The JSON type decides the scale, so the same digits can mean different things as text, integer
// or decimal. Null, unreadable text and other types give 0, and results outside 0 to 1 are
// clamped.
double normalizeProgress(const Json& raw) {
  if (raw.is_null()) return 0;
  if (raw.is_string()) {
    std::string s = base::trimSpace(raw.get<std::string>());
    bool percent = false;
    if (!s.empty() && s.back() == '%') {
      percent = true;
      s = base::trimSpace(s.substr(0, s.size() - 1));
    }
    auto v = parseNumber(s);
    if (!v) return 0;
    double x = *v;
    // "45%" and "45" both give 0.45, and "0.45" stays as it is. The percent sign forces the
    // division even for small values, so "0.5%" gives 0.005, while a bare "1" means complete.
    if (percent || x > 1) x /= 100;
    return clamp01(x);
  }
  // An integer is a percentage whatever its size: 45 gives 0.45 and 1 gives 0.01, unlike the text
  // "1".
  if (raw.is_number_integer() || raw.is_number_unsigned()) return clamp01(raw.get<double>() / 100);
  // Written with a decimal point: already a fraction.
  if (raw.is_number_float()) return clamp01(raw.get<double>());
  return 0;
}

// Gives 0 for whatever is not a whole number, decimals included, so a real 0 cannot be told from a
// missing value. That is why decodeJobAnswer accepts only times above 0.
int64_t jsonInt(const Json& raw) {
  if (raw.is_number_integer()) return base::jsonInt64(raw).value_or(0);
  if (raw.is_string()) {
    std::string s = base::trimSpace(raw.get<std::string>());
    while (!s.empty() && s.front() == '"') s.erase(0, 1);
    while (!s.empty() && s.back() == '"') s.pop_back();
    // Trimmed a second time because blanks may have stood inside the quotes that were just
    // removed, and from_chars does not skip leading blanks.
    s = base::trimSpace(s);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for int64_t sets ec, and trailing text such as in "12s" leaves p short of
    // the end; both give 0 rather than a partial value.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
    return v;
  }
  return 0;
}

// Model and prompt are always sent, just as given. The other fields appear only when they hold
// something, so the service sees an absent key and not an empty text or a duration of 0.
Json createJobBody(const CreateJobRequest& req, const std::string& clientKey) {
  Json body{{"model", req.Model}, {"prompt", req.Prompt}};
  if (std::string k = base::trimSpace(clientKey); !k.empty()) body["clientTaskKey"] = k;
  if (req.Duration > 0) body["duration"] = req.Duration;
  if (std::string r = base::trimSpace(req.Resolution); !r.empty()) body["resolution"] = r;
  if (std::string a = base::trimSpace(req.AspectRatio); !a.empty()) body["aspectRatio"] = a;
  for (auto [key, list] : {std::pair{"referenceImages", &req.Images}, {"referenceVideos", &req.Videos},
                           {"referenceAudios", &req.Audios}}) {
    Json refs = assetRefs(*list);
    if (!refs.empty()) body[key] = std::move(refs);
  }
  return body;
}

// Only text ids count: a numeric id is passed over, and the search goes on to the next key. For
// {"id":"a","data":{"taskId":"b"}} the result is "b"; if `data` held no usable id, it would be
// "a".
std::string extractTaskID(const Json& body) {
  if (!body.is_object()) return "";
  auto look = [](const Json& obj) -> std::string {
    for (const char* key : {"task_id", "taskId", "id"}) {
      auto it = obj.find(key);
      if (it != obj.end() && it->is_string()) {
        std::string v = base::trimSpace(it->get<std::string>());
        if (!v.empty()) return v;
      }
    }
    return "";
  };
  if (auto d = body.find("data"); d != body.end() && d->is_object()) {
    if (std::string id = look(*d); !id.empty()) return id;
  }
  return look(body);
}

base::Result<CreateJobResult> Jobs::CreateWithKey(const base::Context& ctx, const CreateJobRequest& req,
                                                  const std::string& clientKey) {
  auto client = t_.noKeepClient();
  Json body = Json::object();
  if (auto st = t_.call(ctx, Auth::kAPIKey, "POST", "/v1/videos", createJobBody(req, clientKey),
                       &body, {.client = client.get()});
      !st) {
    return st.error();
  }
  const std::string id = extractTaskID(body);
  if (id.empty()) return Error::api(502, "", "服务器未返回任务编号");
  std::string status = "queued";
  if (body.is_object()) {
    if (auto s = body.find("status"); s != body.end() && s->is_string() && !base::trimSpace(s->get<std::string>()).empty()) {
      status = normalizeStatus(s->get<std::string>());
    }
  }
  return CreateJobResult{id, status, 0, 0};
}

// Works on the received values alone. `id` is the id that was asked for, and `baseURL` is needed
// only for the download address of a completed job.
base::Result<Task> decodeJobAnswer(const std::string& id, const std::string& baseURL, int status,
                                   const std::string& body) {
  if (status < 200 || status > 299) return Error::api(parseError(status, body));
  auto doc = base::parseJson(body);
  if (!doc || !doc->is_object()) {
    Error why = doc ? Error("not a JSON object") : doc.error();
    return Error::withCause("任务查询响应异常：" + why.message(), why);
  }
  const Json& j = *doc;
  auto at = [&](const char* key) -> const Json& {
    // Static, so the reference handed out for a missing key outlives the lambda call. A missing
    // key then reads as JSON null, which gives progress 0 and no time.
    static const Json null;
    auto it = j.find(key);
    return it == j.end() ? null : *it;
  };
  Task t;
  t.Status = normalizeStatus(base::optString(j, "status").value_or(""));
  t.Progress = normalizeProgress(at("progress"));
  t.Prompt = base::trimmedString(j, "prompt");
  const std::string answered = base::trimmedString(j, "id");
  t.ID = answered.empty() ? id : answered;
  if (int64_t created = jsonInt(at("created_at")); created > 0) t.CreatedAt = rfc3339Local(created);
  // The completion time also serves as the update time; until it is present and above 0, both
  // texts stay empty.
  if (int64_t done = jsonInt(at("completed_at")); done > 0) t.FinishedAt = t.UpdatedAt = rfc3339Local(done);
  if (const Json* e = base::optObject(j, "error")) t.ErrorCode = base::trimmedString(*e, "code");
  // front() on an empty array is undefined, hence the check before the first artifact is read for
  // its copy id.
  if (const Json* arts = base::optArray(j, "artifacts"); arts != nullptr && !arts->empty()) {
    if (auto u = base::optString(arts->front(), "url")) t.CopyID = copyIDFromArtifactURL(*u);
  }
  if (t.Status == "completed") {
    Output o;
    // Built from the id that was asked for, not from the one in the answer, and only for completed
    // jobs; in other states Outputs stays empty. Escaping keeps the id within one path segment.
    o.DownloadURL = baseURL + "/v1/videos/" + escapeSegment(id) + "/content";
    t.Outputs.push_back(o);
  }
  return t;
}

base::Result<Task> Jobs::Get(const base::Context& ctx, const std::string& rawID) {
  const std::string id = base::trimSpace(rawID);
  if (id.empty()) return Error::api(400, "", "任务编号为空");
  auto resp =
      t_.exchange(ctx, Auth::kAPIKey, "GET", "/v1/videos/" + escapeSegment(id), std::nullopt);
  if (!resp) return resp.error();
  return decodeJobAnswer(id, t_.BaseURL(), resp->status, resp->body);
}

base::Result<std::vector<HistoryTask>> decodeHistoryAnswer(int status, const std::string& whole) {
  if (status == 401) return Error::api(401, "", "登录已失效，请重新登录");
  if (status == 503) return Error::api(503, "", "历史任务功能未启用");
  if (status < 200 || status > 299) return Error::api(status, "", "历史任务加载失败");
  // At most 4 MiB is parsed. A longer answer is cut, and JSON cut in the middle fails to parse, so
  // the caller gets an error and not a shortened list.
  const std::string body = whole.substr(0, 4 * 1024 * 1024);
  auto bad = [status] { return Error::api(status, "", "历史任务响应无法解析"); };
  auto doc = base::parseJson(body);
  if (!doc || !doc->is_object()) return bad();
  std::vector<HistoryTask> out;
  auto items = doc->find("items");
  // An absent or null list means no history and is a success; a value of another type is an error.
  if (items == doc->end() || items->is_null()) return out;
  if (!items->is_array()) return bad();
  for (const Json& e : *items) {
    if (!e.is_object()) return bad();
    HistoryTask h;
    bool ok = true;
    // Every field may be left out; one that is sent must have its type (and fit its field).
    auto str = [&](const char* k, std::string& f) {
      if (auto v = base::stringField(e, k).orDefault(f)) f = *v; else ok = false;
    };
    auto num = [&](const char* k, auto& f) {
      using T = std::decay_t<decltype(f)>;
      auto v = base::int64Field(e, k).orDefault(f);
      // The value is checked against the field's own type before the cast, which could otherwise
      // change it: for a 32-bit field 3000000000 is refused, not wrapped to a negative number.
      if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) ok = false;
      else f = static_cast<T>(*v);
    };
    num("id", h.ID);
    str("task_id", h.TaskID);
    str("status", h.Status);
    num("progress", h.Progress);
    str("prompt", h.Prompt);
    str("model", h.Model);
    str("duration", h.Duration);
    str("resolution", h.Resolution);
    str("aspect_ratio", h.AspectRatio);
    num("created_at", h.CreatedAt);
    num("finished_at", h.FinishedAt);
    str("video_url", h.VideoURL);
    str("error_msg", h.ErrorMsg);
    num("error_code", h.ErrorCode);
    num("bytes", h.Bytes);
    if (auto v = base::boolField(e, "readonly").orDefault(false)) h.ReadOnly = *v; else ok = false;
    // Checked once after all fields, so one bad field in one entry discards the entries already
    // collected too.
    if (!ok) return bad();
    out.push_back(std::move(h));
  }
  return out;
}

base::Result<std::vector<HistoryTask>> Jobs::History(const base::Context& ctx, int limit) {
  const std::string path = limit > 0 ? "/bff/tasks?limit=" + std::to_string(limit) : "/bff/tasks";
  auto resp = t_.exchange(ctx, Auth::kBFF, "GET", path, std::nullopt);
  if (!resp) return resp.error();
  return decodeHistoryAnswer(resp->status, resp->body);
}

base::Result<int64_t> Jobs::postDelete(const base::Context& ctx, const Json& body) {
  auto resp = t_.exchange(ctx, Auth::kBFF, "POST", "/bff/tasks/delete", body);
  if (!resp) return resp.error();
  const int status = resp->status;
  const std::string text = resp->body.substr(0, 1024 * 1024);
  auto doc = base::parseJson(text);
  if (status >= 200 && status <= 299) {
    if (!doc || !doc->is_object()) {
      const std::string why = doc ? "not a JSON object" : doc.error().message();
      return Error::api(status, "", "删除响应无法解析: " + why);
    }
    auto d = doc->find("deleted");
    return (d != doc->end() && d->is_number_integer()) ? d->get<int64_t>() : int64_t{0};
  }
  std::string msg;
  if (doc && doc->is_object()) {
    if (auto m = doc->find("message"); m != doc->end() && m->is_string()) msg = base::trimSpace(m->get<std::string>());
  }
  return Error::api(status, "", msg.empty() ? "删除任务失败" : base::trimErrText(msg));
}

base::Result<int64_t> Jobs::Delete(const base::Context& ctx, const std::vector<std::string>& ids) {
  return postDelete(ctx, Json{{"task_ids", ids}});
}

base::Result<int64_t> Jobs::ClearFinished(const base::Context& ctx) {
  return postDelete(ctx, Json{{"scope", "finished"}});
}

}  // namespace velloran::relay
