// /__dev/...: the control API through which tests set the knobs. JSON in and out, no
// authentication: the service listens on 127.0.0.1 only, and the real service has no such paths.
#include <cmath>

#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

// Members of extra are written after "ok" and would replace it if they used the same name.
void ok(httplib::Response& res, Json extra = Json::object()) {
  Json body{{"ok", true}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  sendJson(res, 200, body);
}

void badRequest(httplib::Response& res, const std::string& message) {
  sendError(res, 400, "bad_request", message);
}

// Parses the body, or answers 400 and returns nothing.
std::optional<Json> body(const httplib::Request& req, httplib::Response& res) {
  // Handlers return at once on an empty optional, since the 400 is already written. A body of JSON
  // null is a value, not a failure, and reaches the handler.
  auto j = jsonBody(req);
  if (!j) {
    badRequest(res, "the body is not JSON: " + j.error().message());
    return std::nullopt;
  }
  return std::move(*j);
}

Json faultList(Knobs& knobs) {
  // Made an array up front so that having no faults is sent as [] and not as null.
  Json list = Json::array();
  for (const Fault& f : knobs.faults()) list.push_back(f.toJson());
  return list;
}

// null omits the record from /caps; anything else replaces it as sent.
RecordKnob replacement(const Json& j) {
  // Other values are kept unchecked and not merged with the built-in record: posting {"enabled":
  // true} to /__dev/ui makes that the whole "ui" record in /caps.
  if (j.is_null()) return RecordKnob{RecordKnob::Mode::kOmitted, nullptr};
  return RecordKnob{RecordKnob::Mode::kReplaced, j};
}

}  // namespace

