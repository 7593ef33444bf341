// The service's smaller faces: the storyboard model behind the streamed chat completion, still
// image generation (the picture is kept on the object store), the billing list and the deletion
// of API tokens. Their knobs are feature switches (README.md).
#include <png.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "face.h"

namespace velloran::devservice {

using base::Json;

namespace {

// The account behind `Authorization: Bearer sk-...`; 0 after answering 401.
int64_t skAccount(FaceContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // Just the id leaves the callback, not the Account pointer, so nothing outside refers into the
  // state.
  const int64_t id = ctx.withState([&](State& s) {
    const Account* a = requestAccount(s, req);
    return a ? a->id : int64_t{0};
  });
  // The response is already filled in when 0 comes back, so a caller must return at once and write
  // nothing more.
  if (id == 0) sendError(res, 401, "invalid_api_key", "无效的令牌");
  return id;
}

// A knob that is unset or not a number gives the fallback; a fractional one loses its fraction, so
// 2.7 reads as 2.
int64_t intKnob(FaceContext& ctx, const std::string& name, int64_t fallback) {
  const Json v = ctx.knobs().featureValue(name);
  return v.is_number() ? v.get<int64_t>() : fallback;
}

// ---- storyboard ----

// Lines of the script, each trimmed, blank ones kept as paragraph breaks.
std::vector<std::vector<std::string>> paragraphs(const std::string& script) {
  // Starting with one empty paragraph keeps out.back() valid from the first line on. "a\n\nb"
  // becomes {{a}, {b}}.
  std::vector<std::vector<std::string>> out(1);
  size_t at = 0;
  // The bound is inclusive so that an empty script or one ending in a newline still yields a last,
  // empty line; at then passes size() and the loop ends.
  while (at <= script.size()) {
    size_t nl = script.find('\n', at);
    if (nl == std::string::npos) nl = script.size();
    const std::string line = base::trimSpace(script.substr(at, nl - at));
    if (line.empty()) {
      // A run of blank lines opens one new paragraph, because a second blank finds the last one
      // still empty.
      if (!out.back().empty()) out.emplace_back();
    } else {
      out.back().push_back(line);
    }
    at = nl + 1;
  }
  // Trailing blank lines leave an empty paragraph behind. A script with no text at all therefore
  // gives an empty result.
  if (out.back().empty()) out.pop_back();
  return out;
}

// "名字：台词" (full- or half-width colon), the name at most 8 characters: the speaker and line.
bool dialogue(const std::string& line, std::string& who, std::string& said) {
  // The full-width colon is tried first, and the half-width one gets its turn if that split is
  // rejected. When neither fits, who and said stay untouched.
  for (const std::string colon : {"：", ":"}) {
    const size_t c = line.find(colon);
    if (c == std::string::npos || c == 0) continue;
    const std::string name = base::trimSpace(line.substr(0, c));
    if (name.empty() || base::utf8Length(name) > 8 || name.find(' ') != std::string::npos) continue;
    who = name;
    // The colon's own byte length is skipped, 3 for the full-width form in UTF-8 and 1 for the
    // other. A line such as "甲：" still counts as dialogue, with said empty.
    said = base::trimSpace(line.substr(c + colon.size()));
    return true;
  }
  return false;
}

// Every "「…」" of a line, in order.
std::vector<std::string> quoted(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t a = line.find("「", at);
    if (a == std::string::npos) break;
    const size_t b = line.find("」", a);
    if (b == std::string::npos) break;
    // Each bracket takes 3 bytes in UTF-8, hence the 3s: for "「剑」" a is 0 and b is 6, so the text
    // is the 3 bytes from offset 3. An opening bracket without a closing one ends the search.
    const std::string p = base::trimSpace(line.substr(a + 3, b - a - 3));
    if (!p.empty()) out.push_back(p);
    at = b + 3;
  }
  return out;
}

// A storyboard derived from the script alone, so that the same script always gives the same one:
// a shot per paragraph, a character per speaker, a scene per "场景：" line (else one), a prop per
// "「…」".
Json storyboardOf(const std::string& script, const std::string& mode) {
  Json characters = Json::array(), scenes = Json::array(), props = Json::array(), shots = Json::array();
  // Finds an entry by name or appends it, and returns its id either way. Ids number the entries in
  // order of first appearance (S1, S2, ...), which holds because nothing is removed from the
  // lists. A repeated name keeps the prompt it was first given.
  auto idOf = [](Json& list, const std::string& prefix, const std::string& name, const std::string& prompt) {
    for (const Json& e : list) {
      if (e["name"] == name) return e["id"].get<std::string>();
    }
    const std::string id = prefix + std::to_string(list.size() + 1);
    list.push_back(Json{{"id", id}, {"name", name}, {"image_prompt", prompt}});
    return id;
  };
  // Holds the current scene's id across paragraphs: a shot without a scene line of its own stays
  // in the scene set before it.
  std::string scene;
  static const char* kCameras[] = {"全景", "中景", "近景", "特写"};
  int n = 0;
  for (const auto& para : paragraphs(script)) {
    Json slices = Json::array(), who = Json::array(), shotProps = Json::array();
    size_t chars = 0;
    for (const std::string& line : para) {
      // Counted before scene lines are skipped, so they and the speakers' names also lengthen the
      // shot.
      chars += base::utf8Length(line);
      bool sceneLine = false;
      for (const std::string marker : {"场景：", "场景:", "【场景】"}) {
        if (line.rfind(marker, 0) == 0) {
          // A marker with no name after it leaves the current scene as it was, but the line is
          // still consumed. If a paragraph has several scene lines, the last named one holds for
          // the whole shot.
          const std::string name = base::trimSpace(line.substr(marker.size()));
          if (!name.empty()) scene = idOf(scenes, "S", name, name + "，电影感布景，无人物，写实风格");
          sceneLine = true;
        }
      }
      // Going on would let dialogue() take "场景" for a speaker because of the colon. A paragraph
      // made of scene lines alone gives a shot with no slices.
      if (sceneLine) continue;
      for (const std::string& p : quoted(line)) {
        const std::string id = idOf(props, "P", p, p + "，道具特写，白色背景");
        // A prop named twice in one paragraph is listed once for the shot; across shots idOf gives
        // it the same id.
        if (std::find(shotProps.begin(), shotProps.end(), Json(id)) == shotProps.end()) shotProps.push_back(id);
      }
      std::string speaker, said;
      // The camera follows the slice's place in its shot, so the fifth slice is back at the first
      // camera. Every key is present from the start, with an empty string where the line has
      // nothing to say.
      Json slice{{"camera", kCameras[slices.size() % 4]}, {"stance", ""}, {"action", ""}, {"line", ""}, {"speaker", ""}};
      if (dialogue(line, speaker, said)) {
        const std::string id = idOf(characters, "C", speaker, speaker + "，人物设定，半身像，写实风格");
        if (std::find(who.begin(), who.end(), Json(id)) == who.end()) who.push_back(id);
        slice["line"] = said;
        slice["speaker"] = id;
        slice["stance"] = "画面中央";
      } else {
        slice["action"] = line;
      }
      slices.push_back(slice);
    }
    // Reached with an empty scene only until some scene is set; from then on the default one
    // carries over like any other.
    if (scene.empty()) scene = idOf(scenes, "S", "主场景", "故事发生的地点，电影感布景，无人物");
    // Any mode but the two fixed ones goes by length: 3 seconds plus one per 20 characters, held
    // within 5 to 15. 100 characters give 3 + 5 = 8; fewer than 60 give 5, and 240 or more give
    // 15.
    int64_t duration = mode == "fixed_15" ? 15 : mode == "fixed_30" ? 30
                                                                  : std::clamp<int64_t>(3 + static_cast<int64_t>(chars) / 20, 5, 15);
    char id[16];
    std::snprintf(id, sizeof id, "%d", ++n);
    shots.push_back(Json{{"id", id}, {"scene_id", scene}, {"characters", who}, {"props", shotProps},
                         {"slices", slices}, {"duration", duration}});
  }
  return Json{{"shots", shots}, {"scenes", scenes}, {"characters", characters}, {"props", props}};
}

// The blank line ends the event. dump() without indentation escapes newlines inside strings, so
// the payload stays on a single data line.
std::string sseData(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

Json delta(const std::string& text) {
  return Json{{"id", "chatcmpl-dev"}, {"object", "chat.completion.chunk"},
              {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}};
}

// The answer as the lines to stream, knobs applied.
std::vector<std::string> storyboardStream(FaceContext& ctx, const std::string& script, const std::string& mode,
                                          int64_t& stallAfter) {
  std::vector<std::string> out;
  // Set ahead of the early returns, so the caller has a value on every path; -1 means no stall.
  stallAfter = intKnob(ctx, "storyboard.stallAfterChunks", -1);
  // The knobs are tested in order: an empty answer wins over a long line, and either one bypasses
  // the malformed and error knobs below.
  if (ctx.knobs().feature("storyboard.empty", false)) {
    out.push_back("data: [DONE]\n\n");
    return out;
  }
  // The knob sizes the content alone; the line sent is longer by the JSON around it.
  if (const int64_t longLine = intKnob(ctx, "storyboard.longLineBytes", 0); longLine > 0) {
    out.push_back(sseData(delta(std::string(static_cast<size_t>(longLine), 'x'))));
    out.push_back("data: [DONE]\n\n");
    return out;
  }
  // The storyboard travels as JSON text cut into deltas, so a reader has to join all the contents
  // before parsing. Below 6400 bytes the 32-byte floor decides: 1000 bytes of ASCII give 32
  // deltas, 10000 give 200.
  const std::string text = storyboardOf(script, mode).dump();
  // About 200 deltas whatever the size, cut on character boundaries.
  const size_t piece = std::max<size_t>(32, text.size() / 200);
  const bool malformed = ctx.knobs().feature("storyboard.malformed", false);
  // Counts content deltas and not stream entries: 0 fails before the first one, and a number not
  // below the count of deltas has no effect.
  const int64_t errorAfter = intKnob(ctx, "storyboard.errorAfterChunks", -1);
  size_t at = 0;
  int64_t chunks = 0;
  // A line starting with a colon is a comment in an event stream, which readers ignore. It takes
  // index 0 in the list, and the stall test in the sender allows for that.
  out.push_back(": storyboard stream\n\n");
  while (at < text.size()) {
    // The end then moves past UTF-8 continuation bytes, by up to three, so that every delta is
    // valid text by itself.
    size_t end = std::min(text.size(), at + piece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    if (errorAfter >= 0 && chunks == errorAfter) {
      // The list stops here with neither usage nor [DONE], so the error is the last thing a reader
      // gets.
      out.push_back(sseData(Json{{"error", Json{{"message", "模型服务繁忙，请稍后再试"}, {"type", "server_error"}}}}));
      return out;
    }
    // Before deltas 1, 6, 11 and so on come a cut-off JSON object and an event of another type.
    // The real deltas are unchanged, so a reader that skips both still gets the whole storyboard.
    if (malformed && chunks % 5 == 1) {
      out.push_back("data: {\"choices\": [\n\n");
      out.push_back("event: ping\ndata:{\"choices\":[{\"delta\":{\"content\":\"不该出现\"}}]}\n\n");
    }
    out.push_back(sseData(delta(text.substr(at, end - at))));
    ++chunks;
    at = end;
  }
  // The usage chunk has an empty choices array, so a reader must not assume a first choice. The
  // token counts are estimates from byte lengths: a 600-byte script reports 300.
  out.push_back(sseData(Json{{"id", "chatcmpl-dev"}, {"choices", Json::array()},
                             {"usage", Json{{"prompt_tokens", script.size() / 2}, {"completion_tokens", text.size() / 3}}}}));
  out.push_back("data: [DONE]\n\n");
  return out;
}

// ---- images ----

// Five rows of three bits for each hexadecimal digit.
constexpr uint16_t kHexGlyphs[16] = {0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9, 0x79CF, 0x79EF, 0x7249,
                                     0x7BEF, 0x7BCF, 0x7BED, 0x6BAE, 0x7927, 0x6B6E, 0x79E7, 0x79E4};

// A picture of the prompt: its hash as the background colour and as text in a band across it.
std::string promptPicture(const std::string& prompt, int side) {
  const std::string hash = base::sha256Hex(prompt);
  // Byte i comes from hex digits 2i and 2i + 1, so the colour uses the first six digits of the
  // hash.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(std::stoi(hash.substr(i * 2, 2), nullptr, 16)); };
  const uint8_t r = byte(0), g = byte(1), b = byte(2);
  // Three bytes a pixel with no padding between rows, the layout the PNG call below expects when
  // its row stride is 0. The cast makes the product size_t from the start.
  std::vector<uint8_t> px(static_cast<size_t>(side) * side * 3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // The shade runs from 0.5 to 1.0, so a channel cannot exceed its byte. It depends on x + y,
      // which makes diagonal waves.
      const double shade = 0.75 + 0.25 * std::sin((x + y) / 24.0);
      uint8_t* p = &px[(static_cast<size_t>(y) * side + x) * 3];
      p[0] = static_cast<uint8_t>(r * shade), p[1] = static_cast<uint8_t>(g * shade), p[2] = static_cast<uint8_t>(b * shade);
    }
  }
  // Sizes are in cells of scale pixels, four cells a digit: three for the glyph and one as a gap.
  // For side 512 the scale is 8, the text is 256 wide, left is 128 and the band covers rows 224 to
  // 287.
  const int scale = std::max(2, side / 64), digits = 8;
  const int bandY = side / 2 - 4 * scale, left = (side - digits * 4 * scale) / 2;
  for (int y = bandY; y < bandY + 8 * scale && y < side; ++y) {
    for (int x = 0; x < side; ++x) std::memset(&px[(static_cast<size_t>(y) * side + x) * 3], 255, 3);
  }
  for (int d = 0; d < digits; ++d) {
    const char c = hash[static_cast<size_t>(d)];
    // The index works for lowercase hex digits: '7' gives 7 and 'c' gives 12.
    const uint16_t glyph = kHexGlyphs[c <= '9' ? c - '0' : c - 'a' + 10];
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        // Bit 14 is the top left cell and the bits run row by row to bit 0 at the bottom right;
        // row 1, column 2 is bit 9.
        if (!(glyph >> (14 - row * 3 - col) & 1)) continue;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) {
            // Row + 1 leaves one white cell above the digits; the band's eight cells leave two
            // below.
            const int x = left + (d * 4 + col) * scale + dx, y = bandY + (row + 1) * scale + dy;
            if (x < side && y < side) std::memset(&px[(static_cast<size_t>(y) * side + x) * 3], 0, 3);
          }
        }
      }
    }
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(side);
  img.height = static_cast<png_uint_32>(side);
  img.format = PNG_FORMAT_RGB;
  // The first call has no buffer and just reports the size needed, the second writes. A failure of
  // either gives an empty string, which the image handler answers with 500.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) return {};
  // The second call sets size to the bytes really written, so the string is cut to match.
  out.resize(size);
  return out;
}

