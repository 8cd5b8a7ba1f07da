/*
 * Pins the exact output of the identity functions: digests, lookup keys, token spans and cursor
 * JSON are written out by hand, so a change to text that is stored or sent fails here. Tokens are
 * checked twice, against listed spans and against the rule that the pieces rebuild the input. The
 * cursor tests make malformed payloads with rawCursor, whose digest matches, so a refusal of one
 * has to come from the payload checks. Each cursor is decoded against a scope, and the hashing
 * behind CursorScope is checked last.
 */
#include "vocab/identity.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace dovira::vocab {

// googletest finds this by argument-dependent lookup, so it must stand in Token's own namespace;
// inside the unnamed namespace below it would not be found and failures would print raw bytes.
void PrintTo(const Token& t, std::ostream* os) {
  *os << "{before \"" << t.Before << "\", text \"" << t.Text << "\", [" << t.Start << "," << t.End << "), group ["
      << t.GroupStart << "," << t.GroupEnd << ")}";
}

namespace {

TEST(TextHashTest, HashesPrefixAndExactText) {
  // The literal digests hold the algorithm and the prefix in place together: any other output
  // would no longer match hashes already stored under version 1.
  EXPECT_EQ(TextHash(""), "4bba0acbd8e087a50f6e8d36a260642a8274887afc7fc1f1d72ad111bc030fa9");
  EXPECT_EQ(TextHash(""), sha256Hex("dovira-segment-text-v1\n"));
  EXPECT_EQ(TextHash("Hello there."), "5a76da0872ff7aec0c9742df67e62f769db28059bffe6e3121277d133a642474");
  EXPECT_NE(TextHash("Hello there."), TextHash("Hello there. "));
  // Both strings display alike, but the first ends in the bytes C3 A9 and the second in 65 CC 81,
  // so their hashes must differ.
  EXPECT_NE(TextHash("caf\u00e9"), TextHash("cafe\u0301"));  // no normalization
}

// The mapping is per character and changes no spelling, so "STRASSE" and "Straße" keep different
// keys. Composition makes equal text meet: "A" plus a combining ring and the Angstrom sign both
// become U+00C5, then U+00E5.
TEST(LookupKeyTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  \u00c4rger ", "\u00e4rger"},
      {"Cafe\u0301", "caf\u00e9"},
      {" \t\n\u3000\u00a0", ""},
      {"", ""},
      {"\u2003Hello World\u0085", "hello world"},  // inner blanks stay
      {"STRASSE", "strasse"},
      {"Stra\u00dfe", "stra\u00dfe"},  // simple mapping: no folding of sharp s
      {"\u1e9e", "\u00df"},
      {"\u0130", "i"},                       // simple lower case of dotted capital I
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},  // no final-sigma rule
      {"\u212b", "\u00e5"},                  // Angstrom sign: NFC, then lower case
      {"\ufb01", "\ufb01"},                  // no compatibility mapping
      {"A\u030a", "\u00e5"},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupKey(c.in), c.want) << c.in;
}

// Later members of a group have an empty Text, so plain concatenation adds their shared source
// text only once.
std::string rebuild(const LexicalTokens& l) {
  std::string out;
  for (const auto& t : l.Tokens) out += t.Before + t.Text;
  return out + l.Trailing;
}