void registerControlFace(FaceContext& ctx) {
  // The handlers capture this reference by reference, which binds them to the Knobs object itself,
  // so they stay valid after this function returns.
  Knobs& knobs = ctx.knobs();

  ctx.post("/__dev/reset", [&ctx, &knobs](const httplib::Request&, httplib::Response& res) {
    // resetState leaves the knobs alone, so both calls are needed for a full reset.
    ctx.resetState();
    knobs.reset();
    ok(res);
  });

  ctx.get("/__dev/knobs", [&knobs](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, knobs.snapshot());
  });

  ctx.get("/__dev/fault", [&knobs](const httplib::Request&, httplib::Response& res) {
    ok(res, {{"faults", faultList(knobs)}});
  });
  ctx.post("/__dev/fault", [&knobs](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    // One fault or a list of them, added in order.
    const Json list = j->is_array() ? *j : Json::array({*j});
    // The whole list is parsed before any fault is added. If the second of two items is bad, the
    // answer is 400 and the first is not added either.
    std::vector<Fault> faults;
    for (const Json& item : list) {
      auto f = Fault::fromJson(item);
      if (!f) return badRequest(res, f.error().message());
      faults.push_back(std::move(*f));
    }
    for (Fault& f : faults) knobs.addFault(std::move(f));
    // Lists the faults now held, including those added by earlier requests.
    ok(res, {{"faults", faultList(knobs)}});
  });
  ctx.del("/__dev/fault", [&knobs](const httplib::Request&, httplib::Response& res) {
    knobs.clearFaults();
    ok(res);
  });

  // Long runs (a soak submits hundreds of jobs) need more than the seeded balances.
  ctx.post("/__dev/balance", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    // A body that is not an object leaves both values null and falls to the check below, because
    // value() throws on anything but an object.
    const Json user = j->is_object() ? j->value("username", Json()) : Json();
    const Json points = j->is_object() ? j->value("points", Json()) : Json();
    // Fractional numbers are refused, even 5.0. The upper bound limits the product with
    // quotaPerUnit computed below.
    if (!user.is_string() || !points.is_number_integer() || points.get<int64_t>() < 0 ||
        points.get<int64_t>() > 1'000'000'000) {
      return badRequest(res, "expected {username, points} with points a whole number from 0");
    }
    // Carried out of the lambda so that the answer is written after the state lock is released.
    bool found = false;
    ctx.withState([&](State& s) {
      if (Account* a = s.findAccount(user.get<std::string>())) {
        // Sets the balance instead of adding to it, converting points to quota units: if
        // quotaPerUnit were 100, 5 points would become 500.
        a->quota = points.get<int64_t>() * s.quotaPerUnit;
        found = true;
      }
    });
    if (!found) return badRequest(res, "no such account");
    ok(res);
  });

  ctx.post("/__dev/ratelimit", [&knobs](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    const Json p = j->is_object() ? j->value("path", Json()) : Json();
    const std::string path = p.is_string() ? p.get<std::string>() : "";
    // Matches only at position 0, so "caps" and an empty path are refused. Bodies that are not
    // objects also end here, which is what makes the value() call below valid.
    if (path.rfind('/', 0) != 0) return badRequest(res, "path must be a path beginning with \"/\"");
    const Json rate = j->value("perSecond", Json());
    if (!rate.is_null() && (!rate.is_number() || rate.get<double>() < 0)) {
      return badRequest(res, "perSecond must be a number from 0, or null to remove the limit");
    }
    // A rate of 0 is a valid setting, so removal is passed as a negative number, which the check
    // above keeps callers from sending.
    knobs.setRateLimit(RateLimit{path, rate.is_null() ? -1.0 : rate.get<double>()});
    ok(res);
  });
  ctx.del("/__dev/ratelimit", [&knobs](const httplib::Request&, httplib::Response& res) {
    knobs.clearRateLimits();
    ok(res);
  });

  ctx.post("/__dev/policy", [&knobs](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    knobs.setPolicy(replacement(*j));
    ok(res);
  });
  ctx.patch("/__dev/policy", [&knobs](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    // By the merge patch standard a patch that is not an object replaces the whole target; here
    // that is left to POST.
    if (!j->is_object()) return badRequest(res, "a merge patch is a JSON object");
    knobs.patchPolicy(*j);
    ok(res);
  });
  ctx.del("/__dev/policy", [&knobs](const httplib::Request&, httplib::Response& res) {
    // A default RecordKnob, not replacement(null), which would omit the record from /caps.
    knobs.setPolicy({});
    ok(res);
  });

  ctx.post("/__dev/ui", [&knobs](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    knobs.setUI(replacement(*j));
    ok(res);
  });
  ctx.del("/__dev/ui", [&knobs](const httplib::Request&, httplib::Response& res) {
    knobs.setUI({});
    ok(res);
  });

  ctx.post("/__dev/time", [&knobs](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    if (!j->is_object()) return badRequest(res, "expected {speed?, advanceMs?}");
    const Json speed = j->value("speed", Json());
    const Json advance = j->value("advanceMs", Json());
    // NaN is not less than 0 and neither is infinity, so the sign test alone would let both
    // through.
    if (!speed.is_null() &&
        (!speed.is_number() || !std::isfinite(speed.get<double>()) || speed.get<double>() < 0)) {
      return badRequest(res, "speed must be a number from 0");
    }
    if (!advance.is_null() && (!advance.is_number() || advance.get<double>() < 0)) {
      return badRequest(res, "advanceMs must be a number from 0");
    }
    // Both members are checked before either is applied, so a bad advanceMs leaves the speed as it
    // was. A missing or null member changes nothing.
    if (!speed.is_null()) knobs.setSpeed(speed.get<double>());
    // The fraction is dropped: 1500.9 advances by 1500 ms.
    if (!advance.is_null()) knobs.advance(static_cast<int64_t>(advance.get<double>()));
    ok(res, {{"speed", knobs.speed()}, {"nowMs", knobs.virtualNowMs()}});
  });

  ctx.post("/__dev/features", [&knobs](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    if (!j->is_object()) return badRequest(res, "expected an object of name: value (null removes)");
    knobs.patchFeatures(*j);
    ok(res, {{"features", knobs.features()}});
  });

  // The pattern takes any lowercase name, so an unknown source gets a 400 naming the valid ones
  // instead of finding no route.
  ctx.post(R"(/__dev/source/([a-z]+))",
           [&knobs](const httplib::Request& req, httplib::Response& res) {
             // Resolved before the body is read, so a wrong name is reported even when the body is
             // bad too.
             const std::optional<Source> source = sourceByName(req.matches[1]);
             if (!source) return badRequest(res, "the sources are \"gateway\" and \"store\"");
             auto j = body(req, res);
             if (!j) return;
             // null takes the knob off; anything else replaces it whole.
             if (j->is_null()) {
               knobs.setSourceKnob(*source, std::nullopt);
             } else {
               auto k = SourceKnob::fromJson(*j);
               // A knob that does not parse is refused before anything is set, and the source
               // keeps its previous one.
               if (!k) return badRequest(res, k.error().message());
               knobs.setSourceKnob(*source, std::move(*k));
             }
             ok(res, {{"sources", knobs.sources()}});
           });
  ctx.get("/__dev/source", [&knobs](const httplib::Request&, httplib::Response& res) {
    ok(res, {{"sources", knobs.sources()}});
  });
  ctx.del("/__dev/source", [&knobs](const httplib::Request&, httplib::Response& res) {
    knobs.clearSources();
    ok(res);
  });

  ctx.post("/__dev/video", [&knobs](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    if (!j->is_object()) return badRequest(res, "expected {videoBytes?, copyIds?, clip?}");
    const Json bytes = j->value("videoBytes", Json());
    const Json copyIds = j->value("copyIds", Json());
    const Json clip = j->value("clip", Json());
    // From here all three members are checked before the first is set, so {"videoBytes": 10,
    // "clip": 1} is refused and videoBytes stays unchanged.
    if (!bytes.is_null() && (!bytes.is_number_integer() || bytes.get<int64_t>() < 0)) {
      return badRequest(res, "videoBytes must be a whole number from 0");
    }
    if (!copyIds.is_null() && !copyIds.is_boolean()) {
      return badRequest(res, "copyIds must be true or false");
    }
    if (!clip.is_null() && !clip.is_boolean()) return badRequest(res, "clip must be true or false");
    if (!bytes.is_null()) knobs.setVideoBytes(bytes.get<int64_t>());
    if (!copyIds.is_null()) knobs.setCopyIds(copyIds.get<bool>());
    if (!clip.is_null()) knobs.setVideoClip(clip.get<bool>());
    // Read back from the knobs, so members the request left out are reported with their current
    // values.
    ok(res, {{"videoBytes", knobs.videoBytes()}, {"copyIds", knobs.copyIds()},
             {"clip", knobs.videoClip()}});
  });

  ctx.get("/__dev/requests", [&knobs](const httplib::Request& req, httplib::Response& res) {
    // Without a path in the query, get_param_value gives an empty string, and that is what
    // requests() receives.
    ok(res, {{"requests", knobs.requests(req.get_param_value("path"))}});
  });
  ctx.del("/__dev/requests", [&knobs](const httplib::Request&, httplib::Response& res) {
    knobs.clearRequests();
    ok(res);
  });
}

}  // namespace velloran::devservice
