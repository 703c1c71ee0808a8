// The macOS registration window decides with these rules what it loads,
// what goes to the default browser and which page may call the agent; the
// module itself only reads WebKit's values and acts on the answer.
#include "ui/macos/webview_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace zolvane::macos {
namespace {

constexpr const char* kPage = "/Applications/Zolvane Panel.app/Contents/Resources/ui/registration.html";

TEST(WebviewRules, OnlyTheLocalPageIsThePage) {
  struct Case {
    const char* url;
    bool page;
  };
  const Case cases[] = {
      {"file:///Applications/Zolvane%20Panel.app/Contents/Resources/ui/registration.html", true},
      {"FILE:///Applications/Zolvane%20Panel.app/Contents/Resources/ui/registration.html#step-2", true},
      {"file://localhost/Applications/Zolvane%20Panel.app/Contents/Resources/ui/registration.html", true},
      {"file:///Applications/Zolvane%20Panel.app/Contents/Resources/ui/./assets/../registration.html", true},
      {"file:///Applications/Zolvane%20Panel.app//Contents/Resources/ui/registration.html", true},
      // WebKit may leave the space unescaped in a file address.
      {"file:///Applications/Zolvane Panel.app/Contents/Resources/ui/registration.html", true},
      {"file:///Applications/Zolvane%20Panel.app/Contents/Resources/ui/registration.html?x=1", false},
      {"file://evil.example/Applications/Zolvane%20Panel.app/Contents/Resources/ui/registration.html", false},
      {"file://localhost.evil/Applications/Zolvane%20Panel.app/Contents/Resources/ui/registration.html", false},
      {"file:///Applications/Zolvane%20Panel.app/Contents/Resources/ui/registration.html%00.x", false},
      {"file:///Applications/Zolvane%20Panel.app/Contents/Resources/ui/registration.htm", false},
      {"file:///Applications/Zolvane%20Panel.app/Contents/Resources/ui/other.html", false},
      {"file:///Applications/Zolvane%2", false},
      {"https://www.zolvane-panel.com/Applications/Zolvane%20Panel.app/Contents/Resources/ui/registration.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_page_address(c.url, kPage), c.page);
  }
}

TEST(WebviewRules, NavigationsLoadThePageSendWebLinksOutAndRefuseTheRest) {
  const std::string page = std::string("file://") + kPage;
  struct Case {
    std::string url;
    bool link;
    bool new_window;
    Navigation wanted;
  };
  const Case cases[] = {
      {page, false, false, Navigation::Load},
      {page, true, false, Navigation::Load},
      // The page in a new window would be a second bridge: refused.
      {page, true, true, Navigation::Refuse},
      {"https://www.zolvane-panel.com/privacy", true, false, Navigation::OpenInBrowser},
      {"HTTP://www.zolvane-panel.com/", false, true, Navigation::OpenInBrowser},
      // A script or a redirect moving the window elsewhere: refused, not
      // handed to the browser either.
      {"https://www.zolvane-panel.com/", false, false, Navigation::Refuse},
      {"file:///etc/passwd", true, false, Navigation::Refuse},
      {"javascript:alert(1)", true, false, Navigation::Refuse},
      {"mailto:support@zolvane-panel.com", true, false, Navigation::Refuse},
      {"data:text/html,hi", false, true, Navigation::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.link ? " link" : "") + (c.new_window ? " new window" : ""));
    EXPECT_EQ(decide_navigation(c.url, kPage, c.link, c.new_window), c.wanted);
  }
}

TEST(WebviewRules, OnlyTheMainFrameOfThePageMayCallTheAgent) {
  const std::string page = std::string("file://") + kPage;
  EXPECT_TRUE(may_call(true, page, kPage));
  EXPECT_FALSE(may_call(false, page, kPage));
  EXPECT_FALSE(may_call(true, "https://www.zolvane-panel.com/", kPage));
}

TEST(WebviewRules, TheBridgeKnowsItsThreeMethodsOnly) {
  for (const char* name : {"submit_registration", "submit_login", "close_window"}) EXPECT_TRUE(is_bridge_method(name)) << name;
  for (const char* name : {"", "submit", "Submit_login", "close_window ", "constructor", "__proto__"}) {
    EXPECT_FALSE(is_bridge_method(name)) << name;
  }
}

}  // namespace
}  // namespace zolvane::macos
