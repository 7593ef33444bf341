// GET /caps: what the service offers and how clients should behave. Public, plain JSON.
#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

// One model per pricing mode and then some: per second (with and without a duration list), stepped,
// per call, and one taken off the shelf that clients must not offer.
Json models() {
  Json list = Json::array();
  // Braced values become a JSON object when each element is a pair led by a string, as in
  // maxReferenceByDuration, and an array otherwise, as in durations. points repeats the perSecond
  // rate of the default resolution, here 1.5 for 1080p, so 10 seconds at that rate come to 15
  // points.
  list.push_back(Json{
      {"kind", "video"},
      {"model", "vl-orin-2"},
      {"displayName", "Orin 2 标准"},
      {"resolutions", Json::array({"480p", "720p", "1080p"})},
      {"durations", {5, 10, 15}},
      {"minDuration", 5},
      {"maxDuration", 15},
      {"points", 1.5},
      {"unit", "second"},
      {"price", 0},
      {"onShelf", true},
      {"order", 10},
      {"maxReference", 9},
      {"maxReferenceByDuration", {{"15", 3}}},
      {"minImagePx", 300},
      {"pricingMode", "per_second"},
      {"perSecond", {{"480p", 0.6}, {"720p", 1}, {"1080p", 1.5}}},
      {"defaultResolution", "1080p"},
      {"defaultDuration", 10},
      {"maxPromptChars", 2000},
  });
  // No duration list of its own: the window cuts the global one.
  list.push_back(Json{
      {"kind", "video"},
      {"model", "vl-orin-2-fast"},
      {"displayName", "Orin 2 极速"},
      {"resolutions", Json::array({"480p", "720p"})},
      {"minDuration", 4},
      {"maxDuration", 12},
      {"points", 0.5},
      {"unit", "second"},
      {"price", 0},
      {"onShelf", true},
      {"order", 20},
      {"maxReference", 4},
      {"minImagePx", 256},
      {"pricingMode", "per_second"},
      {"perSecond", {{"480p", 0.3}, {"720p", 0.5}}},
      {"defaultResolution", "720p"},
      {"defaultDuration", 8},
  });
  // Durations come from the keys of its reference limits.
  list.push_back(Json{
      {"kind", "video"},
      {"model", "vl-tessel-1"},
      {"displayName", "Tessel 1 长镜头"},
      {"resolutions", Json::array({"720p", "1080p"})},
      {"minDuration", 4},
      {"maxDuration", 30},
      {"points", 20},
      {"unit", "task"},
      {"price", 0},
      {"onShelf", true},
      {"order", 30},
      {"maxReference", 6},
      {"maxReferenceByDuration", {{"5", 6}, {"10", 6}, {"15", 4}, {"30", 2}}},
      {"minImagePx", 512},
      {"pricingMode", "step"},
      {"steps",
       {{"720p", Json::array({{{"from", 4}, {"to", 8}, {"price", 20}},
                              {{"from", 9}, {"to", 15}, {"price", 35}},
                              {{"from", 16}, {"to", 30}, {"price", 60}}})},
        {"1080p", Json::array({{{"from", 4}, {"to", 8}, {"price", 30}},
                               {{"from", 9}, {"to", 15}, {"price", 50}},
                               {{"from", 16}, {"to", 30}, {"price", 90}}})}}},
      {"defaultResolution", "1080p"},
      {"defaultDuration", 15},
  });
  // One price whatever the duration: 5 and 10 seconds both cost 12, so there is neither a
  // perSecond table nor steps. This is the one record whose price is not 0.
  list.push_back(Json{
      {"kind", "video"},
      {"model", "vl-quill-s"},
      {"displayName", "Quill S 按条"},
      {"resolutions", Json::array({"720p", "1080p"})},
      {"durations", {5, 10}},
      {"minDuration", 5},
      {"maxDuration", 10},
      {"points", 12},
      {"unit", "call"},
      {"price", 12},
      {"onShelf", true},
      {"order", 40},
      {"maxReference", 2},
      {"minImagePx", 0},
      {"pricingMode", "per_call"},
      {"defaultResolution", "720p"},
      {"defaultDuration", 5},
  });
  // Nothing here filters on onShelf, so this record is sent like the others and leaving it out is
  // up to the reader. It also has no defaultDuration.
  list.push_back(Json{
      {"kind", "video"},
      {"model", "vl-orin-1"},
      {"displayName", "Orin 1（已下架）"},
      {"resolutions", Json::array({"480p", "720p"})},
      {"durations", {5, 10}},
      {"minDuration", 5},
      {"maxDuration", 10},
      {"points", 0.8},
      {"unit", "second"},
      {"price", 0},
      {"onShelf", false},
      {"order", 90},
      {"maxReference", 3},
      {"minImagePx", 256},
      {"pricingMode", "per_second"},
      {"perSecond", {{"480p", 0.5}, {"720p", 0.8}}},
      {"defaultResolution", "720p"},
  });
  return list;
}

