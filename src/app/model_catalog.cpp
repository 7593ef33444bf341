/*
 * Keeps the service's latest answer in memory and serves lookups and page calls from it. A refresh
 * fetches the answer, publishes the policy and download base, swaps the lists under the mutex,
 * then works outside the lock with a snapshot of the UI record. Readers copy what they need while
 * holding the same mutex, so a refresh on another thread cannot change data under them. The
 * version and reference checks are free functions that touch none of this state.
 */
#include "app/model_catalog.h"

#include <filesystem>

#include "base/image_header.h"
#include "base/text.h"

namespace velloran::app {

using base::Context;
using base::Json;
using namespace std::chrono_literals;

// Parts compare as numbers, not text: "10.9" is lower than "10.54" because 9 < 54. The shorter
// version is padded with zeros, so "10.54" and "10.54.0" are equal.
bool versionLess(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<int64_t> out;
    std::string t = base::trimSpace(v);
    size_t i = 0;
    while (true) {
      size_t j = t.find('.', i);
      std::string p = t.substr(i, j == std::string::npos ? std::string::npos : j - i);
      int64_t n = 0;
      // At most 17 digits and no sign, so stoll can neither throw nor overflow; "5b" or an empty
      // part stays 0.
      bool ok = !p.empty() && p.size() < 18 && p.find_first_not_of("0123456789") == std::string::npos;
      if (ok) n = std::stoll(p);
      out.push_back(n);
      if (j == std::string::npos) break;
      i = j + 1;
    }
    return out;
  };
  const auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

// The count is checked before any image header is read, and the first breach is the one reported.
// A limit of zero or below switches its check off.
std::string validateRefAssets(const std::vector<std::string>& images, const std::vector<std::string>& videos,
                              const std::vector<std::string>& audios, int64_t maxReference, int64_t minImagePx,
                              const std::map<std::string, int64_t>& byDuration, const std::string& duration) {
  const std::string d = base::trimSpace(duration);
  if (!d.empty()) {
    auto it = byDuration.find(d);
    // A positive entry for the duration replaces the general limit even when it is higher, or when
    // there was no general limit; an entry of 0 leaves the general one in force.
    if (it != byDuration.end() && it->second > 0) maxReference = it->second;
  }
  const size_t total = images.size() + videos.size() + audios.size();
  if (maxReference > 0 && static_cast<int64_t>(total) > maxReference) {
    return "当前时长档位参考素材最多 " + std::to_string(maxReference) + " 个(当前 " + std::to_string(total) +
           " 个:图片 " + std::to_string(images.size()) + " / 视频 " + std::to_string(videos.size()) + " / 音频 " +
           std::to_string(audios.size()) + "),请精简后重试";
  }
  if (minImagePx > 0) {
    for (const std::string& img : images) {
      auto size = base::imageSize(img);
      // An image whose size cannot be read passes. With a minimum of 300, 1920x299 is refused,
      // since both sides must reach it.
      if (size && (size->first < minImagePx || size->second < minImagePx)) {
        const std::string px = std::to_string(minImagePx);
        return "参考图片 " + std::filesystem::path(img).filename().string() + " 尺寸 " +
               std::to_string(size->first) + "x" + std::to_string(size->second) + " 过小:当前模型要求每张不小于 " +
               px + "×" + px + "px,请更换更大的图";
      }
    }
  }
  return "";
}

std::pair<std::string, bool> warnImageTooSmall(const std::string& path) {
  auto size = base::imageSize(path);
  if (!size || (size->first >= 512 && size->second >= 512)) return {"", false};
  return {std::filesystem::path(path).filename().string() + " 尺寸 " + std::to_string(size->first) + "x" +
              std::to_string(size->second) + " 过小(建议≥512px),服务端可能拒收,请更换更清晰大图",
          true};
}

// Without a response the earlier lists stay and the boot ends on the local pages. A response with
// an error beside it replaces only models and options.
void ModelCatalog::refresh() {
  auto [ctx, cancel] = Context::withTimeout(life_, 25s);
  relay::ModelsOutcome out = caps_.Models(ctx);
  cancel();
  if (out.error) events_.log("获取模型列表失败: " + errText(*out.error));
  if (!out.response) {
    ui_.uiBootFinish("", "无法连接服务器，使用本地界面");
    return;
  }
  // What the service said of itself is published here and nowhere else; the fallback list (an
  // error beside a response) says nothing of it, and the last word stays.
  if (!out.error) {
    plans_.setDownloadBase(out.response->DownloadBase);
    policy_.set(out.response->Policy);
  }
  std::shared_ptr<const relay::UIConfig> ui;
  {
    std::lock_guard lk(mu_);
    models_ = out.response->Models;
    options_ = out.response->Opts;
    if (!out.error) {
      // A clean response without a UI record clears the earlier one.
      ui_config_ = out.response->UI ? std::make_shared<const relay::UIConfig>(*out.response->UI) : nullptr;
    }
    // Sharing the immutable record lets the code below use it after the lock is released, even if
    // another refresh replaces the member.
    ui = ui_config_;
  }
  events_.emit(event::kModelsChanged);
  const relay::ClientPolicy policy = policy_.current();
  const std::string minVersion = base::trimSpace(policy.MinVersion);
  if (!minVersion.empty() && versionLess(kAppVersion, minVersion)) {
    events_.log(std::string("当前客户端版本 ") + kAppVersion + " 低于服务端要求 " + minVersion + "，请升级后再使用");
  }
  tasks_.SetMaxTasks(static_cast<int>(policy.MaxLocalTasksLimit()));

  // A pack is only ever fetched while the boot screen waits for it.
  if (ui && ui->Enabled && !base::trimSpace(ui->Version).empty()) {
    // Once booting is over, an enabled pack is neither fetched nor the boot finished again.
    if (ui_.uiBootIsBooting()) ui_.startSync(*ui);
  } else {
    ui_.uiBootFinish("", "");
  }
}

// The UI record survives, so GetUIConfig answers as before while model lookups find nothing until
// the next refresh.
void ModelCatalog::drop() {
  std::lock_guard lk(mu_);
  models_.clear();
  options_ = {};
}

// Returns a copy, as a refresh may replace the list once the lock is gone.
std::optional<relay::Model> ModelCatalog::lookup(const std::string& name) const {
  const std::string n = base::trimSpace(name);
  std::lock_guard lk(mu_);
  for (const auto& m : models_) {
    if (m.ModelID == n) return m;
  }
  return std::nullopt;
}

// Must be called without mu_ held: lookup takes it, and the mutex is not recursive.
std::optional<ResolvedModel> ModelCatalog::resolve(const std::string& name) const {
  auto m = lookup(name);
  if (!m) return std::nullopt;
  return ResolvedModel{m->Kind, m->ModelID};
}

std::string ModelCatalog::defaultModel() const {
  std::lock_guard lk(mu_);
  return models_.empty() ? "" : models_.front().ModelID;
}

// Models and options come from one locked read and so belong together; the policy is read
// afterwards and may already be newer.
Json ModelCatalog::GetModels() {
  Json models = Json::array();
  Json options;
  {
    std::lock_guard lk(mu_);
    for (const auto& m : models_) models.push_back(m.toJson());
    options = options_.toJson();
  }
  const relay::ClientPolicy p = policy_.current();
  Json image = p.toJson()["image"];
  return Json{{"models", models}, {"options", options}, {"image", image}};
}

Json ModelCatalog::GetUIConfig() {
  std::shared_ptr<const relay::UIConfig> ui;
  {
    std::lock_guard lk(mu_);
    ui = ui_config_;
  }
  Json flags = Json::object(), text = Json::object();
  std::string version;
  if (ui) {
    version = ui->Version;
    for (const auto& [k, v] : ui->Flags) flags[k] = v;
    for (const auto& [k, v] : ui->Text) text[k] = v;
  }
  return Json{{"version", version}, {"flags", flags}, {"text", text}};
}

}  // namespace velloran::app
