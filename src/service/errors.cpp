/*
 * Translates the errors of the inner modules into coded errors that carry a public code and a
 * catalog message. One constant table pairs each code with a message function; a hash map built
 * from it once serves publicError, which is the normal way out of both mappings. mapError and
 * dictError test an error by type or sentinel from top to bottom and return at the first match, so
 * the order of their checks is the rule for errors that wrap or join others. Where the user needs
 * a file name or a special hint, they skip the table and build the message themselves.
 */
#include "service/errors.h"

#include <array>
#include <cerrno>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/errors.h"
#include "apperr/apperr.h"
#include "asr/errors.h"
#include "base/context.h"
#include "base/drive.h"
#include "base/fs.h"
#include "codec/errors.h"
#include "datapack/datapack.h"
#include "dictinstall/manager.h"
#include "locales/locales.h"
#include "player/errors.h"
#include "practice/errors.h"
#include "settings/errors.h"
#include "store/errors.h"
#include "toolchain/toolchain.h"
#include "transcript/errors.h"

namespace dovira::service {
namespace {

// One row of the code table. It holds a function and not a text, so the message is fetched at each
// use and follows the interface language of that moment, while the row itself stays a compile-time
// constant.
struct Entry {
  std::string_view code;
  std::string (*message)();
};

// Public code -> catalog accessor, in the table's order.
constexpr Entry kTable[] = {
    {"updates.unavailable", &locales::ErrorUpdatesUnavailable},
    {"updates.notices_missing", &locales::ErrorUpdatesNoticesMissing},
    {"updates.notices_open_failed", &locales::ErrorUpdatesNoticesOpenFailed},
    {"word_meaning.not_implemented", &locales::ErrorWordMeaningNotImplemented},
    {"word_meaning.unavailable", &locales::ErrorWordMeaningUnavailable},
    {"word_meaning.invalid", &locales::ErrorWordMeaningInvalid},
    {"word_meaning.not_checked", &locales::ErrorWordMeaningNotChecked},
    {"word_meaning.legacy_attempt", &locales::ErrorWordMeaningLegacyAttempt},
    {"word_meaning.hash", &locales::ErrorWordMeaningHash},
    {"word_meaning.version", &locales::ErrorWordMeaningVersion},
    {"word_meaning.stale", &locales::ErrorWordMeaningStale},
    {"word_meaning.range", &locales::ErrorWordMeaningRange},
    {"word_meaning.limit", &locales::ErrorWordMeaningLimit},
    {"word_meaning.invalid_output", &locales::ErrorWordMeaningInvalidOutput},
    {"word_meaning.failed", &locales::ErrorWordMeaningFailed},
    {"word_meaning.cancelled", &locales::ErrorWordMeaningCancelled},
    {"word_meaning.timed_out", &locales::ErrorWordMeaningTimedOut},
    {"word_meaning.not_found", &locales::ErrorWordMeaningNotFound},
    {"word_meaning.conflict", &locales::ErrorWordMeaningConflict},
    {"word_meaning.busy", &locales::ErrorWordMeaningBusy},
    {"word_meaning.not_configured", &locales::ErrorWordMeaningNotConfigured},
    {"word_meaning.auth", &locales::ErrorWordMeaningAuth},
    {"word_meaning.rate_limited", &locales::ErrorWordMeaningRateLimited},
    {"translation.not_implemented", &locales::ErrorTranslationNotImplemented},
    {"translation.unavailable", &locales::ErrorTranslationUnavailable},
    {"translation.invalid", &locales::ErrorTranslationInvalid},
    {"translation.not_checked", &locales::ErrorTranslationNotChecked},
    {"translation.legacy_attempt", &locales::ErrorTranslationLegacyAttempt},
    {"translation.hash", &locales::ErrorTranslationHash},
    {"translation.version", &locales::ErrorTranslationVersion},
    {"translation.stale", &locales::ErrorTranslationStale},
    {"translation.not_configured", &locales::ErrorTranslationNotConfigured},
    {"translation.limit", &locales::ErrorTranslationLimit},
    {"translation.invalid_output", &locales::ErrorTranslationInvalidOutput},
    {"translation.failed", &locales::ErrorTranslationFailed},
    {"translation.cancelled", &locales::ErrorTranslationCancelled},
    {"translation.timed_out", &locales::ErrorTranslationTimedOut},
    {"translation.not_found", &locales::ErrorTranslationNotFound},
    {"translation.conflict", &locales::ErrorTranslationConflict},
    {"translation.busy", &locales::ErrorTranslationBusy},
    {"translation.missing_key", &locales::ErrorTranslationMissingKey},
    {"translation.secret_unavailable", &locales::ErrorTranslationSecretUnavailable},
    {"translation.unsupported_language", &locales::ErrorTranslationUnsupportedLanguage},
    {"translation.unsupported_model", &locales::ErrorTranslationUnsupportedModel},
    {"translation.auth", &locales::ErrorTranslationAuth},
    {"translation.rate_limited", &locales::ErrorTranslationRateLimited},
    {"dict.not_implemented", &locales::ErrorDictNotImplemented},
    {"dict.unavailable", &locales::ErrorDictUnavailable},
    {"dict.invalid", &locales::ErrorDictInvalid},
    {"dict.checksum", &locales::ErrorDictChecksum},
    {"dict.limit", &locales::ErrorDictLimit},
    {"dict.schema", &locales::ErrorDictSchema},
    {"dict.unsupported_type", &locales::ErrorDictUnsupportedType},
    {"dict.permission", &locales::ErrorDictPermission},
    {"dict.path", &locales::ErrorDictPath},
    {"dict.version", &locales::ErrorDictVersion},
    {"dict.unsupported_format", &locales::ErrorDictUnsupportedFormat},
    {"dict.conflict", &locales::ErrorDictConflict},
    {"dict.manifest", &locales::ErrorDictManifest},
    {"dict.signature", &locales::ErrorDictSignature},
    {"dict.cancelled", &locales::ErrorDictCancelled},
    {"dict.io", &locales::ErrorDictIo},
    {"dict.unsupported_compression", &locales::ErrorDictUnsupportedCompression},
    {"dict.unsupported_encryption", &locales::ErrorDictUnsupportedEncryption},
    {"dict.unsupported_version", &locales::ErrorDictUnsupportedVersion},
    {"dict.unsupported_encoding", &locales::ErrorDictUnsupportedEncoding},
    {"dict.corrupt", &locales::ErrorDictCorrupt},
    {"dict.resource_missing", &locales::ErrorDictResourceMissing},
    {"dict.not_found", &locales::ErrorDictNotFound},
    {"dict.selection_expired", &locales::ErrorDictSelectionExpired},
    {"dict.busy", &locales::ErrorDictBusy},
    {"dict.timed_out", &locales::ErrorDictTimedOut},
    {"dict.reimport_required", &locales::ErrorDictReimportRequired},
    {"dict.link_cycle", &locales::ErrorDictLinkCycle},
    {"vocab.invalid", &locales::ErrorVocabInvalid},
    {"vocab.hash", &locales::ErrorVocabHash},
    {"vocab.version", &locales::ErrorVocabVersion},
    {"vocab.stale", &locales::ErrorVocabStale},
    {"vocab.range", &locales::ErrorVocabRange},
    {"vocab.limit", &locales::ErrorVocabLimit},
    {"vocab.cursor", &locales::ErrorVocabCursor},
    {"vocab.not_found", &locales::ErrorVocabNotFound},
    {"asr.model_in_use", &locales::ErrorAsrModelInUse},
    {"asr.models_open_failed", &locales::ErrorAsrModelsOpenFailed},
    {"source.busy", &locales::ErrorSourceBusy},
    {"ai.auth", &locales::ErrorAiAuth},
    {"ai.rate_limited", &locales::ErrorAiRateLimited},
    {"ai.not_logged_in", &locales::ErrorAiNotLoggedIn},
    {"ai.cli_missing", &locales::ErrorAiCliMissing},
    {"ai.cli_unsupported_version", &locales::ErrorAiCliUnsupportedVersion},
    {"ai.network", &locales::ErrorAiNetwork},
    {"ai.refused", &locales::ErrorAiRefused},
    {"ai.truncated", &locales::ErrorAiTruncated},
    {"asr.model_corrupt", &locales::ErrorAsrModelCorrupt},
    {"asr.version_unsupported", &locales::ErrorAsrVersionUnsupported},
    {"asr.timed_out", &locales::ErrorAsrTimedOut},
    {"asr.output_limit", &locales::ErrorAsrOutputLimit},
    {"asr.invalid_output", &locales::ErrorAsrInvalidOutput},
    {"asr.cancelled", &locales::ErrorAsrCancelled},
    {"ai.not_configured", &locales::ErrorAiNotConfigured},
    {"ai.timeout", &locales::ErrorAiTimeout},
    {"ai.invalid_output", &locales::ErrorAiInvalidOutput},
    {"ai.failed", &locales::ErrorAiFailed},
    {"asr.failed", &locales::ErrorAsrFailed},
    {"asr.model_missing", &locales::ErrorAsrModelMissing},
    {"toolchain.missing", &locales::ErrorToolchainMissing},
    {"toolchain.outdated", &locales::ErrorToolchainOutdated},
    // Found, but it did not answer its check in time: the machine is busy, nothing to install.
    {"toolchain.slow", &locales::ErrorToolchainSlow},
    {"fetch.failed", &locales::ErrorFetchFailed},
    {"fetch.unavailable", &locales::ErrorFetchUnavailable},
    {"fetch.cancelled", &locales::ErrorFetchCancelled},
    {"transcript.none", &locales::ErrorTranscriptNone},
    {"transcript.parse", &locales::ErrorTranscriptParse},
    {"audio.unsupported_format", &locales::ErrorAudioUnsupportedFormat},
    {"audio.decode", &locales::ErrorAudioDecode},
    {"audio.missing", &locales::ErrorAudioMissing},
    {"audio.output", &locales::ErrorAudioOutput},
    {"video.unsupported", &locales::ErrorVideoUnsupported},
    {"store.migrate", &locales::ErrorStoreMigrate},
    {"store.io", &locales::ErrorStoreIo},
    {"invalid.argument", &locales::ErrorInvalidArgument},
    {"internal", &locales::ErrorInternal},
};
// Adding or removing a row stops the build until this number is changed too. The size check in the
// tests and the count named in the header go with it.
static_assert(std::size(kTable) == 122);

// Copies the code column out of the table at compile time, keeping the row order: codes[0] is
// "updates.unavailable" and the last one is "internal". The views point at string literals, so
// they stay valid for the whole run.
constexpr auto makeCodes() {
  std::array<std::string_view, std::size(kTable)> codes{};
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = kTable[i].code;
  return codes;
}
// Has static storage because publicCodes hands out a span over it; a span over a local array would
// dangle.
constexpr auto kCodes = makeCodes();

// Index of the table by code. The language guarantees that a local static is initialized once even
// when several threads arrive together, and nothing changes the map afterwards, so lookups need no
// lock.
const std::unordered_map<std::string_view, std::string (*)()>& table() {
  // The map is allocated and never deleted on purpose of lifetime: code that runs during static
  // destruction can still look up a message.
  static const auto* byCode = [] {
    auto* m = new std::unordered_map<std::string_view, std::string (*)()>();
    m->reserve(std::size(kTable));
    // emplace keeps the first row when a code occurs twice, while publicCodes would list both, so
    // codes have to be unique in the table.
    for (const Entry& e : kTable) m->emplace(e.code, e.message);
    return m;
  }();
  return *byCode;
}

// Built with the program, before any call can reach it.
[[maybe_unused]] const bool tableReady = !table().empty();

// Input refused by the store's lookups, the settings checks and the practice input checks.
const std::vector<Error>& invalidArgumentErrors() {
  // Filled at the first call and not at namespace scope, so the list does not depend on the order
  // in which global sentinels are initialized.
  static const std::vector<Error> errs = {
      store::ErrNotFound,
      settings::ErrInvalidArgument,
      practice::ErrInvalidInput,
      practice::ErrInputExceedsBudget,
  };
  return errs;
}

// Storage that failed or changed under the caller: the store's history and session conflicts,
// the settings document and the credential store, and a closed database.
const std::vector<Error>& storageErrors() {
  // mapError tests the keyring sentinels ErrSecretStore, ErrSecretUnsupported and
  // ErrSecretDismissed before it consults this list. Testing the list first would replace their
  // keyring messages with the general "store.io" text.
  static const std::vector<Error> errs = {
      store::ErrTrainingHistoryChanged,
      store::ErrUnprojectableHistory,
      store::ErrSessionChanged,
      settings::ErrIO,
      settings::ErrCorrupt,
      settings::ErrFutureVersion,
      settings::ErrUnknownField,
      settings::ErrTooLarge,
      settings::ErrSecretStore,
      settings::ErrSecretUnsupported,
      settings::ErrSecretNotFound,
      settings::ErrSecretDismissed,
      store::ErrDatabaseClosed,
  };
  return errs;
}

// Matches by sentinel, also inside wrapped and joined errors, and not by text: a new error that
// merely reads "settings.io" does not count as settings::ErrIO. An empty list gives false.
bool isAny(const Error& err, const std::vector<Error>& targets) {
  for (const Error& t : targets) {
    if (is(err, t)) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> publicCodes() { return kCodes; }

// The comparison is exact, so "Store.io" and an empty string are refused. It answers for the table
// alone: "player.busy", which mapError builds directly, is not in it.
bool isPublicCode(std::string_view code) { return table().count(code) != 0; }

// Unknown codes become "internal", so an inner code such as "asr.io" cannot leak to the page
// through here. A new public code therefore needs a table row first, or its callers will report an
// unexpected error.
Error publicError(std::string_view code) {
  const auto& t = table();
  auto it = t.find(code);
  if (it == t.end()) return apperr::New("internal", locales::ErrorInternal());
  return apperr::New(code, it->second());
}

// Each rule sees the whole chain of wrapped and joined errors, so moving a rule changes the result
// for mixed errors even if its body stays the same. Map an error once: a second pass goes through
// the apperr::Error rule, which replaces a message naming a file with the general text for its
// code.
Error mapError(const Error& err) {
  // The last line answers "internal" to whatever no rule matched, so a missing error has to leave
  // here or success would turn into a failure.
  if (!err) return {};
  // A media file on a drive that stopped answering: the user has to find the drive, so it is named.
  if (drive::notAnswering(err)) {
    // The pointer and the count 1 passed below form a list of one argument, which fills the file
    // name into the message.
    const locales::Arg file{"file", drive::notAnsweringPath(err)};
    return apperr::New("store.io", locales::Message("errorDriveNotAnswering", {&file, 1}));
  }
  // A source's media file: named, and what the user can do told (bring a file that is gone or
  // damaged back, see to a disk that fails or to the file's permissions), the code saying whether
  // trying again helps. Importing again is never offered: it would start the source's reviews anew.
  if (const auto* e = as<player::MediaFileError>(err)) {
    const locales::Arg file{"file", e->Path};
    // There is no default branch: a kind without a case would leave the switch and go on to the
    // rules below. Missing and Changed get audio codes, Unreadable and Denied share "store.io" and
    // differ only in their message.
    switch (e->What) {
      case player::MediaFileError::Kind::Missing:
        return apperr::New("audio.missing", locales::Message("mediaFileGone", {&file, 1}));
      case player::MediaFileError::Kind::Changed:
        return apperr::New("audio.decode", locales::Message("mediaFileDamaged", {&file, 1}));
      case player::MediaFileError::Kind::Unreadable:
        return apperr::New("store.io", locales::Message("mediaFileUnreadable", {&file, 1}));
      case player::MediaFileError::Kind::Denied:
        return apperr::New("store.io", locales::Message("mediaFileDenied", {&file, 1}));
    }
  }
  // Comes before the coded-error rule because an AI error may wrap one: "ai.failed" around a
  // "store.io" cause stays "ai.failed".
  if (const auto* e = as<ai::Error>(err)) return publicError(e->Code);
  // The process registry's storage failing is local data that could not be saved.
  if (is(err, toolchain::ErrRegistryIO)) return publicError("store.io");
  // Also ahead of coded errors, so a join of "store.io" and an asrFailure with "asr.failed" gives
  // "asr.failed". Only the code goes on; retry, reason, exit code and diagnostic are dropped here.
  if (const auto* e = as<asrFailure>(err)) return publicError(e->code);
  // Keeps the code but looks the message up again, so the text given where the error was made
  // never reaches the page. A code outside the table, such as "store.gone", becomes "internal".
  if (const auto* e = as<apperr::Error>(err)) return publicError(e->Code);
  if (const auto* e = as<asr::Error>(err)) {
    // This code and the next are not in the table and would end as "internal"; they are translated
    // to the public codes that describe them.
    if (e->Code == "asr.io") return publicError("store.io");
    if (e->Code == "asr.executable_missing") return publicError("toolchain.missing");
    return publicError(e->Code);
  }
  if (const auto* e = as<ingest::Error>(err)) return publicError(e->Code);
  if (const auto* e = as<player::Error>(err)) {
    // A load that a newer command took the player from: the page's "busy" code, which it offers to try again.
    if (e->Code == "player.busy") return apperr::New("player.busy", locales::ErrorPlayerSuperseded());
    return publicError(e->Code);
  }
  // Stands before the cancellation rule: a decoder error joined with ErrCanceled reports
  // "audio.decode" and not a cancelled import.
  if (const auto* e = as<codec::Error>(err)) return publicError(e->Code);
  if (as<transcript::ParseError>(err)) return publicError("transcript.parse");
  if (as<transcript::ValidationError>(err) || isAny(err, invalidArgumentErrors())) {
    return publicError("invalid.argument");
  }
  // Must precede the storage rule, since a conflict can arrive joined with a storage sentinel. The
  // code is the same "store.io" as for other storage failures, so the bracketed mark after the
  // catalog text is what tells them apart, whatever the language.
  if (is(err, store::ErrSegmentConflict)) {
    return apperr::New("store.io", locales::ErrorStoreIo() + " [segment_conflict]");
  }
  if (is(err, settings::ErrSecretStore) || is(err, settings::ErrSecretUnsupported)) {
    return apperr::New("store.io", locales::ErrorKeyringUnavailable());
  }
  // The user closed the desktop's keyring prompt: nothing is broken, the key was just not kept.
  if (is(err, settings::ErrSecretDismissed)) return apperr::New("store.io", locales::ErrorKeyringDismissed());
  // Tested before cancellation, so a database error joined with ErrCanceled counts as a storage
  // failure.
  if (isAny(err, storageErrors()) || store::isSqliteError(err)) return publicError("store.io");
  // A passed deadline is reported as a cancelled import here, whereas dictError keeps the two
  // apart.
  if (is(err, ErrCanceled) || is(err, ErrDeadlineExceeded)) return publicError("fetch.cancelled");
  // A file or folder that its permissions keep from this user: named, for the user to see to it.
  if (const auto* pe = as<fs::PathError>(err); pe && (pe->errnum == EACCES || pe->errnum == EPERM || pe->errnum == EROFS)) {
    const locales::Arg file{"file", pe->path};
    return apperr::New("store.io", locales::Message("errorNotPermitted", {&file, 1}));
  }
  // The remaining path errors, for example ENOENT or EIO, get the general storage message without
  // the path.
  if (as<fs::PathError>(err)) return publicError("store.io");
  // Text is not examined, so a plain error reading "store.io: disk full" ends here as well.
  return publicError("internal");
}

// Works like mapError but with the dictionary codes, so the same cancelled token gives
// "dict.cancelled" here and "fetch.cancelled" there. The data-pack code is looked for first and
// wins over a token joined with it.
Error dictError(const Error& err) {
  if (!err) return {};
  if (const auto* e = as<datapack::CodeError>(err)) {
    // A refused chosen file keeps its code and says what is wrong with the file.
    if (const auto* why = as<dictinstall::ChosenFileError>(err)) {
      // The list and the strings it is built from, which belong to err, both last until the
      // message has been formatted. The code is then passed on directly, without a check against
      // the table.
      std::vector<locales::Arg> args;
      for (const auto& [name, value] : why->Args) args.push_back({name, value});
      return apperr::New(e->code, locales::Message(why->MessageKey, args));
    }
    // A data-pack code missing from the table, such as "dict.bogus", gives "internal" and not
    // "dict.io".
    return publicError(e->code);
  }
  if (is(err, ErrCanceled)) return publicError("dict.cancelled");
  if (is(err, ErrDeadlineExceeded)) return publicError("dict.timed_out");
  return publicError("dict.io");
}

}  // namespace dovira::service
