// A draft becomes a job on the service exactly once. The client key is on disk before the first
// request; when a job may already exist (a repeated submission, a lost answer, a restart in the
// middle) the service's submission ledger is asked before a job is created again, and an outcome
// nobody can determine is recorded as "uncertain" and checked on the next attempt instead of
// creating a second job.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <unistd.h>

#include "app/app.h"
#include "base/crypto.h"
#include "base/image_copy.h"
#include "base/text.h"
#include "base/worker.h"
#include "relay/jobs.h"
#include "relay/ledger.h"
#include "relay/scrub.h"

namespace velloran::app {

namespace fs = std::filesystem;
using base::Error;

// Builds the key under which one submission is known to the ledger. Sixteen random bytes become 32
// hex digits in the usual UUID grouping of 8-4-4-4-12. If the random source fails, the key is "t-"
// plus the clock in nanoseconds, so callers get a non-empty key either way.
std::string newClientKey() {
  auto r = base::secureRandomBytes(16);
  if (!r) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "t-" + std::to_string(ns);
  }
  std::string b = *r;
  // Sets the version and variant bits of a random (version 4) UUID: byte 6 keeps its low four bits
  // under a leading 4, byte 8 keeps its low six bits under binary 10. For example 0xAB becomes
  // 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string h = base::toHex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {

// Puts the comma before every element but the first, so {"a","b"} gives "a,b" and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

std::string tagOf(int id) { return "[任务#" + std::to_string(id) + "] "; }

// Failure texts reach the task and the log without addresses or credentials in them.
std::string scrubbed(const Error& err) { return relay::ScrubErrMsg(base::trimErr(err)); }

}  // namespace

// Hashes the settings together with the asset references that the upload returned, which is why it
// can only be computed after uploading. The separators stay even for empty lists: images a and b,
// no videos and audio c end in "|a,b||c", so a reference can't slip from one kind to another
// unnoticed. Settings go in as stored, while the job request trims them.
std::string submissionFingerprint(const Task& t, const std::vector<std::string>& images,
                                  const std::vector<std::string>& videos, const std::vector<std::string>& audios) {
  return base::sha256Hex(t.Prompt + "|" + t.Model + "|" + t.AspectRatio + "|" + t.Resolution + "|" + t.Duration +
                         "|" + joined(images) + "|" + joined(videos) + "|" + joined(audios));
}

// An error that carries a service answer is mapped by its status and code. One without such an
// answer, such as a local failure, gets the general code 99.
relay::ClientError submitClientError(const Error& err) {
  if (const base::APIError* api = base::findAPIError(err)) return relay::SubmitClientError(api->Status, api->Code);
  return relay::clientErrorFor(99);
}

// The task is updated before the event goes out, so a listener that reads it back finds the
// failure already recorded.
void App::fail(int id, const std::string& message) {
  tasks_->SetFailed(id, message);
  emitLog(tagOf(id) + message);
  emitEvent(event::kTasksChanged);
}

// Like fail(), but also stores the numeric code. The text is built once, so the task and the log
// show the same wording.
void App::failCode(int id, const relay::ClientError& ce) {
  const std::string text = ce.String();
  tasks_->Update(id, [&](Task& t) {
    t.Status = std::string(status::kFailed);
    t.Progress = 0;
    t.ErrorCode = ce.Code;
    t.ErrorMsg = text;
  });
  emitLog(tagOf(id) + text);
  emitEvent(event::kTasksChanged);
}

// Saves at once, because SubmitState decides in the next SubmitTask, possibly after a restart,
// whether the old client key is kept.
void App::markSubmitState(int id, const std::string& state) {
  tasks_->Update(id, [&](Task& t) { t.SubmitState = state; });
  (void)tasks_->Save();
}

