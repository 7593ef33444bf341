// Video jobs: creation, query, the account's task history and server-side deletion. The job API
// answers in several shapes (fields at the top level or inside `data`, progress as a fraction, a
// percentage or a text, many status words); every answer is normalised into four statuses —
// queued, running, completed, failed — and a progress fraction from 0 to 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/history.h"
#include "relay/transport.h"

namespace velloran::relay {


struct CreateJobRequest {
  std::string Kind;
  std::string Model;
  std::string Resolution;
  int64_t Duration = 0;
  std::string AspectRatio;
  std::string Prompt;
  std::vector<std::string> Images, Videos, Audios;  // asset ids
};

struct CreateJobResult {
  std::string TaskID;
  std::string Status;
  double CostPoints = 0, DeductedPoints = 0;
};

struct Output {
  std::string Kind = "video", MimeType = "video/mp4";
  int64_t Bytes = 0;
  std::string DownloadURL;
};

// One job as the client sees it.
struct Task {
  std::string ID;
  std::string Kind = "video";
  std::string Status;
  double Progress = 0;
  std::string Prompt;
  double CostPoints = 0;
  std::string ErrorCode;
  std::string CreatedAt, UpdatedAt, FinishedAt;
  std::vector<Output> Outputs;
  std::string CopyID;  // filled by the download plan's rules
};

std::string normalizeStatus(const std::string& s);

// The four statuses a normalised job status names; anything else is Unknown.
enum class JobState { Queued, Running, Completed, Failed, Unknown };
JobState jobStateOf(const std::string& normalized);
double normalizeProgress(const base::Json& raw);
int64_t jsonInt(const base::Json& raw);
// The body of a job creation as the service expects it.
base::Json createJobBody(const CreateJobRequest& req, const std::string& clientKey);
// The job id of a creation answer: `data` first, then the top level; task_id, taskId, id.
std::string extractTaskID(const base::Json& body);

// The answers of the job calls, as they are read once they have arrived.
base::Result<Task> decodeJobAnswer(const std::string& id, const std::string& baseURL, int status,
                                   const std::string& body);
base::Result<std::vector<HistoryTask>> decodeHistoryAnswer(int status, const std::string& body);

// The generation jobs: creation with a client key (generation API), one job's state (generation
// API), and the account's history and its deletion (backend-for-frontend).
class Jobs {
 public:
  explicit Jobs(Transport& t) : t_(t) {}

  base::Result<CreateJobResult> CreateWithKey(const base::Context& ctx, const CreateJobRequest& req,
                                              const std::string& clientKey);
  base::Result<Task> Get(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<HistoryTask>> History(const base::Context& ctx, int limit);
  base::Result<int64_t> Delete(const base::Context& ctx, const std::vector<std::string>& ids);
  base::Result<int64_t> ClearFinished(const base::Context& ctx);

 private:
  base::Result<int64_t> postDelete(const base::Context& ctx, const base::Json& body);

  Transport& t_;
};

}  // namespace velloran::relay
