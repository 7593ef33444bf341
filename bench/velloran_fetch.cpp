// velloran-fetch: one file through the transfer engine, from one or more URLs of the same bytes.
//
//   velloran-fetch [--md5 HEX] [--connections N] -o OUT URL [URL...]
//
// --connections sets the most transfers at once (the policy's chunk maximum; default 16).
// Progress and speed go to standard error, and at the end the bytes each source gave and the
// bytes fetched twice. The exit status is 0 only when the file is in place
// (and matched the digest when one was given); 1 on a failed download, 2 on bad arguments.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "relay/transfer/engine.h"

using namespace velloran;

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "velloran-fetch: %s\nusage: velloran-fetch [--md5 HEX] [--connections N] -o OUT URL [URL...]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, md5, connections;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-o" || a == "--md5" || a == "--connections") && i + 1 < argc) {
      (a == "-o" ? out : a == "--md5" ? md5 : connections) = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else {
      urls.push_back(a);
    }
  }
  if (out.empty()) return usage("no output file (-o)");
  if (urls.empty()) return usage("no URL");
  if (!md5.empty() && md5.size() != 32) return usage("--md5 takes 32 hexadecimal digits");

  relay::ClientPolicy policy = relay::DefaultClientPolicy();
  if (!connections.empty()) {
    policy.Download.ChunkMax = std::atoi(connections.c_str());
    if (policy.Download.ChunkMax < 1 || policy.Download.ChunkMax > 64)
      return usage("--connections takes 1 to 64");
    policy = policy.normalized();
  }
  relay::TransferEngine engine([policy] { return policy; });
  relay::DownloadPlan plan;
  plan.FileName = out;
  plan.ExpectedMD5 = md5;
  // Every source is treated as a copy of the stored object: kept-alive connections, no
  // credentials.
  for (const auto& u : urls) plan.Sources.push_back(relay::DownloadSource{u, {}, "r2"});

  const auto started = std::chrono::steady_clock::now();
  std::mutex mu;
  bool first = true;
  auto progress = [&](int64_t done, int64_t total) {
    std::lock_guard lk(mu);
    if (first && done > 0) std::fprintf(stderr, "resuming: %lld bytes already on disk\n", static_cast<long long>(done));
    first = false;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double mib = static_cast<double>(done) / 1048576.0;
    if (total > 0) {
      std::fprintf(stderr, "\r%5.1f%%  %.1f / %.1f MiB  %.1f MiB/s   ", 100.0 * static_cast<double>(done) / static_cast<double>(total),
                   mib, static_cast<double>(total) / 1048576.0, secs > 0 ? mib / secs : 0.0);
    } else {
      std::fprintf(stderr, "\r%.1f MiB  %.1f MiB/s   ", mib, secs > 0 ? mib / secs : 0.0);
    }
  };
  relay::DownloadStats stats;
  auto n = engine.savePlan(base::Context::background(), plan, out, progress, &stats);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!n) {
    std::fprintf(stderr, "\nvelloran-fetch: %s\n", n.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "\n%lld bytes in %.3f s (%.1f MiB/s)%s\n", static_cast<long long>(*n), secs,
               static_cast<double>(*n) / 1048576.0 / secs, md5.empty() ? "" : ", digest matched");
  for (size_t i = 0; i < urls.size() && i < stats.sourceBytes.size(); ++i) {
    std::fprintf(stderr, "source %zu: %lld bytes  %s\n", i + 1, static_cast<long long>(stats.sourceBytes[i]), urls[i].c_str());
  }
  std::fprintf(stderr, "fetched twice: %lld bytes (%.2f%%), %lld takeovers, %lld renewals\n",
               static_cast<long long>(stats.fetchedTwice),
               100.0 * static_cast<double>(stats.fetchedTwice) / static_cast<double>(*n),
               static_cast<long long>(stats.takeovers), static_cast<long long>(stats.renewals));
  return 0;
}
