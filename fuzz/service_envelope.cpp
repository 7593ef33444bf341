// Every shape of service answer the client decodes: error answers, the panel envelope, plain
// bodies, a job's status and progress, the history list, the ledger's claim and lookup, the
// capabilities' models, options, UI record and policy, a download plan. Readers of outside JSON
// never throw; progress is always a fraction; a policy that went through `normalized` stays as it
// is when checked or sent and read again; decoded records survive their own round trip.
#include <cmath>

#include "base/text.h"
#include "relay/caps.h"
#include "relay/client.h"
#include "relay/jobs.h"
#include "relay/ledger.h"
#include "relay/policy.h"
#include "relay/transfer/download.h"
#include "fuzz_input.h"

using namespace velloran;
using base::Json;

namespace {

void checkMessage(const std::string& m) { VL_FUZZ_CHECK(base::utf8Length(m) <= 210); }

void records(const Json& j) {
  const double p = relay::normalizeProgress(j);
  VL_FUZZ_CHECK(std::isfinite(p) && p >= 0 && p <= 1);
  (void)relay::jsonInt(j);
  (void)relay::extractTaskID(j);
  (void)relay::decodeSubmissionClaim(j);
  (void)relay::decodeSubmissionLookup(j);

  const relay::ClientPolicy pol = relay::ClientPolicy::fromJson(j).normalized();
  const std::string sent = base::encodeJson(pol.toJson());
  VL_FUZZ_CHECK(base::encodeJson(pol.normalized().toJson()) == sent);
  VL_FUZZ_CHECK(base::encodeJson(relay::ClientPolicy::fromJson(pol.toJson()).normalized().toJson()) == sent);

  const Json model = relay::Model::fromJson(j).toJson();
  VL_FUZZ_CHECK(relay::Model::fromJson(model).toJson() == model);
  const Json opts = relay::Options::fromJson(j).toJson();
  VL_FUZZ_CHECK(relay::Options::fromJson(opts).toJson() == opts);
  (void)relay::UIConfig::fromJson(j);
  if (auto plan = relay::DownloadPlan::fromJson(j)) {
    const Json again = plan->toJson();
    auto back = relay::DownloadPlan::fromJson(again);
    VL_FUZZ_CHECK(back.ok() && back->toJson() == again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size, 2);
  // f: HTTP status (decimal text, default 200), body.
  int status = 200;
  if (!f[0].empty() && f[0].size() <= 3 && f[0].find_first_not_of("0123456789") == std::string::npos) {
    status = std::stoi(f[0]);
  }
  const std::string& body = f[1];
  relay::HttpResponse resp;
  resp.status = status;
  resp.body = body;

  const base::APIError e = relay::parseError(status, body);
  VL_FUZZ_CHECK(e.Status == status);
  checkMessage(e.Message);
  (void)relay::SubmitClientError(status, e.Code);
  (void)relay::ClientErrorFromRaw(body.substr(0, 64));
  (void)relay::normalizeStatus(body.substr(0, 64));

  Json out;
  if (auto st = relay::decodePanelEnvelope(resp, &out); !st) checkMessage(base::findAPIError(st.error()) ? base::findAPIError(st.error())->Message : "");
  (void)relay::decodePlainAnswer(resp, &out);
  if (auto job = relay::decodeJobAnswer("job-1", "http://127.0.0.1:8787", status, body)) {
    VL_FUZZ_CHECK(std::isfinite(job->Progress) && job->Progress >= 0 && job->Progress <= 1);
    VL_FUZZ_CHECK(!job->ID.empty());
    if (job->Status == "completed") VL_FUZZ_CHECK(job->Outputs.size() == 1);
  }
  if (auto hist = relay::decodeHistoryAnswer(status, body)) {
    VL_FUZZ_CHECK(status >= 200 && status <= 299);
  }
  if (auto doc = base::parseJson(body)) {
    records(*doc);
    if (doc->is_object()) {
      for (const auto& [k, v] : doc->items()) records(v);
    }
  }
  return 0;
}
