// GET /api/status: the panel's public status, in the panel envelope. Clients read quota_per_unit
// to turn quota units into points.
#include <chrono>

#include "face.h"

namespace velloran::devservice {

using base::Json;

void registerStatusFace(FaceContext& ctx) {
  ctx.get("/api/status", [&ctx](const httplib::Request&, httplib::Response& res) {
    const int64_t quotaPerUnit = ctx.withState([](State& s) { return s.quotaPerUnit; });
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    sendEnvelope(res, Json{{"quota_per_unit", quotaPerUnit},
                           {"system_name", "Velloran 开发服务"},
                           {"server_time", now},
                           {"register_enabled", ctx.knobs().feature("register", true)},
                           {"top_up_enabled", ctx.knobs().feature("topup", true)}});
  });
}

}  // namespace velloran::devservice