// Global choices that model records narrow. A window of 4 to 12 seconds leaves 5, 8, 10 and 12 of
// these durations, so removing 8 would take away the defaultDuration of vl-orin-2-fast.
Json options() {
  return Json{
      {"resolutions", Json::array({"480p", "720p", "1080p"})},
      {"durations", {5, 8, 10, 12, 15, 20, 30}},
      {"aspectRatios", Json::array({"16:9", "9:16", "1:1", "4:3", "3:4", "21:9"})},
      {"generateAudio", true},
      {"referenceImages", true},
      {"maxReference", 9},
  };
}

// The record is present even though the UI is disabled. flags and text are made as objects because
// a default Json would be sent as null.
Json defaultUI(const std::string& url) {
  return Json{{"enabled", false},
              {"version", ""},
              {"base", url + "/ui-packs"},
              {"flags", Json::object()},
              {"text", Json::object()}};
}

}  // namespace

Json capsModels() { return models(); }

void registerCapsFace(FaceContext& ctx) {
  ctx.get("/caps", [&ctx](const httplib::Request&, httplib::Response& res) {
    // Asked for on each request, not at registration: with port 0 the port is known only once the
    // service listens.
    const std::string url = ctx.url();
    Json caps{{"models", models()}, {"options", options()}, {"downloadBase", url + "/r2"}};
    // A copy, so the mode tests and the value below come from one setting even if a control
    // request changes the knob meanwhile.
    const RecordKnob ui = ctx.knobs().ui();
    // kOmitted matches neither branch, which leaves the key out of the answer altogether. The
    // policy below works the same way.
    if (ui.mode == RecordKnob::Mode::kBuiltIn) caps["ui"] = defaultUI(url);
    if (ui.mode == RecordKnob::Mode::kReplaced) caps["ui"] = ui.value;
    const RecordKnob policy = ctx.knobs().policy();
    if (policy.mode == RecordKnob::Mode::kBuiltIn) caps["client"] = defaultClientPolicy();
    if (policy.mode == RecordKnob::Mode::kReplaced) caps["client"] = policy.value;
    // Runs after the policy is placed, so it overrides built-in and replaced records alike. The
    // contains test comes first because indexing a missing "client" would create it and undo an
    // omission.
    if (const std::optional<bool> direct = ctx.knobs().uploadKnob().featureDirect;
        direct && caps.contains("client") && caps["client"].is_object()) {
      // Indexing adds a missing "features" as null, which the next step turns into an object. With
      // the knob false, {"a": 1} becomes {"a": 1, "features": {"upload.r2Direct": false}}.
      Json& features = caps["client"]["features"];
      // A record a test wrote with features of another type is left as written.
      if (features.is_null()) features = Json::object();
      // One flat key with a dot in its name, not a path into nested objects.
      if (features.is_object()) features["upload.r2Direct"] = *direct;
    }
    // Knobs can change between two requests, so a cached answer could show settings that no longer
    // hold.
    res.set_header("Cache-Control", "no-store");
    sendJson(res, 200, caps);
  });
}

}  // namespace velloran::devservice
