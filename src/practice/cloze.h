// Cloze mode: which words of a sentence to blank (the learner's unknown and error-prone words
// first) and the grading of the typed blanks one by one. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "practice/analyze.h"

namespace dovira::practice {

// The words of a sentence as the page shows them: case kept, punctuation dropped, NFKC on,
// numbers, British spellings and contractions left alone; spans are byte offsets into the
// sentence. A word's position in the list is its word index. Sentence limits as checkedTokens.
Result<std::vector<Token>> sourceWords(std::string_view sentence);

// The word indices to blank, ascending: ceil(n × ratio) words by score (unknown or rare words
// 1, plus the error rate), highest first, ties in sentence order. The ratio lies in [0, 1].
Result<std::vector<int>> SelectCloze(std::string_view sentence, const WordStatsTable& wordStats, double ratio);

struct ClozeAnalysis {
  std::vector<Analysis> Blanks;  // one per mask entry, in mask order; expected spans point into the sentence
  double Accuracy = 1;           // weighted by each blank's larger token count
};

// Grades the answers typed into the blanks of `mask` (ascending word indices, one answer each).
Result<ClozeAnalysis> AnalyzeCloze(std::string_view sentence, const std::vector<int>& mask,
                                   const std::vector<std::string>& answers, const WordStatsTable& wordStats,
                                   const NormalizeFlags& flags);

}  // namespace dovira::practice
