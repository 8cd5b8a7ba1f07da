#include <gtest/gtest.h>

#include "platform/window/window_host.h"

namespace dovira::platform {
namespace {

// The paths that must fail before any program is started.
TEST(OpenWithSystem, RefusesWhatIsNoAbsolutePathOrWebAddress) {
  EXPECT_TRUE(openWithSystem("relative/file.txt"));
  EXPECT_TRUE(openWithSystem(""));
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "dovira-app://app/", "ftp://example.org/", ""}) {
    EXPECT_TRUE(openInBrowser(url)) << url;
  }
}

}  // namespace
}  // namespace dovira::platform
