/*
 * Checks normalization against tables of literal inputs and expected results. For the token cases,
 * a short letter string is turned into the six switches, the text is normalized, and the whole
 * token vector is compared, so a wrong text, byte span or order fails the row. The other tests
 * cover single-word replacement, number words and the shape of the word tables themselves.
 */
#include "practice/normalize.h"

#include <set>

#include <gtest/gtest.h>

#include "practice/normalize_tables.h"

namespace dovira::practice {

// GoogleTest finds this through argument-dependent lookup, so it must stay in Token's own
// namespace and outside the unnamed one below. Without it a failed comparison would not show
// tokens in the readable form {"do", 0, 5}.
void PrintTo(const Token& t, std::ostream* os) { *os << "{\"" << t.Text << "\", " << t.Start << ", " << t.End << "}"; }

namespace {

using Tokens = std::vector<Token>;

// Flags by letter: f fold case, p drop punctuation, k NFKC, n numbers, b British, c contractions.
NormalizeFlags flags(std::string_view letters) {
  // Switches start off, so an empty letter string tests the plain splitting of the text. The order
  // of the letters does not matter.
  NormalizeFlags f;
  for (char c : letters) {
    switch (c) {
      case 'f': f.foldCase = true; break;
      case 'p': f.dropPunctuation = true; break;
      case 'k': f.nfkc = true; break;
      case 'n': f.numbers = true; break;
      case 'b': f.british = true; break;
      case 'c': f.contractions = true; break;
      // ADD_FAILURE marks the test as failed but lets the loop go on. The fatal macros cannot be
      // used here, because they need a function that returns void.
      default: ADD_FAILURE() << "unknown flag " << c;
    }
  }
  return f;
}

struct Case {
  std::string text;
  std::string flags;
  Tokens want;
};

TEST(NormalizeTokensTest, Cases) {
  // The literal "a\xff" "b" is split because a hex escape takes in every hex digit that follows,
  // and b is one. Neighbouring rows mark the borders of a rule: "-5" keeps its sign and is not
  // spelled out, while "5 - 3" gives three tokens; "rock'n'roll" stays whole, while "90's" breaks
  // at the apostrophe. Two full-width digits of three bytes each become one token spanning 0 to 6.
  const Case cases[] = {
      // Nothing to read.
      {"", "fpkn", {}},
      {" \t\n\u3000\u00a0", "fpkn", {}},
      {"", "", {}},
      // Contractions keep the case of the word, and every word the whole span.
      {"Don't!", "fpc", {{"do", 0, 5}, {"not", 0, 5}}},
      {"Don't!", "pc", {{"Do", 0, 5}, {"not", 0, 5}}},
      {"Don't!", "fc", {{"do", 0, 5}, {"not", 0, 5}, {"!", 5, 6}}},
      {"I'm", "c", {{"I", 0, 3}, {"am", 0, 3}}},
      {"I'M", "c", {{"I", 0, 3}, {"AM", 0, 3}}},
      {"i'M", "c", {{"i'M", 0, 3}}},
      {"CANNOT", "c", {{"CAN", 0, 6}, {"NOT", 0, 6}}},
      {"gonna", "fc", {{"going", 0, 5}, {"to", 0, 5}}},
      {"Don't", "fp", {{"don't", 0, 5}}},
      // Numbers.
      {"1,000", "n", {{"one", 0, 5}, {"thousand", 0, 5}}},
      {"1,00", "n", {{"1,00", 0, 4}}},
      {"007", "n", {{"007", 0, 3}}},
      {"3.5 1/2 2-3", "pn", {{"3.5", 0, 3}, {"1/2", 4, 7}, {"2-3", 8, 11}}},
      {"-5 +5", "pn", {{"-5", 0, 2}, {"+5", 3, 5}}},
      {"21", "n", {{"twenty", 0, 2}, {"one", 0, 2}}},
      {"21", "", {{"21", 0, 2}}},
      {"3rd", "n", {{"3rd", 0, 3}}},
      {"$5", "pn", {{"$", 0, 1}, {"five", 1, 2}}},
      {"12,345,678", "n",
       {{"twelve", 0, 10}, {"million", 0, 10}, {"three", 0, 10}, {"hundred", 0, 10}, {"forty", 0, 10},
        {"five", 0, 10}, {"thousand", 0, 10}, {"six", 0, 10}, {"hundred", 0, 10}, {"seventy", 0, 10},
        {"eight", 0, 10}}},
      {"1234567890", "n", {{"1234567890", 0, 10}}},
      {"1.", "pn", {{"one", 0, 1}}},
      {"5 - 3", "", {{"5", 0, 1}, {"-", 2, 3}, {"3", 4, 5}}},
      {"a+b=c", "p", {{"a", 0, 1}, {"+", 1, 2}, {"b", 2, 3}, {"=", 3, 4}, {"c", 4, 5}}},
      // Hyphens and apostrophes.
      {"well-known", "p", {{"well", 0, 4}, {"known", 5, 10}}},
      {"well-known", "", {{"well", 0, 4}, {"-", 4, 5}, {"known", 5, 10}}},
      {"rock'n'roll", "p", {{"rock'n'roll", 0, 11}}},
      {"'90s", "pn", {{"90s", 1, 4}}},
      {"90's", "p", {{"90", 0, 2}, {"s", 3, 4}}},
      {"90's", "pn", {{"ninety", 0, 2}, {"s", 3, 4}}},
      {"dogs' bone", "p", {{"dogs", 0, 4}, {"bone", 6, 10}}},
      // British spellings.
      {"Colour", "b", {{"Color", 0, 6}}},
      {"centred", "b", {{"centered", 0, 7}}},
      {"COLOURS", "b", {{"COLORS", 0, 7}}},
      {"cOlour", "b", {{"cOlour", 0, 6}}},
      {"Colour", "", {{"Colour", 0, 6}}},
      // Compatibility forms and typography.
      {"\uff11\uff12", "pk", {{"12", 0, 6}}},
      {"\uff11\uff12", "pkn", {{"twelve", 0, 6}}},
      {"\ufb01", "k", {{"fi", 0, 3}}},
      {"\ufb01", "", {{"\ufb01", 0, 3}}},
      {"don\u2019t", "fpkc", {{"do", 0, 7}, {"not", 0, 7}}},
      {"don\u2019t", "fp", {{"don\u2019t", 0, 7}}},
      {"\u201cHi\u201d", "pk", {{"Hi", 3, 5}}},
      {"\u201cHi\u201d", "k", {{"\"", 0, 3}, {"Hi", 3, 5}, {"\"", 5, 8}}},
      {"\u22125", "pkn", {{"-5", 0, 4}}},
      {"\u22125", "p", {{"\u22125", 0, 4}}},
      {"\uff0d5", "pk", {{"-5", 0, 4}}},
      {"2\u22123", "pk", {{"2-3", 0, 5}}},
      {"well\u2014known", "k", {{"well", 0, 4}, {"-", 4, 7}, {"known", 7, 12}}},
      {"\u00bd", "pk", {{"1", 0, 2}, {"\u2044", 0, 2}, {"2", 0, 2}}},
      {"\u00bd", "p", {{"\u00bd", 0, 2}}},
      // A combining accent joins its letter: one NFKC unit, or a mark inside the word.
      {"cafe\u0301", "k", {{"caf\u00e9", 0, 6}}},
      {"cafe\u0301", "", {{"cafe\u0301", 0, 6}}},
      // Case folding is full folding.
      {"Stra\u00dfe", "f", {{"strasse", 0, 7}}},
      {"\u0130stanbul", "fk", {{"i\u0307stanbul", 0, 9}}},
      {"HELLO World", "fk", {{"hello", 0, 5}, {"world", 6, 11}}},
      // Bytes that are not UTF-8 are U+FFFD each, a symbol token of their own.
      {"a\xff" "b", "p", {{"a", 0, 1}, {"\ufffd", 1, 2}, {"b", 2, 3}}},
      {"a\xed\xa0\x80", "pk", {{"a", 0, 1}, {"\ufffd", 1, 2}, {"\ufffd", 2, 3}, {"\ufffd", 3, 4}}},
      {"\xc3", "fk", {{"\ufffd", 0, 1}}},
      // Other scripts and emoji.
      {"na\u00efve \u65e5\u672c", "fp", {{"na\u00efve", 0, 6}, {"\u65e5\u672c", 7, 13}}},
      {"hi \U0001F600!", "p", {{"hi", 0, 2}, {"\U0001F600", 3, 7}}},
      // The grading combination.
      {"I've got 2 colours, haven't I?", "fpknbc",
       {{"i", 0, 4}, {"have", 0, 4}, {"got", 5, 8}, {"two", 9, 10}, {"colors", 11, 18},
        {"have", 20, 27}, {"not", 20, 27}, {"i", 28, 29}}},
  };
  // EXPECT_EQ does not stop at the first mismatch, so one run reports each failing row; the
  // message names the text and switches, since the rows have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeTokens(c.text, flags(c.flags)), c.want) << "text \"" << c.text << "\" flags " << c.flags;
  }
}

TEST(NormalizeTokensTest, WithOptionsGivesTexts) {
  EXPECT_EQ(NormalizeWithOptions("Don't stop!", flags("fpc")), (std::vector<std::string>{"do", "not", "stop"}));
  // Blanks and dropped marks must leave an empty vector, not one that holds an empty string.
  EXPECT_TRUE(NormalizeWithOptions("  ... ", flags("p")).empty());
}

// A replacement of two words follows the case of the source word: "Won't" raises only the first
// letter of "will not", while "WON'T" raises all of it. Mixed case such as "wOn't" gives nothing,
// and so does a word that is only in the other table.
TEST(EnglishEquivalentTest, Cases) {
  struct Eq {
    std::string word;
    EquivalenceTable table;
    std::optional<std::string> want;
  };
  const auto C = EquivalenceTable::Contractions;
  const auto B = EquivalenceTable::BritishAmerican;
  const Eq cases[] = {
      {"won't", C, "will not"},   {"Won't", C, "Will not"}, {"WON'T", C, "WILL NOT"},
      {"wOn't", C, std::nullopt}, {"wont", C, std::nullopt}, {"", C, std::nullopt},
      {"colour", B, "color"},     {"Grey", B, "Gray"},      {"AEROPLANE", B, "AIRPLANE"},
      {"colour", C, std::nullopt}, {"don't", B, std::nullopt}, {"color", B, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(englishEquivalent(c.word, c.table), c.want) << c.word;
}

TEST(NumberWordsTest, Cases) {
  struct Num {
    std::string token;
    std::optional<std::string> want;
  };
  // Grouping is all or nothing: "1,00" has a short last group and "1000,000" a first group of four
  // digits, so both are refused. A leading zero is allowed only in "0" itself. The full-width
  // digit is refused here, although NormalizeTokens accepts such digits when NFKC is on and
  // converts them first.
  const Num cases[] = {
      {"0", "zero"},
      {"7", "seven"},
      {"19", "nineteen"},
      {"20", "twenty"},
      {"21", "twenty one"},
      {"100", "one hundred"},
      {"110", "one hundred ten"},
      {"123", "one hundred twenty three"},
      {"1,000", "one thousand"},
      {"1001", "one thousand one"},
      {"1,000,000", "one million"},
      {"999,999,999",
       "nine hundred ninety nine million nine hundred ninety nine thousand nine hundred ninety nine"},
      {"123,456", "one hundred twenty three thousand four hundred fifty six"},
      {"1,00", std::nullopt},
      {"1000,000", std::nullopt},
      {",000", std::nullopt},
      {"1,000,", std::nullopt},
      {"1,,000", std::nullopt},
      {"007", std::nullopt},
      {"00", std::nullopt},
      {"1,000,000,000", std::nullopt},
      {"-5", std::nullopt},
      {"3.5", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"\uff11", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(numberWords(c.token), c.want) << c.token;
  // Outside its range cardinal returns an empty string instead of failing; 1,000,000,000 is the
  // first value above the range.
  EXPECT_EQ(cardinal(40), "forty");
  EXPECT_EQ(cardinal(1'000'000'000), "");
  EXPECT_EQ(cardinal(-1), "");
}

TEST(TablesTest, SizesAndForms) {
  EXPECT_EQ(functionWords().size(), 79u);
  EXPECT_EQ(functionWords().front(), "a");
  EXPECT_EQ(functionWords().back(), "must");
  // A set drops repeats, so its size equals the list's only if the words are distinct.
  EXPECT_EQ(std::set<std::string_view>(functionWords().begin(), functionWords().end()).size(), 79u);
  EXPECT_TRUE(isFunctionWord("between"));
  // Membership is case-sensitive: a caller must lower-case the word first.
  EXPECT_FALSE(isFunctionWord("Between"));
  EXPECT_FALSE(isFunctionWord("cat"));
  // The parameter is generic because the two tables have different lengths and so different types.
  auto checkTable = [](const auto& table, size_t size) {
    std::set<std::string_view> keys;
    for (const auto& p : table) {
      keys.insert(p.key);
      for (char c : p.key) EXPECT_FALSE(c >= 'A' && c <= 'Z') << p.key;
      // Also catches an array declared longer than its rows, whose spare entries would be blank.
      EXPECT_FALSE(p.value.empty()) << p.key;
    }
    // A repeated key would make the set smaller than the table.
    EXPECT_EQ(keys.size(), size);
  };
  checkTable(tables::kContractions, 39);
  checkTable(tables::kBritishAmerican, 63);
  // Only this table is held to one-word values; the contractions need their space.
  for (const auto& p : tables::kBritishAmerican) EXPECT_EQ(p.value.find(' '), std::string_view::npos) << p.key;
}

}  // namespace
}  // namespace dovira::practice