// Runs the checks and the key handling on the caller's thread and leaves uploads and requests to a
// worker. An empty status therefore means that the submission was started, not that a job exists;
// the later outcome reaches the user through the task, the log and the tasks-changed event.
base::Status App::SubmitTask(int id) {
  // Checking `Running` and setting it is one step per task: a second call in between is refused.
  std::lock_guard submitLock(submitMu_);
  auto t = tasks_->Get(id);
  if (!t) return Error("任务不存在");
  if (!relay_->LoggedIn()) return Error("请先登录");
  if (t->Running) return Error("任务正在处理中");
  if (t->ReadOnly) return Error("历史任务只读，请用「复制」新建任务后再提交");
  if (base::trimSpace(t->Prompt).empty()) return Error("提示词为空");
  if (onlyExisting(t->Images).empty()) {
    const std::string msg = "请至少上传 1 张参考图片后再提交";
    tasks_->Update(id, [&](Task& x) {
      x.Status = std::string(status::kDraft);
      x.ErrorMsg = msg;
    });
    (void)tasks_->Save();
    emitLog(tagOf(id) + msg);
    emitEvent(event::kTasksChanged);
    return Error(msg);
  }
  const std::string& st = t->Status;
  // A task that has a job ID or has reached one of these end states is turned back into a draft
  // first. Its download is cancelled before the paths it belongs to are cleared.
  if (!t->TaskID.empty() || st == status::kFailed || st == status::kTimedOut || st == status::kDownloadFailed ||
      st == status::kDownloaded || st == status::kCompleted) {
    cancelDownload({id});
    tasks_->Update(id, [](Task& x) {
      // Must be worked out before TaskID is cleared below, or the first condition would hold for
      // every task. The key survives only when the last attempt ended uncertain without a job ID:
      // that key is the one handle by which the ledger can still find a job.
      const bool keepKey = x.TaskID.empty() && x.SubmitState == submit_state::kUncertain;
      x.TaskID.clear();
      x.VideoPath.clear();
      x.VideoURL.clear();
      x.ErrorMsg.clear();
      x.ErrorCode = 0;
      x.Progress = 0;
      x.Status = std::string(status::kDraft);
      if (!keepKey) {
        x.ClientKey.clear();
        x.SubmitState.clear();
      }
    });
  }
  const bool idem = relay_->Policy().IdempotencyEnabled();
  tasks_->Update(id, [&](Task& x) {
    if (idem) {
      // A key is also kept in the claimed state, which is what remains when an attempt stopped
      // before its outcome was recorded. Otherwise a new key is drawn. The state must be read
      // here, before the next statement overwrites it.
      const bool keep = !x.ClientKey.empty() &&
                        (x.SubmitState == submit_state::kClaimed || x.SubmitState == submit_state::kUncertain);
      if (!keep) x.ClientKey = newClientKey();
      x.SubmitState = std::string(submit_state::kClaimed);
    } else {
      // An empty key makes submitWorkflow skip the claim and makes confirmSubmitted skip the
      // completion call.
      x.ClientKey.clear();
      x.SubmitState.clear();
    }
  });
  // The key is on disk before any request is sent.
  (void)tasks_->Save();
  // Set while submitMu_ is still held and before the worker starts, so the next call for this task
  // already sees it and is refused.
  tasks_->MarkRunning(id, true);
  markOwnTask(id);
  emitLog(tagOf(id) + "开始提交...");
  base::startWorker("submit", [this, id] {
    // Exceptions from the probe or the workflow end here as a description, so the lines that clear
    // Running are still reached and the task can be submitted again.
    const auto fault = base::faultOf([&] {
      if (submitProbe_) submitProbe_(id);
      submitWorkflow(id);
    });
    if (fault) {
      // No portable stack trace of the throw site exists here; the description stands alone.
      emitLog(tagOf(id) + "内部异常(已拦截,进程不退出): " + *fault);
      fail(id, "内部异常: " + *fault);
    }
    tasks_->MarkRunning(id, false);
    emitEvent(event::kTasksChanged);
  });
  return {};
}

// Waits for one of the policy's upload slots and returns the function that gives it back. The
// caller must call that function exactly once: a second call would raise the free count above the
// capacity.
base::Result<std::function<void()>> App::acquireUploadSlot(const base::Context& ctx) {
  const int64_t cap = relay_->Policy().UploadConcurrency();
  std::shared_ptr<UploadSemaphore> sem;
  {
    std::lock_guard lk(upMu_);
    // A changed capacity gets a fresh semaphore. Uploads under way hold the old one by shared
    // pointer, so for a while uploads from both can run side by side.
    if (!uploadSem_ || uploadSem_->capacity != cap) uploadSem_ = std::make_shared<UploadSemaphore>(cap);
    sem = uploadSem_;
  }
  {
    std::unique_lock lk(sem->mu);
    // Cancelling ctx does not signal this condition variable, so the wait wakes at least every 25
    // ms to look at it.
    while (sem->free <= 0) {
      if (ctx.err()) return Error("提交已取消");
      sem->cv.wait_for(lk, std::chrono::milliseconds(25));
    }
    --sem->free;
  }
  // Captures the semaphore itself rather than reading uploadSem_ later, so the slot returns to the
  // semaphore it was taken from even after a replacement.
  return std::function<void()>([sem] {
    std::lock_guard lk(sem->mu);
    ++sem->free;
    sem->cv.notify_one();
  });
}

