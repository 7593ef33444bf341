// Finished videos on the in-process dev service, for the download tests.
#pragma once

#include <string>

#include "blob.h"
#include "dev_service.h"

namespace velloran::testing {

// A job of `account` that has finished, with a video of `bytes` bytes.
inline std::string finishedJob(devservice::DevService& svc, int64_t bytes, const char* account = "demo") {
  svc.knobs().setVideoBytes(bytes);
  const std::string id = svc.context().withState([&](devservice::State& s) {
    devservice::Job j;
    j.userId = s.findAccount(account)->id;
    j.model = "vl-video-2";
    j.createdMs = svc.knobs().virtualNowMs();
    return s.addJob(j).id;
  });
  svc.knobs().advance(devservice::kJobQueuedMs + devservice::kJobRunningMs + 1);
  // A real store works out an object's ETag when the object is written. The emulated one hashes
  // it on first read, which for tens of megabytes under a sanitizer can make the copy's probe
  // answer later than the probe race's grace. A test would then see the copy dropped, and the
  // ranged path it checks would never run.
  (void)devservice::contentMD5(devservice::Content{id, bytes, svc.knobs().videoClip()});
  return id;
}

// The bytes the service serves for that job's video (a clip, as by default).
inline std::string videoBytes(const std::string& jobID, int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  devservice::contentFill(devservice::Content{jobID, n, true}, 0, s.data(), s.size());
  return s;
}

}  // namespace velloran::testing
