/*
 * Fetches the service's capability record and the list of models the token may use, and combines
 * them into one ModelsOutcome. The fromJson functions read leniently: a missing or mistyped field
 * becomes a zero value instead of failing the whole record. Capabilities::Models makes both calls
 * each time, because the second list serves either as a filter on the first answer or as its
 * replacement when the first call fails. The toJson functions write models and options back out
 * under the same keys.
 */
#include "relay/caps.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace velloran::relay {

using base::Json;

namespace {

// Every field of these records is optional: absent or of another type reads as the zero value.
std::string str(const Json& j, const char* k) { return base::optString(j, k).value_or(""); }
int64_t integer(const Json& j, const char* k) { return base::optInt64(j, k).value_or(0); }
double number(const Json& j, const char* k) { return base::optDouble(j, k).value_or(0); }
bool boolean(const Json& j, const char* k) { return base::optBool(j, k).value_or(false); }
// Elements that are not strings are skipped, so the result can be shorter than the array; a
// missing array reads as an empty list.
std::vector<std::string> strings(const Json& j, const char* k) {
  std::vector<std::string> out;
  if (const Json* a = base::optArray(j, k)) {
    for (const Json& e : *a) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}
std::vector<int64_t> ints(const Json& j, const char* k) {
  std::vector<int64_t> out;
  if (const Json* a = base::optArray(j, k)) {
    for (const Json& e : *a) {
      if (auto v = base::jsonInt64(e)) out.push_back(*v);
    }
  }
  return out;
}

}  // namespace

// Anything but an object gives a default Model with an empty ModelID, not an error, so the caller
// still gets one record for each array element.
Model Model::fromJson(const Json& j) {
  Model m;
  if (!j.is_object()) return m;
  m.Kind = str(j, "kind");
  m.ModelID = str(j, "model");
  m.DisplayName = str(j, "displayName");
  m.Resolutions = strings(j, "resolutions");
  m.Durations = ints(j, "durations");
  m.MinDuration = integer(j, "minDuration");
  m.MaxDuration = integer(j, "maxDuration");
  m.Points = number(j, "points");
  m.Unit = str(j, "unit");
  m.Price = number(j, "price");
  m.OnShelf = boolean(j, "onShelf");
  m.Order = integer(j, "order");
  m.MaxReference = integer(j, "maxReference");
  // Unlike the plain fields, an entry whose value cannot be read is left out of the map instead of
  // being stored as 0, so a missing key stays distinct from a real zero.
  if (const Json* by = base::optObject(j, "maxReferenceByDuration")) {
    for (auto e = by->begin(); e != by->end(); ++e) {
      if (auto v = base::jsonInt64(*e)) m.MaxReferenceByDuration[e.key()] = *v;
    }
  }
  m.MinImagePx = integer(j, "minImagePx");
  m.PricingMode = str(j, "pricingMode");
  if (const Json* per = base::optObject(j, "perSecond")) {
    for (auto e = per->begin(); e != per->end(); ++e) {
      if (e->is_number()) m.PerSecond[e.key()] = e->get<double>();
    }
  }
  m.DefaultResolution = str(j, "defaultResolution");
  m.DefaultDuration = integer(j, "defaultDuration");
  if (const Json* steps = base::optObject(j, "steps")) {
    for (auto e = steps->begin(); e != steps->end(); ++e) {
      if (!e->is_array()) continue;
      // Indexing creates the key before any step is read, so an empty array is kept as an empty
      // list, while the check above leaves a non-array value without a key.
      auto& list = m.Steps[e.key()];
      for (const Json& s : *e) {
        // A step lacking a field still counts, with 0 in its place: {"from":5,"price":2} becomes
        // From 5, To 0, Price 2.
        if (s.is_object()) list.push_back({integer(s, "from"), integer(s, "to"), number(s, "price")});
      }
    }
  }
  return m;
}

// Zero numbers and false flags are written out, and so is an empty resolutions list; the keys left
// out are those guarded by a check. fromJson reads an absent key as the same empty or zero value,
// so leaving one out loses nothing on the way back.
Json Model::toJson() const {
  Json j;
  j["kind"] = Kind;
  j["model"] = ModelID;
  j["displayName"] = DisplayName;
  j["resolutions"] = Resolutions;
  if (!Durations.empty()) j["durations"] = Durations;
  j["minDuration"] = MinDuration;
  j["maxDuration"] = MaxDuration;
  j["points"] = Points;
  j["unit"] = Unit;
  j["price"] = Price;
  j["onShelf"] = OnShelf;
  j["order"] = Order;
  j["maxReference"] = MaxReference;
  if (!MaxReferenceByDuration.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : MaxReferenceByDuration) m[k] = v;
    j["maxReferenceByDuration"] = m;
  }
  j["minImagePx"] = MinImagePx;
  if (!PricingMode.empty()) j["pricingMode"] = PricingMode;
  if (!PerSecond.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : PerSecond) m[k] = v;
    j["perSecond"] = m;
  }
  if (!DefaultResolution.empty()) j["defaultResolution"] = DefaultResolution;
  if (DefaultDuration != 0) j["defaultDuration"] = DefaultDuration;
  if (!Steps.empty()) {
    Json m = Json::object();
    for (const auto& [k, list] : Steps) {
      Json arr = Json::array();
      for (const auto& s : list) arr.push_back(Json{{"from", s.From}, {"to", s.To}, {"price", s.Price}});
      m[k] = arr;
    }
    j["steps"] = m;
  }
  return j;
}

