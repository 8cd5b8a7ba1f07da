// The bound object "Vocabulary": saving words and phrases selected in a sentence, listing and
// annotating them, the sentences they came from, sentences to practise for them, a sentence
// split into selectable tokens, and the contextual meaning of a selection (Explain,
// ExplainStatus, CancelExplain). Writes hold the domain mutex; reads only the API gate, which
// the runtime's binding takes. Errors are public coded errors.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "service/service_object.h"
#include "service/word_meaning.h"
#include "store/db.h"

namespace dovira::service {

struct VocabularyDeps {
  store::Store& db;
  std::mutex& domain;  // the runtime's domain mutex
  const Clock& clock;
  // New identifiers; none: `newID` over `clock`.
  std::function<Result<std::string>()> newID;
  // The word meanings; none: the three word-meaning methods fail "word_meaning.not_implemented".
  std::optional<WordMeaningDeps> meaning;
};

// Methods in the object's table order: Add, CancelExplain, ClearOccurrence, Context, Explain,
// ExplainStatus, Get, List, Remove, ReviewCandidates, Sentences, Update. Everything in `deps`
// must outlive the object.
ServiceObject NewVocabularyService(VocabularyDeps deps);

// The vocabulary errors of the store on the public table; anything else through `mapError`.
Error vocabError(const Error& err);

}  // namespace dovira::service
