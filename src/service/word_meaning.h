// Word meanings for the page: the host of the word-meaning engine (its guard over the learning
// database and the AI settings, its completion through the current AI provider, the provider
// identity and its generation), the request check, and the error mappings between the page,
// the host and the engine.
//
// Lock order: API gate, AI work gate, domain mutex, AI state mutex, engine mutex. No provider
// call or prompt build happens under the domain mutex or the AI state mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai/explain.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "service/runtime_parts.h"
#include "settings/settings.h"
#include "store/db.h"
#include "wordmeaning/engine.h"

namespace dovira::service {

// "vocabId" and "occurrenceId" (both or neither) or "checkedAttemptId" name what vouches for
// the sentence; the rest is the selection.
struct WordMeaningInput {
  std::string VocabID, OccurrenceID, SegmentID, CheckedAttemptID, SegmentTextHash;
  int64_t SegmentTextHashVersion = 0, TokenizationVersion = 0, TokenStart = 0, TokenEnd = 0;
  std::string TargetLang, RequestID;
};

struct WordMeaningResult {
  std::string VocabID, OccurrenceID, RequestID, SegmentID, CheckedAttemptID, SegmentTextHash;
  int64_t SegmentTextHashVersion = 0, TokenizationVersion = 0, TokenStart = 0, TokenEnd = 0;
  std::string Surface, SourceLang, TargetLang, ProviderIdentity, Origin;
  wordmeaning::MeaningOutput Content;
  int64_t GeneratedAt = 0;
  bool CacheHit = false;
};

struct WordMeaningJob {
  std::string RequestID;
  std::string State;
  std::optional<WordMeaningResult> Result;
  Error Failure;  // a public coded error, for a failed job only
};

// The word-meaning interface of the runtime.
class WordMeaningBackend {
 public:
  virtual ~WordMeaningBackend() = default;
  virtual Error Cancel(const Context& ctx, const std::string& requestID) = 0;
  virtual Result<WordMeaningResult> Explain(const Context& ctx, const wordmeaning::MeaningInput& in) = 0;
  virtual Result<std::string> Identity(const Context& ctx) = 0;
  virtual Result<WordMeaningJob> Status(const Context& ctx, const std::string& requestID) = 0;
};

// What the word meanings use of the application runtime and its AI runtime.
struct WordMeaningDeps {
  store::Store* db = nullptr;
  std::mutex* domain = nullptr;  // the domain mutex
  std::mutex* aiMu = nullptr;    // the AI state mutex
  const Clock* clock = nullptr;
  Context app = Context::background();  // the application's context
  std::function<settings::Config()> settings;
  // Takes the AI work gate shared, or fails with the application's or `ctx`'s error; the gate
  // is given back when the returned holder goes away.
  std::function<Result<std::shared_ptr<void>>(const Context& ctx)> beginAIWork;
  // The current AI provider (wrapped with the key check and the work gate), or null when none
  // is configured; takes the AI state mutex itself.
  std::function<Result<std::shared_ptr<ai::Provider>>()> currentProvider;
  // The reason word of a provider error ("auth", "timeout", ...) when `err` is one.
  std::function<std::optional<std::string>(const Error& err)> providerReason;
  // The slot of the word-meaning runtime (guarded by `aiMu`).
  std::shared_ptr<WordMeaningPart>* slot = nullptr;
  // Test seam: the engine's settings beyond those given here (random source, work limit).
  wordmeaning::MeaningEngineConfig engineSeams;
};

// The provider identity of these settings at this generation.
std::string providerIdentity(const settings::Config& cfg, uint64_t generation);

// The word-meaning runtime, made on first use under the AI state mutex and kept in `slot`.
Result<std::shared_ptr<WordMeaningBackend>> currentWordMeaning(const WordMeaningDeps& deps);

// The request check with the domain mutex held: an engine input without its identity, or a public
// coded error.
Result<wordmeaning::MeaningInput> wordMeaningSelectionLocked(const WordMeaningDeps& deps, const WordMeaningInput& req);
// The check under the domain mutex, then a fresh identity from `backend`.
Result<wordmeaning::MeaningInput> wordMeaningInput(const WordMeaningDeps& deps, WordMeaningBackend& backend,
                                                   const WordMeaningInput& req);
// A result checked against its input and against the current data and settings.
Error wordMeaningResult(const WordMeaningDeps& deps, WordMeaningBackend& backend, const WordMeaningInput& req,
                        const wordmeaning::MeaningInput& in, const WordMeaningResult& res);

// To the page: a public coded error ("word_meaning." codes and "store.io" only).
Error wordMeaningError(const Error& err);
// Host errors into the engine (a coded error's code kept when it is of the family).
Error meaningHostError(const Error& err);
// Provider errors into the engine; `reason` reads a provider error's reason word.
Error meaningProviderError(const Error& err,
                           const std::function<std::optional<std::string>(const Error&)>& reason);

json::Value toJson(const WordMeaningResult& r);
json::Value toJson(const WordMeaningJob& j);
// Reads a "WordMeaningInput" argument; a value of the wrong shape is "word_meaning.invalid".
Result<WordMeaningInput> decodeWordMeaningInput(const json::Value& v);

}  // namespace dovira::service
