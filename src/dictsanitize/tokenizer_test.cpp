/*
 * Feeds short HTML inputs to the tokenizer and compares the tokens, written out as one compact
 * string, with the string expected. dump() calls next() until the input ends or fails, and check()
 * runs dump() over a table of input and wanted output. Since each token gets its own piece of
 * output, the strings also show where text is split or joined. The attribute test reads a token
 * directly for its second half, and the buffer test passes a small limit of its own.
 */
#include "dictsanitize/tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace dovira::dictsanitize {
namespace {

// One token a line-free piece: T(text), <name a="v">, <name/>, </name>, C(comment),
// D(name|public|system|q) with "-" for a missing identifier.
std::string dump(std::string_view in, size_t maxBuf = kMaxBuf) {
  Tokenizer t(in, maxBuf);
  // One Token serves for the whole loop and next() refills it, so a token must be written to `out`
  // before the following call.
  Token tok;
  std::string out;
  for (;;) {
    Error err = t.next(tok);
    // The end of the input is an Error value too, so it has to be tested before the general check
    // below; otherwise each good case would end in "ERR(...)".
    if (err == ErrEndOfInput) return out;
    // Tokens read before the failure stay in the output, so a case can pin how far the tokenizer
    // got.
    if (err) return out + "ERR(" + err.text() + ")";
    switch (tok.type) {
      case TokenType::Text:
        out += "T(" + tok.data + ")";
        break;
      case TokenType::StartTag:
      case TokenType::SelfClosingTag:
        out += "<" + tok.data;
        // Values are written without escaping: the value x"'<=` comes out between plain quotes as
        // it stands, and the wanted strings are built the same way.
        for (const Attribute& a : tok.attrs) out += " " + a.name + "=\"" + a.value + "\"";
        out += tok.type == TokenType::SelfClosingTag ? "/>" : ">";
        break;
      case TokenType::EndTag:
        // Only the name is printed, so "</a b=c>" shows that the attribute does not disturb the
        // name, not what attrs holds.
        out += "</" + tok.data + ">";
        break;
      case TokenType::Comment:
        out += "C(" + tok.data + ")";
        break;
      case TokenType::Doctype:
        // The "-" keeps a missing identifier apart from an empty one, which would leave nothing
        // between the bars.
        out += "D(" + tok.data + "|" + tok.publicId.value_or("-") + "|" + tok.systemId.value_or("-") +
               (tok.forceQuirks ? "|q" : "") + ")";
        break;
    }
  }
}

// A view made from a plain literal stops at its first NUL, so cases with a NUL give the length by
// hand, as in string_view("a\0b", 3).
struct Case {
  std::string_view in;
  std::string_view want;
};

void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // EXPECT rather than ASSERT, so one wrong case does not hide the results of those after it;
    // the input is printed because the cases have no names.
    EXPECT_EQ(dump(c->in), c->want) << "input: " << c->in;
  }
}

// Without a semicolon, the longest legacy name that fits is taken and the rest stays text:
// "&notit;" gives the sign for "not" and then "it;". "notin" is no legacy name, so "&notin"
// without its semicolon also falls back to "not" and leaves "in".
TEST(Tokenizer, CharacterReferences) {
  // Numbers that name no valid character (zero, a surrogate, beyond U+10FFFF, or too big for the
  // integer) each give U+FFFD. "&#13;" stays a CR because line ends are normalized in the input,
  // before references are decoded.
  const Case cases[] = {
      {"a &amp; b &amp c", "T(a & b & c)"},
      {"&ampx; &AMP;", "T(&x; &)"},                   // the legacy name, then plain letters
      {"&notit; &notin; &notin", "T(\u00ACit; \u2209 \u00ACin)"},
      {"&frac12; &frac123; &xyz; &; & x", "T(\u00BD \u00BD3; &xyz; &; & x)"},
      {"&#65;&#x42;&#X43&#0;&#x110000;&#xD800;&#1234567890123;",
       "T(ABC\uFFFD\uFFFD\uFFFD\uFFFD)"},
      {"&#x80;&#x81;&#150;&#x9F;", "T(\u20AC\u0081\u2013\u0178)"},  // windows-1252 table
      {"&#; &#x; &#xg; &#a", "T(&#; &#x; &#xg; &#a)"},
      {"&#13;", "T(\r)"},
      {"&bne;", "T(=\u20E5)"},
      // In attribute values a legacy name before "=" or a letter stays as it is.
      {"<a b=\"?x=1&amp=2&ampy&amp;z&lt\" c='&gt' d=&amp;e>",
       "<a b=\"?x=1&amp=2&ampy&z<\" c=\">\" d=\"&e\">"},
      {"<a b=\"&notin;&notit;&not=\">", "<a b=\"\u2209&notit;&not=\">"},
      {"<a b='&#65;&#x;'>", "<a b=\"A&#x;\">"},
      // Not in RAWTEXT, script data, comments or tag names.
      {"<style>&amp;</style><!--&amp;-->", "<style>T(&amp;)</style>C(&amp;)"},
      {"<title>&amp;&lt;b></title>", "<title>T(&<b>)</title>"},
  };
  check(std::begin(cases), std::end(cases));
}