// Returns the path to upload and a cleanup function. An empty cleanup means that the original is
// sent; each step that fails falls back to it, so a copy that can't be made never stops an upload.
// With a copy, the caller runs the cleanup once the upload is over.
std::pair<std::string, std::function<void()>> prepareUploadCopy(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::string ext = fs::path(path).extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char can give for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ec || size <= 1'536'000 || ext != ".png") return {path, nullptr};

  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return {path, nullptr};
  std::string name = (dir / "qmk-up-XXXXXX.jpg").string();
  // Replaces the six X in name with a unique part and creates the file in one step. The 4 is the
  // length of ".jpg", which has to stay at the end.
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) return {path, nullptr};
  std::FILE* out = fdopen(fd, "wb");
  // Without a stream the descriptor still belongs to this function and is closed by hand; with
  // one, fclose closes it.
  if (!out) {
    ::close(fd);
    fs::remove(name, ec);
    return {path, nullptr};
  }
  // Pictures declaring more than 100 megapixels go as they are: decoding them could take gigabytes.
  base::JpegCopyOptions opts;
  opts.maxSide = 1920;
  opts.minSide = 320;
  opts.quality = 88;
  opts.maxPixels = 100'000'000;
  const base::JpegCopy made = base::pngToJpeg(path, out, opts);
  // The order counts: ferror needs the open stream, fclose writes out the buffered rest and may
  // itself fail, and only then does the size on disk cover the whole copy.
  const bool written = std::ferror(out) == 0;
  const bool closed = std::fclose(out) == 0;
  const auto copySize = fs::file_size(name, ec);
  // The copy is used only when it is complete and under 80% of the original. For a 2,000,000 byte
  // PNG it must stay below 1,600,000 bytes, otherwise the loss in quality isn't worth it.
  if (made == base::JpegCopy::Written && written && closed && !ec &&
      copySize < static_cast<std::uintmax_t>(size) * 8 / 10) {
    return {name, [name] {
              std::error_code ignored;
              fs::remove(name, ignored);
            }};
  }
  fs::remove(name, ec);
  return {path, nullptr};
}

// Uploads one asset after the other, images first, then videos and audios. kinds and into share
// their index, so each reference lands in the list of its kind, in the task's order. The first
// failure ends the whole upload.
base::Result<App::UploadedRefs> App::uploadAssets(const base::Context& ctx, int id, const Task& t) {
  UploadedRefs out;
  const std::vector<std::string> kinds[3] = {onlyExisting(t.Images), onlyExisting(t.Videos), onlyExisting(t.Audios)};
  std::vector<std::string>* into[3] = {&out.images, &out.videos, &out.audios};
  bool any = false;
  const relay::ClientPolicy policy = relay_->Policy();
  for (int k = 0; k < 3; ++k) {
    for (const std::string& path : kinds[k]) {
      any = true;
      if (auto [warning, warn] = warnImageTooSmall(path); warn) emitLog("⚠ " + warning);
      auto release = acquireUploadSlot(ctx);
      if (!release) return release.error();
      std::string send = path;
      std::function<void()> cleanup;
      if (policy.Feature("upload.compress", true)) std::tie(send, cleanup) = prepareUploadCopy(path);
      // The time budget starts only after the slot is held and the copy is made, so waiting behind
      // other uploads doesn't use it up.
      auto [fileCtx, cancel] = base::Context::withTimeout(ctx, policy.UploadFileBudget());
      auto ref = relay_->UploadAsset(fileCtx, send);
      cancel();
      // The temporary copy and the slot are given back before the result is examined, so the error
      // return below keeps neither.
      if (cleanup) cleanup();
      (*release)();
      if (!ref) {
        return Error::withCause("素材 " + fs::path(path).filename().string() + " 上传失败: " + scrubbed(ref.error()),
                                ref.error());
      }
      into[k]->push_back(*ref);
    }
  }
  (void)id;
  if (!any) return Error("没有可用素材");
  return out;
}

