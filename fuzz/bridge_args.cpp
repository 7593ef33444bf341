// Bridge calls: the body a page posts is parsed as the local server does and handed to bound
// methods of every argument shape the binder reads. A call answers a result or an error text; an
// exception escaping a reader (what the table's last-resort catch would turn into "<name> failed")
// counts as a finding, as does an answer that is not JSON.
#include "app/binder.h"
#include "app/task_commands.h"
#include "app/image_maker.h"
#include "fuzz_input.h"

using namespace velloran;
using base::Json;

namespace {

struct Echo {
  Json text(std::string a, std::string b) { return Json::array({a, b}); }
  Json numbers(int a, int64_t b, double c, bool d) { return Json::array({a, b, c, d}); }
  Json ids(std::vector<int> v) { return Json(v); }
  base::Result<Json> task(app::SubmitRequest r, int id) {
    (void)id;
    Json j = Json::object();
    j["prompt"] = r.Prompt;
    j["images"] = r.Images;
    j["videos"] = r.Videos;
    j["audios"] = r.Audios;
    j["model"] = r.Model;
    return j;
  }
  base::Status image(app::ImageGenRequest r) {
    const std::string name = app::imageBaseName(r.name);
    VL_FUZZ_CHECK(!name.empty());
    VL_FUZZ_CHECK(name.find_first_of("/\\.:") == std::string::npos);
    return {};
  }
};

app::MethodTable& table() {
  static app::MethodTable t;
  static Echo echo;
  static bool bound = [] {
    app::Binder b(t, [] { return std::optional<base::Error>(); });
    b.bind("Text", &echo, &Echo::text);
    b.bind("Numbers", &echo, &Echo::numbers);
    b.bind("Ids", &echo, &Echo::ids);
    b.bind("Task", &echo, &Echo::task);
    b.bind("Image", &echo, &Echo::image);
    return true;
  }();
  (void)bound;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = base::parseJson(body);
  if (!parsed) return 0;
  const app::MethodTable& t = table();
  for (const std::string& name : t.names()) {
    auto answer = t.callEncoded(name, *parsed);
    VL_FUZZ_CHECK(answer.has_value());
    if (answer->ok()) {
      VL_FUZZ_CHECK(base::parseJson(answer->value()).ok());
    } else {
      VL_FUZZ_CHECK(answer->error().message().rfind(name + " failed", 0) != 0);
    }
  }
  return 0;
}
