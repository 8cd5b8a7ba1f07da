// The application's user-visible texts: the embedded catalog "en.json" (shared with the page)
// and one accessor per message the back end needs, in the current interface language.
//
// The window shell reports the interface locale through `SetLocaleProvider`; until it does,
// or when it reports none, messages are English. Every accessor looks the locale up again, so
// a change of language takes effect for the next message. All functions are thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "locales/catalog.h"

namespace dovira::locales {

// The catalog built from the embedded "en.json", loaded when the program starts. A catalog
// that cannot be read or parsed stops the program there: there is no fallback text.
const Catalog& Default();

// Reports the current interface locale (a tag such as "en" or "en-GB"), or none.
using LocaleProvider = std::function<std::optional<std::string>()>;
// Installs the window shell's locale source; an empty function means none.
void SetLocaleProvider(LocaleProvider provider);
std::optional<std::string> CurrentLocale();

// Formats a catalog message in the current interface language; an unknown key gives the key.
std::string Message(std::string_view key, std::span<const Arg> args = {});

std::string AppName();                // "appName"
std::string AsrModelFile();           // "asrModelFile": the speech-model file filter
std::string ErrorAiAuthAnthropic();   // "errorAiAuthAnthropic": not a public error code

// The messages of the public error codes, key "error" + the code's parts in upper camel case.
std::string ErrorUpdatesUnavailable();  // "updates.unavailable"
std::string ErrorUpdatesNoticesMissing();  // "updates.notices_missing"
std::string ErrorUpdatesNoticesOpenFailed();  // "updates.notices_open_failed"
std::string ErrorWordMeaningNotImplemented();  // "word_meaning.not_implemented"
std::string ErrorWordMeaningUnavailable();  // "word_meaning.unavailable"
std::string ErrorWordMeaningInvalid();  // "word_meaning.invalid"
std::string ErrorWordMeaningNotChecked();  // "word_meaning.not_checked"
std::string ErrorWordMeaningLegacyAttempt();  // "word_meaning.legacy_attempt"
std::string ErrorWordMeaningHash();  // "word_meaning.hash"
std::string ErrorWordMeaningVersion();  // "word_meaning.version"
std::string ErrorWordMeaningStale();  // "word_meaning.stale"
std::string ErrorWordMeaningRange();  // "word_meaning.range"
std::string ErrorWordMeaningLimit();  // "word_meaning.limit"
std::string ErrorWordMeaningInvalidOutput();  // "word_meaning.invalid_output"
std::string ErrorWordMeaningFailed();  // "word_meaning.failed"
std::string ErrorWordMeaningCancelled();  // "word_meaning.cancelled"
std::string ErrorWordMeaningTimedOut();  // "word_meaning.timed_out"
std::string ErrorWordMeaningNotFound();  // "word_meaning.not_found"
std::string ErrorWordMeaningConflict();  // "word_meaning.conflict"
std::string ErrorWordMeaningBusy();  // "word_meaning.busy"
std::string ErrorWordMeaningNotConfigured();  // "word_meaning.not_configured"
std::string ErrorWordMeaningAuth();  // "word_meaning.auth"
std::string ErrorWordMeaningRateLimited();  // "word_meaning.rate_limited"
std::string ErrorTranslationNotImplemented();  // "translation.not_implemented"
std::string ErrorTranslationUnavailable();  // "translation.unavailable"
std::string ErrorTranslationInvalid();  // "translation.invalid"
std::string ErrorTranslationNotChecked();  // "translation.not_checked"
std::string ErrorTranslationLegacyAttempt();  // "translation.legacy_attempt"
std::string ErrorTranslationHash();  // "translation.hash"
std::string ErrorTranslationVersion();  // "translation.version"
std::string ErrorTranslationStale();  // "translation.stale"
std::string ErrorTranslationNotConfigured();  // "translation.not_configured"
std::string ErrorTranslationLimit();  // "translation.limit"
std::string ErrorTranslationInvalidOutput();  // "translation.invalid_output"
std::string ErrorTranslationFailed();  // "translation.failed"
std::string ErrorTranslationCancelled();  // "translation.cancelled"
std::string ErrorTranslationTimedOut();  // "translation.timed_out"
std::string ErrorTranslationNotFound();  // "translation.not_found"
std::string ErrorTranslationConflict();  // "translation.conflict"
std::string ErrorTranslationBusy();  // "translation.busy"
std::string ErrorTranslationMissingKey();  // "translation.missing_key"
std::string ErrorTranslationSecretUnavailable();  // "translation.secret_unavailable"
std::string ErrorTranslationUnsupportedLanguage();  // "translation.unsupported_language"
std::string ErrorTranslationUnsupportedModel();  // "translation.unsupported_model"
std::string ErrorTranslationAuth();  // "translation.auth"
std::string ErrorTranslationRateLimited();  // "translation.rate_limited"
std::string ErrorDictNotImplemented();  // "dict.not_implemented"
std::string ErrorDictUnavailable();  // "dict.unavailable"
std::string ErrorDictInvalid();  // "dict.invalid"
std::string ErrorDictChecksum();  // "dict.checksum"
std::string ErrorDictLimit();  // "dict.limit"
std::string ErrorDictSchema();  // "dict.schema"
std::string ErrorDictUnsupportedType();  // "dict.unsupported_type"
std::string ErrorDictPermission();  // "dict.permission"
std::string ErrorDictPath();  // "dict.path"
std::string ErrorDictVersion();  // "dict.version"
std::string ErrorDictUnsupportedFormat();  // "dict.unsupported_format"
std::string ErrorDictConflict();  // "dict.conflict"
std::string ErrorDictManifest();  // "dict.manifest"
std::string ErrorDictSignature();  // "dict.signature"
std::string ErrorDictCancelled();  // "dict.cancelled"
std::string ErrorDictIo();  // "dict.io"
std::string ErrorDictUnsupportedCompression();  // "dict.unsupported_compression"
std::string ErrorDictUnsupportedEncryption();  // "dict.unsupported_encryption"
std::string ErrorDictUnsupportedVersion();  // "dict.unsupported_version"
std::string ErrorDictUnsupportedEncoding();  // "dict.unsupported_encoding"
std::string ErrorDictCorrupt();  // "dict.corrupt"
std::string ErrorDictResourceMissing();  // "dict.resource_missing"
std::string ErrorDictNotFound();  // "dict.not_found"
std::string ErrorDictSelectionExpired();  // "dict.selection_expired"
std::string ErrorDictBusy();  // "dict.busy"
std::string ErrorDictTimedOut();  // "dict.timed_out"
std::string ErrorDictReimportRequired();  // "dict.reimport_required"
std::string ErrorDictLinkCycle();  // "dict.link_cycle"
std::string ErrorVocabInvalid();  // "vocab.invalid"
std::string ErrorVocabHash();  // "vocab.hash"
std::string ErrorVocabVersion();  // "vocab.version"
std::string ErrorVocabStale();  // "vocab.stale"
std::string ErrorVocabRange();  // "vocab.range"
std::string ErrorVocabLimit();  // "vocab.limit"
std::string ErrorVocabCursor();  // "vocab.cursor"
std::string ErrorVocabNotFound();  // "vocab.not_found"
std::string ErrorAsrModelInUse();  // "asr.model_in_use"
std::string ErrorAsrModelsOpenFailed();  // "asr.models_open_failed"
std::string ErrorSourceBusy();  // "source.busy"
std::string ErrorAiAuth();  // "ai.auth"
std::string ErrorAiRateLimited();  // "ai.rate_limited"
std::string ErrorAiNotLoggedIn();  // "ai.not_logged_in"
std::string ErrorAiCliMissing();  // "ai.cli_missing"
std::string ErrorAiCliUnsupportedVersion();  // "ai.cli_unsupported_version"
std::string ErrorAiNetwork();  // "ai.network"
std::string ErrorAiRefused();  // "ai.refused"
std::string ErrorAiTruncated();  // "ai.truncated"
std::string ErrorAsrModelCorrupt();  // "asr.model_corrupt"
std::string ErrorAsrVersionUnsupported();  // "asr.version_unsupported"
std::string ErrorAsrTimedOut();  // "asr.timed_out"
std::string ErrorAsrOutputLimit();  // "asr.output_limit"
std::string ErrorAsrInvalidOutput();  // "asr.invalid_output"
std::string ErrorAsrCancelled();  // "asr.cancelled"
std::string ErrorAiNotConfigured();  // "ai.not_configured"
std::string ErrorAiTimeout();  // "ai.timeout"
std::string ErrorAiInvalidOutput();  // "ai.invalid_output"
std::string ErrorAiFailed();  // "ai.failed"
std::string ErrorAsrFailed();  // "asr.failed"
std::string ErrorAsrModelMissing();  // "asr.model_missing"
std::string ErrorToolchainMissing();  // "toolchain.missing"
std::string ErrorToolchainOutdated();  // "toolchain.outdated"
std::string ErrorToolchainSlow();      // "toolchain.slow"
std::string ErrorFetchFailed();  // "fetch.failed"
std::string ErrorFetchUnavailable();  // "fetch.unavailable"
std::string ErrorFetchCancelled();  // "fetch.cancelled"
std::string ErrorTranscriptNone();  // "transcript.none"
std::string ErrorTranscriptParse();  // "transcript.parse"
std::string ErrorAudioUnsupportedFormat();  // "audio.unsupported_format"
std::string ErrorAudioDecode();  // "audio.decode"
std::string ErrorAudioMissing();  // "audio.missing"
std::string ErrorAudioOutput();  // "audio.output"
std::string ErrorVideoUnsupported();  // "video.unsupported"
std::string ErrorStoreMigrate();  // "store.migrate"
std::string ErrorStoreIo();  // "store.io"
std::string ErrorKeyringUnavailable();  // "store.io" when the credential store fails
std::string ErrorKeyringDismissed();  // a key not saved because the user closed the keyring prompt
std::string ErrorPlayerBusy();  // "player.busy": a deletion that would wait behind a player command that hangs
std::string ErrorPlayerSuperseded();  // "player.busy": a load that a newer command took the player from
std::string ErrorInvalidArgument();  // "invalid.argument"
std::string ErrorInternal();  // "internal"

}  // namespace dovira::locales