Options Options::fromJson(const Json& j) {
  Options o;
  if (!j.is_object()) return o;
  o.Resolutions = strings(j, "resolutions");
  o.Durations = ints(j, "durations");
  o.AspectRatios = strings(j, "aspectRatios");
  o.GenerateAudio = boolean(j, "generateAudio");
  o.ReferenceImages = boolean(j, "referenceImages");
  o.MaxReference = integer(j, "maxReference");
  return o;
}

// Unlike Model::toJson, this writes every field, empty lists included.
Json Options::toJson() const {
  return Json{{"resolutions", Resolutions}, {"durations", Durations}, {"aspectRatios", AspectRatios},
              {"generateAudio", GenerateAudio}, {"referenceImages", ReferenceImages},
              {"maxReference", MaxReference}};
}

UIConfig UIConfig::fromJson(const Json& j) {
  UIConfig u;
  if (!j.is_object()) return u;
  u.Enabled = boolean(j, "enabled");
  u.Version = str(j, "version");
  u.Base = str(j, "base");
  // Flags and texts keep only values of the right type: {"a":true,"b":1} stores a and drops b, so
  // b looks as if it had never been sent.
  if (const Json* flags = base::optObject(j, "flags")) {
    for (auto e = flags->begin(); e != flags->end(); ++e) {
      if (e->is_boolean()) u.Flags[e.key()] = e->get<bool>();
    }
  }
  if (const Json* text = base::optObject(j, "text")) {
    for (auto e = text->begin(); e != text->end(); ++e) {
      if (e->is_string()) u.Text[e.key()] = e->get<std::string>();
    }
  }
  return u;
}

namespace {
// An empty set means a failed call as well as a list without usable ids. Models therefore treats
// it as "not known", never as "nothing allowed".
std::set<std::string> allowedModels(Transport& c, const base::Context& ctx) {
  std::set<std::string> ids;
  Json body;
  if (!c.call(ctx, Auth::kAPIKey, "GET", "/v1/models", std::nullopt, &body)) return ids;
  if (const Json* d = base::optArray(body, "data")) {
    for (const Json& e : *d) {
      std::string id = base::trimmedString(e, "id");
      if (!id.empty()) ids.insert(id);
    }
  }
  return ids;
}
}  // namespace

ModelsOutcome Capabilities::Models(const base::Context& ctx) {
  Transport& c = t_;
  Json caps;
  auto st = c.call(ctx, Auth::kNone, "GET", "/caps", std::nullopt, &caps);
  // Asked before the first call's failure is handled, since both the fallback and the filter need
  // it.
  const std::set<std::string> allowed = allowedModels(c, ctx);
  if (!st) {
    // With neither answer there is nothing to offer, so only the error goes back. Otherwise a bare
    // model is built for each id, with limits and prices left at zero, and the error accompanies
    // the list.
    if (allowed.empty()) return {std::nullopt, st.error()};
    ModelsResponse r;
    for (const std::string& id : allowed) {  // a std::set iterates in byte order
      Model m;
      m.Kind = "video";
      m.ModelID = id;
      m.Unit = "second";
      m.OnShelf = true;
      r.Models.push_back(std::move(m));
    }
    return {std::move(r), st.error()};
  }
  ModelsResponse r;
  if (const Json* models = base::optArray(caps, "models")) {
    for (const Json& m : *models) r.Models.push_back(Model::fromJson(m));
  }
  if (const Json* opts = base::optObject(caps, "options")) r.Opts = Options::fromJson(*opts);
  r.DownloadBase = str(caps, "downloadBase");
  // UI and Policy stay unset when their object is absent, which lets the caller tell "not sent"
  // from a record full of defaults.
  if (const Json* ui = base::optObject(caps, "ui")) r.UI = UIConfig::fromJson(*ui);
  if (const Json* policy = base::optObject(caps, "client")) r.Policy = ClientPolicy::fromJson(*policy);
  // The filter applies only if it leaves something. With models A and B, an allowed set {B, C}
  // keeps B, while {C} matches nothing and leaves both A and B in the list.
  if (!allowed.empty() && !r.Models.empty()) {
    std::vector<Model> kept;
    for (const Model& m : r.Models) {
      if (allowed.count(m.ModelID)) kept.push_back(m);
    }
    if (!kept.empty()) r.Models = std::move(kept);
  }
  return {std::move(r), std::nullopt};
}

}  // namespace velloran::relay
