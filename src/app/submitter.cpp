#include "app/submitter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <unistd.h>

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

// Random bytes laid out as a version 4 UUID. When no random bytes can be had, a clock-based key
// with the prefix "t-" takes their place, so submission goes on and the two forms can be told
// apart.
std::string newClientKey() {
  auto r = base::secureRandomBytes(16);
  if (!r) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "t-" + std::to_string(ns);
  }
  std::string b = *r;
  // Only six bits are fixed, four in byte 6 and two in byte 8; the other 122 stay random. A byte 8
  // of 0x12 becomes 0x92, for instance.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string h = base::toHex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// Failure texts reach the task and the log without addresses or credentials in them.
std::string scrubbed(const Error& err) { return relay::ScrubErrMsg(base::trimErr(err)); }

}  // namespace

// Identifies the content of a submission to the ledger. Callers pass uploaded references, not
// local paths, so the value depends on what the service returned for each asset. The order of the
// references counts: "a,b" and "b,a" give different hashes.
std::string submissionFingerprint(const Task& t, const std::vector<std::string>& images,
                                  const std::vector<std::string>& videos, const std::vector<std::string>& audios) {
  return base::sha256Hex(t.Prompt + "|" + t.Model + "|" + t.AspectRatio + "|" + t.Resolution + "|" + t.Duration +
                         "|" + joined(images) + "|" + joined(videos) + "|" + joined(audios));
}

// Chooses the user-facing error: by status and code when the service answered, else the general
// code 99.
relay::ClientError submitClientError(const Error& err) {
  if (const base::APIError* api = base::findAPIError(err)) return relay::SubmitClientError(api->Status, api->Code);
  return relay::clientErrorFor(99);
}

// The common end for failures that have no service code. The store is changed before the event, so
// whoever reloads on it sees the new state.
void Submitter::fail(int id, const std::string& message) {
  (void)tasks_.failSubmission(id, message);
  events_.log(taskTag(id) + message);
  events_.tasksChanged();
}

void Submitter::failCode(int id, const relay::ClientError& ce) {
  const std::string text = ce.String();
  (void)tasks_.refuseSubmission(id, ce.Code, text);
  events_.log(taskTag(id) + text);
  events_.tasksChanged();
}

// Kept apart from fail() because the outcome is unknown rather than negative: the store is told
// so, and the message asks the user to submit again, which checks the ledger first.
void Submitter::uncertain(int id, const std::string& message) {
  (void)tasks_.markUncertain(id, message);
  events_.log(taskTag(id) + message);
  events_.tasksChanged();
}

base::Status Submitter::SubmitTask(int id) {
  // The checks and the worker's start are one step per task: a second call in between is refused.
  std::lock_guard submitLock(mu_);
  auto t = tasks_.Get(id);
  if (!t) return Error("任务不存在");
  if (!service_.session().signedIn()) return Error("请先登录");
  if (t->Run.submitting) return Error("任务正在处理中");
  if (t->ReadOnly) return Error("历史任务只读，请用「复制」新建任务后再提交");
  if (base::trimSpace(t->Prompt).empty()) return Error("提示词为空");
  if (onlyExisting(t->Images).empty()) {
    const std::string msg = "请至少上传 1 张参考图片后再提交";
    (void)tasks_.refuseDraft(id, msg);
    events_.log(taskTag(id) + msg);
    events_.tasksChanged();
    return Error(msg);
  }
  if (t->submittedBefore()) {
    downloads_.cancel({id});
    if (auto reset = tasks_.resetForResubmission(id); !reset) return reset;
  }
  const bool idem = service_.Policy().IdempotencyEnabled();
  if (auto begun = tasks_.beginSubmission(id, idem, idem ? newClientKey() : std::string()); !begun) return begun;
  // The key is on disk before any request is sent: after a crash it is what tells the service's
  // ledger that this job may exist. Without it on disk nothing may be sent.
  if (auto saved = tasks_.Save(); !saved && idem) {
    const std::string msg = "无法保存提交记录，为避免重复提交已停止: " + errText(saved.error());
    fail(id, msg);
    (void)tasks_.endSubmission(id);
    return Error(msg);
  }
  own_.mark(id);
  events_.log(taskTag(id) + "开始提交...");
  const bool posted = work_.post(taskSequence(id), "submit", [this, id](const base::Context& life) {
    const auto fault = base::faultOf([&] {
      if (probe_) probe_(id);
      workflow(life, id);
    });
    if (fault) {
      // No portable stack trace of the throw site exists here; the description stands alone.
      events_.log(taskTag(id) + "内部异常(已拦截,进程不退出): " + *fault);
      fail(id, "内部异常: " + *fault);
    }
    (void)tasks_.endSubmission(id);
    events_.tasksChanged();
  });
  if (!posted) {
    // Nothing was sent: the saved key only tells the next submission to ask the ledger first.
    const std::string msg = "程序正在退出，未提交";
    fail(id, msg);
    (void)tasks_.endSubmission(id);
    return Error(msg);
  }
  return {};
}