// Asks the ledger up to five times whether a job exists under the key. "found" comes with the job
// ID, "not_found" means that at least one lookup was answered and none named a job, and
// "unavailable" means that nothing can be concluded.
std::pair<std::string, std::string> App::reconcileSubmission(const base::Context& ctx, int id, const std::string& key) {
  if (key.empty()) return {"", "not_found"};
  bool answered = false;
  for (int i = 0; i < 5; ++i) {
    // There is no pause before the first lookup. Four pauses of 3 s and five lookups of at most 8
    // s bound the whole check to about 52 s.
    if (i > 0 && base::sleepFor(ctx, std::chrono::seconds(3))) return {"", "unavailable"};
    auto [lookCtx, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(8));
    auto r = relay::LookupSubmission(*relay_, lookCtx, key);
    cancel();
    if (!r) {
      // A lost login won't mend by repeating, so it ends the check at once, even if an earlier
      // lookup was answered. Other errors move on to the next round.
      if (const base::APIError* api = base::findAPIError(r.error()); api && api->Status == 401) {
        return {"", "unavailable"};
      }
      continue;
    }
    if (r->Found && !base::trimSpace(r->TaskID).empty()) {
      const std::string tid = base::trimSpace(r->TaskID);
      emitLog(tagOf(id) + "已对账到任务: " + tid);
      return {tid, "found"};
    }
    // Does not end the loop: a job that the ledger learns of a little later can still turn up in a
    // following round.
    answered = true;
  }
  return {"", answered ? "not_found" : "unavailable"};
}

void App::confirmSubmitted(int id, const std::string& key, const std::optional<relay::CreateJobResult>& result) {
  if (!result || result->TaskID.empty()) {
    fail(id, "服务器未返回任务编号");
    return;
  }
  // The job ID goes into the task before the ledger is told, so a failed completion call costs
  // only a log line.
  tasks_->SetSubmissionConfirmed(id, result->TaskID, result->CostPoints, result->DeductedPoints);
  if (!key.empty()) {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(8));
    auto st = relay::CompleteSubmission(*relay_, ctx, key, result->TaskID);
    cancel();
    if (!st) emitLog(tagOf(id) + "⚠ 提交确认未送达服务端(不影响任务): " + scrubbed(st.error()));
  }
  if (result->DeductedPoints > 0) {
    emitLog(tagOf(id) + "任务已创建: " + result->TaskID + "(预扣 " + base::trimNum(result->DeductedPoints) + " 积分)");
  } else {
    emitLog(tagOf(id) + "任务已创建: " + result->TaskID);
  }
  base::startWorker("me", [this] { refreshMe(); });
}

