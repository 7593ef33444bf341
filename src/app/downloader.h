// Finished videos into the download folder: one download per task asks the service for a plan, lets
// the transfer engine fetch and verify the file, retries within the policy's waits and the task's
// time budget, and reports progress with a smoothed speed. Deleting or clearing a task cancels
// its download.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/folders.h"
#include "app/task.h"
#include "app/task_views.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/result.h"
#include "relay/download_plan.h"
#include "relay/transfer/engine.h"
#include "relay/transport.h"

namespace velloran::app {

// The file name of a task's video: "#<id>", the cleaned prompt's first 20 characters, the
// service id's first 24, and the extension the plan's file name suggests.
std::string downloadFileName(int id, const std::optional<Task>& t, const std::string& planFileName);

class Downloader {
 public:
  // `service` tells the policy and whether anyone is signed in.
  Downloader(relay::PlanResolver& plans, relay::TransferEngine& transfers, const relay::Transport& service,
             DownloadTasks& tasks, EventSink& events, const Folders& folders, base::Executor& work)
      : plans_(plans), transfers_(transfers), service_(service), tasks_(tasks), events_(events), folders_(folders), work_(work) {}

  // Bound: DownloadVideo.
  base::Status DownloadVideo(int id);

  // Posts the task's download, in the task's sequence, unless one is running for it.
  void start(int id, const std::string& taskID);
  void cancel(const std::vector<int>& ids);
  void cancelAll();
  // Where the task's video goes in the download folder.
  std::string pathFor(int id, const std::string& planFileName) const;

 private:
  base::Status downloadTask(const base::Context& ctx, int id, const std::string& taskID);

  relay::PlanResolver& plans_;
  relay::TransferEngine& transfers_;
  const relay::Transport& service_;
  DownloadTasks& tasks_;
  EventSink& events_;
  const Folders& folders_;
  base::Executor& work_;

  std::mutex mu_;
  std::map<int, std::function<void()>> cancel_;  // running downloads
};

}  // namespace velloran::app
