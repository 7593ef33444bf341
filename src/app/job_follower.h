// Following jobs on the service: nothing pushes a job's progress to the program, so a loop polls
// every submitted, unfinished task at the policy's interval, one poll per service task at a time,
// and starts the download of finished tasks submitted in this run.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "app/downloader.h"
#include "app/events.h"
#include "app/own_tasks.h"
#include "app/task_views.h"
#include "base/context.h"
#include "base/executor.h"
#include "relay/jobs.h"
#include "relay/transport.h"

namespace velloran::app {

class JobFollower {
 public:
  // `service` tells the policy and whether anyone is signed in.
  JobFollower(relay::Jobs& jobs, const relay::Transport& service, FollowedTasks& tasks, EventSink& events,
              Downloader& downloads, OwnTasks& own, base::Executor& work)
      : jobs_(jobs), service_(service), tasks_(tasks), events_(events), downloads_(downloads), own_(own), work_(work) {}

  // A tick every poll interval (re-read from the policy) until the executor stops.
  void follow();
  // Posts one poll per submitted, unfinished task whose service id is not being polled already,
  // in the task's own sequence: how many it posted.
  int tick();
  // One poll of one job, now, in this thread (unless that service id is being polled already):
  // false when it was.
  bool pollNow(int id, const std::string& taskID);

 private:
  bool begin(const std::string& taskID);
  void end(const std::string& taskID);
  void poll(const base::Context& life, int id, const std::string& taskID);
  // One poll behind the fault catcher, then the service id is free to be polled again.
  void pollAndEnd(const base::Context& life, int id, const std::string& taskID);

  relay::Jobs& jobs_;
  const relay::Transport& service_;
  FollowedTasks& tasks_;
  EventSink& events_;
  Downloader& downloads_;
  OwnTasks& own_;
  base::Executor& work_;

  std::mutex mu_;
  std::set<std::string> busy_;  // service task ids whose poll is running
};

}  // namespace velloran::app
