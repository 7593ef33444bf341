// Remote UI packs: newer versions of the pages that the service publishes. A pack is fetched file
// by file from the service's own origin, each file checked against the SHA-256 digest its manifest
// lists, and installed as one folder per version under "ui" in the data directory; "current.json"
// names the active version and the one before it, "embedded.lock" pins the built-in pages. The
// boot status tells the boot screen how the start-up check goes, and a watchdog ends that check
// when the service is slow (the download itself goes on).
//
// A pack is written into a hidden temporary folder and renamed into place whole, so a crash in the
// middle of a download never leaves a folder that looks usable. Versions name folders, so a
// version that is not one plain path segment is refused before anything is written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/events.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/caps.h"
#include "relay/extras.h"

namespace velloran::app {

// The version of the pages built into the executable; a pack must be newer to be served.
inline constexpr const char* kEmbeddedUIVersion = "20261123-24";

// Versions ordered as dotted numbers after every "-" became "." ("20261123-24" < "20261123-25").
bool uiVersionLess(const std::string& a, const std::string& b);
// A manifest path made relative and clean; empty when it is empty, absolute or leaves the pack.
std::string cleanUIRel(const std::string& path);
// A clean relative path as a URL path: each segment escaped on its own.
std::string escapeRelPath(const std::string& rel);
// A version usable as one folder name of the store, one URL segment and page text: letters, digits,
// '.', '-' and '_', at most kMaxUIVersionChars, not hidden and never one of the store's own files.
inline constexpr size_t kMaxUIVersionChars = 64;
bool safeUIVersion(const std::string& v);

struct UIPointer {
  std::string version, previous;
};

// What the boot screen shows while the start-up check runs.
struct UIBootInfo {
  bool Started = false;
  bool Done = false;
  std::string Phase;
  std::string Version;
  int64_t Received = 0;
  int64_t Total = 0;
  std::string Error;
};

// How long the boot may wait for a pack; tests shorten them.
struct UIPackTimings {
  std::chrono::milliseconds watchdog{15000};  // the boot ends with "更新超时…" after this
  std::chrono::milliseconds bootSync{12000};  // a sync started during the boot
  std::chrono::milliseconds laterSync{90000};
};

// Asks the service for the capabilities again; what it finds comes back to the packs through
// `startSync` or `uiBootFinish`. The model catalogue is the one, and registers itself: the packs
// know this interface only, so every include between the two points from the catalogue here.
class CapabilityRefresh {
 public:
  virtual void refresh() = 0;

 protected:
  ~CapabilityRefresh() = default;
};

class UIPacks {
 public:
  UIPacks(relay::RemoteFiles& files, EventSink& events, base::Executor& work, std::filesystem::path dataDir,
          UIPackTimings t = {});
  ~UIPacks() { stopWorkers(); }
  // Cancels running syncs and waits for every worker started here; none starts afterwards. The
  // owner calls it before the components the workers use go away.
  void stopWorkers();
  UIPacks(const UIPacks&) = delete;
  UIPacks& operator=(const UIPacks&) = delete;

  // What UIBootRetry runs besides the watchdog.
  void setCapabilityRefresh(CapabilityRefresh* refresh) { refresh_.store(refresh); }

  // Bound methods.
  bool UIRollback(const std::string& reason);
  base::Json UIBootStatus();
  bool UIBootRetry();

  std::filesystem::path UIRootDir() const { return root_; }
  std::string ActiveUIVersion() const;
  bool embeddedLocked() const;
  base::Result<UIPointer> readUIPointer() const;
  base::Status writeUIPointer(const std::string& version, const std::string& previous) const;
  bool uiPackUsable(const std::string& version) const;

  // The start-up check: a sync when the service names a version, run in a worker.
  void startSync(relay::UIConfig config);
  void syncRemoteUI(const std::optional<relay::UIConfig>& config);
  base::Status fetchUIPack(const base::Context& ctx, const std::string& base, const std::string& version);
  void pruneUIPacks(const std::vector<std::string>& keep);

  void uiBootBegin();
  // Starts the watchdog worker.
  void bootFlow();
  bool uiBootIsBooting() const;
  void uiBootProgress(const std::string& phase, int64_t received, int64_t total);
  void uiBootFinish(const std::string& version, const std::string& error);
  UIBootInfo bootInfo() const;

 private:
  void postWork(const char* name, std::function<void()> fn);

  base::Executor& work_;
  void advanceProgress();

  relay::RemoteFiles& files_;
  EventSink& events_;
  const std::filesystem::path root_;
  const UIPackTimings timings_;
  std::atomic<CapabilityRefresh*> refresh_{nullptr};

  mutable std::mutex bootMu_;  // uiBootMu: the boot status and its generation
  std::condition_variable_any bootCv_;
  UIBootInfo boot_;
  uint64_t bootGen_ = 0;

  // Temporary folders of downloads in flight, which pruning leaves alone.
  mutable std::mutex stagingMu_;
  std::set<std::string> staging_;

  // Versions being synced. A second sync of one version (the watchdog fired, then the user
  // pressed retry) waits for the first instead of replacing the folder it may already serve.
  std::mutex syncingMu_;
  std::condition_variable syncingCv_;
  std::set<std::string> syncing_;

  // Work posted from here, counted so the destructor can wait for it.
  std::mutex workersMu_;
  std::condition_variable workersCv_;
  int workers_ = 0;
  bool closing_ = false;
  // Every sync runs under it; ended by stopWorkers or when the executor stops.
  std::pair<base::Context, std::function<void()>> life_;
};

}  // namespace velloran::app