// A slash makes a tag self-closing only right before ">": "<br / >" is a plain start tag, and in
// "<a/b>" the slash just separates. "</>" yields no token, so the text on both sides of it joins
// to T(ab). A NUL becomes U+FFFD in names and values but passes through in ordinary text.
TEST(Tokenizer, TagsAndAttributes) {
  const Case cases[] = {
      {"<P CLASS=a class=b Id='c' ID=d>x</P >", "<p class=\"a\" id=\"c\">T(x)</p>"},
      {"<a b c=d e>", "<a b=\"\" c=\"d\" e=\"\">"},
      {"<a =b>", "<a =b=\"\">"},
      {"<a b=\"x\"c=y>", "<a b=\"x\" c=\"y\">"},
      {"<a b=x\"'<=`>", "<a b=\"x\"'<=`\">"},
      {"<a b=>", "<a b=\"\">"},
      {"<br/><br / ><a/b>", "<br/><br><a b=\"\">"},
      {"</a b=c></a/>", "</a></a>"},
      {"<a\tb\n=\fc >", "<a b=\"c\">"},
      {"<1> < a><>", "T(<1> < a><>)"},
      {"a</>b", "T(ab)"},
      {"<a\xC3\xA9 b\xC3\x89=1>", "<a\xC3\xA9 b\xC3\x89=\"1\">"},  // only ASCII is lower-cased
      {std::string_view("<a\0 b\0=\"\0\">", 11), "<a\uFFFD b\uFFFD=\"\uFFFD\">"},
      {std::string_view("a\0b", 3), std::string_view("T(a\0b)", 6)},
      {"a\r\nb\rc\n\rd", "T(a\nb\nc\n\nd)"},
  };
  check(std::begin(cases), std::end(cases));

  // Many distinct attributes, then a duplicate of an early one.
  std::string many = "<a";
  // Gives n0=0 to n39=39. The next line repeats an early name and the newest one, so the tag has
  // 42 attributes written and 40 kept.
  for (int i = 0; i < 40; ++i) many += " n" + std::to_string(i) + "=" + std::to_string(i);
  many += " n3=x n39=y>";
  Tokenizer t(many);
  Token tok;
  ASSERT_FALSE(t.next(tok));
  // ASSERT, because the lines below index up to 39 and must not run on a shorter list.
  ASSERT_EQ(tok.attrs.size(), 40u);
  EXPECT_EQ(tok.attrs[3].value, "3");
  EXPECT_EQ(tok.attrs[39].value, "39");
}

// Only an end tag with the name of the element that was opened ends its text, in either letter
// case, so "</scripty>" and "</style>" stay text inside a script. Title and textarea decode
// references; the others leave them alone. After plaintext nothing ends the text, not even its own
// end tag.
TEST(Tokenizer, RawTextElements) {
  const Case cases[] = {
      {"<script>a<b>&amp;</b></script>c", "<script>T(a<b>&amp;</b>)</script>T(c)"},
      {"<SCRIPT>x</Script>", "<script>T(x)</script>"},
      {"<script>a</scripty></script >", "<script>T(a</scripty>)</script>"},
      {"<script>a</style></script>", "<script>T(a</style>)</script>"},
      {"<script/>x</script>", "<script/>T(x)</script>"},  // as a tree builder, no self-closing
      {"<textarea><b>&lt;</textarea>", "<textarea>T(<b><)</textarea>"},
      {"<xmp><b></xmp><iframe><b></iframe><noscript><b></noscript>",
       "<xmp>T(<b>)</xmp><iframe>T(<b>)</iframe><noscript>T(<b>)</noscript>"},
      {"<noembed><b></noembed><noframes><b></noframes>",
       "<noembed>T(<b>)</noembed><noframes>T(<b>)</noframes>"},
      {"<plaintext></plaintext><b>&amp;", "<plaintext>T(</plaintext><b>&amp;)"},
      {std::string_view("<style>\0</style>", 16), "<style>T(\uFFFD)</style>"},
      {"<svg><style><b></style></svg>", "<svg><style>T(<b>)</style></svg>"},
  };
  check(std::begin(cases), std::end(cases));
}

