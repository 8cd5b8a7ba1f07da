/*
 * Checks the embedded English catalog and the functions that serve its texts. A hand-kept list of
 * public error codes is turned into catalog keys by `errorKey`, and the two sides are compared
 * both ways: each code needs a message, and each error message needs a code or a stated exception.
 * A table then pins exact wordings, and a pass over all keys checks that they format. These tests
 * read `Default()` directly; the last two go through the accessors, which depend on the installed
 * locale provider. That provider is shared by the whole process, so the fixture clears it after
 * each test.
 */
#include "locales/locales.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace dovira::locales {
namespace {

// The public error codes; each has its message under "error" + the code's parts (split at
// dots and underscores) with their first letter in upper case.
const std::vector<std::string> kPublicCodes = {
    "updates.unavailable",
    "updates.notices_missing",
    "updates.notices_open_failed",
    "word_meaning.not_implemented",
    "word_meaning.unavailable",
    "word_meaning.invalid",
    "word_meaning.not_checked",
    "word_meaning.legacy_attempt",
    "word_meaning.hash",
    "word_meaning.version",
    "word_meaning.stale",
    "word_meaning.range",
    "word_meaning.limit",
    "word_meaning.invalid_output",
    "word_meaning.failed",
    "word_meaning.cancelled",
    "word_meaning.timed_out",
    "word_meaning.not_found",
    "word_meaning.conflict",
    "word_meaning.busy",
    "word_meaning.not_configured",
    "word_meaning.auth",
    "word_meaning.rate_limited",
    "translation.not_implemented",
    "translation.unavailable",
    "translation.invalid",
    "translation.not_checked",
    "translation.legacy_attempt",
    "translation.hash",
    "translation.version",
    "translation.stale",
    "translation.not_configured",
    "translation.limit",
    "translation.invalid_output",
    "translation.failed",
    "translation.cancelled",
    "translation.timed_out",
    "translation.not_found",
    "translation.conflict",
    "translation.busy",
    "translation.missing_key",
    "translation.secret_unavailable",
    "translation.unsupported_language",
    "translation.unsupported_model",
    "translation.auth",
    "translation.rate_limited",
    "dict.not_implemented",
    "dict.unavailable",
    "dict.invalid",
    "dict.checksum",
    "dict.limit",
    "dict.schema",
    "dict.unsupported_type",
    "dict.permission",
    "dict.path",
    "dict.version",
    "dict.unsupported_format",
    "dict.conflict",
    "dict.manifest",
    "dict.signature",
    "dict.cancelled",
    "dict.io",
    "dict.unsupported_compression",
    "dict.unsupported_encryption",
    "dict.unsupported_version",
    "dict.unsupported_encoding",
    "dict.corrupt",
    "dict.resource_missing",
    "dict.not_found",
    "dict.selection_expired",
    "dict.busy",
    "dict.timed_out",
    "dict.reimport_required",
    "dict.link_cycle",
    "vocab.invalid",
    "vocab.hash",
    "vocab.version",
    "vocab.stale",
    "vocab.range",
    "vocab.limit",
    "vocab.cursor",
    "vocab.not_found",
    "asr.model_in_use",
    "asr.models_open_failed",
    "source.busy",
    "ai.auth",
    "ai.rate_limited",
    "ai.not_logged_in",
    "ai.cli_missing",
    "ai.cli_unsupported_version",
    "ai.network",
    "ai.refused",
    "ai.truncated",
    "asr.model_corrupt",
    "asr.version_unsupported",
    "asr.timed_out",
    "asr.output_limit",
    "asr.invalid_output",
    "asr.cancelled",
    "ai.not_configured",
    "ai.timeout",
    "ai.invalid_output",
    "ai.failed",
    "asr.failed",
    "asr.model_missing",
    "toolchain.missing",
    "toolchain.outdated",
    "toolchain.slow",
    "fetch.failed",
    "fetch.unavailable",
    "fetch.cancelled",
    "transcript.none",
    "transcript.parse",
    "audio.unsupported_format",
    "audio.decode",
    "audio.missing",
    "audio.output",
    "video.unsupported",
    "store.migrate",
    "store.io",
    "invalid.argument",
    "internal",
};

// Builds the catalog key in one pass over the code: separators are dropped and the letter after
// one is raised, so "dict.link_cycle" becomes "errorDictLinkCycle". The split between dot and
// underscore is lost, so the result cannot be turned back into the code.
std::string errorKey(const std::string& code) {
  std::string key = "error";
  // Starts true so that the first part is capitalised as well: "internal" gives "errorInternal".
  bool upper = true;
  for (char c : code) {
    // A separator only sets the flag and adds nothing, so several in a row act as one and a
    // trailing one has no effect.
    if (c == '.' || c == '_') {
      upper = true;
      continue;
    }
    // Raises a letter by its ASCII distance: 'd' is 100, less 97, plus 65, gives 68, which is 'D'.
    // This holds only for 'a' to 'z', so each part of a code must begin with a lower-case letter;
    // a digit there would turn into some other character.
    key += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return key;
}

// Every test here uses this fixture, because a provider left installed by one test would change
// what `CurrentLocale` and the accessors see in the next.
class LocalesTest : public ::testing::Test {
 protected:
  // A null pointer makes an empty function, which means no provider. This runs after the test body
  // has returned, when a provider that captured the body's locals by reference must no longer be
  // called.
  void TearDown() override { SetLocaleProvider(nullptr); }
};

// Holds the code list and the catalog together. A code without a message fails in the first loop;
// an error message that belongs to no code fails in the last one unless it is named in `extra`.
TEST_F(LocalesTest, EmbeddedCatalogHoldsEveryPublicCode) {
  const Catalog& cat = Default();
  EXPECT_EQ(cat.locale(), "en");
  // The fixed count makes any change to the length of the list deliberate: adding or removing a
  // code means changing this number too.
  ASSERT_EQ(kPublicCodes.size(), 122u);
  for (const std::string& code : kPublicCodes) {
    std::string key = errorKey(code);
    // Checked apart from formatting, so that a missing key is reported with the code it came from
    // and not as a format error.
    ASSERT_TRUE(cat.has(key)) << code << " has no message " << key;
    auto text = cat.Format(key);
    // Must hold before `text` is dereferenced below. Being an ASSERT, it ends the whole test at
    // the first bad key.
    ASSERT_TRUE(text.ok()) << key;
    EXPECT_FALSE(text->empty()) << key;
  }
  // The loop trusts `errorKey` for its keys; these two literals check the helper itself, once with
  // underscores and once with a dot alone.
  EXPECT_EQ(errorKey("word_meaning.not_checked"), "errorWordMeaningNotChecked");
  EXPECT_EQ(errorKey("store.io"), "errorStoreIo");
  // Besides the public codes' messages only these error messages exist: the Anthropic variant of
  // "ai.auth", two of the page's own codes (the back end also answers "player.busy" to a deletion
  // that would wait behind a hung player command), and the texts that say what to do when there is no
  // system keyring, or a keyring prompt the user closed, or a drive that stopped answering, or a file
  // its permissions keep (their codes stay "store.io" and "translation.cancelled").
  const std::set<std::string> extra = {"errorAiAuthAnthropic", "errorAsrSourceRunning", "errorPlayerBusy", "errorPlayerSuperseded",
                                       "errorKeyringUnavailable", "errorKeyringDismissed", "errorDriveNotAnswering",
                                       "errorNotPermitted"};
  // A set drops repeats, so its size equals the list's only when no code is listed twice and no
  // two codes share a key. Two codes could do so: "a.b_c" and "a_b.c" would both give "errorABC".
  std::set<std::string> publicKeys;
  for (const std::string& code : kPublicCodes) publicKeys.insert(errorKey(code));
  EXPECT_EQ(publicKeys.size(), kPublicCodes.size());
  for (const std::string& key : cat.keys()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "errorStoreIo" is examined, while "appName" or a key with "error" further in is skipped.
    if (key.rfind("error", 0) != 0 || publicKeys.count(key) != 0) continue;
    EXPECT_EQ(extra.count(key), 1u) << key;
  }
  // The loop visits only keys the catalog has, so the presence of this one needs a check of its
  // own.
  EXPECT_TRUE(cat.has("errorAiAuthAnthropic"));
}

// The texts the system states for its error messages; the page shows the same ones.
TEST_F(LocalesTest, ErrorMessagesHaveTheirStatedTexts) {
  // One catalog key and the complete text expected for it. The comparison is exact, so a change of
  // wording or punctuation in "en.json" has to be made here as well.
  struct Case {
    std::string key;
    std::string text;
  };
  // Not every public code has a row; "updates.notices_missing", for one, has none. For such a code
  // the tests ask only that its message exists, formats and is not empty.
  const Case cases[] = {
      {"errorInternal", "An unexpected error occurred. Please try again."},
      {"errorInvalidArgument", "Check the supplied values and try again."},
      {"errorStoreIo", "Local data could not be read or saved."},
      {"errorStoreMigrate", "The database could not be upgraded."},
      {"errorFetchCancelled", "The import was cancelled."},
      {"errorToolchainMissing", "Install the required external tool to continue."},
      {"errorToolchainSlow", "The tool took too long to answer its check; the computer may be busy. Try again in a moment."},
      {"errorTranscriptParse", "The subtitle file could not be read."},
      {"errorSourceBusy", "This source is busy. Wait for import or transcription to finish before changing it."},
      {"errorAsrModelInUse", "This model is in use. Wait for transcription or model import to finish before replacing it."},
      {"errorUpdatesUnavailable", "Updates are unavailable in this runtime."},
      {"errorVocabStale", "This sentence changed or is no longer available. Refresh it before saving."},
      {"errorDictNotImplemented", "Dictionary support is not available yet."},
      {"errorDictUnavailable", "Dictionary service is unavailable."},
      {"errorDictInvalid", "Invalid dictionary request."},
      {"errorDictIo", "Dictionary data could not be read or saved."},
      {"errorDictCancelled", "Dictionary operation was cancelled."},
      {"errorDictTimedOut", "Dictionary operation timed out."},
      {"errorDictLimit", "Dictionary data exceeds a supported limit."},
      {"errorDictVersion", "Invalid or non-increasing package version."},
      {"errorDictBusy", "The dictionary work queue is full."},
      {"errorDictNotFound", "Dictionary or job not found."},
      {"errorDictReimportRequired", "Import this dictionary again."},
      {"errorAiAuth", "The AI key is invalid or lacks permission. Check your provider credentials."},
      {"errorAiAuthAnthropic", "The AI key is invalid or lacks permission. If your key does not belong to a workspace, use a workspace-scoped key."},
      {"errorAiRateLimited", "The AI provider has reached a rate or usage limit. Try again later."},
      {"errorAiNotLoggedIn", "Sign in to Codex CLI, then try again."},
      {"errorAiCliMissing", "Codex CLI was not found. Install it or choose its executable in Settings."},
      {"errorAiCliUnsupportedVersion", "This Codex CLI version is not supported. Use version 0.167.1."},
      {"errorAiNetwork", "Could not reach the AI provider. Check your connection and try again."},
      {"errorAiRefused", "The AI provider declined this request."},
      {"errorAiTruncated", "The AI provider stopped before completing the explanation. Check the model and try again."},
      {"errorAiNotConfigured", "Configure an AI provider to use explanations."},
      {"errorAiTimeout", "The AI provider took too long to respond."},
      {"errorAiInvalidOutput", "The AI provider returned an invalid response."},
      {"errorAiFailed", "The AI request failed. Please try again."},
      {"errorWordMeaningNotImplemented", "Contextual word meaning is not available in this version."},
      {"errorWordMeaningUnavailable", "The word-meaning service is unavailable."},
      {"errorWordMeaningInvalid", "Check the word-meaning request and try again."},
      {"errorWordMeaningNotChecked", "Check this sentence before requesting its word meaning."},
      {"errorWordMeaningLegacyAttempt", "Check this sentence again to use contextual word meaning."},
      {"errorWordMeaningHash", "The word-meaning sentence identity does not match the checked answer."},
      {"errorWordMeaningVersion", "This word-meaning identity version is not supported."},
      {"errorWordMeaningStale", "The sentence or word-meaning provider changed. Request it again."},
      {"errorWordMeaningRange", "Select complete word positions within the current sentence."},
      {"errorWordMeaningLimit", "The word-meaning request or response exceeds its limit."},
      {"errorWordMeaningInvalidOutput", "The AI word-meaning response is invalid."},
      {"errorWordMeaningFailed", "The word-meaning request failed."},
      {"errorWordMeaningCancelled", "The word-meaning request was cancelled."},
      {"errorWordMeaningTimedOut", "The word-meaning request timed out."},
      {"errorWordMeaningNotFound", "The word-meaning request was not found."},
      {"errorWordMeaningConflict", "This word-meaning request ID is already in use."},
      {"errorWordMeaningBusy", "The word-meaning queue is full."},
      {"errorWordMeaningNotConfigured", "Configure a supported AI provider to explain a word in context."},
      {"errorWordMeaningAuth", "The AI provider rejected the word-meaning credentials."},
      {"errorWordMeaningRateLimited", "The AI word-meaning provider reached its rate or usage limit."},
      {"errorVocabInvalid", "Check the vocabulary request and try again."},
      {"errorVocabHash", "Refresh the sentence before saving this selection."},
      {"errorVocabVersion", "This vocabulary identity version is not supported. Refresh the sentence."},
      {"errorVocabRange", "Select a complete word or phrase, including all shared token spans."},
      {"errorVocabLimit", "This selection or page exceeds the vocabulary size limit."},
      {"errorVocabCursor", "This vocabulary page cursor is invalid. Start from the first page."},
      {"errorTranslationNotImplemented", "Translation is not available in this version."},
      {"errorTranslationUnavailable", "Translation is unavailable."},
      {"errorTranslationInvalid", "The translation request or profile is invalid."},
      {"errorTranslationNotChecked", "Check this sentence before translating."},
      {"errorTranslationLegacyAttempt", "Check this sentence again to enable translation."},
      {"errorTranslationHash", "The translation text identity is invalid."},
      {"errorTranslationVersion", "The translation identity version is unsupported."},
      {"errorTranslationStale", "The sentence or translation profile changed. Check again."},
      {"errorTranslationNotConfigured", "Select a translation profile first."},
      {"errorTranslationLimit", "The translation request exceeds its limit."},
      {"errorTranslationInvalidOutput", "The translation response is invalid."},
      {"errorTranslationFailed", "Translation failed."},
      {"errorTranslationCancelled", "Translation was cancelled."},
      {"errorTranslationTimedOut", "Translation timed out."},
      {"errorTranslationNotFound", "The translation request or profile was not found."},
      {"errorTranslationConflict", "The translation request ID is already in use."},
      {"errorTranslationBusy", "The translation queue is full."},
      {"errorTranslationMissingKey", "Set a key for this translation profile."},
      {"errorTranslationSecretUnavailable", "The system credential store is unavailable."},
      {"errorTranslationUnsupportedLanguage", "The translation language is unsupported."},
      {"errorTranslationUnsupportedModel", "Select an installed local model."},
      {"errorTranslationAuth", "The translation credential was rejected."},
      {"errorTranslationRateLimited", "The translation service rate limit was reached."},
      {"errorAsrModelMissing", "No speech model is installed. Download one in Settings (or import a file), then try again."},
      {"errorVideoUnsupported", "Video is unavailable. You can continue with audio."},
      {"errorVocabNotFound", "This saved word or sentence association no longer exists."},
  };
  const Catalog& cat = Default();
  for (const Case& c : cases) {
    auto text = cat.Format(c.key);
    // A message that fails to format ends the test here, since there is no text to dereference. A
    // wrong wording below only records a failure, so one run can list several differing texts.
    ASSERT_TRUE(text.ok()) << c.key;
    EXPECT_EQ(*text, c.text) << c.key;
  }
}

// Formats each message without arguments, including those that take some, such as
// "pageHostPortBusy". A message with placeholders must therefore still format when no values are
// given.
TEST_F(LocalesTest, EveryEmbeddedMessageFormats) {
  const Catalog& cat = Default();
  // Without this, a catalog with no keys would pass, as the loop would have nothing to check.
  ASSERT_FALSE(cat.keys().empty());
  for (const std::string& key : cat.keys()) {
    auto text = cat.Format(key);
    ASSERT_TRUE(text.ok()) << key << ": " << text.error().text();
    // Plain texts come out as written: a lone apostrophe ("pack's") is no quote.
    std::string_view pattern = cat.pattern(key);
    // Only patterns that formatting should leave alone are compared. Braces mark arguments and a
    // doubled apostrophe is an escape, so the output may rightly differ from the pattern: "pack's"
    // is compared, "pack''s" is skipped.
    if (pattern.find_first_of("{}") == std::string_view::npos && pattern.find("''") == std::string_view::npos) {
      EXPECT_EQ(*text, pattern) << key;
    }
  }
  // The page is given the very same document.
  auto again = Catalog::Parse("en", cat.source());
  // Needed before `again` is dereferenced on the next line.
  ASSERT_TRUE(again.ok());
  // Compares the keys, not the texts: parsing what `source()` returns must find the same messages
  // as the loaded catalog.
  EXPECT_EQ(again->keys(), cat.keys());
}

// Compares accessors with literal texts instead of catalog lookups, so one bound to the wrong key
// shows up. No provider is installed here, which makes the texts English.
TEST_F(LocalesTest, AccessorsGiveTheCatalogTexts) {
  EXPECT_EQ(AppName(), "Dovira");
  EXPECT_EQ(AsrModelFile(), "Whisper models (.bin)");
  EXPECT_EQ(ErrorStoreIo(), "Local data could not be read or saved.");
  EXPECT_EQ(ErrorInternal(), "An unexpected error occurred. Please try again.");
  EXPECT_EQ(ErrorInvalidArgument(), "Check the supplied values and try again.");
  EXPECT_EQ(ErrorVocabStale(), "This sentence changed or is no longer available. Refresh it before saving.");
  EXPECT_EQ(ErrorAiAuth(), "The AI key is invalid or lacks permission. Check your provider credentials.");
  // This text and the one for `ErrorAiAuth` share their first sentence, so only the full
  // comparison tells the two accessors apart.
  EXPECT_EQ(ErrorAiAuthAnthropic(),
            "The AI key is invalid or lacks permission. If your key does not belong to a workspace, use a "
            "workspace-scoped key.");
  // An unknown key comes back unchanged, so a missing message shows as its key and not as empty
  // text.
  EXPECT_EQ(Message("no such key"), "no such key");
}

// Steps through three states in order: no provider, one that names a locale, and one that reports
// none. The first step relies on the fixture having cleared what earlier tests installed.
TEST_F(LocalesTest, LocaleComesFromTheProviderAtEveryCall) {
  // Before the shell reports a locale: none, and English texts.
  EXPECT_EQ(CurrentLocale(), std::nullopt);
  EXPECT_EQ(AppName(), "Dovira");

  int calls = 0;
  // Holds `calls` by reference, so it must not be called once this test has returned; the second
  // provider replaces it before then.
  SetLocaleProvider([&calls]() -> std::optional<std::string> {
    ++calls;
    return "fr-FR";
  });
  // The tag is passed on whole, not shortened to "fr", even though no French text is served.
  EXPECT_EQ(CurrentLocale(), "fr-FR");
  // A locale without a catalog of its own is served in English.
  EXPECT_EQ(ErrorStoreMigrate(), "The database could not be upgraded.");
  // `CurrentLocale` accounts for one call and `ErrorStoreMigrate` for at least one more; a locale
  // remembered after the first lookup would leave the count at 1. The check is a minimum, so a
  // message may ask more than once.
  EXPECT_GE(calls, 2);

  // An installed provider that returns nothing is a different case from no provider, yet must give
  // the same result. Coming after "fr-FR", it also shows that the earlier locale is not kept.
  SetLocaleProvider([]() -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(CurrentLocale(), std::nullopt);
  EXPECT_EQ(ErrorFetchCancelled(), "The import was cancelled.");
}

}  // namespace
}  // namespace dovira::locales
