#include "dictsanitize/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictsanitize/internal.h"

namespace dovira::dictsanitize {
namespace {

// The body between the fixed head and tail (checked to be there).
std::string body(const Result& r) {
  const std::string& h = r.HTML;
  if (h.size() < kDocumentHead.size() + kDocumentTail.size() || h.substr(0, kDocumentHead.size()) != kDocumentHead ||
      h.substr(h.size() - kDocumentTail.size()) != kDocumentTail) {
    ADD_FAILURE() << "no document frame";
    return h;
  }
  return h.substr(kDocumentHead.size(), h.size() - kDocumentHead.size() - kDocumentTail.size());
}

Result run(std::string_view html, const FetchFunc& fetch = {}) {
  auto r = Sanitize(Context::background(), html, fetch);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : Result{};
}

TEST(Sanitize, DocumentFrame) {
  EXPECT_EQ(kDocumentHead.size(), 485u);
  EXPECT_EQ(kDocumentTail.size(), 14u);
  Result r = run("");
  EXPECT_EQ(r.Version, 2);
  EXPECT_EQ(r.HTML, std::string(kDocumentHead) + std::string(kDocumentTail));
}

struct Case {
  std::string_view in;
  std::string_view body;
  std::string_view text;
  std::vector<std::string> related = {};
  bool truncated = false;
};

TEST(Sanitize, Walk) {
  const Case cases[] = {
      {"<p onclick=\"x()\" class=a>hi</p>", "<p>hi</p>", "hi"},
      {"<script>alert(1)</script>after", "after", "after"},
      {"<SCRIPT type=x>a</SCRIPT>b<style>p{}</style>c", "bc", "bc"},
      // Nested dropped elements of one name are skipped as a whole; a self-closing one drops nothing.
      {"<svg><g><svg></svg><p>in</p></svg><b>out</b>", "<b>out</b>", "out"},
      {"<svg/>after", "after", "after"},
      {"<object><object></object>in</object>out", "out", "out"},
      {"<object><script></object></script></object>x", "x", "x"},
      // An embed inside a dropped element must not swallow the rest of the definition.
      {"<object classid=x><param name=a><embed src=x.swf></object>visible", "visible", "visible"},
      {"<object><embed src=x.swf><embed></object><p>a</p>", "<p>a</p>", "a"},
      {"<embed src=x>after", "after", "after"},
      {"<a href=\"entry://cat\">cat</a> and <a href='entry://cat'>again</a>", "cat and again", "cat and again",
       {"cat"}},
      {"<a href=\"entry://a/b\">x</a><a href=\"entry://50%25\">y</a><A HREF=entry://caf&eacute;>z</a>", "xyz",
       "xyz", {"caf\u00E9"}},
      {"<div><b>x", "<div><b>x</b></div>", "x"},
      {"</i>x</br>", "x", "x"},
      {"<div><span>a</div>b", "<div><span>a</span></div>b", "a\nb"},
      {"<ul><li>a<li>b</ul>", "<ul><li>a<li>b</li></li></ul>", "a\nb"},  // no implied end tags
      {"<p>a<br>b<hr/>c</p>", "<p>a<br>b<hr>c</p>", "a\nb\nc"},
      {"<b>bold</b><i>it</i><em>e</em><strong>s</strong><span>n</span>", "<b>bold</b><i>it</i><em>e</em><strong>s</strong><span>n</span>",
       "bold\nit\ne\ns\nn"},
      {"<font color=red>x</font><center>y</center><blink>z</blink>", "xyz", "xyz"},
      {"a &amp; &lt;b&gt; \"q\" 'a'", "a &amp; &lt;b&gt; &#34;q&#34; &#39;a&#39;", "a & <b> \"q\" 'a'"},
      {"a\xFF" "b\xE2\x82" "c", "a\uFFFDb\uFFFDc", "a\uFFFDb\uFFFDc"},
      {"<!DOCTYPE html><!-- c --><![CDATA[x]]>y", "y", "y"},
      {"<title>t</title><textarea><p>x</textarea>y", "y", "y"},
      {"<noembed><b>x</b></noembed>", "&lt;b&gt;x&lt;/b&gt;", "<b>x</b>"},  // raw text, not dropped
      {"<table><tr><td>1</td></tr></table>", "<table><tr><td>1</td></tr></table>", "1"},
      {"<img src=\"a.png\" alt=\"A &lt; B\">", "A &lt; B", "A < B"},  // no fetch function: alt text only
      {"<img src=x.png>", "", ""},
      {"  <p> \u00A0x\u3000 </p>\n", "  <p> \u00A0x\u3000 </p>\n", "x"},
  };
  for (const Case& c : cases) {
    Result r = run(c.in);
    EXPECT_EQ(body(r), c.body) << c.in;
    EXPECT_EQ(r.Text, c.text) << c.in;
    EXPECT_EQ(r.Related, c.related) << c.in;
    EXPECT_EQ(r.Truncated, c.truncated) << c.in;
    EXPECT_TRUE(r.Images.empty());
  }
}

TEST(Sanitize, RelatedWords) {
  const std::string word8192(8192, 'w');
  struct {
    std::string href;
    std::optional<std::string> word;
  } cases[] = {
      {"entry://cat", "cat"},
      {"entry://two words", "two words"},
      {"entry://%41", std::nullopt},
      {"entry://", std::nullopt},
      {"ENTRY://cat", std::nullopt},
      {"entry:/cat", std::nullopt},
      {"entry://a:b", std::nullopt},
      {"entry://a#b", std::nullopt},
      {"entry://a?b", std::nullopt},
      {"entry://a\\b", std::nullopt},
      {"entry://a\nb", std::nullopt},
      {"entry://a\rb", std::nullopt},
      {std::string("entry://a\0b", 11), std::nullopt},
      {"entry://a\xC3", std::nullopt},
      {"entry://" + word8192, word8192},
      {"entry://" + word8192 + "w", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(related(c.href), c.word) << c.href;

  // 32 distinct words are kept; the 33rd marks the result truncated, repeats do not.
  std::string html;
  for (int i = 0; i < 33; ++i) html += "<a href=entry://w" + std::to_string(i) + ">x</a>";
  Result r = run("<a href=entry://w0></a>" + html.substr(0, html.size()));
  ASSERT_EQ(r.Related.size(), 32u);
  EXPECT_EQ(r.Related.front(), "w0");
  EXPECT_EQ(r.Related.back(), "w31");
  EXPECT_TRUE(r.Truncated);
  std::string repeats;
  for (int i = 0; i < 40; ++i) repeats += "<a href=entry://w" + std::to_string(i % 32) + ">x</a>";
  EXPECT_FALSE(run(repeats).Truncated);
}

TEST(Sanitize, ResourceKeys) {
  struct {
    std::string src;
    std::optional<std::string> key;
  } cases[] = {
      {"a.png", "a.png"},
      {"img/a b.png", "img/a b.png"},
      {"\\img\\a.png", "img/a.png"},
      {"img\\sub/a.png", "img/sub/a.png"},
      {"\u00E9t\u00E9.png", "\u00E9t\u00E9.png"},
      {"/a.png", std::nullopt},
      {"\\\\server\\a.png", std::nullopt},
      {"http://x/a.png", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"a%20b.png", std::nullopt},
      {"a.png?x", std::nullopt},
      {"a.png#x", std::nullopt},
      {"", std::nullopt},
      {"a//b.png", std::nullopt},
      {"a/", std::nullopt},
      {"./a.png", std::nullopt},
      {"img/../a.png", std::nullopt},
      {"..\\a.png", std::nullopt},
      {"\\/a.png", std::nullopt},
      {"a\x01.png", std::nullopt},
      {"a\x7F.png", std::nullopt},
      {"a\xC2\x85.png", std::nullopt},  // U+0085
      {"a\xC2\xA0.png", "a\xC2\xA0.png"},
      {"a\xFF.png", std::nullopt},
      {std::string("a\0.png", 6), std::nullopt},
      {std::string(8192, 'k'), std::string(8192, 'k')},
      {std::string(8193, 'k'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResourceKey(c.src), c.key) << c.src;
}

TEST(Sanitize, RepairsUtf8PerMaximalSubpart) {
  struct {
    std::string_view in, out;
  } cases[] = {
      {"ok \u00E9\u20AC\U0001F600", "ok \u00E9\u20AC\U0001F600"},
      {"\x80", "\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},              // overlong lead: each byte alone
      {"\xE2\x82", "\uFFFD"},                    // truncated sequence: one
      {"\xE2\x82x", "\uFFFDx"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // surrogate: the second byte is out of range
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF8\x88\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendRepairedUtf8(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Sanitize, Budgets) {
  // Input of exactly 1 MiB is read; one byte more is refused.
  Result full = run(std::string(1048576, 'a'));
  EXPECT_TRUE(full.Truncated);
  auto over = Sanitize(Context::background(), std::string(1048577, 'a'), {});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), ErrLimit);

  // A text that fills the document exactly still fits; one byte more is cut.
  Result exact = run(std::string(1048576 - 499, 'a'));
  EXPECT_FALSE(exact.Truncated);
  EXPECT_EQ(exact.HTML.size(), 1048576u);
  Result cut = run(std::string(1048576 - 498, 'a'));
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.Text.size(), (1048576u - 499) / 6);
  EXPECT_LE(cut.HTML.size(), 1048576u);

  // The cut moves back to a character boundary: "é&" is 3 bytes, and (1048077 / 6) % 3 == 1 falls
  // inside the "é".
  std::string mixed;
  for (int i = 0; i < 300000; ++i) mixed += "\u00E9&";
  Result m = run(mixed);
  EXPECT_TRUE(m.Truncated);
  const size_t kept = (1048576 - 499) / 6 - 1;
  EXPECT_EQ(m.Text, mixed.substr(0, kept));
  std::string escaped;
  for (size_t i = 0; i < kept / 3; ++i) escaped += "\u00E9&amp;";
  EXPECT_EQ(body(m), escaped);

  // 128 nested kept elements open; the 129th ends the document, with all 128 closed.
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += "<div>";
  Result d = run(deep + "x");
  EXPECT_TRUE(d.Truncated);
  std::string want;
  for (int i = 0; i < 128; ++i) want += "<div>";
  for (int i = 0; i < 128; ++i) want += "</div>";
  EXPECT_EQ(body(d), want);
  Result d128 = run(deep.substr(5) + "x");
  EXPECT_FALSE(d128.Truncated);
  EXPECT_EQ(d128.Text, "x");

  // 20000 tokens are read; an input whose 20000th token is its last is still marked truncated.
  std::string brs;
  for (int i = 0; i < 20000; ++i) brs += "<br>";
  Result t = run(brs);
  EXPECT_TRUE(t.Truncated);
  EXPECT_EQ(body(t), brs);
  EXPECT_FALSE(run(brs.substr(4)).Truncated);
  Result t2 = run(brs + "x");
  EXPECT_TRUE(t2.Truncated);
  EXPECT_EQ(body(t2), brs);

  // Open elements keep room for their end tags: the document never outgrows 1 MiB.
  std::string nested;
  for (int i = 0; i < 128; ++i) nested += "<blockquote>";
  Result n = run(nested + std::string(1048576 - nested.size(), 'z'));
  EXPECT_TRUE(n.Truncated);
  EXPECT_LE(n.HTML.size(), 1048576u);
}

TEST(Sanitize, AltTextLimit) {
  // An alt over 8192 bytes is cut, a character cut in two becoming U+FFFD.
  std::string alt = std::string(8191, 'a') + "\u00E9tail";
  Result r = run("<img src=x.png alt=\"" + alt + "\">");
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Text, std::string(8191, 'a') + "\uFFFD");
}

TEST(Sanitize, ContextEndsTheWalk) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = Sanitize(ctx, "<p>x</p>", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrCanceled);
}

}  // namespace
}  // namespace dovira::dictsanitize
