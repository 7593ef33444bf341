/*
 * Checks the command-line parsing and the editor window's page without opening a socket. Argument
 * lists go straight to editorArgument and parseLaunch, and a hand-made request goes to
 * handleEditorRoute, whose page is then drained through streamBody.
 */
#include "shell/launch.h"

#include <gtest/gtest.h>

#include "shell/ui_routes.h"

namespace velloran::shell {
namespace {

TEST(Launch, EditorArgumentFirstMatchDecides) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--editor", "  /pics/a b.png \t"}, "/pics/a b.png"},
      {{"--editor", ""}, ""},                                   // empty: main window
      {{"--editor", "  ", "--editor", "/pics/x.png"}, ""},       // the first match decides
      {{"--serve", "--editor"}, ""},                             // a final --editor is ignored
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(editorArgument(c.args), c.want);

  // Here --serve stands alone, while each other option takes the word after it as its value.
  auto o = parseLaunch({"--serve", "--port", "8123", "--data-dir", "/d", "--editor", "/p.png", "--display", ":1"});
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->serve);
  EXPECT_EQ(o->port, 8123);
  EXPECT_EQ(o->dataDir, "/d");
  EXPECT_EQ(o->editorPath, "/p.png");
  // Three lists end where a value is due; "x" is no number, and 70000 lies above 65535, the
  // highest TCP port. The last two name unknown options.
  for (auto bad : std::vector<std::vector<std::string>>{
           {"--port"}, {"--port", "x"}, {"--port", "70000"}, {"--origin"}, {"--display"}, {"--bogus"}, {"-x"}}) {
    EXPECT_FALSE(parseLaunch(bad).ok()) << bad[0];
  }
  EXPECT_EQ(parseLaunch({"--serve", "--verbose"}).error().message(),
            "unknown option '--verbose'\nTry 'velloran --help' for more information.");
  // The toolkit's display option in both spellings, and an editor path that looks like an option.
  for (auto good : std::vector<std::vector<std::string>>{{"--display=:2"}, {"--editor", "-odd.png"}, {"stray"}}) {
    EXPECT_TRUE(parseLaunch(good).ok()) << good[0];
  }
}

TEST(Launch, EditorWindowServesItsOwnEntryPage) {
  LocalRequest req{"GET", "/", {}, [](const char*) { return std::string(); }};
  LocalResponse r = handleEditorRoute(req);
  ASSERT_EQ(r.status, 200);
  std::string body;
  // The page may arrive in several pieces, so they are joined before the search; returning true
  // asks for the next one.
  ASSERT_TRUE(streamBody(r.serve, *r.source, [&](const char* p, size_t n) {
                body.append(p, n);
                return true;
              }).ok());
  EXPECT_NE(body.find("预览编辑"), std::string::npos);
  req.path = "/media";
  EXPECT_EQ(handleEditorRoute(req).status, 404);  // no media route in the editor window
}

}  // namespace
}  // namespace velloran::shell
