// Setting up tasks in any state for a test, and comparing statuses as the page sees them.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/task_store.h"

namespace velloran::app {

// A task's status as the page shows it: what most expectations are written in.
inline bool operator==(const TaskStatus& s, std::string_view text) { return s.text() == text; }
inline void PrintTo(const TaskStatus& s, std::ostream* os) { *os << '"' << s.text() << '"'; }

}  // namespace velloran::app

namespace velloran::testing {

using app::TaskRecord;
using app::TaskStatus;
using app::TaskStore;

// Changes the saved record of task `id` as a state file could have brought it back; the store's
// transitions are not involved, so any state can be set up.
inline void editRecord(TaskStore& store, int id, const std::function<void(TaskRecord&)>& edit) {
  auto t = store.Get(id);
  ASSERT_TRUE(t.has_value()) << "no task " << id;
  TaskRecord r = *t;
  edit(r);
  store.restoreRecord(r);
}

// The status a status text names, for setting one up from a table of texts.
inline TaskStatus statusText(std::string_view text) { return TaskStatus::fromSavedText(text); }

// A draft submitted and confirmed by the service as job `serviceID`, without a client key.
inline void confirmSubmission(TaskStore& store, int id, const std::string& serviceID, double cost = 0,
                              double deducted = 0) {
  ASSERT_TRUE(store.beginSubmission(id, false, "").ok());
  ASSERT_TRUE(store.confirm(id, serviceID, cost, deducted).ok());
  ASSERT_TRUE(store.endSubmission(id).ok());
}

// A draft whose submission failed with `message`.
inline void failSubmission(TaskStore& store, int id, const std::string& message) {
  ASSERT_TRUE(store.beginSubmission(id, false, "").ok());
  ASSERT_TRUE(store.failSubmission(id, message).ok());
  ASSERT_TRUE(store.endSubmission(id).ok());
}

}  // namespace velloran::testing
