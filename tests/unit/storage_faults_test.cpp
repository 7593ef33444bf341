// Every writer of the program against a disk that says no. For each writer and each fault (a full
// disk, an I/O error, a read-only folder) the Nth write-side operation under the writer's folder
// fails, and every one after it, for N = 1, 2, ... until an attempt meets no fault. After each
// attempt that met one: what was there before is intact (or the new version complete), nothing is
// left but what a retry takes up, the user is told the cause and the folder, and with the fault
// lifted the same operation succeeds without anything repaired by hand.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/ui_packs.h"
#include "app_harness.h"
#include "base/crypto.h"
#include "dev_service.h"
#include "fault_fs.h"
#include "relay/client.h"
#include "state/atomic_file.h"
#include "state/credential_protect.h"
#include "task_fixture.h"
#include "test_util.h"
#include "test_videos.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using base::Context;
using base::Json;
using testing::readAll;
using testing::TempDir;
using namespace std::chrono_literals;

struct Fault {
  int err;
  const char* name;
  const char* words;
};
constexpr Fault kFaults[] = {{ENOSPC, "ENOSPC", "磁盘空间不足"}, {EIO, "EIO", "磁盘读写出错"}, {EROFS, "EROFS", "磁盘为只读"}};

// Lifts the fault however a round ends, a failed assertion included.
// `under` is a folder (everything in it) or a file (it and its temporary).
struct Armed {
  Armed(const fs::path& under, int ops, long n, int err) {
    std::string prefix = under.string();
    if (fs::is_directory(under) && prefix.back() != '/') prefix += '/';
    vl_fault_arm(prefix.c_str(), ops, n, err);
  }
  ~Armed() { vl_fault_lift(); }
  bool fired() const { return vl_fault_failed() > 0; }
};

// The Ns to fail: each up to 8, then every doubling. A download or a pack writes hundreds of
// times, and what differs between its writes is their kind (create, write, sync, rename), which
// the first ones already cover.
long nextN(long n) { return n < 8 ? n + 1 : n * 2; }

// Runs `round(f, n)` for each fault and N = 1, 2, ... until a round meets no fault; `round`
// answers whether its fault fired. Gives up (failing) past `most` rounds of one fault.
void sweep(const std::string& writer, const std::function<bool(const Fault& f, long n)>& round, int most = 40) {
  for (const Fault& f : kFaults) {
    int faulted = 0;
    for (long n = 1;; n = nextN(n)) {
      SCOPED_TRACE(writer + " " + f.name + " at operation " + std::to_string(n));
      const bool fired = round(f, n);
      if (::testing::Test::HasFatalFailure()) return;
      if (!fired) break;
      if (++faulted >= most) {
        ADD_FAILURE() << writer << ": still faulting after " << most << " rounds";
        return;
      }
    }
    std::printf("sweep %-18s %-6s %2d rounds faulted, then one clean\n", writer.c_str(), f.name, faulted);
  }
}

// `attempt` with the Nth operation under `under` failing (and every later one): its answer, and
// whether the fault fired.
template <class Attempt>
auto underFault(const fs::path& under, long n, const Fault& f, Attempt attempt) {
  Armed armed(under, VL_FAULT_ALL, n, f.err);
  auto got = attempt();
  return std::make_pair(std::move(got), armed.fired());
}

// Names in a folder that a failed write could have left: temporaries of every writer.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || name.rfind(".vlimport-", 0) == 0 || name.rfind(".vledit-", 0) == 0 ||
        name.rfind(".staging-", 0) == 0 || name.rfind(".velloran-probe", 0) == 0) {
      out.push_back(it->path().lexically_relative(dir).string());
    }
  }
  return out;
}

// The asset folder of an App, made.
fs::path assetFolderOf(app::App& a) {
  auto dir = a.assets().EnsureAssetDir();
  EXPECT_TRUE(dir.ok());
  return a.assets().resolve(dir.ok() ? *dir : std::string());
}

std::string worded(const Fault& f, const fs::path& folder) { return std::string(f.words) + "（" + folder.string() + "）"; }

// ---- the state file, client keys included ----

