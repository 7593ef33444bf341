// HTTP file-serving semantics, written once for every local route that answers with a file or a
// blob: content type (by extension, else sniffed), Last-Modified, the conditional headers
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), single and multiple
// byte ranges (206 / 416) and HEAD. It decides what to send; the server adapter streams it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velloran::shell {

// Random access to the bytes being served.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual int64_t size() const = 0;
  // Reads up to n bytes at offset; 0 only at the end.
  virtual base::Result<size_t> readAt(int64_t offset, char* buf, size_t n) = 0;
};

class MemorySource : public ContentSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  base::Result<size_t> readAt(int64_t offset, char* buf, size_t n) override;

 private:
  std::string data_;
};

// A view of bytes that outlive the source (the pages built into the executable).
class StaticSource : public ContentSource {
 public:
  explicit StaticSource(std::string_view data) : data_(data) {}
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  base::Result<size_t> readAt(int64_t offset, char* buf, size_t n) override;

 private:
  std::string_view data_;
};

class FileSource : public ContentSource {
 public:
  // Opens a regular file; a folder or anything else is an error.
  static base::Result<std::unique_ptr<FileSource>> open(const std::string& path);
  ~FileSource() override;
  int64_t size() const override { return size_; }
  std::time_t modTime() const { return mtime_; }
  base::Result<size_t> readAt(int64_t offset, char* buf, size_t n) override;

 private:
  FileSource(int fd, int64_t size, std::time_t mtime) : fd_(fd), size_(size), mtime_(mtime) {}
  int fd_;
  int64_t size_;
  std::time_t mtime_;
};

struct ServeRequest {
  std::string method;  // "GET", "HEAD", ...
  std::function<std::string(const char* name)> header;  // empty when absent
};

// One piece of the body: literal bytes followed by a span of the source.
struct BodyPart {
  std::string prefix;
  int64_t offset = 0;
  int64_t length = 0;
};

struct ServeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<BodyPart> parts;  // empty: no body from the source
  std::string trailer;          // literal bytes after the parts (multipart's closing boundary)
  std::string text;             // a plain-text body for errors
  int64_t contentLength = 0;
  bool headOnly = false;        // HEAD: headers and length only

  std::string header(const std::string& name) const;
};

// `name` gives the content type by extension; `modTime` 0 means unknown (no Last-Modified, no
// date conditions). `contentType` given by the caller wins over both.
ServeResponse serveContent(const ServeRequest& req, std::string_view name, std::time_t modTime,
                           ContentSource& src, std::string contentType = "");

// Writes the body of `resp` to `sink` in pieces, reading the spans from `src`.
base::Status streamBody(const ServeResponse& resp, ContentSource& src,
                        const std::function<bool(const char*, size_t)>& sink);

}  // namespace velloran::shell
