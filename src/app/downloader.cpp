#include "app/downloader.h"

#include <filesystem>

#include "base/text.h"
#include "base/worker.h"

namespace velloran::app {

namespace fs = std::filesystem;
using base::Error;

std::string downloadFileName(int id, const std::optional<Task>& t, const std::string& planFileName) {
  std::string base = "#" + std::to_string(id);
  if (t && !base::trimSpace(t->Prompt).empty()) {
    const std::string clean = base::utf8Truncate(base::sanitize(t->Prompt), 20);
    if (!clean.empty()) base += "_" + clean;
  }
  if (t && !t->TaskID.empty()) {
    // The service's id is outside input: cleaned like the prompt so it can only ever name a file
    // inside the download folder.
    const std::string sid = base::sanitize(base::utf8Truncate(t->TaskID, 24));
    if (!sid.empty()) base += "_" + sid;
  }
  // Matches anywhere in the name and in either case; every other name gets ".mp4". Task 7 with a
  // blank prompt, the id "abc" and a plan named "x.WEBM" becomes "#7_abc.webm".
  const bool webm = base::toLowerASCII(planFileName).find(".webm") != std::string::npos;
  return base + (webm ? ".webm" : ".mp4");
}

std::string Downloader::pathFor(int id, const std::string& planFileName) const {
  std::string name = downloadFileName(id, tasks_.Get(id), planFileName);
  // Cleaning leaves no separator; a name of dots alone still cannot climb out of the folder.
  if (name == "." || name == "..") name = "#" + std::to_string(id) + ".mp4";
  return (fs::path(folders_.downloadDir()) / name).string();
}

base::Status Downloader::DownloadVideo(int id) {
  auto t = tasks_.Get(id);
  if (!t) return Error("任务不存在");
  if (!service_.session().signedIn()) return Error("请先登录");
  if (t->TaskID.empty()) return Error("任务尚未提交,无法下载");
  std::error_code ec;
  if (!t->VideoPath.empty() && fs::exists(t->VideoPath, ec)) {
    events_.log("[任务#" + std::to_string(id) + "] 视频已存在: " + t->VideoPath);
    return {};
  }
  start(id, t->TaskID);
  return {};
}

void Downloader::start(int id, const std::string& taskID) {
  if (!tasks_.beginDownload(id)) return;
  // Cancellable from now on, queued or running; the time budget counts from the moment it runs.
  auto [ctx, stop] = base::Context::withCancel(work_.context());
  {
    std::lock_guard lk(mu_);
    if (auto it = cancel_.find(id); it != cancel_.end()) it->second();
    cancel_[id] = stop;
  }
  const auto forget = [this, id, stop = stop] {
    {
      std::lock_guard lk(mu_);
      cancel_.erase(id);  // beginDownload lets no second download of the task start before this one ends
    }
    stop();
    (void)tasks_.endDownload(id);
  };
  const bool posted = work_.post(taskSequence(id), "download", [this, id, taskID, ctx = ctx, forget](const base::Context&) {
    auto [budget, endBudget] = base::Context::withTimeout(ctx, service_.Policy().DownloadTaskBudget());
    base::Status st = Error("内部错误");
    base::runGuarded("download", [&] { st = downloadTask(budget, id, taskID); });
    endBudget();
    const std::string tag = taskTag(id);
    if (st) {
      events_.tasksChanged();
    } else if (base::isCanceled(st.error())) {
      events_.log(tag + (work_.context().done() ? "下载已中止（程序退出），可稍后点击下载继续" : "下载已取消（任务被删除/清除）"));
    } else {
      (void)tasks_.failDownload(id, "下载失败: " + errText(st.error()));
      events_.log(tag + "下载失败: " + errText(st.error()));
      events_.tasksChanged();
    }
    forget();
  });
  if (!posted) forget();
}

void Downloader::cancel(const std::vector<int>& ids) {
  // The stop functions run with `mu_` held, so nothing they call on this thread may lock it again.
  std::lock_guard lk(mu_);
  for (int id : ids) {
    if (auto it = cancel_.find(id); it != cancel_.end()) {
      it->second();
      cancel_.erase(it);
    }
  }
}

void Downloader::cancelAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, cancel] : cancel_) cancel();
  cancel_.clear();
}

namespace {

// Bytes per second, re-sampled at most every 0.2 s and smoothed so the shown figure does not jump.
class SpeedMeter {
 public:
  int64_t sample(int64_t done) {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (done < lastBytes_) {
      // The transfer started over.
      lastTime_.reset();
      lastBytes_ = 0;
    }
    // The first sample only sets the baseline and yields 0. Calls less than 0.2 s later leave the
    // baseline alone, so their bytes count towards the next measured rate.
    if (lastTime_) {
      const double t = std::chrono::duration<double>(now - *lastTime_).count();
      if (t >= 0.2) {
        const double rate = std::max(0.0, static_cast<double>(done - lastBytes_) / t);
        // The first rate is taken whole, later ones are blended in: at 1000 B/s, a new rate of
        // 2000 gives 650 + 700 = 1350.
        speed_ = speed_ == 0 ? rate : 0.65 * speed_ + 0.35 * rate;
        lastTime_ = now;
        lastBytes_ = done;
      }
    } else {
      lastTime_ = now;
      lastBytes_ = done;
    }
    return static_cast<int64_t>(speed_);
  }

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> lastTime_;
  int64_t lastBytes_ = 0;
  double speed_ = 0;
};

}  // namespace

base::Status Downloader::downloadTask(const base::Context& ctx, int id, const std::string& taskID) {
  const relay::ClientPolicy policy = service_.Policy();
  std::vector<std::chrono::milliseconds> waits = policy.DownloadRetryWaits();
  if (waits.empty()) waits.push_back(std::chrono::seconds(2));
  (void)tasks_.downloadProgress(id, 0, 0, 0);
  const std::string tag = taskTag(id);
  std::optional<relay::DownloadPlan> plan;
  std::optional<Error> last;
  SpeedMeter meter;
  for (int k = 1; k <= 5; ++k) {
    if (k > 1) {
      events_.log(tag + "下载重试(" + std::to_string(k) + "/5)...");
      if (auto why = base::sleepFor(ctx, waits[static_cast<size_t>(k - 2) % waits.size()])) {
        return last ? *last : *why;
      }
    }
    if (!plan) {
      auto [pickCtx, cancelPick] = base::Context::withTimeout(ctx, policy.DownloadPickTimeout());
      auto p = plans_.DownloadPlan(pickCtx, taskID);
      cancelPick();
      if (!p) {
        if (const auto* api = base::findAPIError(p.error()); api && api->Status == 401) return p.error();
        last = p.error();
        continue;
      }
      plan = std::move(*p);
    }
    const std::string path = pathFor(id, plan->FileName);
    auto [fileCtx, cancelFile] = base::Context::withTimeout(ctx, policy.DownloadFileBudget());
    auto n = transfers_.savePlan(fileCtx, *plan, path, [&](int64_t done, int64_t total) {
      (void)tasks_.downloadProgress(id, done, total, meter.sample(done));
    });
    cancelFile();
    if (n) {
      (void)tasks_.finishDownload(id, path);
      events_.log(tag + "视频已保存: " + path + " (" + std::to_string(*n / 1024) + " KB)");
      return {};
    }
    last = n.error();
    // A disk that refuses the file refuses it again in a few seconds: the user frees space and
    // downloads again, which takes up the part file where this one stopped.
    if (base::storageFaultWords(*last)) return *last;
  }
  return last ? *last : Error("下载失败");
}

}  // namespace velloran::app
