// The upload copy of one reference picture as a whole process, so the benchmark can time it and
// read its peak memory the same way as the tool it is compared with.
//
//   velloran-upload-copy IN.png OUT.jpg      make the copy an upload would send, keep it as OUT.jpg
//   velloran-upload-copy --photo W H OUT.png write a synthetic photo: smooth light and colour
//                                            with fine grain, which compresses like a real one
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"

namespace {

int makePhoto(int w, int h, const char* out) {
  std::FILE* f = std::fopen(out, "wb");
  if (!f) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::mt19937 rng(7);
  std::normal_distribution<float> grain(0, 3.5f);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    const float v = static_cast<float>(y) / h;
    for (int x = 0; x < w; ++x) {
      const float u = static_cast<float>(x) / w;
      const float light = 0.55f + 0.35f * std::sin(3.1f * u + 1.3f) * std::cos(2.3f * v) +
                          0.1f * std::sin(40 * u * v + 7 * u);
      const float base[3] = {200 * light + 30 * v, 170 * light + 40 * u, 120 * light + 60 * (1 - v)};
      for (int c = 0; c < 3; ++c) {
        const float s = base[c] + grain(rng);
        row[static_cast<size_t>(x) * 3 + c] = static_cast<unsigned char>(std::fmin(255, std::fmax(0, s)));
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--photo") return makePhoto(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: velloran-upload-copy IN.png OUT.jpg | --photo W H OUT.png\n");
    return 2;
  }
  auto [send, cleanup] = velloran::app::prepareUploadCopy(argv[1]);
  if (!cleanup) {
    std::fprintf(stderr, "no copy: the file goes as it is\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::rename(send, argv[2], ec);
  if (ec) std::filesystem::copy_file(send, argv[2], std::filesystem::copy_options::overwrite_existing, ec);
  cleanup();
  if (ec) return 1;
  std::printf("%s %ju bytes\n", argv[2], static_cast<uintmax_t>(std::filesystem::file_size(argv[2])));
  return 0;
}
