// Image dimensions from the file header alone (PNG, JPEG, GIF), without decoding any pixels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velloran::base {

// (width, height), or nothing when the file is not a readable PNG, JPEG or GIF.
std::optional<std::pair<int, int>> imageSize(const std::string& path);

// By the extension (lower case, with its dot): image/jpeg, image/png, image/gif, image/bmp,
// image/webp; empty for anything else.
std::string imageMimeByExt(std::string_view ext);
// Whether the bytes begin as a picture of that extension must (JPEG, PNG, WebP; others never do).
bool imageMagicMatches(std::string_view ext, std::string_view bytes);

}  // namespace velloran::base