// The shared count behind the slots. free starts at capacity, is guarded by mu, and drops by one
// for each living Slot. capacity is constant: another value means another pool.
struct UploadSlots::Slot::Pool {
  explicit Pool(int64_t cap) : capacity(cap), free(cap) {}
  const int64_t capacity;
  std::mutex mu;
  std::condition_variable_any cv;
  int64_t free;
};

// A Slot without an owner holds nothing and gives nothing back. The waiter is notified after the
// lock is released, so it doesn't wake only to block on the mutex.
UploadSlots::Slot::~Slot() {
  if (!owner_) return;
  {
    std::lock_guard lk(owner_->mu);
    ++owner_->free;
  }
  owner_->cv.notify_one();
}

// Blocks until a slot is free or ctx ends. With a capacity of 2, two calls bring free to 0 and the
// third waits until one of the Slots is destroyed.
base::Result<UploadSlots::Slot> UploadSlots::acquire(const base::Context& ctx, int64_t capacity) {
  std::shared_ptr<Slot::Pool> pool;
  {
    std::lock_guard lk(mu_);
    // A new capacity starts a new pool; slots of the old one go back to it and are forgotten.
    if (!pool_ || pool_->capacity != capacity) pool_ = std::make_shared<Slot::Pool>(capacity);
    // Copied out so that mu_ is held only for the choice of the pool. Waiting with it locked would
    // block every other caller of acquire.
    pool = pool_;
  }
  std::unique_lock lk(pool->mu);
  if (!ctx.waitFor(pool->cv, lk, [&] { return pool->free > 0; })) return Error("提交已取消");
  // Happens under the same lock as the check of free, so two woken waiters can't take the same
  // slot. The returned Slot keeps the pool alive, which lets lk unlock its mutex afterwards.
  --pool->free;
  return Slot(std::move(pool));
}

// path_ begins as the original, so without compression, or when no worthwhile copy comes out, the
// original is what gets sent.
UploadCopy::UploadCopy(const std::string& path, bool compress) : path_(path) {
  if (compress) std::tie(path_, cleanup_) = prepareUploadCopy(path);
}

// Offers a smaller JPEG for a large PNG. The result is either a temporary file with the function
// that deletes it, or the given path with no function; errors are not reported, they just select
// the original.
std::pair<std::string, std::function<void()>> prepareUploadCopy(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // 1,536,000 bytes is 1500 KiB, and a file of exactly that size still goes as it is. A size that
  // can't be read also leads here.
  if (ec || size <= 1'536'000 || ext != ".png") return {path, nullptr};

  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return {path, nullptr};
  std::string name = (dir / "qmk-up-XXXXXX.jpg").string();
  // mkstemps writes the unique name back into the string, hence the non-const data(). The suffix
  // length 4 covers ".jpg".
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) return {path, nullptr};
  std::FILE* out = fdopen(fd, "wb");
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
  // Read before fclose, which ends the stream. A full disk may show only when fclose flushes, so
  // both results are needed before the copy counts as complete.
  const bool written = std::ferror(out) == 0;
  const bool closed = std::fclose(out) == 0;
  const auto copySize = fs::file_size(name, ec);
  // Multiplying before dividing keeps the limit exact in whole numbers: 1,600,000 bytes allow
  // copies below 1,280,000.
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

base::Result<Submitter::UploadedRefs> Submitter::uploadAssets(const base::Context& ctx, const Task& t) {
  UploadedRefs out;
  const std::vector<std::string> kinds[3] = {onlyExisting(t.Images), onlyExisting(t.Videos), onlyExisting(t.Audios)};
  std::vector<std::string>* into[3] = {&out.images, &out.videos, &out.audios};
  bool any = false;
  const relay::ClientPolicy policy = service_.Policy();
  for (int k = 0; k < 3; ++k) {
    for (const std::string& path : kinds[k]) {
      any = true;
      if (auto [warning, warn] = warnImageTooSmall(path); warn) events_.log("⚠ " + warning);
      // The slot and the copy are given back on every way out, a throw included.
      auto slot = slots_.acquire(ctx, policy.UploadConcurrency());
      if (!slot) return slot.error();
      const UploadCopy send(path, policy.Feature("upload.compress", true));
      auto [fileCtx, cancel] = base::Context::withTimeout(ctx, policy.UploadFileBudget());
      auto ref = uploads_.UploadAsset(fileCtx, send.path());
      cancel();
      if (!ref) {
        return Error::withCause("素材 " + fs::path(path).filename().string() + " 上传失败: " + scrubbed(ref.error()),
                                ref.error());
      }
      into[k]->push_back(*ref);
    }
  }
  if (!any) return Error("没有可用素材");
  return out;
}

