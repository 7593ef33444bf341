/*
 * Streams one GET into an open file and sorts the result into an outcome. In fetchIntoFile, accept
 * decides from the headers whether the body is wanted; each piece is then trimmed by limit, next
 * by claim, and written with pwrite, which leaves the descriptor's own position alone.
 * rangedAttempt sets up such a fetch for one range and tests its flags in a fixed order. The
 * callbacks capture locals by reference, so they must not run after client.Do returns.
 */
#include "relay/transfer/file_fetch.h"

#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "relay/answers.h"
#include "relay/scrub.h"
#include "relay/transfer/download.h"

namespace velloran::relay {

using base::Error;

std::vector<std::pair<std::string, std::string>> mergeHeaders(
    std::vector<std::pair<std::string, std::string>> base, const std::map<std::string, std::string>& extra) {
  for (const auto& [k, v] : extra) {
    const std::string lk = base::toLowerASCII(k);
    // A replaced header moves to the end of the list, under the spelling used in extra.
    std::erase_if(base, [&](const auto& h) { return base::toLowerASCII(h.first) == lk; });
    base.emplace_back(k, v);
  }
  return base;
}

FileFetch fetchIntoFile(const base::Context& ctx, HttpClient& client, const FileFetchRequest& r) {
  FileFetch out;
  HttpRequest req;
  req.url = r.url;
  req.headers = r.headers;
  req.onResponse = [&](const HttpResponse& resp) {
    out.accepted = r.accept(resp);
    // True even for a refused answer, so that onBody can still collect its error message.
    return true;
  };
  req.onBody = [&](std::string_view piece) {
    if (!out.accepted) {
      // An error answer: its first bytes carry the message, the rest is not read.
      const size_t room = 512 - std::min<size_t>(512, out.resp.body.size());
      out.resp.body.append(piece.substr(0, room));
      return piece.size() <= room;
    }
    bool stop = false;
    // With limit 100 and 90 written, a piece of 30 keeps 10 and sets overflow; a body ending
    // exactly at the limit does not.
    if (r.limit >= 0 && out.written + static_cast<int64_t>(piece.size()) > r.limit) {
      // Bytes past what was asked for belong to someone else's range: never written.
      piece = piece.substr(0, static_cast<size_t>(r.limit - out.written));
      out.overflow = true;
      stop = true;
    }
    if (r.claim) {
      // Asked after the limit has trimmed the piece, so it concerns only bytes inside the range.
      // If it grants 40 of 100, those 40 are written, 60 count as discarded and the transfer
      // stops.
      const int64_t mine = std::clamp<int64_t>(r.claim(r.offset + out.written, static_cast<int64_t>(piece.size())), 0,
                                               static_cast<int64_t>(piece.size()));
      if (mine < static_cast<int64_t>(piece.size())) {
        out.discarded += static_cast<int64_t>(piece.size()) - mine;
        piece = piece.substr(0, static_cast<size_t>(mine));
        out.cut = true;
        stop = true;
      }
    }
    // pwrite may take only part of a piece; wrote is called for each part once it is in the file.
    while (!piece.empty()) {
      const int64_t at = r.offset + out.written;
      const ssize_t n = ::pwrite(r.fd, piece.data(), piece.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.writeErr = Error::fromErrno(errno, "write");
        return false;
      }
      out.written += n;
      piece.remove_prefix(static_cast<size_t>(n));
      if (r.wrote) r.wrote(at, n);
    }
    return !stop;
  };
  auto resp = client.Do(ctx, req);
  if (!resp) {
    out.transportErr = resp.error();
    return out;
  }
  // Set aside because the assignment below replaces the whole response, including the body onBody
  // collected.
  std::string keptBody = std::move(out.resp.body);
  out.resp = std::move(*resp);
  out.resp.body = std::move(keptBody);
  // A response with no body at all never reached onResponse.
  if (out.written == 0 && out.resp.body.empty() && r.accept) out.accepted = r.accept(out.resp);
  return out;
}

RangedAttempt rangedAttempt(const base::Context& ctx, HttpClient& client, const RangedRequest& r) {
  FileFetchRequest f;
  f.url = r.url;
  f.headers = mergeHeaders({{"Accept", "application/octet-stream"},
                            {"Range", "bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last)}},
                           r.headers);
  f.fd = r.fd;
  f.offset = r.first;
  // Both ends are inclusive: 0 to 99 is 100 bytes. last must not fall below first - 1, since a
  // limit under zero means no limit.
  f.limit = r.last - r.first + 1;
  f.wrote = r.wrote;
  f.claim = r.claim;
  f.accept = [&](const HttpResponse& resp) {
    if (resp.status != 206) return false;
    auto cr = parseContentRange(resp.header("content-range"));
    // Only the start has to match; a body longer or shorter than the range is caught later as
    // kOverflow or kShort.
    return cr && cr->first == r.first;
  };
  FileFetch got = fetchIntoFile(ctx, client, f);
  RangedAttempt out;
  out.written = got.written;
  out.discarded = got.discarded;
  out.status = got.resp.status;
  auto fail = [&](RangedOutcome o, Error e) {
    out.outcome = o;
    out.err = std::move(e);
    return out;
  };
  if (!got.accepted) {
    if (got.transportErr) return fail(RangedOutcome::kTransport, SafeErr(*got.transportErr, r.unreachable));
    if (got.resp.status == 206) return fail(RangedOutcome::kWrongRange, Error::api(502, "", "服务器返回的数据区间不匹配"));
    return fail(RangedOutcome::kAPIError, Error::api(parseError(got.resp.status, got.resp.body)));
  }
  const Error wrongLength = Error::api(502, "", "服务器返回的数据长度不符");
  // Checked before the write error: bytes from a source that overran the range are not counted.
  if (got.overflow) return fail(RangedOutcome::kOverflow, wrongLength);
  if (got.writeErr) return fail(RangedOutcome::kWriteError, *got.writeErr);
  // A cut range counts as complete though it is shorter than the limit, so this must come before
  // the length check. It also precedes the transport error, so a stop made by onBody itself is not
  // taken for a network failure.
  if (got.cut) return out;
  if (got.transportErr) return fail(RangedOutcome::kTransport, SafeErr(*got.transportErr, r.unreachable));
  if (got.written != f.limit) return fail(RangedOutcome::kShort, wrongLength);
  return out;
}

}  // namespace velloran::relay