// Spans count bytes, not characters. In "The ½ cup" the fraction sign fills bytes 4 and 5, so
// "cup" starts at 7. The sign yields three tokens, numbers 1 to 3, which share the span [4, 6) and
// the group [1, 4); only number 1 carries the text.
TEST(LexicalTest, Cases) {
  struct Case {
    std::string text;
    std::vector<Token> want;
    std::string trailing;
  } cases[] = {
      {"I can't go.",
       {{"", "I", 0, 1, 0, 1}, {" ", "can't", 2, 7, 1, 2}, {" ", "go", 8, 10, 2, 3}},
       "."},
      {"The \u00bd cup",
       {{"", "The", 0, 3, 0, 1},
        {" ", "\u00bd", 4, 6, 1, 4},
        {"", "", 4, 6, 1, 4},
        {"", "", 4, 6, 1, 4},
        {" ", "cup", 7, 10, 4, 5}},
       ""},
      {"", {}, ""},
      {"?! ...", {}, "?! ..."},
      {"  Hi, \u201cyou\u201d!  ",
       {{"  ", "Hi", 2, 4, 0, 1}, {", \u201c", "you", 9, 12, 1, 2}},
       "\u201d!  "},
      {"\uff11\uff12 o\u2019clock",  // full-width digits: one token of six bytes
       {{"", "\uff11\uff12", 0, 6, 0, 1}, {" ", "o\u2019clock", 7, 16, 1, 2}},
       ""},
      {"Don't", {{"", "Don't", 0, 5, 0, 1}}, ""},  // no contraction rewriting
      {"$5", {{"", "$", 0, 1, 0, 1}, {"", "5", 1, 2, 1, 2}}, ""},
  };
  for (const auto& c : cases) {
    auto got = Lexical(c.text);
    // Stops the test before a failed Result is dereferenced below.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->Tokens, c.want) << c.text;
    EXPECT_EQ(got->Trailing, c.trailing) << c.text;
  }
}

// Whatever the line, the tokens and the trailing text give it back byte for byte, and the groups
// are consistent.
TEST(LexicalTest, RebuildsEveryLine) {
  // Besides ordinary prose, the lines hold ill-formed UTF-8 (a lone FF, a cut-off E2 82, a final
  // C3), a combining mark without a base and joined emoji, where replacing or normalizing bytes
  // would break the rebuild.
  const std::string lines[] = {
      "I can't go.",
      "rock'n'roll in the '90s, or the 90's?",
      "Don\u2019t say \u2018no\u2019 \u2014 say \u201cmaybe\u201d.",
      "Add \u00bd cup, then \u00be more (\u2153 left).",
      "Room \uff11\uff12\uff13, floor \uff15.",
      "Great job \U0001F44D\U0001F3FD! \U0001F468\u200d\U0001F469\u200d\U0001F467 \U0001F600\U0001F600",
      "\ufb01ne \ufb02ow, na\u00efve cafe\u0301 \u2460 \u33a1",
      "  leading and trailing blanks\t\n",
      "bad \xff bytes \xe2\x82 here\xc3",
      "\u0301 a mark first",
      "1,000 -5 +5 3.5 2\u22123 $20 \u00a3 \u20ac9",
      "\u65e5\u672c\u8a9e\u3002\u30c6\u30b9\u30c8",
      "",
  };
  for (const auto& line : lines) {
    auto got = Lexical(line);
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(rebuild(*got), line);
    const auto& toks = got->Tokens;
    for (size_t i = 0; i < toks.size(); ++i) {
      const Token& t = toks[i];
      // Holds for group members without a Text too: they still name the source bytes they came
      // from.
      EXPECT_LT(t.Start, t.End) << line;
      EXPECT_LE(t.GroupStart, static_cast<int>(i));
      EXPECT_GT(t.GroupEnd, static_cast<int>(i));
      // A token starts its group exactly when its own number equals GroupStart, and that token
      // alone has text.
      EXPECT_EQ(t.Text.empty(), t.GroupStart != static_cast<int>(i)) << line << " token " << i;
      if (!t.Text.empty()) {
        EXPECT_EQ(t.Text, line.substr(t.Start, t.End - t.Start));
      }
      if (i > 0 && t.GroupStart != static_cast<int>(i)) {
        // Comparing each later member with the one before it carries a single GroupEnd through the
        // whole group.
        EXPECT_EQ(toks[i - 1].GroupEnd, t.GroupEnd);
      }
    }
  }
}

// A cursor built by hand from JSON bytes, digest correct.
std::string rawCursor(const std::string& json) { return base64UrlEncode(json) + "." + sha256Hex(json); }

