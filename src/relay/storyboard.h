// Storyboard parsing: a script goes to one of the service's storyboard models through the streamed
// chat completion, and the deltas of the answer are assembled into the storyboard's JSON text. The
// answer is read as it arrives (parsing a long script takes minutes) and only the assembled
// content is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "relay/transport.h"

namespace velloran::relay {

// The model for a duration mode (trimmed; empty: "smart") and a quality (compared as given).
std::string storyboardModel(const std::string& durationMode, const std::string& quality);

// The reader of the streamed answer: bytes in, content out. Lines are split on "\n" (a "\r"
// before it is dropped); only lines beginning with "data: " count; an empty payload and "[DONE]"
// are skipped, a payload that is not JSON too; a chunk with `error` ends the stream with its
// message; every other chunk adds the `delta.content` of its choices in order.
class StreamedContent {
 public:
  static constexpr size_t kFirstLine = 64 * 1024;
  static constexpr size_t kLongestLine = 8 * 1024 * 1024;

  // False once the stream has failed (see error()); nothing more is read then.
  bool feed(std::string_view bytes);
  // The last line, when the stream ends without a final newline.
  bool finish();

  const std::string& content() const { return content_; }
  const std::optional<base::Error>& error() const { return error_; }
  // Whether the failure is the service's own error chunk (the others are read failures).
  bool serviceError() const { return serviceError_; }

 private:
  bool line(std::string_view l);

  std::string pending_;
  std::string content_;
  std::optional<base::Error> error_;
  bool serviceError_ = false;
};

// The storyboard of a script, assembled from the streamed chat completion (generation API, on the
// transport's stream client).
class Storyboard {
 public:
  explicit Storyboard(Transport& t) : t_(t) {}

  base::Result<std::string> Parse(const base::Context& ctx, const std::string& script,
                                  const std::string& durationMode, const std::string& quality);

 private:
  Transport& t_;
};

}  // namespace velloran::relay
