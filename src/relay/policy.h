// ClientPolicy: the tuning record the service sends inside its capability answer. The client never
// trusts it blindly: each value is checked against a fixed inclusive range and a value that is
// missing or out of range keeps the built-in default of that one field, so a bad or partial record
// can never make the client unusable. Consumers read values through accessors that convert units.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace velloran::relay {

using Millis = std::chrono::milliseconds;

struct ImageOption {
  std::string Key, Label, Model;
  double Price = 0;
};

// The suffix gives the unit: the Ms fields become Millis in the accessors and the KB fields are
// multiplied by 1024 there. The initialisers are the built-in defaults.
struct PolicyDownload {
  int64_t HeaderTimeoutMs = 30000, IdleTimeoutMs = 60000, FileBudgetMs = 3600000,
          TaskBudgetMs = 7200000, R2DownCooldownMs = 300000;
  // One wait per entry, growing from 2 to 8 seconds. DownloadRetryWaits hands the list out as
  // Millis.
  std::vector<int64_t> RetryWaitsMs{2000, 4000, 6000, 8000};
  // With these defaults DownloadChunkMinSize gives 1048576 bytes (1 MiB) and DownloadParallelMin
  // gives 4194304 bytes (4 MiB).
  int64_t ChunkMax = 16, ChunkMinCount = 4, ChunkMinSizeKB = 1024, ParallelMinKB = 4096,
          ChunkAttempts = 3, ProbeMs = 6000, ProbeGraceMs = 600, PickTimeoutMs = 20000,
          CopyProbeMs = 5000;
  // Optional, so that "not sent" stays distinct from an explicit false. When unset, the accessors
  // answer true for the first four and false for HTTP2.
  std::optional<bool> Resume, RetryQueue, Verify, KeepAlive, HTTP2;
};

// The file budget of 480000 ms is 8 minutes, far below the one hour that PolicyDownload allows for
// a file.
struct PolicyUpload {
  int64_t Attempts = 6, RetryBaseMs = 2000, FileBudgetMs = 480000, Concurrency = 2,
          StallTimeoutMs = 60000;
};

// Attempts counts the first try as well, and RetryBaseMs is the wait after the first failure,
// which loginWithRetry doubles each time.
struct PolicyLogin {
  int64_t Attempts = 3, RetryBaseMs = 800;
};

// KeepAliveS is in seconds while the other three are milliseconds, so a range or a conversion
// copied from a neighbour would be wrong by a factor of 1000.
struct PolicyNetwork {
  int64_t DialTimeoutMs = 15000, TLSHandshakeMs = 20000, KeepAliveS = 30, ExpectContinueMs = 1000;
};

struct PolicyImage {
  std::optional<bool> Enabled;
  int64_t TimeoutMs = 300000, DownloadMs = 120000;
  std::string Size = "1024x1024";
  std::vector<ImageOption> Options;
};

// 1920000 ms is 32 minutes.
struct PolicyStoryboard {
  int64_t TimeoutMs = 1920000;
};

// A default-constructed value is already a complete policy, since the numbers carry initialisers
// and the optional switches get their fallback in the accessors. A new switch therefore needs its
// default in value_or, and a new number needs it in the initialiser.
struct ClientPolicy {
  std::string MinVersion;
  std::optional<bool> AutoDownload;
  int64_t PollIntervalMs = 2000;
  std::optional<bool> PreferGateway;
  std::optional<bool> Idempotency;
  int64_t MaxLocalTasks = 500;
  PolicyDownload Download;
  PolicyUpload Upload;
  PolicyLogin Login;
  PolicyNetwork Network;
  PolicyImage Image;
  PolicyStoryboard Storyboard;
  std::map<std::string, bool> Features;

  // The checked copy: every value outside its range keeps that field's default.
  ClientPolicy normalized() const;

  // Reads the service's JSON record as sent (no checks; values of the wrong type are absent).
  static ClientPolicy fromJson(const base::Json& j);
  base::Json toJson() const;

