// Content types: by file extension first, by the first bytes when the extension says nothing.
#pragma once

#include <string>
#include <string_view>

namespace velloran::base {

// The type for a file name's extension (case-insensitive), or empty when unknown.
std::string mimeTypeByExtension(std::string_view fileName);
// A type guessed from up to the first 512 bytes of content; never empty.
std::string sniffContentType(std::string_view head);

}  // namespace velloran::base
