// Many tasks submitted at once share one upload limit. Against the dev service with every upload
// body held to a user's uplink rate, this times the same kind of files uploaded one by one (their
// sum is what a client without any parallelism would need) and then N tasks of K pictures each
// submitted at the same moment, until every task has its job; the service reports how many upload
// bodies it was reading at once, which is the limit at work.
//
//   bench_submit [--tasks 20] [--images 3] [--kib 1024] [--rate-kib 4096] [--limits 2,4]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/crypto.h"
#include "dev_service.h"
#include "relay/client.h"
#include "relay/upload.h"

using namespace velloran;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Quiet : app::WindowShell {
  void emit(const std::string&, const base::Json&) override {}
  base::Result<std::vector<app::Screen>> screens() override { return base::Error("none"); }
  void setSize(int, int) override {}
  void center() override {}
  void quit() override {}
};

// A file of `n` bytes the service has not seen (uploads are skipped for known hashes).
std::string freshFile(const fs::path& dir, size_t n) {
  std::string bytes(n, '\0');
  const std::string salt = base::randomHex(16);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(salt[i % salt.size()] * 31 + i * 7 + i / 4096);
  const fs::path p = dir / ("ref-" + base::randomHex(6) + ".jpg");
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int tasks = 20, images = 3;
  int64_t kib = 1024, rateKib = 4096;
  std::vector<int> limits = {2, 4};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], v = argv[i + 1];
    if (flag == "--tasks") tasks = std::stoi(v);
    else if (flag == "--images") images = std::stoi(v);
    else if (flag == "--kib") kib = std::stoll(v);
    else if (flag == "--rate-kib") rateKib = std::stoll(v);
    else if (flag == "--limits") {
      limits.clear();
      std::stringstream ss(v);
      for (std::string part; std::getline(ss, part, ',');) limits.push_back(std::stoi(part));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  std::string tmpl = (fs::temp_directory_path() / "velloran-submit-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no keyring needed for a throwaway sign-in

  devservice::DevService svc;
  if (auto st = svc.start(0); !st.ok()) {
    std::fprintf(stderr, "dev service: %s\n", st.error().message().c_str());
    return 1;
  }
  devservice::UploadKnob knob;
  knob.bytesPerSecond = rateKib * 1024;
  svc.knobs().setUploadKnob(knob);
  const int files = tasks * images;
  std::printf("%d files of %lld KiB, each upload body read at %lld KiB/s\n", files, static_cast<long long>(kib),
              static_cast<long long>(rateKib));

  // One by one, through the same upload code.
  relay::Client one(svc.url());
  if (!one.signIn().Login(base::Context::background(), "demo", "demo-pass-123").ok()) return 1;
  Clock::duration sum{};
  for (int i = 0; i < files; ++i) {
    const std::string f = freshFile(dir, static_cast<size_t>(kib) * 1024);
    const auto t0 = Clock::now();
    if (auto id = one.uploads().UploadAsset(base::Context::background(), f); !id.ok()) {
      std::fprintf(stderr, "upload: %s\n", id.error().message().c_str());
      return 1;
    }
    sum += Clock::now() - t0;
  }
  std::printf("one by one: sum of %d single uploads %.2f s (%.3f s each)\n", files, seconds(sum),
              seconds(sum) / files);

  svc.stop();

  for (int limit : limits) {
    // A fresh service each round: the account's balance covers one round of jobs.
    devservice::DevService svc;
    if (auto st = svc.start(0); !st.ok()) return 1;
    svc.knobs().setUploadKnob(knob);
    svc.knobs().patchPolicy(base::Json{{"upload", {{"concurrency", limit}}}});
    Quiet quiet;
    const fs::path data = dir / ("data-" + std::to_string(limit));
    app::App a(std::make_unique<relay::Client>(svc.url()), data, false);
    a.Startup(&quiet);
    if (!a.account().Login("demo", "demo-pass-123").OK) return 1;
    a.models().refresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the history merge sign-in starts
    std::vector<int> ids;
    for (int t = 0; t < tasks; ++t) {
      app::SubmitRequest r;
      r.Prompt = "bench task " + std::to_string(t);
      r.Model = "vl-orin-2";
      for (int k = 0; k < images; ++k) r.Images.push_back(freshFile(dir, static_cast<size_t>(kib) * 1024));
      ids.push_back(a.commands().CreateTask(r));
    }
    const auto t0 = Clock::now();
    for (int id : ids) {
      if (auto st = a.submitter().SubmitTask(id); !st.ok()) {
        std::fprintf(stderr, "submit: %s\n", st.error().message().c_str());
        return 1;
      }
    }
    int failed = 0;
    for (bool done = false; !done;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      done = true;
      for (int id : ids) {
        auto t = a.tasks().Get(id);
        if (t && t->Run.submitting) done = false;
      }
    }
    const double took = seconds(Clock::now() - t0);
    std::string why;
    for (int id : ids) {
      const auto t = a.tasks().Get(id);
      if (t->TaskID.empty()) ++failed, why = t->ErrorMsg;
    }
    const auto c = svc.knobs().uploadCounters();
    std::printf("%d tasks submitted at once, upload limit %d: %.2f s until every task has its job "
                "(%.2fx the one-by-one sum); peak uploads in flight %lld; %d without a job\n",
                tasks, limit, took, took / seconds(sum), static_cast<long long>(c.peakInFlight), failed);
    if (failed) std::printf("  for instance: %s\n", why.c_str());
    a.Shutdown();
    svc.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
