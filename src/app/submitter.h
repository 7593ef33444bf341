// A draft becomes a job on the service exactly once. The client key is on disk before the first
// request; when a job may already exist (a repeated submission, a lost answer, a restart in the
// middle) the service's submission ledger is asked before a job is created again, and an outcome
// nobody can determine is recorded as "uncertain" and checked on the next attempt instead of
// creating a second job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account.h"
#include "app/downloader.h"
#include "app/events.h"
#include "app/model_catalog.h"
#include "app/own_tasks.h"
#include "app/task.h"
#include "app/task_views.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/result.h"
#include "relay/jobs.h"
#include "relay/ledger.h"
#include "relay/transport.h"
#include "relay/upload.h"
#include "relay/jobs.h"
#include "relay/ledger.h"

namespace velloran::app {

// (path to upload, clean-up): a large PNG travels as a smaller JPEG copy in the temporary folder,
// removed by the clean-up; every other file as it is, with no clean-up.
std::pair<std::string, std::function<void()>> prepareUploadCopy(const std::string& path);

// The file a reference travels as, owned: a copy made for the upload is removed when this ends.
class UploadCopy {
 public:
  UploadCopy(const std::string& path, bool compress);
  UploadCopy(const UploadCopy&) = delete;
  UploadCopy& operator=(const UploadCopy&) = delete;
  ~UploadCopy() {
    if (cleanup_) cleanup_();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::function<void()> cleanup_;
};

// The submission's client key: a version-4 UUID text, or "t-<nanoseconds>" without a random source.
std::string newClientKey();
// SHA-256 hex of prompt|model|aspect ratio|resolution|duration|images|videos|audios (references
// as uploaded, joined by ",").
std::string submissionFingerprint(const Task& t, const std::vector<std::string>& images,
                                  const std::vector<std::string>& videos, const std::vector<std::string>& audios);
relay::ClientError submitClientError(const base::Error& err);

// What the ledger says of a client key.
enum class LedgerAnswer { Found, NotFound, Unavailable };

// Upload slots shared by every submission; the capacity follows the policy.
class UploadSlots {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class UploadSlots;
    struct Pool;
    explicit Slot(std::shared_ptr<Pool> p) : owner_(std::move(p)) {}
    std::shared_ptr<Pool> owner_;
  };
  // Waits for a free slot; the slot is given back when the returned value ends.
  base::Result<Slot> acquire(const base::Context& ctx, int64_t capacity);

 private:
  std::mutex mu_;
  std::shared_ptr<Slot::Pool> pool_;
};

class Submitter {
 public:
  // `service` tells the policy and whether anyone is signed in.
  Submitter(relay::Jobs& jobs, relay::Ledger& ledger, relay::Uploads& uploads, const relay::Transport& service,
            SubmissionTasks& tasks, EventSink& events, ModelCatalog& models, Account& account, Downloader& downloads,
            OwnTasks& own, base::Executor& work)
      : jobs_(jobs), ledger_(ledger), uploads_(uploads), service_(service), tasks_(tasks), events_(events), models_(models), account_(account), downloads_(downloads),
        own_(own), work_(work) {}

  // Bound: SubmitTask. Refuses at once, or posts the task's submission in the task's sequence.
  base::Status SubmitTask(int id);

  // Tests only: runs at the start of every submission worker, so a test can make it fault.
  void setProbe(std::function<void(int id)> probe) { probe_ = std::move(probe); }

 private:
  struct UploadedRefs {
    std::vector<std::string> images, videos, audios;
  };
  // What a creation attempt came to.
  enum class Created { Done, Refused, Unknown };

  void workflow(const base::Context& life, int id);
  std::optional<std::string> validate(const Task& t, relay::CreateJobRequest& req);
  base::Result<UploadedRefs> uploadAssets(const base::Context& ctx, const Task& t);
  // The claim: true when the workflow ended here (reused, found, or failed).
  bool claim(const base::Context& ctx, int id, const Task& t, const std::string& key, const UploadedRefs& refs);
  Created create(const base::Context& ctx, int id, const std::string& key, const relay::CreateJobRequest& req);
  std::pair<std::string, LedgerAnswer> lookUp(const base::Context& ctx, int id, const std::string& key);
  void confirmed(const base::Context& ctx, int id, const std::string& key, const relay::CreateJobResult& result);
  void confirmedByLedger(int id, const std::string& taskID);
  void uncertain(int id, const std::string& message);
  void fail(int id, const std::string& message);
  void failCode(int id, const relay::ClientError& ce);

  relay::Jobs& jobs_;
  relay::Ledger& ledger_;
  relay::Uploads& uploads_;
  const relay::Transport& service_;
  SubmissionTasks& tasks_;
  EventSink& events_;
  ModelCatalog& models_;
  Account& account_;
  Downloader& downloads_;
  OwnTasks& own_;
  base::Executor& work_;

  std::mutex mu_;  // makes SubmitTask's checks and the start of its worker one step
  UploadSlots slots_;
  std::function<void(int id)> probe_;
};

}  // namespace velloran::app
