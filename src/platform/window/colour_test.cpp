/*
 * Checks that parseBackground reads one value of each accepted form into the right colours and
 * refuses a list of near misses.
 */
#include "platform/window/colour.h"

#include <gtest/gtest.h>

namespace dovira::platform {
namespace {

TEST(Background, AcceptsExactlyTheTwoForms) {
  auto one = parseBackground("#e7dfcf");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->light, (Rgb{0xe7, 0xdf, 0xcf}));
  EXPECT_EQ(one->dark, one->light);
  auto two = parseBackground("light-dark(#e7dfcf, #0f1630)");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->light, (Rgb{0xe7, 0xdf, 0xcf}));
  EXPECT_EQ(two->dark, (Rgb{0x0f, 0x16, 0x30}));
  // Among the near misses are a trailing newline, no blank or two after the comma, and a "g" as
  // the last digit of a colour.
  for (const char* bad : {"#E7DFCF", "#e7dfc", "#e7dfcf\n", "e7dfcf", "", "light-dark(#e7dfcf,#0f1630)",
                          "light-dark(#e7dfcf,  #0f1630)", "light-dark(#e7dfcf, #0f1630) ", "light-dark(#e7dfcf)",
                          "LIGHT-DARK(#e7dfcf, #0f1630)", "light-dark(#e7dfcg, #0f1630)", "#fff"}) {
    EXPECT_FALSE(parseBackground(bad)) << bad;
  }
}

}  // namespace
}  // namespace dovira::platform
