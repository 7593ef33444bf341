// Asset previews as the pages ask for them, through the bound-method table.
//
//   velloran-thumbs gen DIR          a corpus: 140 JPEG photos 4000 × 3000, 50 PNG 1920 × 1080 with
//                                    transparency, 10 small GIFs (each file under 8 MiB)
//   velloran-thumbs run DIR [N]      GetAssetPreview of every picture in DIR, N calls at a time
//                                    (default 8); then every one again (answered from the cache);
//                                    prints wall time and the process's peak RSS
//   velloran-thumbs list N           ListAssets of a folder of N files, best and median of 20
#include <gif_lib.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"

using Clock = std::chrono::steady_clock;
using velloran::base::Json;
namespace fs = std::filesystem;

namespace {

// Events are dropped here, since only the answers of method calls are measured.
struct NoWindow : velloran::app::WindowShell {
  void emit(const std::string&, const Json&) override {}
  velloran::base::Result<std::vector<velloran::app::Screen>> screens() override {
    return velloran::base::Error("none");
  }
  void setSize(int, int) override {}
  void center() override {}
  void quit() override {}
};

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ru_maxrss is in KiB on Linux and is a high-water mark: it never falls, so the moment it is read
// decides which work it covers.
long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void writeFile(const fs::path& p, const unsigned char* data, size_t n) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Something like a photograph: smooth light, a few structures, fine grain.
void photo(std::vector<unsigned char>& px, int w, int h, int seed) {
  // The sequence depends on the seed alone, so the same index gives the same pixels on every run.
  // JPEGs use seeds 0 to 139 and PNGs 200 to 249, so no two pictures share one.
  uint32_t r = 2654435761u * (seed + 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, shifted to -8 to 7. All three channels get the same grain,
      // so it changes brightness more than hue.
      const int grain = static_cast<int>(r >> 28) - 8;
      const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      const double wave = 40 * std::sin(fx * (9 + seed % 7) + fy * 5) * std::cos(fy * (7 + seed % 5));
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      // The wave stays within 40 either way, so red runs from about 42 to 237 and the clamp is
      // only a guard should the constants change.
      p[0] = static_cast<unsigned char>(std::clamp(static_cast<int>(90 + 100 * fx + wave) + grain, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(static_cast<int>(120 + 60 * fy - wave) + grain, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(static_cast<int>(160 - 80 * fx * fy + wave / 2) + grain, 0, 255));
    }
  }
}

// File names depend only on the index, so generating again into the same folder overwrites the
// earlier corpus instead of adding to it.
int generate(const fs::path& dir) {
  fs::create_directories(dir);
  tjhandle tj = tjInitCompress();
  // Sized for the largest picture and reused by the PNG loop, whose 1920 × 1080 pixels fill only
  // the front of it.
  std::vector<unsigned char> px(4000u * 3000u * 3);
  for (int i = 0; i < 140; ++i) {
    photo(px, 4000, 3000, i);
    // A null buffer makes tjCompress2 allocate the output itself, so each round has to release it
    // with tjFree.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, px.data(), 4000, 0, 3000, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0);
    char name[32];
    std::snprintf(name, sizeof name, "photo_%03d.jpg", i);
    writeFile(dir / name, buf, size);
    tjFree(buf);
  }
  tjDestroy(tj);

  std::vector<unsigned char> rgba(1920u * 1080u * 4);
  for (int i = 0; i < 50; ++i) {
    photo(px, 1920, 1080, 200 + i);
    for (size_t k = 0; k < 1920u * 1080u; ++k) {
      std::copy_n(&px[k * 3], 3, &rgba[k * 4]);
      // Rows are packed without padding, so the remainder is the column: pixel 2000 is column 80
      // of the second row, in the clear band.
      const size_t x = k % 1920;
      rgba[k * 4 + 3] = static_cast<unsigned char>(x < 640 ? 0 : x < 1280 ? 128 : 255);  // clear, half, opaque
    }
    png_image img{};
    // libpng's simplified API checks this field, so it must be set before the write call.
    img.version = PNG_IMAGE_VERSION;
    img.width = 1920;
    img.height = 1080;
    img.format = PNG_FORMAT_RGBA;
    char name[32];
    std::snprintf(name, sizeof name, "shot_%03d.png", i);
    png_image_write_to_file(&img, (dir / name).c_str(), 0, rgba.data(), 0, nullptr);
  }

  for (int i = 0; i < 10; ++i) {
    const int w = 480, h = 360;
    char name[32];
    std::snprintf(name, sizeof name, "anim_%03d.gif", i);
    int err = 0;
    GifFileType* gif = EGifOpenFileName((dir / name).c_str(), false, &err);
    ColorMapObject* cmap = GifMakeMapObject(256, nullptr);
    for (int c = 0; c < 256; ++c) cmap->Colors[c] = {static_cast<GifByteType>(c), static_cast<GifByteType>(255 - c),
                                                     static_cast<GifByteType>((c * 7) & 255)};
    // giflib expects this order: the screen descriptor once, then for each frame an image
    // descriptor followed by exactly h lines of w pixels.
    EGifPutScreenDesc(gif, w, h, 8, 0, cmap);
    std::vector<GifPixelType> line(w);
    for (int f = 0; f < 3; ++f) {
      EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
      for (int y = 0; y < h; ++y) {
        // The mask keeps the index inside the 256-colour map: x 479, y 359, frame 2, file 9 gives
        // 959, stored as 191. Each frame moves the stripes by 20.
        for (int x = 0; x < w; ++x) line[x] = static_cast<GifPixelType>((x + y + f * 20 + i * 9) & 255);
        EGifPutLine(gif, line.data(), w);
      }
    }
    EGifCloseFile(gif, &err);
    // The screen descriptor took its own copy of the map, so this one is still ours to free.
    GifFreeMapObject(cmap);
  }
  return 0;
}

// The shell is static because the App keeps running after this returns and was given a pointer to
// it. The relay address is on loopback, so no remote service is involved.
velloran::app::App& startApp(const fs::path& dataDir) {
  static NoWindow shell;
  auto* app = new velloran::app::App(std::make_unique<velloran::relay::Client>("http://127.0.0.1:9"), dataDir, false);
  app->Startup(&shell);
  return *app;  // kept: the App is never destroyed under its workers
}

// Returns 0 only if every file gave a JPEG preview in the first pass, so a stray file of another
// kind in the folder can turn the exit code to 1.
int run(const fs::path& dir, int concurrency) {
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir)) files.push_back(fs::absolute(e.path()).string());
  // Directory iteration order is unspecified; sorting makes runs over the same folder comparable.
  std::sort(files.begin(), files.end());
  const fs::path data = fs::temp_directory_path() / ("velloran-thumbs-" + std::to_string(::getpid()));
  velloran::app::App& app = startApp(data);