TEST(CursorTest, RoundTrips) {
  const std::string scope = CursorScope("review", "item-1");
  EXPECT_EQ(*DecodeCursor("", scope), Cursor{});
  struct Case {
    int64_t at;
    std::string id;
    int64_t asOf;
    int priority;
    std::string json;
  } cases[] = {
      {1700000000000, "01ARYZ6S41", 0, 0, R"({"v":1,"s":")" + scope + R"(","a":1700000000000,"i":"01ARYZ6S41"})"},
      {5, "x", 1700000000123, 1, R"({"v":1,"s":")" + scope + R"(","a":5,"i":"x","n":1700000000123,"p":1})"},
      {-3, "a<b&c", 0, 1, R"({"v":1,"s":")" + scope + R"(","a":-3,"i":"a\u003cb\u0026c","p":1})"},
      {0, std::string(128, 'z'), 0, 0, R"({"v":1,"s":")" + scope + R"(","a":0,"i":")" + std::string(128, 'z') + "\"}"},
  };
  for (const auto& c : cases) {
    std::string cur = EncodeReviewCursor(scope, c.at, c.id, c.asOf, c.priority);
    // Compares the text itself, since a round trip alone would also pass if encoder and decoder
    // changed together.
    EXPECT_EQ(cur, rawCursor(c.json));
    auto got = DecodeCursor(cur, scope);
    ASSERT_TRUE(got) << cur;
    EXPECT_EQ(*got, (Cursor{1, scope, c.at, c.id, c.asOf, c.priority}));
  }
}

