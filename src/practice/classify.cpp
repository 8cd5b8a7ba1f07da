/*
 * Names the mistake behind each alignment step and maps the figures of an attempt to a grade.
 * Typing happens in two passes: classify judges a step on its own, with the first matching rule
 * winning, and markConnected later scans the whole list and overwrites the types of neighbours
 * that together form the same speech. The second pass relies on the kinds and indices set by the
 * alignment, and it leaves both unchanged.
 */
#include "practice/classify.h"

#include <cmath>

#include "cmudict/cmudict.h"
#include "practice/errors.h"
#include "practice/grading_text.h"

namespace dovira::practice {

namespace {

constexpr double kSpellingSimilarity = 0.6;
constexpr int64_t kKnownAfterSeen = 3;
constexpr size_t kMaxWindow = 4;

// Drops trailing stress digits, so "AH0" and "AH1" both become "AH", while a phone without a
// digit, such as "DH", stays as it is.
std::string_view withoutStress(std::string_view phone) {
  while (!phone.empty() && (phone.back() == '0' || phone.back() == '1' || phone.back() == '2')) {
    phone.remove_suffix(1);
  }
  return phone;
}

bool hasUnstressedPhone(const cmudict::Pronunciation& p) {
  for (auto phone : p) {
    if (!phone.empty() && phone.back() == '0') return true;
  }
  return false;
}

bool sameWithoutStress(const cmudict::Pronunciation& a, const cmudict::Pronunciation& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (withoutStress(a[i]) != withoutStress(b[i])) return false;
  }
  return true;
}

}  // namespace

bool weakReading(std::string_view expected, std::string_view got) {
  if (!isFunctionWord(lowerCase(expected))) return false;
  const auto expectedProns = cmudict::Pronunciations(expected);
  const auto typedProns = cmudict::Pronunciations(got);
  for (const auto& e : expectedProns) {
    // Only the expected side must have an unstressed phone; the typed word may carry any stress. A
    // word with no pronunciations leaves the loops empty and yields false.
    if (!hasUnstressedPhone(e)) continue;
    for (const auto& t : typedProns) {
      if (sameWithoutStress(e, t)) return true;
    }
  }
  return false;
}

std::string classify(const Op& step, const WordStatsTable& wordStats) {
  switch (step.Kind) {
    case OpKind::Equal:
      return {};
    case OpKind::Extra:
      return std::string(kMistakeExtra);
    case OpKind::Missing:
      return std::string(isFunctionWord(lowerCase(step.Expected)) ? kMistakeMissingFunction : kMistakeMissing);
    case OpKind::Sub:
      break;
  }
  // Sound is tested before spelling because sound-alikes are often similar in letters too: "to"
  // and "two" have similarity 2/3, which would otherwise pass as a misspelling.
  if (cmudict::SameSound(step.Expected, step.Got)) return std::string(kMistakeHomophone);
  if (1 - substitutionCost(step.Expected, step.Got) >= kSpellingSimilarity) return std::string(kMistakeSpelling);
  const WordStats stats = statsOf(wordStats, step.Expected);
  // A word absent from the table has Seen 0 and ends here, so a weak reading is considered just
  // for words seen at least three times and not rare.
  if (stats.Seen < kKnownAfterSeen || stats.Rare) return std::string(kMistakeUnknownWord);
  if (weakReading(step.Expected, step.Got)) return std::string(kMistakeConnectedSpeech);
  return std::string(kMistakeSpelling);
}

bool connectedWords(const std::vector<std::string>& expectedWords, const std::vector<std::string>& typedWords) {
  const bool typedShorter = typedWords.size() < expectedWords.size();
  const auto& shorter = typedShorter ? typedWords : expectedWords;
  const auto& longer = typedShorter ? expectedWords : typedWords;
  if (shorter.size() != 1 || longer.size() < 2 || longer.size() > 3) return false;
  if (joinWords(longer, "") == shorter[0]) return true;
  const auto expansion = englishEquivalent(shorter[0], EquivalenceTable::Contractions);
  return expansion && *expansion == joinWords(longer, " ");
}

std::vector<SplitSpan> markConnected(std::vector<ClassifiedOp>& steps) {
  std::vector<SplitSpan> splits;
  size_t j = 0;
  while (j < steps.size()) {
    if (steps[j].Kind == OpKind::Equal) {
      ++j;
      continue;
    }
    std::vector<std::string> expectedWords, typedWords;
    bool matched = false;
    // Grows the window one step at a time and takes the shortest match from this start. For "into"
    // typed as "in to", the first step gives no expected word and fails; the second completes the
    // pair and yields the span [0, 2).
    for (size_t k = j; k < steps.size() && k < j + kMaxWindow && steps[k].Kind != OpKind::Equal; ++k) {
      if (steps[k].ExpectedIdx >= 0) expectedWords.push_back(steps[k].Expected);
      if (steps[k].GotIdx >= 0) typedWords.push_back(steps[k].Got);
      if (!connectedWords(expectedWords, typedWords)) continue;

      std::string_view type = kMistakeConnectedSpeech;
      const bool oneAgainstTwo = (expectedWords.size() == 1 && typedWords.size() == 2) ||
                                 (expectedWords.size() == 2 && typedWords.size() == 1);
      // "don't" against "do not" is also one against two, but the joined letters differ, so it
      // stays connected speech and gets no span.
      if (oneAgainstTwo && joinWords(expectedWords, "") == joinWords(typedWords, "")) {
        type = kMistakeSplit;
        splits.push_back({static_cast<int>(j), static_cast<int>(k + 1)});
      }
      for (size_t t = j; t <= k; ++t) steps[t].MistakeType = std::string(type);
      // Resuming after the window keeps matches from overlapping and the spans in ascending order.
      j = k + 1;
      matched = true;
      break;
    }
    if (!matched) ++j;
  }
  return splits;
}

Result<int> SuggestedGrade(double accuracy, int64_t replays, int64_t hintsUsed, double rate, int64_t durationMs) {
  if (!std::isfinite(accuracy) || accuracy < 0 || accuracy > 1 || !std::isfinite(rate) || !(rate > 0) ||
      replays < 0 || hintsUsed < 0 || durationMs < 0) {
    return ErrInvalidInput;
  }
  // The checks run from worst to best and each relies on the earlier ones having failed: accuracy
  // 0.9 gives 2 with two hints but 3 with one.
  if (accuracy < 0.5) return 1;
  if (accuracy < 0.85 || hintsUsed >= 2) return 2;
  if (accuracy < 1 || replays > 3 || hintsUsed >= 1 || rate < 1) return 3;
  return 4;
}

}  // namespace dovira::practice
