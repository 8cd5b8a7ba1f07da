/*
 * Chooses which words of a sentence to blank and grades what was typed into them. Both steps split
 * the sentence with sourceWords, so an index returned by SelectCloze names the same word when it
 * comes back in the mask of AnalyzeCloze. Selection ranks the words by the learner's statistics.
 * Grading cuts each masked word out of the sentence by its byte span, tokenizes it and its answer
 * with the caller's flags, and hands both token lists to analyzeTokens. No state is kept between
 * calls.
 */
#include "practice/cloze.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "practice/errors.h"
#include "practice/grading_text.h"

namespace dovira::practice {

namespace {

// Changing these flags can renumber the words, so stored masks would point at other words. With
// numbers on, "21" would count as two words.
constexpr NormalizeFlags kSourceWordFlags{.foldCase = false,
                                          .dropPunctuation = true,
                                          .nfkc = true,
                                          .numbers = false,
                                          .british = false,
                                          .contractions = false};

// Scoring looks the words up the way graded words are stored: folded, numbers spelled out,
// American spelling; contractions stay whole.
constexpr NormalizeFlags kScoreFlags{.foldCase = true,
                                     .dropPunctuation = true,
                                     .nfkc = true,
                                     .numbers = true,
                                     .british = true,
                                     .contractions = false};

constexpr int64_t kKnownAfterSeen = 3;

// Errors per sighting are not capped: 20 errors in 10 sightings add 2. The Seen > 0 test avoids a
// division by zero.
double pieceScore(const WordStats& s) {
  double score = s.Seen < kKnownAfterSeen || s.Rare ? 1 : 0;
  if (s.Seen > 0) score += static_cast<double>(std::max<int64_t>(s.Errors, 0)) / static_cast<double>(s.Seen);
  return score;
}

}  // namespace

Result<std::vector<Token>> sourceWords(std::string_view sentence) {
  return checkedTokens(sentence, kSourceWordFlags);
}

Result<std::vector<int>> SelectCloze(std::string_view sentence, const WordStatsTable& wordStats, double ratio) {
  // NaN passes both range comparisons, so the isfinite test must stop it before the cast to
  // size_t.
  if (!std::isfinite(ratio) || ratio < 0 || ratio > 1) return ErrInvalidInput;
  DV_ASSIGN_OR_RETURN(std::vector<Token> words, sourceWords(sentence));

  std::vector<double> scores(words.size(), 0);
  for (size_t i = 0; i < words.size(); ++i) {
    double best = 0;
    for (const auto& piece : NormalizeWithOptions(words[i].Text, kScoreFlags)) {
      // The maximum, unlike a sum, keeps a number from ranking higher just because it spells out
      // into many pieces.
      best = std::max(best, pieceScore(statsOf(wordStats, piece)));
    }
    scores[i] = best;
  }

  std::vector<int> order(words.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
  // Rounding up blanks at least one word for a ratio above 0: 10 words at 0.25 give 2.5, so 3.
  const auto take = static_cast<size_t>(std::ceil(static_cast<double>(words.size()) * ratio));
  order.resize(std::min(take, order.size()));
  // Back to sentence order, since AnalyzeCloze rejects a mask that is not strictly ascending.
  std::sort(order.begin(), order.end());
  return order;
}

Result<ClozeAnalysis> AnalyzeCloze(std::string_view sentence, const std::vector<int>& mask,
                                   const std::vector<std::string>& answers, const WordStatsTable& wordStats,
                                   const NormalizeFlags& flags) {
  DV_ASSIGN_OR_RETURN(std::vector<Token> words, sourceWords(sentence));
  if (mask.size() != answers.size()) return ErrInvalidInput;
  size_t answerBytes = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] < 0 || static_cast<size_t>(mask[i]) >= words.size() || (i > 0 && mask[i] <= mask[i - 1])) {
      return ErrInvalidInput;
    }
    answerBytes += answers[i].size();
    if (answerBytes > kMaxSentenceBytes) return ErrInputExceedsBudget;
  }

  ClozeAnalysis out;
  out.Blanks.reserve(mask.size());
  uint64_t product = 0;
  size_t expectedTotal = 0, typedTotal = 0;
  double weights = 0, lost = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    const Token& word = words[static_cast<size_t>(mask[i])];
    const std::string_view text = sentence.substr(static_cast<size_t>(word.Start),
                                                  static_cast<size_t>(word.End - word.Start));
    DV_ASSIGN_OR_RETURN(std::vector<Token> expected, checkedTokens(text, flags));
    DV_ASSIGN_OR_RETURN(std::vector<Token> typed, checkedTokens(answers[i], flags));

    uint64_t e = 0, g = 0;
    for (const auto& t : expected) e += countCodePoints(t.Text);
    for (const auto& t : typed) g += countCodePoints(t.Text);
    // Products and token counts add up over the blanks, so many small blanks share one sentence's
    // budget. The check runs before analyzeTokens does the costly comparison.
    product += e * g;
    expectedTotal += expected.size();
    typedTotal += typed.size();
    if (product > kMaxCodePointProduct || expectedTotal > kMaxSentenceTokens || typedTotal > kMaxSentenceTokens) {
      return ErrInputExceedsBudget;
    }

    // Expected spans count from the start of the cut-out word and are shifted into the sentence;
    // typed spans stay relative to their own answer.
    for (auto& t : expected) {
      t.Start += word.Start;
      t.End += word.Start;
    }
    // Must be read before the moves below empty both lists.
    const double w = static_cast<double>(std::max(expected.size(), typed.size()));
    DV_ASSIGN_OR_RETURN(Analysis a, analyzeTokens(std::move(expected), std::move(typed), wordStats));
    weights += w;
    lost += (1 - a.Accuracy) * w;
    out.Blanks.push_back(std::move(a));
  }
  // Weights 2 and 1 with losses 0 and 1/6 give 1 - (1/6)/3, about 0.944.
  out.Accuracy = weights == 0 ? 1.0 : std::max(0.0, 1.0 - lost / weights);
  return out;
}

}  // namespace dovira::practice