TEST(StorageFaults, TheStateFileKeepsItsLastWholeVersion) {
  sweep("state file", [&](const Fault& f, long n) {
    TempDir data;
    auto kept = testing::keptApp("http://127.0.0.1:1", data.path());
    app::TaskStore& store = kept.app.tasks();
    app::SubmitRequest draft;
    draft.Prompt = "第一条";
    const int first = kept.app.commands().CreateTask(draft);
    testing::editRecord(store, first, [](app::TaskRecord& r) {
      r.ClientKey = "ck-first";
      r.Submit = app::SubmitState::Claimed;
    });
    EXPECT_TRUE(store.Save().ok());
    const fs::path file = store.stateFile();
    const std::string before = readAll(file);
    draft.Prompt = "第二条";
    const bool fired = underFault(data.path(), n, f, [&] { return kept.app.commands().CreateTask(draft); }).second;
    const std::string after = readAll(file);
    if (fired) {
      EXPECT_EQ(after, before) << "the state file changed under a failed save";
      EXPECT_TRUE(kept.shell.logged("任务列表保存失败: " + worded(f, data.path()))) << ::testing::PrintToString(kept.shell.logs());
    }
    EXPECT_TRUE(leftovers(data.path()).empty()) << ::testing::PrintToString(leftovers(data.path()));
    // Lifted: the next save writes the whole list, the first task's key with it.
    EXPECT_TRUE(store.Save().ok());
    const std::string saved = readAll(file);
    EXPECT_NE(saved.find("第二条"), std::string::npos);
    EXPECT_NE(saved.find("ck-first"), std::string::npos);
    if (fired) {
      EXPECT_TRUE(kept.shell.logged("任务列表已重新保存"));
    }
    testing::destroyKeptApps();
    return fired;
  });
}

// ---- saved credentials ----

class ServiceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start(0).ok());
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  }
  void TearDown() override { testing::destroyKeptApps(); }

  TempDir home;
  devservice::DevService svc;
};

TEST_F(ServiceFaults, SavedCredentialsStayTheLastWholeSeal) {
  sweep("credentials", [&](const Fault& f, long n) {
    TempDir data;
    auto kept = testing::keptApp(svc.url(), data.path());
    EXPECT_TRUE(testing::signInAndSettle(kept.app));
    const fs::path cred = data / app::kCredentialFileName;
    const std::string before = readAll(cred);
    EXPECT_FALSE(before.empty());
    bool fired;
    {
      // The credential file alone: the sign-in's history merge writes the state file beside it.
      Armed armed(cred, VL_FAULT_ALL, n, f.err);
      const uint64_t merges = kept.app.account().historyMerges();
      EXPECT_TRUE(kept.app.account().Login("demo", "demo-pass-123").OK);
      fired = armed.fired();
      // The merge every sign-in starts saves the state file: done before anything is looked at.
      EXPECT_TRUE(kept.app.account().waitForHistoryMerges(merges + 1, 20s));
    }
    if (fired) {
      EXPECT_EQ(readAll(cred), before);
      EXPECT_TRUE(kept.shell.logged("保存登录凭据失败: " + worded(f, data.path())))
          << ::testing::PrintToString(kept.shell.logs());
    }
    EXPECT_TRUE(state::DPAPIUnprotect(readAll(cred)).ok());
    EXPECT_TRUE(leftovers(data.path()).empty()) << ::testing::PrintToString(leftovers(data.path()));
    EXPECT_TRUE(kept.app.account().Login("demo", "demo-pass-123").OK);
    EXPECT_NE(readAll(cred), before) << "the sign-in after the fault saved nothing";
    testing::destroyKeptApps();
    return fired;
  });
}

// ---- a download's part file and its state ----

TEST_F(ServiceFaults, ADownloadKeepsWhatItHasAndResumes) {
  relay::Client c(svc.url());
  ASSERT_TRUE(c.signIn().Login(Context::background(), "demo", "demo-pass-123").ok());
  c.plans().setDownloadBase(svc.url() + "/r2/");
  const int64_t size = 6 << 20;
  const std::string id = testing::finishedJob(svc, size);
  const std::string want = testing::videoBytes(id, size);
  auto plan = c.plans().DownloadPlan(Context::background(), id);
  ASSERT_TRUE(plan.ok());
  sweep("download", [&](const Fault& f, long n) {
    TempDir dir;
    const fs::path out = dir / "videos";
    const std::string dest = (out / "v.mp4").string();
    auto [got, fired] = underFault(out, n, f, [&] { return c.transfers().savePlan(Context::background(), *plan, dest); });
    if (fired) {
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        EXPECT_EQ(got.error().message(), worded(f, out)) << got.error().message();
      }
      EXPECT_FALSE(fs::exists(dest));
      // Whatever the part state names as done is taken up by the retry below unfetched; the
      // digest it must match then proves those bytes were all there.
    } else {
      EXPECT_TRUE(got.ok());
    }
    EXPECT_TRUE(leftovers(out).empty()) << ::testing::PrintToString(leftovers(out));
    if (fired) {
      auto again = c.transfers().savePlan(Context::background(), *plan, dest);
      EXPECT_TRUE(again.ok()) << again.error().message();
    }
    EXPECT_EQ(readAll(dest), want);
    return fired;
  });
}

// ---- the import route's store ----

