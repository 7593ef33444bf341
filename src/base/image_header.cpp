/*
 * Reads a picture's size from its first bytes and checks type by extension or signature. imageSize
 * tests a 32-byte prefix for PNG, then GIF, where the size sits at fixed offsets, and only for
 * JPEG goes back to the stream to walk its segments. The two extension functions are independent
 * of it and compare exactly, so the extension must already be lower case with its dot.
 */
#include "base/image_header.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace velloran::base {

namespace {
uint32_t be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
uint32_t be32(const unsigned char* p) {
  // Each byte is widened first: shifting a promoted int left by 24 could overflow it.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

std::optional<std::pair<int, int>> imageSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char head[32] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const std::streamsize n = in.gcount();
  // Signature, chunk length and IHDR tag take 16 bytes; width and height follow, four each.
  if (n >= 24 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0) {
    return std::make_pair(static_cast<int>(be32(head + 16)), static_cast<int>(be32(head + 20)));
  }
  if (n >= 10 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)) {
    // GIF stores the low byte first: 0x80 0x02 is 640.
    return std::make_pair(head[6] | (head[7] << 8), head[8] | (head[9] << 8));
  }
  if (n >= 4 && head[0] == 0xFF && head[1] == 0xD8) {
    // Walk the markers to the first start-of-frame; a header is small, so read a bounded prefix.
    in.clear();
    // A file under 32 bytes left the stream failed, so its state is cleared before seeking past
    // the first marker.
    in.seekg(2);
    for (int guard = 0; guard < 4096 && in; ++guard) {
      int c = in.get();
      if (c != 0xFF) return std::nullopt;
      int marker;
      do {
        // Repeated 0xFF bytes are padding before the marker code.
        marker = in.get();
      } while (marker == 0xFF);
      if (marker == EOF) return std::nullopt;
      // These markers carry no length field.
      if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
      unsigned char len[2];
      if (!in.read(reinterpret_cast<char*>(len), 2)) return std::nullopt;
      const uint32_t segLen = be16(len);
      if (segLen < 2) return std::nullopt;
      const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        unsigned char f[5];
        if (!in.read(reinterpret_cast<char*>(f), 5)) return std::nullopt;
        // Sample precision comes first, then height, then width.
        return std::make_pair(static_cast<int>(be16(f + 3)), static_cast<int>(be16(f + 1)));
      }
      // The length counts its own two bytes: 16 leaves 14 to skip.
      in.seekg(segLen - 2, std::ios::cur);
    }
  }
  return std::nullopt;
}

std::string imageMimeByExt(std::string_view ext) {
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".webp") return "image/webp";
  return "";
}

bool imageMagicMatches(std::string_view ext, std::string_view b) {
  if (ext == ".jpg" || ext == ".jpeg") return b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF";
  if (ext == ".png") return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  if (ext == ".webp") return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP";
  return false;
}

}  // namespace velloran::base
