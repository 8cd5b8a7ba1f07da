// The three hint levels of a sentence: its word count, the first letter of every word as
// written, and the whole text. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dovira::practice {

struct HintResult {
  int WordCount = 0;
  std::vector<std::string> FirstLetters;  // level 2 and up: one code point a word, case and accents kept
  std::string Text;                       // level 3: the sentence
};

// Fails with ErrInvalidInput for a level outside 1 to 3; the sentence's words as sourceWords.
Result<HintResult> Hint(std::string_view sentence, int level);

}  // namespace dovira::practice
