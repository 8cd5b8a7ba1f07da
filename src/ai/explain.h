// Explanations of one graded dictation attempt: the request and result records, the prompt
// builders with their random data fence, the strict check of a provider's answer, and the
// engine that shares one provider run among identical requests and caches valid answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/errors.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "store/aicache.h"

namespace dovira::ai {

struct Mistake {
  std::string Type;
  int64_t Pos = 0;
  std::string Expected;
  std::string Got;
  friend bool operator==(const Mistake&, const Mistake&) = default;
};

// The neighbouring sentences of the source ("context" in the request's JSON).
struct RequestContext {
  std::string Prev;
  std::string Next;
  friend bool operator==(const RequestContext&, const RequestContext&) = default;
};

struct Request {
  std::string SegmentText;
  std::string UserInput;
  std::vector<Mistake> Mistakes;
  RequestContext Context;
  std::string UILang;  // empty means English
};

struct ExplainedMistake {
  std::string Expected, Got, Type, Why, Tip;
  friend bool operator==(const ExplainedMistake&, const ExplainedMistake&) = default;
};
struct VocabularyNote {
  std::string Word, Meaning, Note;
  friend bool operator==(const VocabularyNote&, const VocabularyNote&) = default;
};
struct GrammarNote {
  std::string Point, Note;
  friend bool operator==(const GrammarNote&, const GrammarNote&) = default;
};

struct Explanation {
  std::string Summary;
  std::vector<ExplainedMistake> Mistakes;
  std::vector<VocabularyNote> Vocabulary;
  std::vector<GrammarNote> Grammar;
  friend bool operator==(const Explanation&, const Explanation&) = default;
};

struct Prompt {
  std::string System;  // trusted instructions
  std::string Data;    // the fenced, untrusted request data
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual dovira::Result<std::string> Complete(const dovira::Context& ctx, const Prompt& p) = 0;
};

// A provider as the runtime hands it out: a connection check and the identity used in cache keys
// beside `Complete`. Safe for concurrent use.
class AIProvider : public Provider {
 public:
  virtual dovira::Error Check(const dovira::Context& ctx) = 0;
  virtual std::string ID() const = 0;
};

class Cache {
 public:
  virtual ~Cache() = default;
  virtual dovira::Result<store::AICache> GetAICache(const dovira::Context& ctx, const std::string& key) = 0;
  virtual dovira::Error PutAICache(const dovira::Context& ctx, const store::AICache& row) = 0;
};

// ---- Prompts ---------------------------------------------------------------------------------

// Returns up to `n` random bytes; fewer (or an error) is a failed draw. Must be thread-safe.
using RandomSource = std::function<dovira::Result<std::string>(size_t n)>;
RandomSource systemRandom();

inline constexpr int kMaxLeafBytes = 4096;
inline constexpr int kMaxMistakes = 64;
inline constexpr int kMaxVocabulary = 64;
inline constexpr int kMaxGrammar = 32;
inline constexpr int kMaxAnswerBytes = 65536;
inline constexpr size_t kMaxReadablePromptBytes = 65536;

inline constexpr std::string_view kRetrySentence =
    "Previous response failed validation. Return a complete schema-compliant JSON object only.";

// The request in its wire form (compact JSON, members in the record's order).
dovira::Result<std::string> requestJSON(const Request& r);

struct PromptData {
  std::string Begin, End, Block;
};
dovira::Result<PromptData> promptData(const RandomSource& rnd, const Request& r);
dovira::Result<Prompt> buildPrompt(const RandomSource& rnd, const Request& r);
dovira::Result<Prompt> BuildPrompt(const Request& r);
dovira::Result<std::string> buildReadablePrompt(const RandomSource& rnd, const Request& r);
dovira::Result<std::string> BuildReadablePrompt(const Request& r);

// ---- Output check ----------------------------------------------------------------------------

// The answer's body: size and encoding checked, white space trimmed, a "```json" fence removed.
dovira::Result<std::string> outputBody(std::string_view answer);
dovira::Result<Explanation> Validate(std::string_view answer);

// Trims white space as the answer check understands it (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);

// ---- Engine ----------------------------------------------------------------------------------

std::string CacheKey(std::string_view providerID, std::string_view promptVersion, const Request& r);

struct Config {
  std::shared_ptr<Provider> provider;  // may be null
  std::string ProviderID;
  std::shared_ptr<Cache> cache;  // may be null
  std::chrono::nanoseconds Timeout{0};  // <= 0: 60 seconds
  const dovira::Clock* Now = nullptr;   // null: the system clock
};

// Error conversions shared with the runtime.
dovira::Error providerError(const dovira::Error& err);
dovira::Error contextError(const dovira::Context& ctx);

class Explainer {
 public:
  explicit Explainer(Config cfg);
  ~Explainer();
  Explainer(const Explainer&) = delete;
  Explainer& operator=(const Explainer&) = delete;

  dovira::Result<Explanation> Explain(const dovira::Context& ctx, const Request& r);

  // Calls still registered (tests).
  size_t activeCount() const;
  // Requesters waiting on the registered calls: a test can see several join one call before it
  // ends, however slow the machine (tests).
  size_t TEST_waiters() const;

 private:
  struct Call;
  void complete(const std::shared_ptr<Call>& c, const std::string& key, Request r);
  void leave(const std::shared_ptr<Call>& c, const std::string& key);
  dovira::Result<Explanation> result(const std::shared_ptr<Call>& c, const dovira::Context& ctx);
  dovira::Result<Explanation> run(const dovira::Context& ctx, const std::string& key, const Request& r);

  Config cfg_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> active_;
  // Background runs; joined on destruction so no run outlives the engine.
  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  size_t running_ = 0;
};

}  // namespace dovira::ai