TEST(StorageFaults, AnImportStoresAllOrNothing) {
  sweep("import", [&](const Fault& f, long n) {
    TempDir data;
    auto kept = testing::keptApp("http://127.0.0.1:1", data.path());
    app::AssetLibrary& assets = kept.app.assets();
    const fs::path folder = assetFolderOf(kept.app);
    const std::string bytes(300000, 'p');
    auto store = [&]() -> base::Result<std::string> {
      auto begun = assets.beginImport("参考.png", "", static_cast<int64_t>(bytes.size()));
      if (auto* e = std::get_if<app::ImportError>(&begun)) return base::Error(e->message);
      auto& file = std::get<0>(begun);
      for (size_t at = 0; at < bytes.size(); at += 100000) {
        if (!file->write(bytes.data() + at, 100000)) return *file->writeError();
      }
      auto stored = file->commit();
      if (!stored) return stored.error();
      return stored->path;
    };
    auto [got, fired] = underFault(folder, n, f, [&] { return store(); });
    if (fired) {
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        EXPECT_NE(got.error().message().find(worded(f, folder)), std::string::npos) << got.error().message();
      }
      EXPECT_FALSE(fs::exists(folder / "参考.png"));
    }
    EXPECT_TRUE(leftovers(folder).empty()) << ::testing::PrintToString(leftovers(folder));
    if (fired) got = store();
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(readAll(folder / "参考.png"), bytes);
    testing::destroyKeptApps();
    return fired;
  });
}

// ---- an edited picture's save ----

TEST(StorageFaults, AnEditedPictureIsReplacedWholeOrNotAtAll) {
  sweep("edited picture", [&](const Fault& f, long n) {
    TempDir data;
    auto kept = testing::keptApp("http://127.0.0.1:1", data.path());
    app::AssetLibrary& assets = kept.app.assets();
    const fs::path folder = assetFolderOf(kept.app);
    const std::string old = "\xFF\xD8\xFF" + std::string(2000, 'o');
    const std::string edited = "\xFF\xD8\xFF" + std::string(9000, 'e');
    testing::writeAll(folder / "pic.jpg", old);
    const std::string url = "data:image/jpeg;base64," + base::base64Encode(edited);
    auto [got, fired] = underFault(folder, n, f, [&] { return assets.SaveAssetImage((folder / "pic.jpg").string(), url); });
    if (fired) {
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        EXPECT_NE(got.error().message().find(worded(f, folder)), std::string::npos) << got.error().message();
      }
      EXPECT_EQ(readAll(folder / "pic.jpg"), old);
    }
    EXPECT_TRUE(leftovers(folder).empty()) << ::testing::PrintToString(leftovers(folder));
    if (fired) got = assets.SaveAssetImage((folder / "pic.jpg").string(), url);
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(readAll(folder / "pic.jpg"), edited);
    testing::destroyKeptApps();
    return fired;
  });
}

// ---- a text-to-image picture ----

TEST_F(ServiceFaults, AGeneratedPictureLandsWholeOrLeavesNothing) {
  TempDir data;
  auto kept = testing::keptApp(svc.url(), data.path());
  ASSERT_TRUE(testing::signInAndSettle(kept.app));
  const fs::path folder = assetFolderOf(kept.app);
  sweep("text-to-image", [&](const Fault& f, long n) {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
    auto [got, fired] = underFault(folder, n, f, [&] { return kept.app.images().GenerateImage({"一只橘猫", "", "橘猫", ""}); });
    if (fired) {
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        EXPECT_EQ(got.error().message(), "保存图片失败：" + worded(f, folder)) << got.error().message();
      }
      EXPECT_TRUE(fs::is_empty(folder)) << "a picture cut short stayed";
      got = kept.app.images().GenerateImage({"一只橘猫", "", "橘猫", ""});
    }
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
        EXPECT_EQ(readAll(got->path).substr(1, 3), "PNG");
      }
    return fired;
  });
}

// ---- a UI pack's staging ----

// A pack of three files: the writes a pack makes are the same for three files as for fifty.
class PackFaults : public ::testing::Test {
 protected:
  static devservice::DevServiceOptions smallPack(const fs::path& pages) {
    for (const char* name : {"index.html", "app.js", "style.css"}) testing::writeAll(pages / name, std::string(name) + " of the pack");
    devservice::DevServiceOptions o;
    o.uiPagesDir = pages;
    return o;
  }
  void SetUp() override { ASSERT_TRUE(svc.start(0).ok()); }
  void TearDown() override { testing::destroyKeptApps(); }

  TempDir pages;
  devservice::DevService svc{smallPack(pages.path())};
};