// In "<!--<script>x</script>y</script>z" the first "</script>" only leaves the double-escaped
// state and the second ends the element. "<scripts>" is not exactly "script", so it does not enter
// that state and the first end tag counts. "-->" leaves both escaped states.
TEST(Tokenizer, ScriptDataEscapes) {
  const Case cases[] = {
      // An escaped "<!--" lets "</script>" end the script; inside it a "<script>" starts the
      // double-escaped state, where "</script>" does not.
      {"<script><!--a</script>b", "<script>T(<!--a)</script>T(b)"},
      {"<script><!--<script>x</script>y--></script>z",
       "<script>T(<!--<script>x</script>y-->)</script>T(z)"},
      {"<script><!--<script>x</script>y</script>z", "<script>T(<!--<script>x</script>y)</script>T(z)"},
      {"<script><!--<scripts>x</script>y", "<script>T(<!--<scripts>x)</script>T(y)"},
      {"<script><!-- -- -> --></script>", "<script>T(<!-- -- -> -->)</script>"},
      {"<script><!--<script>-<<--></script>", "<script>T(<!--<script>-<<-->)</script>"},
      {"<script><!--<SCRIPT>--><x></script>", "<script>T(<!--<SCRIPT>--><x>)</script>"},
      {"<script><!x</script>", "<script>T(<!x)</script>"},
      {"<script><!-</script>", "<script>T(<!-)</script>"},
  };
  check(std::begin(cases), std::end(cases));
}

// A bogus comment ends at the first ">", which is why the CDATA case leaves "]]>y" as text. In
// "<!--a---->" the last two dashes belong to the end mark and the other two are data. A ">" inside
// a quoted identifier ends the doctype with quirks, while junk after a complete system identifier
// is dropped without them.
TEST(Tokenizer, CommentsDoctypesAndCdata) {
  const Case cases[] = {
      {"<!-- a -- b -->", "C( a -- b )"},
      {"<!---->x<!-->y<!--->z", "C()T(x)C()T(y)C()T(z)"},
      {"<!--a--!>b", "C(a)T(b)"},
      {"<!--a--!-->", "C(a--!)"},
      {"<!--a<!--b-->", "C(a<!--b)"},
      {"<!--<!-->", "C(<!)"},
      {"<!--a---->", "C(a--)"},
      {"<!x>", "C(x)"},
      {"<?xml version=1?>", "C(?xml version=1?)"},
      {"</3 x>y", "C(3 x)T(y)"},
      {"<![CDATA[x<b>]]>y", "C([CDATA[x<b)T(]]>y)"},
      {"<!DOCTYPE html>", "D(html|-|-)"},
      {"<!doctype HTML PUBLIC \"-//W3C//DTD\" 'x.dtd'>", "D(html|-//W3C//DTD|x.dtd)"},
      {"<!DOCTYPE html SYSTEM \"a>b\">", "D(html|-|a|q)T(b\">)"},
      {"<!DOCTYPE>", "D(|-|-|q)"},
      {"<!DOCTYPEhtml>", "D(html|-|-)"},
      {"<!DOCTYPE html bogus \"x\">y", "D(html|-|-|q)T(y)"},
      {"<!DOCTYPE html SYSTEM 'a' x>", "D(html|-|a)"},
      {"<!DOCTYPE html PUBLIC\"p\"\"s\">", "D(html|p|s)"},
  };
  check(std::begin(cases), std::end(cases));
}

