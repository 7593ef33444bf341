// Bytes of files that are never stored: a "file" is a seed string and a size, and any stretch of
// it is computed on demand. Tests and benchmarks can ask for gigabytes, fetch them in any order
// and check every byte against blobFill without the service or the test holding the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velloran::devservice {

// Writes the bytes at [offset, offset + len) of the content named by `seed`. The same seed and
// offset give the same bytes whatever stretch they are asked in. The content does not depend on a
// size: a file is the first `size` bytes of it.
void blobFill(const std::string& seed, int64_t offset, char* out, size_t len);

// MD5 of the first `size` bytes, lower-case hex. Remembered per (seed, size): a HEAD of a large
// object does not hash it again.
std::string blobMD5(const std::string& seed, int64_t size);

// The clip finished videos start with: the sample file kept beside the service's sources, read
// once; empty when it cannot be read (every video is then computed bytes alone).
const std::string& sampleClip();

// What a finished video holds. As a clip it is one a player decodes: the sample clip, then one ISO
// `free` box that carries the seed's computed bytes up to `size`, so every job's file is its own
// and any size works. A size too small for the clip and the box's header gets the computed bytes
// alone, as does every object that is not a clip.
struct Content {
  std::string seed;
  int64_t size = 0;
  bool clip = false;
};
void contentFill(const Content& c, int64_t offset, char* out, size_t len);
// MD5 of the whole content, lower-case hex; remembered like blobMD5.
std::string contentMD5(const Content& c);

}  // namespace velloran::devservice
