/*
 * Builds a hint in which each level adds to the one below, counting words with sourceWords so that
 * the numbers match those of the cloze exercise.
 */
#include "practice/hint.h"

#include "practice/cloze.h"
#include "practice/errors.h"
#include "practice/grading_text.h"

namespace dovira::practice {

Result<HintResult> Hint(std::string_view sentence, int level) {
  if (level < 1 || level > 3) return ErrInvalidInput;
  DV_ASSIGN_OR_RETURN(std::vector<Token> words, sourceWords(sentence));
  HintResult h;
  h.WordCount = static_cast<int>(words.size());
  if (level >= 2) {
    h.FirstLetters.reserve(words.size());
    for (const auto& w : words) {
      // Cut from the sentence, not from the token, whose NFKC text may begin with another code
      // point.
      h.FirstLetters.emplace_back(firstCodePoint(sentence.substr(static_cast<size_t>(w.Start))));
    }
  }
  if (level >= 3) h.Text = std::string(sentence);
  return h;
}

}  // namespace dovira::practice
