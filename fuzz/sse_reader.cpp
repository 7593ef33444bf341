// The storyboard's event stream: lines may arrive cut anywhere, so the same bytes fed in any
// pieces must give the same content and the same ending as one piece. The first byte sets the
// sizes of the pieces.
#include "relay/storyboard.h"
#include "fuzz_input.h"

using namespace velloran;

namespace {
struct Outcome {
  bool ok;
  std::string content, error;
  bool service;
};

Outcome run(std::string_view stream, size_t step) {
  relay::StreamedContent s;
  bool ok = true;
  size_t at = 0;
  // Pieces of 1..step bytes, growing and shrinking, so cuts fall inside "\r\n" and "data: " too.
  for (size_t k = 0; ok && at < stream.size(); ++k) {
    const size_t n = std::min(stream.size() - at, 1 + (k * 7) % step);
    ok = s.feed(stream.substr(at, n));
    at += n;
  }
  if (ok) ok = s.finish();
  return {ok, s.content(), s.error() ? s.error()->message() : "", s.serviceError()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = run(stream, stream.size() + 1);
  const Outcome pieces = run(stream, step);
  VL_FUZZ_CHECK(whole.ok == pieces.ok);
  VL_FUZZ_CHECK(whole.content == pieces.content);
  VL_FUZZ_CHECK(whole.error == pieces.error);
  VL_FUZZ_CHECK(whole.service == pieces.service);
  return 0;
}