std::pair<std::string, LedgerAnswer> Submitter::lookUp(const base::Context& ctx, int id, const std::string& key) {
  if (key.empty()) return {"", LedgerAnswer::NotFound};
  bool answered = false;
  for (int i = 0; i < 5; ++i) {
    if (i > 0 && base::sleepFor(ctx, std::chrono::seconds(3))) return {"", LedgerAnswer::Unavailable};
    auto [lookCtx, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(8));
    auto r = ledger_.Lookup(lookCtx, key);
    cancel();
    if (!r) {
      // An answer that does not decode says nothing either way: it is never "not found".
      if (const base::APIError* api = base::findAPIError(r.error()); api && api->Status == 401) {
        return {"", LedgerAnswer::Unavailable};
      }
      continue;
    }
    if (r->Found && !base::trimSpace(r->TaskID).empty()) {
      const std::string tid = base::trimSpace(r->TaskID);
      events_.log(taskTag(id) + "已对账到任务: " + tid);
      return {tid, LedgerAnswer::Found};
    }
    answered = true;
  }
  return {"", answered ? LedgerAnswer::NotFound : LedgerAnswer::Unavailable};
}

void Submitter::confirmed(const base::Context& ctx, int id, const std::string& key,
                          const relay::CreateJobResult& result) {
  if (result.TaskID.empty()) {
    fail(id, "服务器未返回任务编号");
    return;
  }
  (void)tasks_.confirm(id, result.TaskID, result.CostPoints, result.DeductedPoints);
  if (!key.empty()) {
    auto [doneCtx, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(8));
    auto st = ledger_.Complete(doneCtx, key, result.TaskID);
    cancel();
    if (!st) events_.log(taskTag(id) + "⚠ 提交确认未送达服务端(不影响任务): " + scrubbed(st.error()));
  }
  if (result.DeductedPoints > 0) {
    events_.log(taskTag(id) + "任务已创建: " + result.TaskID + "(预扣 " + base::trimNum(result.DeductedPoints) +
                " 积分)");
  } else {
    events_.log(taskTag(id) + "任务已创建: " + result.TaskID);
  }
  account_.refreshMeLater();
}

// For jobs learned of from the ledger. No amounts are at hand there, so 0 is stored for both, and
// the account refresh brings the balance up to date.
void Submitter::confirmedByLedger(int id, const std::string& taskID) {
  (void)tasks_.confirm(id, taskID, 0, 0);
  account_.refreshMeLater();
}

namespace {

bool is401(const Error& e) {
  const base::APIError* api = base::findAPIError(e);
  return api && api->Status == 401;
}

const char* const kSignedOut = "登录状态已失效,请重新登录";
const char* const kUncertainMsg = "提交结果未确认,请稍后再次点击提交(系统会先核对再提交)";

}  // namespace

// Step 1: the checks that need nothing uploaded; the creation request's fixed fields on success.
std::optional<std::string> Submitter::validate(const Task& t, relay::CreateJobRequest& req) {
  if (!service_.session().signedIn()) return kSignedOut;
  if (base::trimSpace(t.Prompt).empty()) return "提示词为空";
  const std::vector<std::string> images = onlyExisting(t.Images);
  if (images.empty()) return "必须至少上传1张参考图片才能提交任务";
  auto model = models_.resolve(t.Model);
  if (!model) {
    const std::string m = base::trimSpace(t.Model);
    return "模型当前不可用: " + (m.empty() ? std::string("(未选择)") : m);
  }
  if (auto m = models_.lookup(t.Model)) {
    const std::string why = validateRefAssets(images, onlyExisting(t.Videos), onlyExisting(t.Audios), m->MaxReference,
                                              m->MinImagePx, m->MaxReferenceByDuration, t.Duration);
    if (!why.empty()) return why;
  }
  const std::string durText = base::trimSpace(t.Duration);
  int64_t duration = 0;
  const char* b = durText.data();
  auto [p, ec] = std::from_chars(b, b + durText.size(), duration);
  if (durText.empty() || ec != std::errc() || p != b + durText.size() || duration < 1) {
    return "时长不合法: " + durText;
  }
  req.Kind = model->kind;
  req.Model = model->id;
  req.Resolution = base::trimSpace(t.Resolution);
  req.Duration = duration;
  req.AspectRatio = base::trimSpace(t.AspectRatio).empty() ? "9:16" : base::trimSpace(t.AspectRatio);
  req.Prompt = base::trimSpace(t.Prompt);
  return std::nullopt;
}

