/*
 * Checks exact lookup, longest-prefix lookup and escaping against the compiled-in table. Expected
 * names and values are literals, so a missing, misplaced or altered entry among those tried shows
 * up as a failure.
 */
#include "base/html_entities.h"

#include <gtest/gtest.h>

namespace dovira::html {
namespace {

TEST(NamedReferences, ExactNamesWithAndWithoutSemicolon) {
  ASSERT_NE(findNamedReference("amp;"), nullptr);
  EXPECT_EQ(findNamedReference("amp;")->value, "&");
  ASSERT_NE(findNamedReference("amp"), nullptr);  // legacy form
  EXPECT_EQ(findNamedReference("notin"), nullptr);  // only with ";"
  EXPECT_EQ(findNamedReference("notin;")->value, "\u2209");
  EXPECT_EQ(findNamedReference("CounterClockwiseContourIntegral;")->value, "\u2233");
  EXPECT_EQ(findNamedReference("bne;")->value, "=\u20E5");  // two code points
  EXPECT_EQ(findNamedReference("AMP;")->value, "&");
  EXPECT_EQ(findNamedReference("Amp;"), nullptr);  // names are case-sensitive
  EXPECT_EQ(findNamedReference(""), nullptr);
}

TEST(NamedReferences, LongestPrefixAsTheTokenizerReadsIt) {
  struct Case {
    std::string_view in;
    std::string_view name;  // empty: no match
  };
  // The long name is 31 letters plus ";", exactly the 32-character limit. The run of a's is longer
  // than that limit, so its ";" is never reached and the legacy prefixes of six letters down to
  // one must all miss.
  const Case cases[] = {
      {"amp;x", "amp;"},
      {"ampx", "amp"},          // legacy name followed by more letters
      {"notit;", "not"},        // "notit;" is no name, the legacy "not" is
      {"notin;", "notin;"},
      {"notin", "not"},
      {"frac12;", "frac12;"},
      {"frac123", "frac12"},
      {"xyz;", ""},
      {";", ""},
      {"", ""},
      {"CounterClockwiseContourIntegral;", "CounterClockwiseContourIntegral;"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", ""},
  };
  for (const Case& c : cases) {
    const NamedReference* e = longestNamedReference(c.in);
    if (c.name.empty()) {
      EXPECT_EQ(e, nullptr) << c.in;
    } else {
      // Must stop the test here, because the next check reads through the pointer.
      ASSERT_NE(e, nullptr) << c.in;
      EXPECT_EQ(e->name, c.name) << c.in;
    }
  }
}

TEST(Escaping, EveryMarkupCharacterAndNothingElse) {
  EXPECT_EQ(escaped(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  // Bytes outside ASCII pass through unchanged, and an "&amp;" already in the text is escaped
  // again: the input is taken as plain text, not as HTML.
  EXPECT_EQ(escaped("caf\xc3\xa9 &amp;"), "caf\xc3\xa9 &amp;amp;");
  std::string out = "kept ";
  appendEscaped(out, "");
  EXPECT_EQ(out, "kept ");
}

}  // namespace
}  // namespace dovira::html
