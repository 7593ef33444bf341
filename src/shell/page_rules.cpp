#include "shell/page_rules.h"

#include <JavaScriptCore/JavaScript.h>

#include <vector>

#include "shell/embedded_pages.h"

namespace velloran::shell {

struct PageRules::Context {
  JSGlobalContextRef js = nullptr;
};

namespace {

std::string text(JSContextRef ctx, JSValueRef v) {
  JSStringRef s = JSValueToStringCopy(ctx, v, nullptr);
  if (s == nullptr) return {};
  std::vector<char> buf(JSStringGetMaximumUTF8CStringSize(s));
  const size_t n = JSStringGetUTF8CString(s, buf.data(), buf.size());
  JSStringRelease(s);
  return n > 0 ? std::string(buf.data(), n - 1) : std::string();
}

base::Result<std::string> run(JSGlobalContextRef ctx, const std::string& source, const std::string& name) {
  JSStringRef script = JSStringCreateWithUTF8CString(source.c_str());
  JSStringRef url = JSStringCreateWithUTF8CString(name.c_str());
  JSValueRef thrown = nullptr;
  JSValueRef v = JSEvaluateScript(ctx, script, nullptr, url, 1, &thrown);
  JSStringRelease(script);
  JSStringRelease(url);
  if (thrown != nullptr) return base::Error(name + ": " + text(ctx, thrown));
  return v == nullptr ? std::string() : text(ctx, v);
}

}  // namespace

PageRules::PageRules() : ctx_(std::make_unique<Context>()) {}

// The context is kept to the end of the process, which for a command comes right after: the
// engine's own teardown runs into the sanitizer builds' checks of inline library code the two
// share, and releasing it would buy nothing.
PageRules::~PageRules() {
  static std::vector<JSGlobalContextRef> kept;
  if (ctx_->js != nullptr) kept.push_back(ctx_->js);
}

base::Result<std::unique_ptr<PageRules>> PageRules::load(std::initializer_list<const char*> files) {
  std::unique_ptr<PageRules> r(new PageRules());
  r->ctx_->js = JSGlobalContextCreate(nullptr);
  for (const char* f : files) {
    const EmbeddedFile* file = findEmbedded(f);
    if (file == nullptr) return base::Error(std::string("page file missing: ") + f);
    // Embedded data is not NUL-terminated.
    if (auto st = run(r->ctx_->js, std::string(file->data), f); !st) return st.error();
  }
  return r;
}

base::Result<std::string> PageRules::evaluate(const std::string& script) { return run(ctx_->js, script, "command"); }

}  // namespace velloran::shell