TEST_F(PackFaults, APackFailsToStageAndTheActiveOneStays) {
  TempDir data;
  auto kept = testing::keptApp(svc.url(), data.path());
  app::App& a = kept.app;
  const fs::path ui = data / "ui";
  auto publish = [&](const std::string& version) {
    svc.knobs().setUI({devservice::RecordKnob::Mode::kReplaced,
                       Json{{"enabled", true}, {"version", version}, {"base", svc.url() + "/ui-packs/"}}});
  };
  auto boot = [&]() -> Json {
    if (a.ui().uiBootIsBooting()) {
      a.models().refresh();
    } else {
      EXPECT_TRUE(a.ui().UIBootRetry());
    }
    EXPECT_TRUE(testing::waitFor([&] { return a.ui().UIBootStatus()["done"].get<bool>(); }));
    return a.ui().UIBootStatus();
  };
  int version = 1;
  publish("20270101-" + std::to_string(version));
  ASSERT_EQ(boot()["error"], "");
  sweep("UI pack", [&](const Fault& f, long n) {
    const std::string active = a.ActiveUIVersion();
    const std::string next = "20270101-" + std::to_string(++version);
    publish(next);
    auto [st, fired] = underFault(ui, n, f, boot);
    if (fired && a.ActiveUIVersion() != next) {
      EXPECT_EQ(a.ActiveUIVersion(), active) << st.dump();
      EXPECT_NE(st["error"].get<std::string>().find(f.words), std::string::npos) << st.dump();
      EXPECT_TRUE(leftovers(ui).empty()) << ::testing::PrintToString(leftovers(ui));
      st = boot();
    }
    EXPECT_EQ(st["error"], "") << st.dump();
    EXPECT_EQ(a.ActiveUIVersion(), next);
    EXPECT_TRUE(leftovers(ui).empty()) << ::testing::PrintToString(leftovers(ui));
    return fired;
  });
}

// ---- the poster kept for a finished video ----

// A cache: a poster that cannot be kept is still answered, and kept by a later opening.
TEST(StorageFaults, APosterNotKeptIsStillAnsweredAndKeptLater) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GStreamer is not built for the race detector";
#endif
  sweep("poster", [&](const Fault& f, long n) {
    TempDir data;
    auto kept = testing::keptApp("http://127.0.0.1:1", data.path());
    const fs::path downloads = kept.app.assets().GetSettings().downloadDir;
    fs::create_directories(downloads);
    fs::copy_file(VELLORAN_SAMPLE_CLIP, downloads / "a.mp4");
    const fs::path posters = data / "posters";
    fs::create_directories(posters);
    auto [made, fired] = underFault(posters, n, f, [&] { return kept.app.posters().MakeResultPoster((downloads / "a.mp4").string()); });
    EXPECT_TRUE(made.ok());
    EXPECT_TRUE(leftovers(posters).empty()) << ::testing::PrintToString(leftovers(posters));
    auto again = kept.app.posters().MakeResultPoster((downloads / "a.mp4").string());
    EXPECT_TRUE(again.ok());
    if (made.ok() && again.ok()) {
      EXPECT_EQ((*again)["poster"], (*made)["poster"]);
    }
    int jpgs = 0;
    for (const auto& e : fs::directory_iterator(posters)) jpgs += e.path().extension() == ".jpg" ? 1 : 0;
    EXPECT_EQ(jpgs, 1);
    testing::destroyKeptApps();
    return fired;
  });
}

// ---- a read-only data folder at start ----

TEST(StorageFaults, AReadOnlyDataFolderIsSaidAndNothingIsSentOrSaved) {
  TempDir data;
  fs::create_directories(data.path());
  app::App* a = nullptr;
  testing::RecordingShell* shell = nullptr;
  {
    Armed armed(data.path(), VL_FAULT_CREATE | VL_FAULT_RENAME | VL_FAULT_WRITE, 1, EROFS);
    auto kept = testing::keptApp("http://127.0.0.1:1", data.path());
    a = &kept.app;
    shell = &kept.shell;
    const std::string said = "数据目录无法写入（磁盘为只读：" + data.path().string() + "）";
    EXPECT_EQ(a->GetSettings()["readOnly"].get<std::string>().rfind(said, 0), 0u) << a->GetSettings().dump();
    EXPECT_TRUE(shell->logged(said)) << ::testing::PrintToString(shell->logs());
    // Drafts live in memory, and the failed save is said once.
    app::SubmitRequest draft;
    draft.Prompt = "只读时的草稿";
    const int id = a->commands().CreateTask(draft);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(shell->logged("任务列表保存失败: " + a->GetSettings()["readOnly"].get<std::string>()));
    EXPECT_FALSE(fs::exists(a->tasks().stateFile()));
  }
  EXPECT_TRUE(leftovers(data.path()).empty());
}

}  // namespace
}  // namespace velloran
