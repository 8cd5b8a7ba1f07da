// Grading of a typed answer against the expected sentence: both are normalized into word
// tokens, aligned by a weighted edit distance, every difference classified, and an accuracy
// computed. Pure functions, safe from any thread (the pronouncing dictionary is read-only).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "practice/normalize.h"

namespace dovira::practice {

// Limits of one sentence or answer.
inline constexpr size_t kMaxSentenceBytes = 8192;
inline constexpr size_t kMaxSentenceTokens = 128;
inline constexpr size_t kMaxTokenCodePoints = 64;
// Bound on the product of the two sides' code-point counts (the work of the alignment).
inline constexpr uint64_t kMaxCodePointProduct = 2'000'000;

// Kind of an alignment step; wire names "equal", "sub", "missing", "extra".
enum class OpKind { Equal, Sub, Missing, Extra };
std::string_view kindName(OpKind kind);

// One alignment step. Expected is empty for "extra", Got for "missing"; the index of the
// absent side is -1.
struct Op {
  OpKind Kind = OpKind::Equal;
  std::string Expected;
  std::string Got;
  int ExpectedIdx = -1;
  int GotIdx = -1;

  friend bool operator==(const Op&, const Op&) = default;
};

// An alignment step with its mistake type (empty for "equal"; see classify.h).
struct ClassifiedOp : Op {
  std::string MistakeType;
};

// A half-open range of step indices marked "split".
struct SplitSpan {
  int Start = 0;
  int End = 0;

  friend bool operator==(const SplitSpan&, const SplitSpan&) = default;
};

struct Analysis {
  std::vector<SplitSpan> Splits;
  std::vector<Token> Expected;  // spans into the expected text
  std::vector<Token> Got;       // spans into the typed text
  std::vector<ClassifiedOp> Ops;
  double Accuracy = 0;
};

// A learner's history with one word (the expected token's text).
struct WordStats {
  int64_t Seen = 0;
  int64_t Errors = 0;
  bool Rare = false;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Word statistics by word; a word absent from the table has zero counts and is not rare.
using WordStatsTable = std::unordered_map<std::string, WordStats, StringHash, std::equal_to<>>;
WordStats statsOf(const WordStatsTable& table, std::string_view word);

// Normalizes both texts, aligns and classifies. Fails with ErrInputExceedsBudget or
// ErrInvalidInput (practice/errors.h) when either text is out of bounds.
Result<Analysis> Analyze(std::string_view expected, std::string_view typed, const WordStatsTable& wordStats,
                         const NormalizeFlags& flags);

// The analysis of two token lists that already passed checkedTokens.
Result<Analysis> analyzeTokens(std::vector<Token> expected, std::vector<Token> typed,
                               const WordStatsTable& wordStats);

// The tokens of one sentence or answer, within the sentence limits: at most 8,192 bytes of
// valid UTF-8, 128 tokens and 64 code points a token.
Result<std::vector<Token>> checkedTokens(std::string_view text, const NormalizeFlags& flags);

// The cheapest alignment of the two word lists, in sentence order. A substitution costs its
// substitutionCost, a missing or extra word 1; ties within 1e-12 prefer the substitution, then
// the missing word, then the extra word.
std::vector<Op> Align(const std::vector<std::string>& expected, const std::vector<std::string>& typed);

// Levenshtein distance over code points divided by the longer word's length; 0 for two empty
// words. Always within [0, 1].
double substitutionCost(std::string_view a, std::string_view b);

}  // namespace dovira::practice
