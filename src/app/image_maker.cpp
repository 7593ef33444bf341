/*
 * Turns a text prompt into a PNG-named file in the asset folder. The request is checked against
 * the policy, the service generates the image and answers with its address, and a separate plain
 * client streams that address to disk. The response callbacks create and fill the file and record
 * in local variables why they stopped; the code after the transfer reads those to choose the error
 * and to remove an unfinished file. A result is returned only after the file has been closed
 * without error.
 */
#include "app/image_maker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>

#include "base/context.h"
#include "base/text.h"

namespace velloran::app {

namespace fs = std::filesystem;
using base::Context;
using base::Error;
using base::Json;

// Only a value that is not an object is refused here. A field without a string becomes empty, and
// GenerateImage decides what that means: an empty prompt is an error, an empty dir selects the
// asset folder.
base::Result<ImageGenRequest> ImageGenRequest::fromJson(const Json& j) {
  if (!j.is_object()) return Error("image request: expected an object");
  ImageGenRequest r;
  r.prompt = base::optString(j, "prompt").value_or("");
  r.dir = base::optString(j, "dir").value_or("");
  r.name = base::optString(j, "name").value_or("");
  r.resolution = base::optString(j, "resolution").value_or("");
  return r;
}

// Reduces a wished name to letters, digits, '_' and '-', so it holds no path separator. "shots/cat
// 1.PNG" loses its known extension and becomes "shots_cat_1"; "v1.2" has no image extension and
// becomes "v1_2". A name with nothing but replaced characters and underscores falls back to "t2i".
std::string imageBaseName(std::string_view name) {
  std::string base = base::trimSpace(name);
  const size_t slash = base.find_last_of('/');
  const size_t dot = base.rfind('.');
  // A dot before the last slash belongs to a folder, not to an extension: in "a.png/cat" nothing
  // is cut off.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string ext = base::toLowerASCII(base.substr(dot));
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".gif") base.resize(dot);
  }
  static const RE2 kOther(R"([^\p{L}\p{Nd}_-])");
  RE2::GlobalReplace(&base, kOther, "_");
  const size_t first = base.find_first_not_of('_');
  if (first == std::string::npos) return "t2i";
  base = base.substr(first, base.find_last_not_of('_') - first + 1);
  return base::utf8Truncate(base, 40);
}

// Tries "cat.png", then "cat_2.png" up to "cat_50.png". O_EXCL makes the test and the creation one
// step, so an existing file is never overwritten even when two calls race for a name. Only EEXIST
// moves on to the next number. The caller owns the returned descriptor and must close it.
base::Result<std::pair<fs::path, int>> createImageFile(const fs::path& folder, std::string_view wished) {
  const std::string base = imageBaseName(wished);
  for (int n = 1; n <= 50; ++n) {
    const fs::path p = folder / (n == 1 ? base + ".png" : base + "_" + std::to_string(n) + ".png");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::make_pair(p, fd);
    if (errno != EEXIST) return base::storageFault(Error::fromErrno(errno, "create " + p.string()), folder.string());
  }
  return Error("同名图片过多");
}

ImageMaker::ImageMaker(relay::Images& images, const relay::PolicyStore& policy, AssetLibrary& assets,
                       const base::Context& life)
    : images_(images), policy_(policy), assets_(assets), life_(life) {
  relay::HttpClientConfig c;
  c.edgeDial = false;
  c.acceptEncoding = false;
  plain_ = std::make_shared<relay::HttpClient>(c);
}

