// Word meanings: what a request for the contextual meaning of a selected word or phrase is, and
// what an acceptable answer looks like. The selection check, the in-memory cache key, the fenced
// prompt and the strict answer check are pure and safe from any thread; every error they return
// is a `MeaningError`, whose text is exactly its dotted "word_meaning." code (or "store.io").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/explain.h"
#include "base/error.h"
#include "base/result.h"

namespace dovira::wordmeaning {

class MeaningError final : public ErrorNode {
 public:
  explicit MeaningError(std::string code) : Code(std::move(code)) {}
  std::string text() const override { return Code; }
  std::string Code;
};

// A new MeaningError with `code`.
Error meaningError(std::string_view code);
// The code of the MeaningError in `err`'s chain, or empty.
std::string meaningCode(const Error& err);

// Valid UTF-8 without NUL, at most `max` bytes.
bool cleanText(std::string_view s, size_t max);
// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool validID(std::string_view s);
// Exactly 64 characters "0"-"9" and "a"-"f".
bool lowerHex64(std::string_view s);

inline constexpr size_t kMaxSentenceBytes = 8192;
inline constexpr size_t kMaxSurfaceBytes = 1024;
inline constexpr size_t kMaxAnswerBytes = 16384;
inline constexpr size_t kMaxValueBytes = 4096;

// A selection: the lexical tokens [TokenStart, TokenEnd) of the sentence `Text`.
struct MeaningSelection {
  std::string Text;
  std::string TextHash;
  std::string SourceLang;
  std::string TargetLang;
  int64_t HashVersion = 0;
  int64_t TokenVersion = 0;
  int64_t TokenStart = 0;
  int64_t TokenEnd = 0;

  friend bool operator==(const MeaningSelection&, const MeaningSelection&) = default;
};

struct MeaningOutput {
  std::string Meaning;
  std::string Usage;

  friend bool operator==(const MeaningOutput&, const MeaningOutput&) = default;
};

// Checks the selection against its sentence and returns the selected text as it stands there.
Result<std::string> ValidateMeaningSelection(const MeaningSelection& sel);

// "dovira-word-meaning-v1:" and the SHA-256 of the selection's identity under the provider;
// the sentence is represented by its hash.
Result<std::string> MeaningCacheKey(std::string_view providerIdentity, const MeaningSelection& sel);

// The instructions and the fenced data block; the fence marker is drawn from `rnd` (16 bytes,
// redrawn while it occurs in the data, at most 8 draws).
Result<ai::Prompt> buildMeaningPrompt(const ai::RandomSource& rnd, const MeaningSelection& sel);

// Exactly one JSON object {"meaning": text, "usage": text} and nothing around it.
Result<MeaningOutput> ValidateMeaningOutput(std::string_view answer);

}  // namespace dovira::wordmeaning