  // Accessors.
  bool AutoDownloadEnabled() const { return AutoDownload.value_or(true); }
  // Returns the stored number as it is, like most accessors below. The range check happens in
  // normalized(), so a record fresh from fromJson has to pass through it before these values are
  // used.
  Millis PollInterval() const { return Millis(PollIntervalMs); }
  bool GatewayFirst() const { return PreferGateway.value_or(false); }
  bool IdempotencyEnabled() const { return Idempotency.value_or(true); }
  int64_t MaxLocalTasksLimit() const { return MaxLocalTasks; }
  Millis DownloadHeaderTimeout() const { return Millis(Download.HeaderTimeoutMs); }
  Millis DownloadIdleTimeout() const { return Millis(Download.IdleTimeoutMs); }
  Millis DownloadFileBudget() const { return Millis(Download.FileBudgetMs); }
  Millis DownloadTaskBudget() const { return Millis(Download.TaskBudgetMs); }
  Millis R2DownCooldown() const { return Millis(Download.R2DownCooldownMs); }
  std::vector<Millis> DownloadRetryWaits() const;
  int64_t DownloadChunkMax() const { return Download.ChunkMax; }
  int64_t DownloadChunkMinCount() const { return Download.ChunkMinCount; }
  // Kilobytes to bytes: a stored 1024 becomes 1048576.
  int64_t DownloadChunkMinSize() const { return Download.ChunkMinSizeKB * 1024; }
  int64_t DownloadParallelMin() const { return Download.ParallelMinKB * 1024; }
  int64_t DownloadChunkAttempts() const { return Download.ChunkAttempts; }
  Millis DownloadProbeTimeout() const { return Millis(Download.ProbeMs); }
  Millis DownloadProbeGrace() const { return Millis(Download.ProbeGraceMs); }
  Millis DownloadPickTimeout() const { return Millis(Download.PickTimeoutMs); }
  Millis CopyProbeTimeout() const { return Millis(Download.CopyProbeMs); }
  bool DownloadResume() const { return Download.Resume.value_or(true); }
  bool DownloadRetryQueue() const { return Download.RetryQueue.value_or(true); }
  bool DownloadVerify() const { return Download.Verify.value_or(true); }
  bool DownloadKeepAlive() const { return Download.KeepAlive.value_or(true); }
  bool DownloadHTTP2() const { return Download.HTTP2.value_or(false); }
  // Zero or a negative count falls back to 6 here too, so even a record that was not normalized
  // yields at least one attempt.
  int64_t UploadAttempts() const { return Upload.Attempts <= 0 ? 6 : Upload.Attempts; }
  Millis UploadRetryBase() const { return Millis(Upload.RetryBaseMs); }
  Millis UploadFileBudget() const { return Millis(Upload.FileBudgetMs); }
  int64_t UploadConcurrency() const;
  Millis UploadStallTimeout() const { return Millis(Upload.StallTimeoutMs); }
  // Same fallback as UploadAttempts, with 3. loginWithRetry takes its loop limit from here.
  int64_t LoginAttempts() const { return Login.Attempts <= 0 ? 3 : Login.Attempts; }
  Millis LoginRetryBase() const { return Millis(Login.RetryBaseMs); }
  std::chrono::seconds NetworkKeepAlive() const { return std::chrono::seconds(Network.KeepAliveS); }
  Millis NetworkExpectContinue() const { return Millis(Network.ExpectContinueMs); }
  bool ImageEnabled() const { return Image.Enabled.value_or(true); }
  Millis ImageTimeout() const { return Millis(Image.TimeoutMs); }
  Millis ImageDownloadTimeout() const { return Millis(Image.DownloadMs); }
  std::string ImageSize() const;
  std::vector<ImageOption> ImageOptions() const;
  std::string ImageModelFor(const std::string& key) const;
  Millis StoryboardTimeout() const { return Millis(Storyboard.TimeoutMs); }
  bool Feature(const std::string& name, bool def) const;
};

ClientPolicy DefaultClientPolicy();
std::vector<ImageOption> defaultImageOptions();

}  // namespace velloran::relay
