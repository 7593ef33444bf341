// Task editing commands that the pages call: create, edit, copy, delete and clear tasks. They
// normalise what the page sends (trimmed texts, defaults, only references that still exist),
// protect history tasks, reach the service first where the service holds the task, and end with
// "tasks:changed" so the page reloads its list.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/downloader.h"
#include "app/events.h"
#include "app/model_catalog.h"
#include "app/own_tasks.h"
#include "app/task.h"
#include "app/task_views.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/jobs.h"

namespace velloran::app {

// What the page sends to create or edit a task.
struct SubmitRequest {
  std::string Prompt;
  std::vector<std::string> Images, Videos, Audios;
  std::string Model, AspectRatio, Resolution, Duration;

  static base::Result<SubmitRequest> fromJson(const base::Json& j);
};

class TaskCommands {
 public:
  TaskCommands(relay::Jobs& jobs, EditableTasks& tasks, EventSink& events, const ModelCatalog& models,
               Downloader& downloads, OwnTasks& own, const base::Context& life)
      : jobs_(jobs), tasks_(tasks), events_(events), models_(models), downloads_(downloads), own_(own),
        life_(life) {}

  // Bound methods.
  std::string GetTasksJson();
  // {"version", "tasks", "removed", "order"?}: what changed after the version the page holds, or
  // {"version", "whole": true, "tasks"} with the whole list when the store cannot tell.
  std::string GetTaskChangesJson(int64_t since);
  int CreateTask(const SubmitRequest& req);
  base::Status UpdateTask(int id, const SubmitRequest& req);
  void UpdateTaskPrompt(int id, const std::string& prompt);
  int DuplicateTask(int id);
  base::Status DeleteTask(int id);
  base::Status ClearTasks();
  base::Status ClearDoneTasks();

 private:
  TaskDraft normalize(const SubmitRequest& req) const;
  // The whole list's answer and the version it was built from.
  std::string listJson(uint64_t* version);

  // The page reloads the whole list after every change and often between them: the encoded answer
  // is kept for the store version it was built from.
  std::mutex listMu_;
  uint64_t listVersion_ = 0;
  bool listKept_ = false;
  std::string listJson_;

  relay::Jobs& jobs_;
  EditableTasks& tasks_;
  EventSink& events_;
  const ModelCatalog& models_;
  Downloader& downloads_;
  OwnTasks& own_;
  const base::Context life_;
};

}  // namespace velloran::app
