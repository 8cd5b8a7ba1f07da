// The back end of the `Translation` object: the request engine, the one DeepL and the one
// Ollama translator with their HTTP clients, the profiles and their selection in the settings,
// DeepL keys in the credential store, and the single connection-test slot. Made on the first
// `Translation` call and kept by the runtime until the process ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "service/runtime_parts.h"
#include "service/translation_records.h"
#include "translate/deepl.h"
#include "translate/engine.h"
#include "translate/ollama.h"

namespace dovira::service {

class Runtime;

// What the `Translation` object calls; errors are inner errors, mapped by the object with
// `translationError`.
class TranslationBackend : public TranslationPart {
 public:
  virtual Result<translate::Profile> AddProfile(const Context& ctx, const TranslationProfileInput& in) = 0;
  virtual void Cancel(const Context& ctx, const std::string& requestId) = 0;
  virtual void ClearCache(const Context& ctx) = 0;
  virtual Error ClearKey(const Context& ctx, const std::string& id) = 0;
  virtual Result<TranslationCached> GetCached(const Context& ctx, const translate::Input& in) = 0;
  virtual Result<bool> HasKey(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<translate::Profile>> Profiles(const Context& ctx) = 0;
  virtual Error RemoveProfile(const Context& ctx, const std::string& id) = 0;
  virtual Result<TranslationResult> Request(const Context& ctx, const translate::Input& in) = 0;
  virtual Result<TranslationJob> RequestStatus(const Context& ctx, const std::string& requestId) = 0;
  virtual Error SelectProfile(const Context& ctx, const std::string& id) = 0;
  virtual Error SetKey(const Context& ctx, const std::string& id, const std::string& key) = 0;
  virtual Result<TranslationStatus> Status(const Context& ctx) = 0;
  virtual Result<TranslationTestResult> Test(const Context& ctx, const std::string& id) = 0;
};

// Test seams of the runtime; nothing in the settings or the environment reaches them.
struct TranslationRuntimeOptions {
  // Both DeepL hosts go to a loopback TLS server trusted through its own CA.
  std::optional<translate::DeepLTestSeam> TEST_deepl;
};

class TranslationRuntime final : public TranslationBackend, public translate::Translator {
 public:
  TranslationRuntime(Runtime& r, const TranslationRuntimeOptions& options = {});
  ~TranslationRuntime() override;

  Result<translate::Profile> AddProfile(const Context& ctx, const TranslationProfileInput& in) override;
  void Cancel(const Context& ctx, const std::string& requestId) override;
  void ClearCache(const Context& ctx) override;
  Error ClearKey(const Context& ctx, const std::string& id) override;
  Result<TranslationCached> GetCached(const Context& ctx, const translate::Input& in) override;
  Result<bool> HasKey(const Context& ctx, const std::string& id) override;
  Result<std::vector<translate::Profile>> Profiles(const Context& ctx) override;
  Error RemoveProfile(const Context& ctx, const std::string& id) override;
  Result<TranslationResult> Request(const Context& ctx, const translate::Input& in) override;
  Result<TranslationJob> RequestStatus(const Context& ctx, const std::string& requestId) override;
  Error SelectProfile(const Context& ctx, const std::string& id) override;
  Error SetKey(const Context& ctx, const std::string& id, const std::string& key) override;
  Result<TranslationStatus> Status(const Context& ctx) override;
  Result<TranslationTestResult> Test(const Context& ctx, const std::string& id) override;

  // The engine's translator: by the profile's kind.
  Result<translate::Output> Translate(const Context& ctx, const translate::Input& in) override;

  // The key of a stored profile that still matches `profile`; with `mustBeSelected`, only
  // while it is the selected one (a translation), otherwise any (a connection test).
  Result<std::string> keyForProfile(bool mustBeSelected, const translate::Profile& profile);

  translate::Engine& TEST_engine() { return *engine_; }

 private:
  Error validate(const translate::Input& in);
  Error changeKey(const Context& ctx, const std::string& id, const std::string& value, bool clear);
  TranslationResult translated(const translate::Input& in, const translate::TranslationResult& result) const;

  std::mutex probe_;  // the connection-test slot: one test at a time, the second is refused
  Runtime& r_;
  translate::Ollama ollama_;
  translate::DeepL deepl_;
  std::unique_ptr<translate::Engine> engine_;
  Context::Registration closeIdle_;
};

std::shared_ptr<TranslationRuntime> newTranslationRuntime(Runtime& r, const TranslationRuntimeOptions& options = {});

}  // namespace dovira::service
