// The model list and options last delivered by the service, the version gate, and the checks of a
// task's references against its model's limits before anything is uploaded. It is also the one
// place where the service's description of itself is published: the policy to the policy store,
// the download base to the plan resolver, the remote UI record kept here for the UI packs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/events.h"
#include "app/task_views.h"
#include "app/ui_packs.h"
#include "base/context.h"
#include "base/json.h"
#include "relay/caps.h"
#include "relay/download_plan.h"
#include "relay/policy_store.h"

namespace velloran::app {

inline constexpr const char* kAppVersion = "10.54";

// True when version `a` is lower than `b` (dot-separated numbers; missing or bad parts count 0).
bool versionLess(const std::string& a, const std::string& b);
// A refusal text when the references break the model's limits, else empty.
std::string validateRefAssets(const std::vector<std::string>& images, const std::vector<std::string>& videos,
                              const std::vector<std::string>& audios, int64_t maxReference, int64_t minImagePx,
                              const std::map<std::string, int64_t>& maxReferenceByDuration,
                              const std::string& duration);
// (warning, true) when an image's header shows a side below 512 px.
std::pair<std::string, bool> warnImageTooSmall(const std::string& path);

// A model the service offers, as a submission needs it.
struct ResolvedModel {
  std::string kind, id;
};

class ModelCatalog final : public CapabilityRefresh {
 public:
  ModelCatalog(relay::Capabilities& caps, relay::PolicyStore& policy, relay::PlanResolver& plans, TaskLimit& tasks,
               EventSink& events, UIPacks& ui, const base::Context& life)
      : caps_(caps), policy_(policy), plans_(plans), tasks_(tasks), events_(events), ui_(ui), life_(life) {
    ui_.setCapabilityRefresh(this);
  }
  ~ModelCatalog() { ui_.setCapabilityRefresh(nullptr); }
  ModelCatalog(const ModelCatalog&) = delete;
  ModelCatalog& operator=(const ModelCatalog&) = delete;

  // Bound methods.
  base::Json GetModels();
  base::Json GetUIConfig();

  // Asks the service for models, options and policy; applies the task limit and the version gate,
  // and decides how the UI boot goes on (a pack sync, or the built-in pages).
  void refresh() override;
  void drop();
  std::optional<relay::Model> lookup(const std::string& name) const;
  // The model whose id equals the trimmed name, when the service offers it.
  std::optional<ResolvedModel> resolve(const std::string& name) const;
  std::string defaultModel() const;

 private:
  relay::Capabilities& caps_;
  relay::PolicyStore& policy_;
  relay::PlanResolver& plans_;
  TaskLimit& tasks_;
  EventSink& events_;
  UIPacks& ui_;
  const base::Context life_;

  mutable std::mutex mu_;
  std::vector<relay::Model> models_;
  relay::Options options_;
  std::shared_ptr<const relay::UIConfig> ui_config_;  // the service's last word; none until it spoke
};

}  // namespace velloran::app