// An unfinished tag is dropped, but text before it still comes out. A lone "<", "</" or partial
// reference returns as text, and so does a partial end tag inside raw text. Comments and doctypes
// are emitted with what was read: trailing dashes that might have begun the end mark are left out,
// and the doctypes get quirks.
TEST(Tokenizer, EndOfInputInEachState) {
  const Case cases[] = {
      {"a<", "T(a<)"},
      {"a</", "T(a</)"},
      {"a<b", "T(a)"},
      {"a<b c", "T(a)"},
      {"a<b c=", "T(a)"},
      {"a<b c=\"x", "T(a)"},
      {"a<b c='x", "T(a)"},
      {"a<b c=x", "T(a)"},
      {"a<b c=\"x\"", "T(a)"},
      {"a<b/", "T(a)"},
      {"a<b c/", "T(a)"},
      {"a&", "T(a&)"},
      {"a&#", "T(a&#)"},
      {"a&#x", "T(a&#x)"},
      {"<!", "C()"},
      {"<!-", "C(-)"},
      {"<!--", "C()"},
      {"<!---", "C()"},
      {"<!--x", "C(x)"},
      {"<!--x-", "C(x)"},
      {"<!--x--", "C(x)"},
      {"<!--x--!", "C(x)"},
      {"<!--x<", "C(x<)"},
      {"<!--x<!", "C(x<!)"},
      {"<!--x<!-", "C(x<!)"},
      {"<!--x<!--", "C(x<!)"},
      {"<?x", "C(?x)"},
      {"</x y", ""},
      {"<!DOCTYPE", "D(|-|-|q)"},
      {"<!DOCTYPE ", "D(|-|-|q)"},
      {"<!DOCTYPE h", "D(h|-|-|q)"},
      {"<!DOCTYPE h ", "D(h|-|-|q)"},
      {"<!DOCTYPE h PUBLIC", "D(h|-|-|q)"},
      {"<!DOCTYPE h PUBLIC \"x", "D(h|x|-|q)"},
      {"<!DOCTYPE h PUBLIC \"x\"", "D(h|x|-|q)"},
      {"<!DOCTYPE h SYSTEM 'y", "D(h|-|y|q)"},
      {"<!DOCTYPE h SYSTEM 'y' ", "D(h|-|y|q)"},
      {"<!DOCTYPE h x", "D(h|-|-|q)"},
      {"<title>a</ti", "<title>T(a</ti)"},
      {"<title>a<", "<title>T(a<)"},
      {"<style>a</", "<style>T(a</)"},
      {"<script>a</scr", "<script>T(a</scr)"},
      {"<script>a<", "<script>T(a<)"},
      {"<script>a<!", "<script>T(a<!)"},
      {"<script>a<!-", "<script>T(a<!-)"},
      {"<script><!--a", "<script>T(<!--a)"},
      {"<script><!--a-", "<script>T(<!--a-)"},
      {"<script><!--a--", "<script>T(<!--a--)"},
      {"<script><!--a<", "<script>T(<!--a<)"},
      {"<script><!--a</", "<script>T(<!--a</)"},
      {"<script><!--a</scr", "<script>T(<!--a</scr)"},
      {"<script><!--<scr", "<script>T(<!--<scr)"},
      {"<script><!--<script>a", "<script>T(<!--<script>a)"},
      {"<script><!--<script>a-", "<script>T(<!--<script>a-)"},
      {"<script><!--<script>a--", "<script>T(<!--<script>a--)"},
      {"<script><!--<script>a<", "<script>T(<!--<script>a<)"},
      {"<script><!--<script>a</scr", "<script>T(<!--<script>a</scr)"},
      {"<plaintext>", "<plaintext>"},
  };
  check(std::begin(cases), std::end(cases));
}

// The limit counts anew for each token: "<p>" has already been returned when "012345</p>" is read,
// and that is exactly 10 bytes.
TEST(Tokenizer, BufferLimit) {
  // The raw bytes of one token (with the text before it) must stay within the limit.
  EXPECT_EQ(dump("<p>012345</p>", 10), "<p>T(012345)</p>");
  // One more digit makes 11 bytes, and the text read so far is not returned.
  EXPECT_EQ(dump("<p>0123456</p>", 10), "<p>ERR(html: buffer exceeded)");
  EXPECT_EQ(dump("<a title=0123456789>", 10), "ERR(html: buffer exceeded)");
}

}  // namespace
}  // namespace dovira::dictsanitize
