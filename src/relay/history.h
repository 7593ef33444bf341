// One entry of the service's own list of the account's video tasks.
#pragma once

#include <cstdint>
#include <string>

namespace velloran::relay {

struct HistoryTask {
  int64_t ID = 0;
  std::string TaskID;
  std::string Status;  // the program's own status texts ("生成中", "已完成", ...)
  int Progress = 0;    // percent
  std::string Prompt, Model, Duration, Resolution, AspectRatio;
  int64_t CreatedAt = 0, FinishedAt = 0;
  std::string VideoURL;
  std::string ErrorMsg;
  int ErrorCode = 0;
  int64_t Bytes = 0;
  bool ReadOnly = false;
};

}  // namespace velloran::relay
