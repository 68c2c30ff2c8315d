/*
 * Checks the navigation rule with a table of addresses, each passed to both the frame rule and the
 * main frame's rule, and then checks the text of the frame script. The script is only searched as
 * a string here, not run.
 */
#include "desktop/internal/shell/navigation_rule.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(NavigationRuleTest, FramesMayShowARunningAppTheMainFrameOnlyTheAppsPages) {
  // A row with true and then false is an address that only RunningAppAddress lets in; no row has
  // false and then true, since AllowedInAFrame accepts whatever the main frame's rule accepts.
  struct Case {
    const char* uri;
    bool in_a_frame;
    bool in_the_main_frame;
  } cases[] = {
      {"varnoc://app/", true, true},
      {"varnoc://app/api/team/preview?v=1", true, true},
      {"about:blank", true, true},
      {"data:text/html,x", true, true},
      {"blob:varnoc://app/0b4f", true, true},
      // The running app's addresses, as the card's rule accepts them:
      // with a port or without (the scheme's own).
      {"http://127.0.0.1:5173/", true, false},
      {"http://127.0.0.1/", true, false},
      {"https://127.0.0.1:8443/app?x=1#top", true, false},
      {"http://localhost:3000/", true, false},
      {"https://localhost/", true, false},
      {"http://LOCALHOST:3000/", true, false},
      {"http://[::1]:5173/", true, false},
      {"https://[::1]/", true, false},
      // Anything else stays out.
      {"http://example.com/", false, false},
      {"https://example.com:443/", false, false},
      {"http://127.0.0.2:5173/", false, false},
      {"http://localhost.example.com/", false, false},
      {"http://127.0.0.1.nip.io/", false, false},
      {"http://user:pw@localhost:5173/", false, false},
      {"http://user@127.0.0.1/", false, false},
      {"http://localhost@example.com/", false, false},
      {"ftp://localhost/", false, false},
      {"file:///etc/passwd", false, false},
      {"ws://localhost:5173/", false, false},
      {"javascript:alert(1)", false, false},
      {"http://[::2]:5173/", false, false},
      {"http://[0:0:0:0:0:0:0:2]/", false, false},
      {"http://localhost:99999/", false, false},
      {"not a uri", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedInAFrame(c.uri, "varnoc"), c.in_a_frame) << c.uri;
    EXPECT_EQ(AllowedInTheMainFrame(c.uri, "varnoc"), c.in_the_main_frame) << c.uri;
  }
  // Null is answered before any parsing, by a check of its own in each rule.
  EXPECT_FALSE(AllowedInAFrame(nullptr, "varnoc"));
  EXPECT_FALSE(AllowedInTheMainFrame(nullptr, "varnoc"));
}

// The page's answer names the running-app frame by the name the page gives
// it, and reads elements, not windows.
TEST(NavigationRuleTest, TheFrameScriptLooksForTheRunningAppFramesName) {
  const std::string script = kOnlyRunningAppFrameScript;
  // The expected text is built from the constant, so changing the name in the script or in
  // kRunningAppFrameName alone fails here.
  EXPECT_NE(script.find(std::string("getAttribute('name') !== '") + kRunningAppFrameName + "'"),
            std::string::npos)
      << script;
  // The selector has to list all four kinds of element: one left out would not be counted, and the
  // script could answer true beside it.
  EXPECT_NE(script.find("querySelectorAll('iframe, frame, object, embed')"), std::string::npos);
}

}  // namespace
}  // namespace shell
