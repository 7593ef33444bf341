// The service's description of itself (/caps): generation models with their limits and prices,
// the task form's options, the download base, the remote UI record and the client policy.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/policy.h"
#include "relay/transport.h"

namespace velloran::relay {

struct PriceStep {
  int64_t From = 0, To = 0;
  double Price = 0;
};

struct Model {
  std::string Kind, ModelID, DisplayName;
  std::vector<std::string> Resolutions;
  std::vector<int64_t> Durations;
  int64_t MinDuration = 0, MaxDuration = 0;
  double Points = 0;
  std::string Unit;
  double Price = 0;
  bool OnShelf = false;
  int64_t Order = 0;
  int64_t MaxReference = 0;
  std::map<std::string, int64_t> MaxReferenceByDuration;
  int64_t MinImagePx = 0;
  std::string PricingMode;
  std::map<std::string, double> PerSecond;
  std::string DefaultResolution;
  int64_t DefaultDuration = 0;
  std::map<std::string, std::vector<PriceStep>> Steps;

  static Model fromJson(const base::Json& j);
  // Keys marked "omitted when empty" are left out, as the pages expect.
  base::Json toJson() const;
};

struct Options {
  std::vector<std::string> Resolutions;
  std::vector<int64_t> Durations;
  std::vector<std::string> AspectRatios;
  bool GenerateAudio = false, ReferenceImages = false;
  int64_t MaxReference = 0;

  static Options fromJson(const base::Json& j);
  base::Json toJson() const;
};

struct UIConfig {
  bool Enabled = false;
  std::string Version, Base;
  std::map<std::string, bool> Flags;
  std::map<std::string, std::string> Text;

  static UIConfig fromJson(const base::Json& j);
};

struct ModelsResponse {
  std::vector<Model> Models;
  Options Opts;
  std::string DownloadBase;
  std::optional<UIConfig> UI;
  std::optional<ClientPolicy> Policy;
};

// The response may come with an error (the fallback list built from the token's models): use a
// present response even when an error is returned. Only a response without an error carries the
// service's download base, UI record and policy. Fetching changes nothing: the caller publishes.
struct ModelsOutcome {
  std::optional<ModelsResponse> response;
  std::optional<base::Error> error;
};

// /caps (public) with the models the user's token may use (generation API).
class Capabilities {
 public:
  explicit Capabilities(Transport& t) : t_(t) {}

  ModelsOutcome Models(const base::Context& ctx);

 private:
  Transport& t_;
};

}  // namespace velloran::relay
