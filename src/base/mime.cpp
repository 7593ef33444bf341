/*
 * Finds a content type either from a file name or from leading bytes. The two functions do not
 * call each other: an empty answer from the name lookup tells the caller that the extension
 * settled nothing, while the byte test ends in a general text or binary type. The byte test goes
 * from specific signatures to a scan for control bytes, and the first match wins.
 */
#include "base/mime.h"

#include <cstring>
#include <utility>

#include "base/text.h"

namespace velloran::base {

std::string mimeTypeByExtension(std::string_view fileName) {
  static const std::pair<const char*, const char*> kTable[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".bmp", "image/bmp"},                  {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},                {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".otf", "font/otf"},                   {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},            {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},                  {".webm", "video/webm"},
      {".mov", "video/quicktime"},            {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"},            {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},                  {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},                  {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},                  {".flac", "audio/flac"},
      {".zip", "application/zip"},
  };
  const size_t slash = fileName.find_last_of('/');
  // Cutting at the last slash keeps a dot in a directory name from counting: "a.d/readme" has no
  // extension.
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  // Only the last dot counts, so "x.tar.gz" is looked up as ".gz", which the table lacks, and
  // gives an empty result. "A.PNG" is lowered to ".png" and matches.
  const std::string ext = toLowerASCII(base.substr(dot));
  for (const auto& [e, type] : kTable) {
    if (ext == e) return type;
  }
  return "";
}

namespace {
// substr clamps to the end, so a shorter s compares unequal instead of throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Ignores ASCII case only; the signatures it is given are ASCII.
bool startsWithFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && toLowerASCII(s.substr(0, p.size())) == toLowerASCII(p);
}
}  // namespace

std::string sniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  // Markup signatures may follow leading white space; each must end in a space or '>'.
  size_t i = 0;
  while (i < head.size() && std::strchr("\t\n\x0c\r ", head[i]) != nullptr) ++i;
  // Markup is tested on the text after the white space, except that binary signatures below use
  // head, since they must start at byte 0.
  std::string_view text = head.substr(i);
  static const char* const kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                      "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                      "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHTML) {
    const size_t n = std::strlen(sig);
    // The terminator check lets short tags stand beside longer ones: "<BODY>" fails "<B" because
    // an O follows, then matches "<BODY". A tag cut off at the end of the head does not match.
    if (startsWithFold(text, sig) && text.size() > n && (text[n] == ' ' || text[n] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(head, "%PDF-")) return "application/pdf";
  if (startsWith(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "image/gif";
  if (startsWith(head, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith(head, "BM")) return "image/bmp";
  // The form type sits after the chunk size; a shorter head has none (and substr past the end
  // would throw).
  if (head.size() >= 12 && startsWith(head, "RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (head.size() >= 12 && startsWith(head, "RIFF") && head.substr(8, 4) == "WAVE") return "audio/wave";
  if (startsWith(head, "ID3")) return "audio/mpeg";
  if (startsWith(head, "OggS\x00")) return "application/ogg";
  if (startsWith(head, "\x1A\x45\xDF\xA3")) return "video/webm";
  // The first four bytes hold the box size, so the tag starts at offset 4.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  if (startsWith(head, "wOFF")) return "font/woff";
  if (startsWith(head, "wOF2")) return "font/woff2";
  // Zip-based document formats begin with the same bytes and are reported as plain zip.
  if (startsWith(head, std::string_view("PK\x03\x04", 4))) return "application/zip";
  for (unsigned char c : head) {
    // Bytes that never appear in text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace velloran::base
