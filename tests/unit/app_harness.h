// What every test of the App shares: one window shell that records what the pages would receive,
// one wait for a condition, and Apps made for a test and destroyed (their work stopped and
// joined) when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "test_util.h"

namespace velloran::testing {

using namespace std::chrono_literals;

class RecordingShell : public app::WindowShell {
 public:
  void emit(const std::string& event, const base::Json& payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(event, payload);
  }
  base::Result<std::vector<app::Screen>> screens() override {
    std::lock_guard lk(mu_);
    if (screenList.empty()) return base::Error("no screens");
    return screenList;
  }
  void setSize(int w, int h) override {
    std::lock_guard lk(mu_);
    size_ = {w, h};
  }
  void center() override { centered = true; }
  void quit() override { ++quits; }

  // Dialogs answer what the test scripted (an error when it scripted none) and record how they
  // were asked.
  struct DialogCall {
    std::string kind, title;
    std::vector<app::FileFilter> filters;
  };
  base::Result<std::string> chooseFolder(const std::string& title) override {
    record({"folder", title, {}});
    return scripted(folderAnswer);
  }
  base::Result<std::string> openFile(const std::string& title, const std::vector<app::FileFilter>& f) override {
    record({"file", title, f});
    return scripted(fileAnswer);
  }
  base::Result<std::vector<std::string>> openFiles(const std::string& title,
                                                   const std::vector<app::FileFilter>& f) override {
    record({"files", title, f});
    return scripted(filesAnswer);
  }
  base::Status showFolder(const std::string& folder) override {
    std::lock_guard lk(mu_);
    shownFolders.push_back(folder);
    return {};
  }
  base::Status showFile(const std::string& file) override {
    std::lock_guard lk(mu_);
    if (!selectsFiles) return base::Error("no file manager");
    shownFiles.push_back(file);
    return {};
  }
  std::vector<DialogCall> dialogs() const {
    std::lock_guard lk(mu_);
    return dialogs_;
  }

  std::optional<base::Result<std::string>> folderAnswer, fileAnswer;
  std::optional<base::Result<std::vector<std::string>>> filesAnswer;
  std::vector<std::string> shownFolders, shownFiles;
  bool selectsFiles = true;

  std::vector<std::pair<std::string, base::Json>> snapshot() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : snapshot()) {
      if (name == app::event::kLog) out.push_back(payload["text"].get<std::string>());
    }
    return out;
  }
  // Index of the first log line starting with `prefix`, or -1.
  int logIndex(const std::string& prefix) const {
    const auto all = logs();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  bool logged(const std::string& prefix) const { return logIndex(prefix) >= 0; }
  int countLogs(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : logs()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : snapshot()) n += e.first == event ? 1 : 0;
    return n;
  }
  std::pair<int, int> size() const {
    std::lock_guard lk(mu_);
    return size_;
  }

  std::vector<app::Screen> screenList;  // set before Startup
  std::atomic<bool> centered{false};
  std::atomic<int> quits{0};

 private:
  void record(DialogCall c) {
    std::lock_guard lk(mu_);
    dialogs_.push_back(std::move(c));
  }
  template <class T>
  base::Result<T> scripted(const std::optional<base::Result<T>>& answer) {
    if (!answer) return base::Error("no dialog scripted");
    return *answer;
  }

  mutable std::mutex mu_;
  std::vector<DialogCall> dialogs_;
  std::vector<std::pair<std::string, base::Json>> events_;
  std::pair<int, int> size_{0, 0};
};

struct KeptApp {
  app::App& app;
  RecordingShell& shell;
};

namespace detail {
struct Kept {
  std::mutex mu;
  std::vector<std::pair<std::unique_ptr<RecordingShell>, std::unique_ptr<app::App>>> apps;
};
inline Kept& kept() {
  static Kept k;
  return k;
}
}  // namespace detail

// Destroys every App keptApp made (each joins its background work first), newest first. A test
// whose fixture owns what those Apps talk to (a service, a folder) calls it before that goes;
// every other test's Apps go when the test ends.
inline void destroyKeptApps() {
  std::vector<std::pair<std::unique_ptr<RecordingShell>, std::unique_ptr<app::App>>> apps;
  {
    std::lock_guard lk(detail::kept().mu);
    apps.swap(detail::kept().apps);
  }
  while (!apps.empty()) {
    apps.back().second.reset();  // the App before the shell it emits to
    apps.pop_back();
  }
}

namespace detail {
class DestroyAppsAtTestEnd : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { destroyKeptApps(); }
};
inline const bool kDestroyAppsAtTestEnd = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DestroyAppsAtTestEnd);
  return true;
}();
}  // namespace detail

// A new App against `origin` keeping its state in `dataDir`, started (without the background
// workers) on a recording shell unless `start` is false. It lives until the test ends.
inline KeptApp keptApp(const std::string& origin, const std::filesystem::path& dataDir, bool start = true,
                       app::UIPackTimings uiTimings = {}) {
  auto shell = std::make_unique<RecordingShell>();
  auto a = std::make_unique<app::App>(std::make_unique<relay::Client>(origin), dataDir, false, uiTimings);
  if (start) a->Startup(shell.get());
  std::lock_guard lk(detail::kept().mu);
  detail::kept().apps.emplace_back(std::move(shell), std::move(a));
  return {*detail::kept().apps.back().second, *detail::kept().apps.back().first};
}

// Signs in and waits for the history merge that every sign-in starts: that merge replaces the
// task list, so a test that adds tasks first waits for it to end.
inline bool signInAndSettle(app::App& a, const std::string& account = "demo",
                            const std::string& password = "demo-pass-123") {
  const uint64_t before = a.account().historyMerges();
  if (!a.account().Login(account, password).OK) return false;
  return a.account().waitForHistoryMerges(before + 1, 20s);
}

}  // namespace velloran::testing
