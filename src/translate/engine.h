// The translation request engine: one per process. Requests get tickets named by the caller's
// request id; identical requests (same cache key) share one piece of work; at most four pieces
// of work call the translator at once; successful results are kept in a bounded in-memory cache.
// Every operation is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "translate/contract.h"

namespace dovira::translate {

// One translation request.
struct Input {
  std::string SegmentID;
  std::string AttemptID;
  std::string RequestID;  // names the ticket
  std::string Text;
  ::dovira::translate::Identity Identity;
};

// What a translator returns. ProviderIdentity is "<kind>:<profile id>:<revision>".
struct Output {
  std::string Text;
  std::string SourceLang;
  std::string TargetLang;
  std::string ProviderIdentity;
  friend bool operator==(const Output&, const Output&) = default;
};

// A finished translation as callers see it.
struct TranslationResult {
  ::dovira::translate::Output Output;
  int64_t GeneratedAt = 0;  // Unix ms when the work finished
  bool CacheHit = false;
};

// A snapshot of a ticket. State: "queued", "running", "completed", "failed", "cancelled".
struct Job {
  ::dovira::translate::Input Input;
  std::string State;
  std::optional<TranslationResult> Result;  // only when completed
  Error Err;
};

class Translator {
 public:
  virtual ~Translator() = default;
  virtual ::dovira::Result<Output> Translate(const Context& ctx, const Input& in) = 0;
};

// A coded translation error ("translation.<...>"); see CodeError.
Error codeError(std::string_view code);
// The code of a coded error anywhere in the chain, else empty.
std::string errorCode(const Error& err);

// Every failure passes through here before a caller sees it: cancellations and deadlines
// become their codes, the known codes pass, anything else is "translation.failed".
Error safeError(const Error& err);

// Non-empty text of at most 16,384 bytes and the requested language tags, byte for byte.
bool ValidOutput(const Output& out, const Input& in);

class Engine {
 public:
  using Validate = std::function<Error(const Input&)>;

  // Ends with `ctx` (or when destroyed): open tickets are cancelled and the cache emptied.
  Engine(const Context& ctx, Translator& translator, Validate validate = {}, const Clock& clock = systemClock());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Admits the request and waits for its ticket to end or for `ctx` to end.
  ::dovira::Result<TranslationResult> Request(const Context& ctx, const Input& in);
  ::dovira::Result<Job> GetJob(std::string_view requestId);
  void Cancel(std::string_view requestId);
  std::optional<TranslationResult> GetCached(const Input& in);
  void Clear();
  // Fails the profile's open tickets as stale and drops its cache entries. May be called with
  // the runtime's domain mutex held.
  void InvalidateProfile(std::string_view profileId);

  // Test seams.
  size_t TEST_cacheEntries();
  size_t TEST_works();
  // Replaces the time limits of works made from now on (15 s for DeepL, 60 s otherwise).
  void TEST_setWorkLimits(std::chrono::milliseconds deepl, std::chrono::milliseconds other);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dovira::translate
