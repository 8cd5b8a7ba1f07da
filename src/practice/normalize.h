// Text normalization: turns English text (a typed answer, a transcript sentence) into normalised
// word tokens, each with the byte span of the source text it came from, plus the fixed English
// tables (function words, contractions, British spellings, number words) that grading reads.
//
// Everything here is a pure function over read-only tables and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovira::practice {

// A normalised word and the half-open byte range [Start, End) of the input that produced it.
// Several tokens share one range when one source word expands into several ("don't" -> "do"
// "not", "21" -> "twenty" "one").
struct Token {
  std::string Text;
  int Start = 0;
  int End = 0;

  friend bool operator==(const Token&, const Token&) = default;
};

// The six switches, always in this order.
struct NormalizeFlags {
  bool foldCase = false;         // full Unicode case folding
  bool dropPunctuation = false;  // punctuation marks make no tokens
  bool nfkc = false;             // NFKC, curly quotes and dashes mapped to ASCII
  bool numbers = false;          // "21" -> "twenty" "one"
  bool british = false;          // "colour" -> "color"
  bool contractions = false;     // "don't" -> "do" "not"
};

// The tokens of `text` in text order. Never fails: bytes that are not UTF-8 read as U+FFFD.
std::vector<Token> NormalizeTokens(std::string_view text, const NormalizeFlags& flags);

// Only the texts of NormalizeTokens.
std::vector<std::string> NormalizeWithOptions(std::string_view text, const NormalizeFlags& flags);

enum class EquivalenceTable { Contractions, BritishAmerican };

// The table's replacement for `word`, keeping the word's case when it is all lower case, all
// upper case or capitalised; nothing when the word is not in the table or of mixed case.
std::optional<std::string> englishEquivalent(std::string_view word, EquivalenceTable table);

// The English words of a plain or thousands-grouped whole number of 1 to 9 digits ("1,000" ->
// "one thousand"); nothing for anything else ("007", "1,00", "3.5").
std::optional<std::string> numberWords(std::string_view token);

// The English words of 0 to 999,999,999, without "and" or hyphens.
std::string cardinal(int64_t n);

// The 79 function words, lower case, in their fixed order, and membership.
std::span<const std::string_view> functionWords();
bool isFunctionWord(std::string_view word);

}  // namespace dovira::practice