// A payload must be byte for byte what the encoder would write, so one position has one cursor
// text. That is why harmless-looking variants, such as an added blank or an explicit "n":0, are
// refused as well.
TEST(CursorTest, RefusesEveryTampering) {
  const std::string scope = CursorScope("sentences", std::vector<std::string>{"v1", "all"});
  const std::string good = R"({"v":1,"s":")" + scope + R"(","a":7,"i":"abc"})";
  // Shows that the unchanged payload is accepted, so the refusals below are due to the alteration.
  ASSERT_TRUE(DecodeCursor(rawCursor(good), scope));

  std::string flipped = rawCursor(good);
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upperDigest = base64UrlEncode(good) + "." + sha256Hex(good);
  // Starts after the full stop: base64 is case-sensitive, and changing that part would test
  // something else.
  for (size_t k = upperDigest.find('.') + 1; k < upperDigest.size(); ++k) upperDigest[k] = static_cast<char>(toupper(upperDigest[k]));
  // An id length that needs padding in base64.
  std::string padJson = good;
  // A length divisible by 3 needs no padding and leaves no unused bits; one more id byte makes the
  // remainder 1.
  if (padJson.size() % 3 == 0) padJson = R"({"v":1,"s":")" + scope + R"(","a":7,"i":"abcd"})";
  ASSERT_NE(padJson.size() % 3, 0u);
  std::string bits = rawCursor(padJson);
  // Set an unused low bit of the last base64 character: decodes to the same bytes in lax decoders.
  size_t lastB64 = bits.find('.') - 1;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The encoder leaves unused bits zero, so the last character has an even alphabet index and `|
  // 1` moves it to the next one. With 94 bytes of JSON the remainder is 1, and the last character
  // carries two data bits and four unused ones.
  bits[lastB64] = alphabet[alphabet.find(bits[lastB64]) | 1];

  // Exactly 2049 bytes, otherwise sound: refused; one byte less is fine.
  auto longCursor = [&](size_t scopeLen) {
    std::string s(scopeLen, 'f');
    return std::make_pair(EncodeReviewCursor(s, 1, "x", 0, 0), s);
  };
  // The JSON is 28 bytes plus the scope. For 1460 that is 1488 bytes, 1984 in base64, and with the
  // full stop and 64 digits 2049. For 1459 it is 1487, 1983 and 2048.
  auto [c2049, s2049] = longCursor(1460);
  auto [c2048, s2048] = longCursor(1459);
  ASSERT_EQ(c2049.size(), 2049u);
  ASSERT_EQ(c2048.size(), 2048u);
  EXPECT_TRUE(DecodeCursor(c2048, s2048));

  struct Case {
    std::string name, cursor, scope;
  } cases[] = {
      {"2049 bytes", c2049, s2049},
      {"no full stop", base64UrlEncode(good), scope},
      {"padding", base64UrlEncode(padJson, true) + "." + sha256Hex(padJson), scope},
      {"standard alphabet", base64Encode(good) + "." + sha256Hex(good), scope},
      {"trailing bits", bits, scope},
      {"digest one digit off", flipped, scope},
      {"digest upper case", upperDigest, scope},
      {"digest missing", base64UrlEncode(good) + ".", scope},
      {"keys reordered", rawCursor(R"({"s":")" + scope + R"(","v":1,"a":7,"i":"abc"})"), scope},
      {"white space", rawCursor(R"({"v": 1,"s":")" + scope + R"(","a":7,"i":"abc"})"), scope},
      {"trailing line feed", rawCursor(good + "\n"), scope},
      {"key case", rawCursor(R"({"V":1,"s":")" + scope + R"(","a":7,"i":"abc"})"), scope},
      {"duplicate key", rawCursor(R"({"v":1,"v":1,"s":")" + scope + R"(","a":7,"i":"abc"})"), scope},
      {"unknown key", rawCursor(R"({"v":1,"s":")" + scope + R"(","a":7,"i":"abc","x":1})"), scope},
      {"zero as-of written", rawCursor(R"({"v":1,"s":")" + scope + R"(","a":7,"i":"abc","n":0})"), scope},
      {"float time", rawCursor(R"({"v":1,"s":")" + scope + R"(","a":7.0,"i":"abc"})"), scope},
      {"string time", rawCursor(R"({"v":1,"s":")" + scope + R"(","a":"7","i":"abc"})"), scope},
      {"not an object", rawCursor(R"([1])"), scope},
      {"not JSON", rawCursor("v1"), scope},
      {"version 2", rawCursor(R"({"v":2,"s":")" + scope + R"(","a":7,"i":"abc"})"), scope},
      {"version 0", rawCursor(R"({"v":0,"s":")" + scope + R"(","a":7,"i":"abc"})"), scope},
      {"another query", rawCursor(good), CursorScope("sentences", std::vector<std::string>{"v1", "valid"})},
      {"another kind", rawCursor(good), CursorScope("review", std::vector<std::string>{"v1", "all"})},
      {"empty id", EncodeReviewCursor(scope, 7, "", 0, 0), scope},
      {"id of 129 bytes", EncodeReviewCursor(scope, 7, std::string(129, 'i'), 0, 0), scope},
      {"just a dot", ".", scope},
  };
  for (const auto& c : cases) {
    auto got = DecodeCursor(c.cursor, c.scope);
    ASSERT_FALSE(got) << c.name;
    // One error for all causes: callers cannot tell a damaged cursor from one made for another
    // query.
    EXPECT_EQ(got.error(), ErrInvalidCursor) << c.name << ": " << got.error().text();
  }
}

TEST(CursorScopeTest, BindsKindAndValues) {
  EXPECT_EQ(CursorScope("items", std::vector<std::string>{"q", "en", "active"}),
            sha256Hex("items\n[\"q\",\"en\",\"active\"]"));
  // The angle brackets are hashed in their escaped form, so the JSON writer's escaping is part of
  // the scope.
  EXPECT_EQ(CursorScope("review", "<id>"), sha256Hex("review\n\"\\u003cid\\u003e\""));
  // A single string hashes as "a" and a list of one as ["a"], so the two overloads do not collide.
  EXPECT_NE(CursorScope("review", "a"), CursorScope("review", std::vector<std::string>{"a"}));
  // Joined with plain commas both lists would read "a,b,"; the JSON quotes keep them apart.
  EXPECT_NE(CursorScope("items", std::vector<std::string>{"a,b", ""}),
            CursorScope("items", std::vector<std::string>{"a", "b,"}));
  EXPECT_EQ(CursorScope("review", "a").size(), 64u);
}

}  // namespace
}  // namespace dovira::vocab