// Step 3: the claim in the ledger. A job made by an earlier attempt is reused or found here; a
// ledger that is away does not stop the submission (creation carries the key as well).
bool Submitter::claim(const base::Context& ctx, int id, const Task& t, const std::string& key,
                      const UploadedRefs& refs) {
  const std::string tag = taskTag(id);
  auto claimed =
      ledger_.Claim(ctx, key, submissionFingerprint(t, refs.images, refs.videos, refs.audios));
  if (!claimed) {
    if (is401(claimed.error())) {
      fail(id, kSignedOut);
      return true;
    }
    events_.log(tag + "⚠ 提交对账暂不可用,继续提交: " + scrubbed(claimed.error()));
    return false;
  }
  switch (relay::claimActionOf(*claimed)) {
    case relay::ClaimAction::Reuse:
      confirmedByLedger(id, claimed->TaskID);
      events_.log(tag + "已复用此前提交的任务: " + claimed->TaskID);
      return true;
    case relay::ClaimAction::Pending: {
      auto [tid, answer] = lookUp(ctx, id, key);
      if (answer == LedgerAnswer::Found) {
        confirmedByLedger(id, tid);
        return true;
      }
      if (answer == LedgerAnswer::Unavailable) {
        uncertain(id, "上次提交结果未确认,请稍后再次点击提交(系统会先核对再提交)");
        return true;
      }
      events_.log(tag + "上次提交未查到结果,正在重试…");
      return false;
    }
    case relay::ClaimAction::New:
      return false;
  }
  return false;
}

// Step 4, at most twice: one creation request. A definite refusal releases the claim; an answer
// that never came is for the ledger to settle.
Submitter::Created Submitter::create(const base::Context& ctx, int id, const std::string& key,
                                     const relay::CreateJobRequest& req) {
  auto created = jobs_.CreateWithKey(ctx, req, key);
  if (created) {
    confirmed(ctx, id, key, *created);
    return Created::Done;
  }
  if (is401(created.error())) {
    fail(id, kSignedOut);
    return Created::Refused;
  }
  if (relay::ClassifySubmitError(created.error()) != relay::SubmitErrorClass::Rejected) return Created::Unknown;
  if (!key.empty()) {
    auto [rctx, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(8));
    (void)ledger_.Release(rctx, key);
    cancel();
  }
  failCode(id, submitClientError(created.error()));
  return Created::Refused;
}

void Submitter::workflow(const base::Context& life, int id) {
  const base::Context& ctx = life;
  auto found = tasks_.Get(id);
  if (!found) return;
  // A copy, so the checks, the uploads, the fingerprint and the request all work from the same
  // settings even if the stored task changes meanwhile.
  const Task t = *found;
  const std::string tag = taskTag(id);

  relay::CreateJobRequest req;
  // Comes before the uploads, so a task that can't be submitted costs no transfer.
  if (auto why = validate(t, req)) return fail(id, *why);

  (void)tasks_.markSubmitting(id);
  events_.log(tag + "正在上传素材...");
  auto refs = uploadAssets(ctx, t);
  if (!refs) return fail(id, refs.error().message());
  if (refs->images.empty()) return fail(id, "没有可用素材(参考图片至少 1 张)");
  req.Images = refs->images;
  req.Videos = refs->videos;
  req.Audios = refs->audios;
  (void)tasks_.markSubmitting(id);
  events_.log(tag + "正在创建生成任务(素材 " +
              std::to_string(refs->images.size() + refs->videos.size() + refs->audios.size()) + " 个)...");

  const auto now = tasks_.Get(id);
  const std::string key = base::trimSpace(now ? now->ClientKey : "");
  // Needs the uploaded references for the fingerprint. A true result means that claim has already
  // recorded the outcome.
  if (!key.empty() && claim(ctx, id, t, key, *refs)) return;

  // A second round happens only after an unknown outcome and a lookup that found nothing, and it
  // sends the same key and request. If that one is unknown too, a job found in the ledger is
  // confirmed and anything else becomes uncertain, so attempt 2 never falls through to the loop's
  // end.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (create(ctx, id, key, req) != Created::Unknown) return;
    if (attempt == 1) events_.log(tag + "提交结果未确认,正在核对…");
    auto [tid, answer] = lookUp(ctx, id, key);
    if (answer == LedgerAnswer::Found) return confirmedByLedger(id, tid);
    if (answer == LedgerAnswer::Unavailable || attempt == 2) return uncertain(id, kUncertainMsg);
    events_.log(tag + "未查到任务,正在重试提交…");
  }
}

}  // namespace velloran::app
