// Image dimensions from the file header alone (PNG, JPEG, GIF), without decoding any pixels.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velloran::base {

// (width, height), or nothing when the file is not a readable PNG, JPEG or GIF.
std::optional<std::pair<int, int>> imageSize(const std::string& path);

}  // namespace velloran::base