// ---- billing ----

std::string isoTime(int64_t s) {
  const std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so handlers on different threads do not share a buffer,
  // and it gives UTC, as the Z in the format says.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The whole text must be one integer: missing, "20x" and overflowing values all give 0. Negative
// numbers pass through, so callers test the sign themselves.
int64_t queryInt(const httplib::Request& req, const char* name) {
  const std::string text = req.get_param_value(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

}  // namespace

// The handlers keep a reference to ctx, so it must outlive them.
void registerExtrasFace(FaceContext& ctx) {
  ctx.post("/v1/chat/completions", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (skAccount(ctx, req, res) == 0) return;
    auto body = jsonBody(req);
    if (!body || !body->is_object()) return sendError(res, 400, "invalid_request", "请求格式错误");
    const std::string model = stringField(*body, "model");
    if (model.rfind("sb-v14", 0) != 0) return sendError(res, 400, "model_not_found", "模型不存在: " + model);
    std::string script;
    // The script is the first message's content; later messages are ignored. Any other shape
    // leaves it empty and ends in the 400 below.
    if (auto m = body->find("messages"); m != body->end() && m->is_array() && !m->empty() && (*m)[0].is_object()) {
      script = stringField((*m)[0], "content");
    }
    if (base::trimSpace(script).empty()) return sendError(res, 400, "invalid_request", "内容为空");
    std::string mode = stringField(*body, "duration_mode");
    int64_t stallAfter = -1;
    // The answer is built in full before anything is sent. The provider runs after this handler
    // returns, so the lines are held by a shared pointer that it keeps alive.
    auto lines = std::make_shared<std::vector<std::string>>(storyboardStream(ctx, script, mode, stallAfter));
    const int64_t delayMs = intKnob(ctx, "storyboard.chunkDelayMs", 10);
    const int fd = connectionSocket(req);
    res.set_header("Cache-Control", "no-cache");
    // httplib calls the provider until it reports done or returns false. Each call sends one
    // entry, and next, kept in the mutable closure, remembers the place.
    res.set_chunked_content_provider(
        "text/event-stream", [&ctx, lines, delayMs, stallAfter, fd, next = size_t{0}](size_t, httplib::DataSink& sink) mutable {
          if (next >= lines->size()) {
            sink.done();
            return true;
          }
          // Counts stream entries, with the opening comment as entry 0: a value of 3 sends entries
          // 0 to 3 and stalls when next is 4. A value past the end has no effect, because the
          // finished case is tested first.
          if (stallAfter >= 0 && static_cast<int64_t>(next) == stallAfter + 1) {
            ctx.knobs().waitUntilReleased([fd] { return fd >= 0 && peerClosed(fd); });
            // Returning false breaks the stream off without the final chunk, unlike done() above.
            return false;
          }
          // The first entry goes out without delay; a pause that returns false ends the stream.
          if (next > 0 && delayMs > 0 && !ctx.knobs().pause(std::chrono::milliseconds(delayMs))) return false;
          const std::string& l = (*lines)[next++];
          return sink.write(l.data(), l.size());
        });
  });

  ctx.post("/v1/images/generations", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (skAccount(ctx, req, res) == 0) return;
    auto body = jsonBody(req);
    if (!body || !body->is_object()) return sendError(res, 400, "invalid_request", "请求格式错误");
    const std::string prompt = base::trimSpace(stringField(*body, "prompt"));
    if (prompt.empty()) return sendError(res, 400, "invalid_request", "提示词为空");
    // Any size but "2048x2048", a missing one included, gives 512 pixels a side, and that one
    // gives 1024.
    int side = 512;
    const std::string size = stringField(*body, "size");
    if (size == "2048x2048") side = 1024;
    std::string png = promptPicture(prompt, side);
    if (png.empty()) return sendError(res, 500, "server_error", "生成失败");
    // A picture past the client's cap: the same PNG followed by padding (still a valid picture).
    if (const int64_t huge = intKnob(ctx, "images.hugeBytes", 0); huge > static_cast<int64_t>(png.size())) {
      png.resize(static_cast<size_t>(huge), '\0');
    }
    // Runs after the padding, so the tiny size wins when both knobs are set.
    if (const int64_t tiny = intKnob(ctx, "images.tinyBytes", 0); tiny > 0) png.resize(static_cast<size_t>(tiny));
    // The id must keep to letters, digits and underscores, or the /store/images/ route below would
    // not match it.
    const std::string id = "img_" + base::randomHex(8);
    // The picture is stored before the answer goes out, so its URL works as soon as the client has
    // it. png is moved from and must not be used after this.
    ctx.withState([&](State& s) { s.images.push_back(StoredImage{id, std::move(png)}); });
    std::string url = ctx.url() + "/store/images/" + id + ".png";
    // Replaces just the URL in the answer; the picture stays stored under its own id.
    const Json over = ctx.knobs().featureValue("images.url");
    if (over.is_string()) url = over.get<std::string>();
    sendJson(res, 200, Json{{"created", wallClockMs() / 1000}, {"data", Json::array({Json{{"url", url}}})}});
  });

  ctx.get(R"(/store/images/([A-Za-z0-9_]+)\.png)", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    // The bytes are copied out of the state and sent after the callback. The return type is
    // spelled out because the two returns differ in type.
    auto bytes = ctx.withState([&](State& s) -> std::optional<std::string> {
      for (const StoredImage& i : s.images) {
        if (i.id == id) return i.bytes;
      }
      return std::nullopt;
    });
    if (!bytes) return sendError(res, 404, "not_found", "图片不存在");
    res.set_content(std::move(*bytes), "image/png");
  });

  ctx.get("/bff/billing", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (ctx.knobs().feature("billing.disabled", false)) return sendMessage(res, 503, "账单功能未启用");
    const auto user = panelUser(ctx, req, res);
    if (!user) return;
    int64_t limit = queryInt(req, "limit");
    if (limit <= 0) limit = 20;
    limit = std::min<int64_t>(limit, 200);
    // An exclusive upper bound on the id; 0 or less means the first page.
    const int64_t before = queryInt(req, "before");
    const Json page = ctx.withState([&](State& s) {
      const Account* a = s.accountById(*user);
      Json items = Json::array();
      int64_t next = 0;
      const double unit = static_cast<double>(s.quotaPerUnit);
      // Newest first: the records are kept in order, so walk them backwards.
      for (auto it = s.billing.rbegin(); it != s.billing.rend(); ++it) {
        if (it->userId != *user || (before > 0 && it->id >= before)) continue;
        // Tested on a matching record beyond the page, so next is set just when more follow. With
        // limit 2 and ids 9, 7, 4 the page holds 9 and 7 and next is 7, and before=7 then starts
        // at 4. With 9 and 7 alone, next stays 0.
        if (static_cast<int64_t>(items.size()) == limit) {
          next = items.back()["id"].get<int64_t>();
          break;
        }
        items.push_back(Json{{"id", it->id}, {"kind", it->kind}, {"amount", static_cast<double>(it->quota) / unit},
                             {"note", it->note}, {"at", isoTime(it->atS)},
                             {"balanceAfter", static_cast<double>(it->quotaAfter) / unit}});
      }
      return Json{{"balance", a ? static_cast<double>(a->quota) / unit : 0.0}, {"items", items}, {"nextBefore", next}};
    });
    sendJson(res, 200, page);
  });

  ctx.del(R"(/api/token/(\d+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto user = panelUser(ctx, req, res);
    if (!user) return;
    int64_t id = 0;
    const std::string text = req.matches[1];
    // The route admits digits alone, so the one possible failure is a number too large, which
    // leaves id at 0.
    std::from_chars(text.data(), text.data() + text.size(), id);
    const bool removed = ctx.withState([&](State& s) {
      // Id and owner are matched in the same test, so a token of another account is left in place.
      return std::erase_if(s.tokens, [&](const ApiToken& t) { return t.id == id && t.userId == *user; }) > 0;
    });
    // Someone else's token is answered like a missing one.
    if (!removed) return sendEnvelopeFailure(res, "令牌不存在");
    sendEnvelope(res, Json());
  });
}

}  // namespace velloran::devservice