// Repeats the checks of SubmitTask, since login, task and files can change before the worker gets
// here, then uploads, claims the key and creates the job. Paths that return early do so through
// fail(), a confirmation or a task that no longer exists.
void App::submitWorkflow(int id) {
  const base::Context ctx = base::Context::background();
  auto found = tasks_->Get(id);
  if (!found) return;
  Task t = *found;
  const std::string tag = tagOf(id);
  if (!relay_->LoggedIn()) return fail(id, "登录状态已失效,请重新登录");
  if (base::trimSpace(t.Prompt).empty()) return fail(id, "提示词为空");
  const std::vector<std::string> images = onlyExisting(t.Images);
  if (images.empty()) return fail(id, "必须至少上传1张参考图片才能提交任务");
  auto [kind, modelID, ok] = resolveModel(t.Model);
  if (!ok) {
    const std::string m = base::trimSpace(t.Model);
    return fail(id, "模型当前不可用: " + (m.empty() ? std::string("(未选择)") : m));
  }
  if (auto m = lookupModel(t.Model)) {
    const std::string why = validateRefAssets(images, onlyExisting(t.Videos), onlyExisting(t.Audios), m->MaxReference,
                                              m->MinImagePx, m->MaxReferenceByDuration, t.Duration);
    if (!why.empty()) return fail(id, why);
  }
  const std::string durText = base::trimSpace(t.Duration);
  int64_t duration = 0;
  {
    const char* b = durText.data();
    // The whole text has to be a number: "10" passes, "5s" stops before its end, "0" is below 1,
    // and a value too large for 64 bits sets ec.
    auto [p, ec] = std::from_chars(b, b + durText.size(), duration);
    if (durText.empty() || ec != std::errc() || p != b + durText.size() || duration < 1) {
      return fail(id, "时长不合法: " + durText);
    }
  }
  tasks_->Update(id, [](Task& x) {
    x.Status = std::string(status::kSubmitting);
    x.ErrorMsg.clear();
  });
  emitLog(tag + "正在上传素材...");
  auto refs = uploadAssets(ctx, id, t);
  if (!refs) return fail(id, refs.error().message());
  if (refs->images.empty()) return fail(id, "没有可用素材(参考图片至少 1 张)");
  tasks_->Update(id, [](Task& x) { x.Status = std::string(status::kSubmitting); });
  emitLog(tag + "正在创建生成任务(素材 " +
          std::to_string(refs->images.size() + refs->videos.size() + refs->audios.size()) + " 个)...");

  const std::string key = base::trimSpace(tasks_->Get(id) ? tasks_->Get(id)->ClientKey : "");
  relay::CreateJobRequest req;
  req.Kind = kind;
  req.Model = modelID;
  req.Resolution = base::trimSpace(t.Resolution);
  req.Duration = duration;
  req.AspectRatio = base::trimSpace(t.AspectRatio).empty() ? "9:16" : base::trimSpace(t.AspectRatio);
  req.Prompt = base::trimSpace(t.Prompt);
  req.Images = refs->images;
  req.Videos = refs->videos;
  req.Audios = refs->audios;

  // The lookup yields only a job ID here, so both point amounts are recorded as 0 and the account
  // is refreshed instead.
  auto confirmFound = [&](const std::string& taskID) {
    tasks_->SetSubmissionConfirmed(id, taskID, 0, 0);
    base::startWorker("me", [this] { refreshMe(); });
  };
  auto is401 = [](const Error& e) {
    const base::APIError* api = base::findAPIError(e);
    return api && api->Status == 401;
  };

  // The claim comes after the uploads because the fingerprint covers their references. A failed
  // claim other than a lost login does not stop the submission, and an action that is neither
  // "reuse" with an ID nor "pending" goes straight on to creation.
  if (!key.empty()) {
    auto claim = relay::ClaimSubmission(*relay_, ctx, key, submissionFingerprint(t, refs->images, refs->videos, refs->audios));
    if (!claim) {
      if (is401(claim.error())) return fail(id, "登录状态已失效,请重新登录");
      emitLog(tag + "⚠ 提交对账暂不可用,继续提交: " + scrubbed(claim.error()));
    } else if (claim->Action == "reuse" && !claim->TaskID.empty()) {
      tasks_->SetSubmissionConfirmed(id, claim->TaskID, 0, 0);
      emitLog(tag + "已复用此前提交的任务: " + claim->TaskID);
      base::startWorker("me", [this] { refreshMe(); });
      return;
    } else if (claim->Action == "pending") {
      auto [tid, outcome] = reconcileSubmission(ctx, id, key);
      if (outcome == "found") return confirmFound(tid);
      if (outcome == "unavailable") {
        markSubmitState(id, std::string(submit_state::kUncertain));
        return fail(id, "上次提交结果未确认,请稍后再次点击提交(系统会先核对再提交)");
      }
      emitLog(tag + "上次提交未查到结果,正在重试…");
    }
  }

  const std::string uncertainMsg = "提交结果未确认,请稍后再次点击提交(系统会先核对再提交)";
  // For a definite refusal, where no job was made. The claim is released and the state set to
  // failed, so the next SubmitTask drops this key and draws a new one.
  auto refused = [&](const Error& e) {
    if (!key.empty()) {
      auto [rctx, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(8));
      (void)relay::ReleaseSubmission(*relay_, rctx, key);
      cancel();
    }
    markSubmitState(id, std::string(submit_state::kFailed));
    failCode(id, submitClientError(e));
  };
  auto created = relay::CreateJobWithKey(*relay_, ctx, req, key);
  if (created) return confirmSubmitted(id, key, *created);
  if (is401(created.error())) return fail(id, "登录状态已失效,请重新登录");
  // Class 1 is the definite refusal. With any other class a job may exist despite the error, so
  // the ledger is asked first.
  if (relay::ClassifySubmitError(created.error()) == 1) return refused(created.error());
  emitLog(tag + "提交结果未确认,正在核对…");
  auto [tid, outcome] = reconcileSubmission(ctx, id, key);
  if (outcome == "found") return confirmFound(tid);
  if (outcome == "unavailable") {
    markSubmitState(id, std::string(submit_state::kUncertain));
    return fail(id, uncertainMsg);
  }
  emitLog(tag + "未查到任务,正在重试提交…");
  // The second request repeats the same key and the same references, so the service sees it as the
  // same submission.
  auto again = relay::CreateJobWithKey(*relay_, ctx, req, key);
  if (again) return confirmSubmitted(id, key, *again);
  if (is401(again.error())) return fail(id, "登录状态已失效,请重新登录");
  if (relay::ClassifySubmitError(again.error()) == 1) return refused(again.error());
  // After the second unclear answer even "not_found" is recorded as uncertain and there is no
  // third request. The next SubmitTask keeps the key and starts with the claim.
  auto [tid2, outcome2] = reconcileSubmission(ctx, id, key);
  if (outcome2 == "found") return confirmFound(tid2);
  markSubmitState(id, std::string(submit_state::kUncertain));
  fail(id, uncertainMsg);
}

}  // namespace velloran::app
