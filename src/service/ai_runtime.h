// The AI runtime: turns the AI part of the settings into a ready provider and explanation engine,
// keeps them while those settings stay the same, guards every provider call and cache access
// with the AI work gate (so that `Close` can wait for them), finds the local Codex agent, and
// maps AI failures onto the public error codes.
//
// Lock order: API gate, AI work gate, domain mutex, `aiMutex`. The AI work gate is
// writer-preferring: a thread must never take it shared twice (a `Close` waiting between the
// two acquisitions would deadlock). A provider from `currentAI` takes it itself for each call,
// so call it without holding an `AIWork`.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ai/apiprovider/apiprovider.h"
#include "ai/cliprovider/cliprovider.h"
#include "ai/explain.h"
#include "base/context.h"
#include "base/result.h"
#include "base/rwlock.h"
#include "settings/settings.h"

namespace dovira::service {

class Runtime;

// The five AI settings.
struct AISettings {
  std::string provider;  // "", "anthropic", "openai-compatible", "codex-cli"
  std::string model, baseURL, codexPath;
  bool legacy = false;
  friend bool operator==(const AISettings&, const AISettings&) = default;
};
AISettings aiSettingsOf(const settings::Config& c);

// One build of the AI settings: the wrapped provider (null when none is configured), the engine
// over it, and the kept result of the agent search.
class AIRuntimeState {
 public:
  AISettings settings;
  std::shared_ptr<ai::AIProvider> provider;
  std::string providerID;  // empty without a provider
  std::shared_ptr<ai::Explainer> explainer;

  // The agent search, made once per state and kept (failures too) until `refresh`.
  std::pair<cliprovider::Location, Error> locate(const Context& ctx, Runtime& r, bool refresh);

 private:
  std::mutex locateMu_;
  bool located_ = false;
  cliprovider::Location location_;
  Error locateErr_;
};

// The state for the current settings, built when absent or when any AI setting changed. Fails
// only when the HTTP provider cannot be built from the settings ("invalid_config"); the previous
// state then stays.
Result<std::shared_ptr<AIRuntimeState>> currentAI(Runtime& r);

// The HTTP provider of these settings (kind from "aiProvider").
Result<std::shared_ptr<apiprovider::Provider>> apiProvider(Runtime& r, const settings::Config& c);

// The AI work gate held shared; released when it goes away.
class AIWork {
 public:
  AIWork(AIWork&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
  AIWork(const AIWork&) = delete;
  AIWork& operator=(const AIWork&) = delete;
  ~AIWork();

 private:
  friend Result<AIWork> beginAIWork(Runtime& r, const Context& ctx);
  explicit AIWork(RWLock* g) : gate_(g) {}
  RWLock* gate_;
};
// Takes the gate shared; the runtime's context error once shutdown has begun, or `ctx`'s error
// when it has ended (the gate is then not held).
Result<AIWork> beginAIWork(Runtime& r, const Context& ctx);

// The public coded error for an AI failure; `providerSetting` picks the "ai.auth" text. No
// error stays no error.
Error mapAIError(const Error& err, std::string_view providerSetting);

// Runs the executable with "--version" (5 s, 4 KiB caps); "missing" unless it is a regular file.
std::pair<cliprovider::Location, Error> probeCodexPath(Runtime& r, const Context& ctx, const std::string& path);

}  // namespace dovira::service
