/*
 * Serves the program's texts from the embedded "en.json" catalog. The catalog is parsed once,
 * during static initialization, and a missing or broken one ends the program there. The named
 * functions at the end go through message() to Message(), which asks CurrentLocale(), picks a
 * catalog and formats, falling back to the key itself on an error. The locale provider is the only
 * state that changes later; it sits behind a mutex and is called outside the lock.
 */
#include "locales/locales.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "embed/locales_files.h"

namespace dovira::locales {
namespace {

// Runs inside the initialization of the static in Default(), so nothing here may call Default() or
// Message(): entering that initialization again from the same thread is undefined behaviour. The
// failure texts are therefore written out here and not taken from the catalog.
Catalog loadDefault() {
  for (const EmbeddedFile& f : embed::locales_files()) {
    // The path must match exactly; other embedded files are passed over without being parsed.
    if (f.path != "en.json") continue;
    auto cat = Catalog::Parse("en", f.data);
    if (!cat) {
      // There is no catalog to fall back on, and Default() returns a plain reference with no way
      // to report an error, so the reason goes to stderr before the program aborts.
      std::fprintf(stderr, "dovira: the message catalog cannot be loaded: %s\n", cat.error().text().c_str());
      std::abort();
    }
    // The local Result is not used again, so it is passed on as an rvalue, which lets the catalog
    // be moved out of it.
    return std::move(cat).value();
  }
  std::fprintf(stderr, "dovira: the message catalog \"en.json\" is not embedded\n");
  std::abort();
}

// Both objects have constexpr constructors and are ready before any dynamic initialization, so
// code that runs during another file's static initialization can already use them.
std::mutex providerMu;
std::shared_ptr<const LocaleProvider> provider;  // guarded by providerMu

// Loaded with the program, not at the first message.
[[maybe_unused]] const Catalog& startupCatalog = Default();

// Shorthand for messages without arguments. A placeholder in such a pattern would not fail:
// "Hello, {name}!" would come back with "{name}" still in it.
std::string message(std::string_view key) { return Message(key); }

// English is the only catalog there is, so it serves every interface locale.
const Catalog& catalogFor(const std::optional<std::string>& /*locale*/) { return Default(); }

}  // namespace

// The function-local static is built by whichever call comes first, even one from another file's
// static initialization, and the language makes concurrent first calls wait for it. The reference
// stays valid until static objects are destroyed at exit, so callers may keep it but must not use
// it in later teardown.
const Catalog& Default() {
  static const Catalog catalog = loadDefault();
  return catalog;
}

// Replaces the provider for all threads; an empty one removes it, and CurrentLocale() then gives
// no locale. A call to the former provider may still be running on another thread when this
// returns, so whatever that provider refers to must outlive such calls.
void SetLocaleProvider(LocaleProvider p) {
  // Allocated before the lock is taken, which keeps the locked section down to a pointer change.
  auto next = p ? std::make_shared<const LocaleProvider>(std::move(p)) : nullptr;
  std::lock_guard lock(providerMu);
  // The former provider may be destroyed right here, with the mutex held. Destructors of what it
  // captured must not call back into SetLocaleProvider() or CurrentLocale(), because std::mutex is
  // not recursive.
  provider = std::move(next);
}

// Copies the shared pointer under the lock and calls the provider after releasing it. The copy
// keeps the provider alive if another thread replaces it meanwhile, and the provider may itself
// call SetLocaleProvider() without deadlock. Several threads can be inside the same provider at
// once, so it has to cope with concurrent calls.
std::optional<std::string> CurrentLocale() {
  std::shared_ptr<const LocaleProvider> p;
  {
    std::lock_guard lock(providerMu);
    p = provider;
  }
  if (!p) return std::nullopt;
  // The provider must not ask for a message or for the current locale: Message() and
  // CurrentLocale() lead back to this line, and the recursion would have no end.
  return (*p)();
}

// Gives a text even when formatting fails, so callers have no error to handle. The provider runs
// on each call, although catalogFor() picks the same catalog for any locale, and an exception it
// throws passes through to the caller.
std::string Message(std::string_view key, std::span<const Arg> args) {
  auto text = catalogFor(CurrentLocale()).Format(key, args);
  // The error's own text is dropped and the key stands in for the message: an unknown "errorFoo"
  // comes back as "errorFoo". Arguments that ICU refuses end the same way, while a missing
  // argument is no error and leaves its placeholder in the text.
  return text ? std::move(text).value() : std::string(key);
}

// The key is the function's name with a lower-case first letter. The compiler cannot check it
// against "en.json", so a key renamed on one side only still builds, and the user then sees the
// bare key. Each call formats anew and returns a string that the caller owns.
std::string AppName() { return message("appName"); }
std::string AsrModelFile() { return message("asrModelFile"); }
std::string ErrorAiAuthAnthropic() { return message("errorAiAuthAnthropic"); }

std::string ErrorUpdatesUnavailable() { return message("errorUpdatesUnavailable"); }
std::string ErrorUpdatesNoticesMissing() { return message("errorUpdatesNoticesMissing"); }
std::string ErrorUpdatesNoticesOpenFailed() { return message("errorUpdatesNoticesOpenFailed"); }
std::string ErrorWordMeaningNotImplemented() { return message("errorWordMeaningNotImplemented"); }
std::string ErrorWordMeaningUnavailable() { return message("errorWordMeaningUnavailable"); }
std::string ErrorWordMeaningInvalid() { return message("errorWordMeaningInvalid"); }
std::string ErrorWordMeaningNotChecked() { return message("errorWordMeaningNotChecked"); }
std::string ErrorWordMeaningLegacyAttempt() { return message("errorWordMeaningLegacyAttempt"); }
std::string ErrorWordMeaningHash() { return message("errorWordMeaningHash"); }
std::string ErrorWordMeaningVersion() { return message("errorWordMeaningVersion"); }
std::string ErrorWordMeaningStale() { return message("errorWordMeaningStale"); }
std::string ErrorWordMeaningRange() { return message("errorWordMeaningRange"); }
std::string ErrorWordMeaningLimit() { return message("errorWordMeaningLimit"); }
std::string ErrorWordMeaningInvalidOutput() { return message("errorWordMeaningInvalidOutput"); }
std::string ErrorWordMeaningFailed() { return message("errorWordMeaningFailed"); }
std::string ErrorWordMeaningCancelled() { return message("errorWordMeaningCancelled"); }
std::string ErrorWordMeaningTimedOut() { return message("errorWordMeaningTimedOut"); }
std::string ErrorWordMeaningNotFound() { return message("errorWordMeaningNotFound"); }
std::string ErrorWordMeaningConflict() { return message("errorWordMeaningConflict"); }
std::string ErrorWordMeaningBusy() { return message("errorWordMeaningBusy"); }
std::string ErrorWordMeaningNotConfigured() { return message("errorWordMeaningNotConfigured"); }
std::string ErrorWordMeaningAuth() { return message("errorWordMeaningAuth"); }
std::string ErrorWordMeaningRateLimited() { return message("errorWordMeaningRateLimited"); }
// Many endings repeat those of the word meaning group, but the keys are separate:
// "errorTranslationHash" and "errorWordMeaningHash" are two entries, and a change to one text
// leaves the other as it was.
std::string ErrorTranslationNotImplemented() { return message("errorTranslationNotImplemented"); }
std::string ErrorTranslationUnavailable() { return message("errorTranslationUnavailable"); }
std::string ErrorTranslationInvalid() { return message("errorTranslationInvalid"); }
std::string ErrorTranslationNotChecked() { return message("errorTranslationNotChecked"); }
std::string ErrorTranslationLegacyAttempt() { return message("errorTranslationLegacyAttempt"); }
std::string ErrorTranslationHash() { return message("errorTranslationHash"); }
std::string ErrorTranslationVersion() { return message("errorTranslationVersion"); }
std::string ErrorTranslationStale() { return message("errorTranslationStale"); }
std::string ErrorTranslationNotConfigured() { return message("errorTranslationNotConfigured"); }
std::string ErrorTranslationLimit() { return message("errorTranslationLimit"); }
std::string ErrorTranslationInvalidOutput() { return message("errorTranslationInvalidOutput"); }
std::string ErrorTranslationFailed() { return message("errorTranslationFailed"); }
std::string ErrorTranslationCancelled() { return message("errorTranslationCancelled"); }
std::string ErrorTranslationTimedOut() { return message("errorTranslationTimedOut"); }
std::string ErrorTranslationNotFound() { return message("errorTranslationNotFound"); }
std::string ErrorTranslationConflict() { return message("errorTranslationConflict"); }
std::string ErrorTranslationBusy() { return message("errorTranslationBusy"); }
std::string ErrorTranslationMissingKey() { return message("errorTranslationMissingKey"); }
std::string ErrorTranslationSecretUnavailable() { return message("errorTranslationSecretUnavailable"); }
std::string ErrorTranslationUnsupportedLanguage() { return message("errorTranslationUnsupportedLanguage"); }
std::string ErrorTranslationUnsupportedModel() { return message("errorTranslationUnsupportedModel"); }
std::string ErrorTranslationAuth() { return message("errorTranslationAuth"); }
std::string ErrorTranslationRateLimited() { return message("errorTranslationRateLimited"); }
// Similar names in this group are separate entries too: "errorDictVersion" and
// "errorDictUnsupportedVersion" each need their own text in the catalog.
std::string ErrorDictNotImplemented() { return message("errorDictNotImplemented"); }
std::string ErrorDictUnavailable() { return message("errorDictUnavailable"); }
std::string ErrorDictInvalid() { return message("errorDictInvalid"); }
std::string ErrorDictChecksum() { return message("errorDictChecksum"); }
std::string ErrorDictLimit() { return message("errorDictLimit"); }
std::string ErrorDictSchema() { return message("errorDictSchema"); }
std::string ErrorDictUnsupportedType() { return message("errorDictUnsupportedType"); }
std::string ErrorDictPermission() { return message("errorDictPermission"); }
std::string ErrorDictPath() { return message("errorDictPath"); }
std::string ErrorDictVersion() { return message("errorDictVersion"); }
std::string ErrorDictUnsupportedFormat() { return message("errorDictUnsupportedFormat"); }
std::string ErrorDictConflict() { return message("errorDictConflict"); }
std::string ErrorDictManifest() { return message("errorDictManifest"); }
std::string ErrorDictSignature() { return message("errorDictSignature"); }
std::string ErrorDictCancelled() { return message("errorDictCancelled"); }
std::string ErrorDictIo() { return message("errorDictIo"); }
std::string ErrorDictUnsupportedCompression() { return message("errorDictUnsupportedCompression"); }
std::string ErrorDictUnsupportedEncryption() { return message("errorDictUnsupportedEncryption"); }
std::string ErrorDictUnsupportedVersion() { return message("errorDictUnsupportedVersion"); }
std::string ErrorDictUnsupportedEncoding() { return message("errorDictUnsupportedEncoding"); }
std::string ErrorDictCorrupt() { return message("errorDictCorrupt"); }
std::string ErrorDictResourceMissing() { return message("errorDictResourceMissing"); }
std::string ErrorDictNotFound() { return message("errorDictNotFound"); }
std::string ErrorDictSelectionExpired() { return message("errorDictSelectionExpired"); }
std::string ErrorDictBusy() { return message("errorDictBusy"); }
std::string ErrorDictTimedOut() { return message("errorDictTimedOut"); }
std::string ErrorDictReimportRequired() { return message("errorDictReimportRequired"); }
std::string ErrorDictLinkCycle() { return message("errorDictLinkCycle"); }
std::string ErrorVocabInvalid() { return message("errorVocabInvalid"); }
std::string ErrorVocabHash() { return message("errorVocabHash"); }
std::string ErrorVocabVersion() { return message("errorVocabVersion"); }
std::string ErrorVocabStale() { return message("errorVocabStale"); }
std::string ErrorVocabRange() { return message("errorVocabRange"); }
std::string ErrorVocabLimit() { return message("errorVocabLimit"); }
std::string ErrorVocabCursor() { return message("errorVocabCursor"); }
std::string ErrorVocabNotFound() { return message("errorVocabNotFound"); }
std::string ErrorAsrModelInUse() { return message("errorAsrModelInUse"); }
std::string ErrorAsrModelsOpenFailed() { return message("errorAsrModelsOpenFailed"); }
std::string ErrorSourceBusy() { return message("errorSourceBusy"); }
// "errorAiAuth" is looked up as a whole key. It is no fallback for the longer
// "errorAiAuthAnthropic", which yields its own key as text if its entry is absent.
std::string ErrorAiAuth() { return message("errorAiAuth"); }
std::string ErrorAiRateLimited() { return message("errorAiRateLimited"); }
std::string ErrorAiNotLoggedIn() { return message("errorAiNotLoggedIn"); }
std::string ErrorAiCliMissing() { return message("errorAiCliMissing"); }
std::string ErrorAiCliUnsupportedVersion() { return message("errorAiCliUnsupportedVersion"); }
std::string ErrorAiNetwork() { return message("errorAiNetwork"); }
std::string ErrorAiRefused() { return message("errorAiRefused"); }
std::string ErrorAiTruncated() { return message("errorAiTruncated"); }
std::string ErrorAsrModelCorrupt() { return message("errorAsrModelCorrupt"); }
std::string ErrorAsrVersionUnsupported() { return message("errorAsrVersionUnsupported"); }
std::string ErrorAsrTimedOut() { return message("errorAsrTimedOut"); }
std::string ErrorAsrOutputLimit() { return message("errorAsrOutputLimit"); }
std::string ErrorAsrInvalidOutput() { return message("errorAsrInvalidOutput"); }
std::string ErrorAsrCancelled() { return message("errorAsrCancelled"); }
std::string ErrorAiNotConfigured() { return message("errorAiNotConfigured"); }
std::string ErrorAiTimeout() { return message("errorAiTimeout"); }
std::string ErrorAiInvalidOutput() { return message("errorAiInvalidOutput"); }
std::string ErrorAiFailed() { return message("errorAiFailed"); }
std::string ErrorAsrFailed() { return message("errorAsrFailed"); }
std::string ErrorAsrModelMissing() { return message("errorAsrModelMissing"); }
std::string ErrorToolchainMissing() { return message("errorToolchainMissing"); }
std::string ErrorToolchainOutdated() { return message("errorToolchainOutdated"); }
std::string ErrorToolchainSlow() { return message("errorToolchainSlow"); }
std::string ErrorFetchFailed() { return message("errorFetchFailed"); }
std::string ErrorFetchUnavailable() { return message("errorFetchUnavailable"); }
std::string ErrorFetchCancelled() { return message("errorFetchCancelled"); }
std::string ErrorTranscriptNone() { return message("errorTranscriptNone"); }
std::string ErrorTranscriptParse() { return message("errorTranscriptParse"); }
std::string ErrorAudioUnsupportedFormat() { return message("errorAudioUnsupportedFormat"); }
std::string ErrorAudioDecode() { return message("errorAudioDecode"); }
std::string ErrorAudioMissing() { return message("errorAudioMissing"); }
std::string ErrorAudioOutput() { return message("errorAudioOutput"); }
std::string ErrorVideoUnsupported() { return message("errorVideoUnsupported"); }
std::string ErrorStoreMigrate() { return message("errorStoreMigrate"); }
std::string ErrorStoreIo() { return message("errorStoreIo"); }
std::string ErrorKeyringUnavailable() { return message("errorKeyringUnavailable"); }
std::string ErrorKeyringDismissed() { return message("errorKeyringDismissed"); }
std::string ErrorPlayerBusy() { return message("errorPlayerBusy"); }
std::string ErrorPlayerSuperseded() { return message("errorPlayerSuperseded"); }
std::string ErrorInvalidArgument() { return message("errorInvalidArgument"); }
// Has no special standing as a last resort: Message() falls back to the requested key, not to this
// text.
std::string ErrorInternal() { return message("errorInternal"); }

}  // namespace dovira::locales