  std::atomic<size_t> next{0};
  std::atomic<int> empty{0};
  auto pass = [&] {
    next = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < concurrency; ++t) {
      workers.emplace_back([&] {
        // Each fetch-and-add hands an index to one worker. Every worker overshoots once to learn
        // that the work is gone: 200 files and 8 workers leave `next` at 208.
        for (size_t i; (i = next++) < files.size();) {
          // Encoded, as the bridge sends it to the page.
          auto r = app.methods().callEncoded("GetAssetPreview", Json::array({files[i]}));
          // The result is already JSON text, so the data URL starts after a quote character.
          if (!r || !r->ok() || (*r)->rfind("\"data:image/jpeg", 0) != 0) ++empty;
        }
      });
    }
    for (auto& w : workers) w.join();
  };
  auto t0 = Clock::now();
  pass();
  const double cold = seconds(t0);
  // Read before the cached round, so the peak covers startup and the first pass only.
  const long rss = peakRssKiB();
  // Each picture once more, unchanged: the cache answers.
  std::vector<double> hits;
  // One call at a time, unlike the first pass, so these are latencies without contention between
  // workers.
  for (const std::string& f : files) {
    auto s = Clock::now();
    (void)app.methods().callEncoded("GetAssetPreview", Json::array({f}));
    hits.push_back(seconds(s) * 1e3);
  }
  std::sort(hits.begin(), hits.end());
  std::printf("velloran GetAssetPreview: %zu files, %d at a time: %.3f s, peak RSS %ld KiB, %d without a JPEG thumbnail\n",
              files.size(), concurrency, cold, rss, empty.load());
  std::printf("velloran GetAssetPreview again (cached): median %.3f ms, max %.3f ms\n", hits[hits.size() / 2],
              hits.back());
  std::error_code ec;
  fs::remove_all(data, ec);
  return empty.load() == 0 ? 0 : 1;
}

int list(int n) {
  const fs::path data = fs::temp_directory_path() / ("velloran-list-" + std::to_string(::getpid()));
  const fs::path folder = data / "many";
  fs::create_directories(folder);
  static const char* kExt[] = {".jpg", ".png", ".mp4", ".mp3", ".txt"};
  for (int i = 0; i < n; ++i) {
    char name[32];
    // Scatters the numbers so that files are not created in name order. With n = 10000 every
    // number appears once: file 1 is asset_07919.png, file 2 asset_05838.mp4.
    std::snprintf(name, sizeof name, "asset_%05d%s", (i * 7919) % n, kExt[i % 5]);
    // One byte is enough, since listing is timed here and not decoding.
    std::ofstream(folder / name).put('x');
  }
  velloran::app::App& app = startApp(data);
  // The folder has to be chosen first; ListAssets takes no argument that names one.
  if (!app.methods().call("ChooseAssetDir", Json::array({folder.string()}))->ok()) return 1;
  std::vector<double> ms;
  size_t listed = 0;
  for (int i = 0; i < 20; ++i) {
    auto s = Clock::now();
    auto r = app.methods().callEncoded("ListAssets", Json::array());
    ms.push_back(seconds(s) * 1e3);
    // Counted after the time is taken. A brace stands for a file only as long as each entry is one
    // flat object; the generated names contain none.
    listed = static_cast<size_t>(std::count((*r)->begin(), (*r)->end(), '{'));
  }
  std::sort(ms.begin(), ms.end());
  // Of 20 sorted samples this median is entry 10, the upper of the middle two.
  std::printf("velloran ListAssets: %d files (%zu media): best %.2f ms, median %.2f ms\n", n, listed, ms[0], ms[ms.size() / 2]);
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 3) return generate(argv[2]);
  if (cmd == "run" && argc >= 3) return run(argv[2], argc > 3 ? std::atoi(argv[3]) : 8);
  if (cmd == "list") return list(argc > 2 ? std::atoi(argv[2]) : 10000);
  // Reached also when gen or run lacks its folder; exit code 2 keeps wrong usage apart from a
  // failed run's 1.
  std::fprintf(stderr, "usage: velloran-thumbs gen DIR | run DIR [N] | list [N]\n");
  return 2;
}
