// The pages' own rules (`rules/*.js`, carried in the executable) evaluated in JavaScriptCore, for
// what the command line must decide exactly as the pages do (a storyboard's shots into tasks): a
// rule has one implementation, the pages'. The scripts are pure logic (no DOM, no network); what
// goes in and comes out is JSON text.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "base/result.h"

namespace velloran::shell {

class PageRules {
 public:
  // A context with the named page files evaluated in order (relative paths, e.g. "rules/assets.js").
  static base::Result<std::unique_ptr<PageRules>> load(std::initializer_list<const char*> files);
  ~PageRules();
  PageRules(const PageRules&) = delete;
  PageRules& operator=(const PageRules&) = delete;

  // The string value of `script`; a thrown exception comes back as the error.
  base::Result<std::string> evaluate(const std::string& script);

 private:
  PageRules();
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace velloran::shell