base::Result<ImageGenResult> ImageMaker::GenerateImage(const ImageGenRequest& req) {
  const std::string prompt = base::trimSpace(req.prompt);
  if (prompt.empty()) return Error("生图提示词不能为空");
  // One copy serves the whole call, so model, size and timeouts come from the same policy even if
  // the store changes meanwhile.
  const relay::ClientPolicy policy = policy_.current();
  if (!policy.ImageEnabled()) return Error("文生图功能已关闭");
  const std::string model = policy.ImageModelFor(req.resolution);

  std::string dir = base::trimSpace(req.dir);
  if (dir.empty()) {
    auto ensured = assets_.EnsureAssetDir();
    if (!ensured) return ensured.error();
    dir = *ensured;
  }
  const fs::path folder = assets_.resolve(dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::withCause("素材目录不可写：" + ec.message(), Error::fromErrno(ec.value(), folder.string()));

  // This budget covers generation and download together. The download's context is its child and
  // gets the shorter of its own timeout and what is left here, which is why cancel() waits until
  // the transfer is over.
  auto [ctx, cancel] = Context::withTimeout(life_, policy.ImageTimeout());
  auto url = images_.GenerateImage(ctx, model, prompt, policy.ImageSize());
  if (!url) {
    cancel();
    return url.error();
  }
  // Only the web's own schemes: an address from the service must not reach a local file or another
  // protocol.
  const std::string lower = base::toLowerASCII(*url);
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
    cancel();
    return Error("图片地址无效");
  }

  auto [dl, dlCancel] = Context::withTimeout(ctx, policy.ImageDownloadTimeout());
  std::optional<std::pair<fs::path, int>> file;
  std::optional<Error> fileErr, writeErr;
  int64_t written = 0;
  bool tooLarge = false;
  relay::HttpRequest get;
  get.url = *url;
  // The file is created only for a 200, so an error page from the server leaves nothing in the
  // folder.
  get.onResponse = [&](const relay::HttpResponse& r) {
    if (r.status != 200) return false;
    auto created = createImageFile(folder, req.name);
    if (!created) {
      fileErr = created.error();
      return false;
    }
    file = *created;
    return true;
  };
  get.onBody = [&](std::string_view piece) {
    if (!file) return false;
    // Tested before writing, so the file never exceeds the limit; a piece that reaches it exactly
    // is still accepted.
    if (written + static_cast<int64_t>(piece.size()) > kGeneratedImageMax) {
      tooLarge = true;
      return false;
    }
    // write may take only part of a piece, so the rest is offered again until none is left.
    while (!piece.empty()) {
      const ssize_t n = ::write(file->second, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        writeErr = base::storageFault(Error::fromErrno(errno, "write"), folder.string());
        return false;
      }
      written += n;
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  auto resp = plain_->Do(dl, get);
  dlCancel();
  cancel();
  // Whatever went wrong after the file was made, it goes: nothing cut short stays in the folder.
  auto discard = [&](Error e) -> base::Result<ImageGenResult> {
    if (file) {
      if (file->second >= 0) ::close(file->second);
      fs::remove(file->first, ec);
    }
    return e;
  };
  // The callbacks' own reasons are tested before a failed response once a file exists: a callback
  // that stops the transfer can make the response fail as well, and an oversized image would then
  // be reported as a cut-off body.
  if (fileErr) return Error::withCause("保存图片失败：" + fileErr->message(), *fileErr);
  if (!resp && !file) return Error::withCause("下载生成的图片失败", resp.error());
  if (resp && resp->status != 200) return Error("下载生成的图片失败：" + std::to_string(resp->status));
  if (tooLarge) return discard(Error("生成的图片过大（超过 64 MiB），未保存"));
  if (writeErr) return discard(Error::withCause("保存图片失败：" + writeErr->message(), *writeErr));
  // The 200 had come (the file was made): a body cut short is a copy that failed.
  if (!resp) return discard(Error::withCause("保存图片失败", resp.error()));
  // A 200 without a single body byte: an image of nothing.
  if (!file) return Error("生成的图片为空");
  const int fd = file->second;
  file->second = -1;
  // A delayed write error can surface only at close, so the image does not count as saved before
  // this succeeds. The error is built before the removal, which may change errno.
  if (::close(fd) != 0) {
    const Error e = base::storageFault(Error::fromErrno(errno, "close"), folder.string());
    fs::remove(file->first, ec);
    return Error::withCause("保存图片失败：" + e.message(), e);
  }
  // Fewer than 1024 bytes is treated as no image: 1023 is removed, 1024 is kept.
  if (written < 1024) {
    fs::remove(file->first, ec);
    return Error("生成的图片为空");
  }
  return ImageGenResult{file->first.string(), *url};
}

}  // namespace velloran::app
