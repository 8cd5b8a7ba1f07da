#include "locales/locales.h"

#include <gtest/gtest.h>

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
    "fetch.failed",
    "fetch.unavailable",
    "fetch.cancelled",
    "transcript.none",
    "transcript.parse",
    "audio.unsupported_format",
    "audio.decode",
    "video.unsupported",
    "store.migrate",
    "store.io",
    "invalid.argument",
    "internal",
};

std::string errorKey(const std::string& code) {
  std::string key = "error";
  bool upper = true;
  for (char c : code) {
    if (c == '.' || c == '_') {
      upper = true;
      continue;
    }
    key += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return key;
}

class LocalesTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLocaleProvider(nullptr); }
};

TEST_F(LocalesTest, EmbeddedCatalogHoldsEveryPublicCode) {
  const Catalog& cat = Default();
  EXPECT_EQ(cat.locale(), "en");
  ASSERT_EQ(kPublicCodes.size(), 118u);
  for (const std::string& code : kPublicCodes) {
    std::string key = errorKey(code);
    ASSERT_TRUE(cat.has(key)) << code << " has no message " << key;
    auto text = cat.Format(key);
    ASSERT_TRUE(text.ok()) << key;
    EXPECT_FALSE(text->empty()) << key;
  }
  EXPECT_EQ(errorKey("word_meaning.not_checked"), "errorWordMeaningNotChecked");
  EXPECT_EQ(errorKey("store.io"), "errorStoreIo");
  // The one error message that is not a public code.
  size_t errorKeys = 0;
  for (const std::string& key : cat.keys()) {
    if (key.rfind("error", 0) == 0) ++errorKeys;
  }
  EXPECT_EQ(errorKeys, kPublicCodes.size() + 1);
}

TEST_F(LocalesTest, EveryEmbeddedMessageFormats) {
  const Catalog& cat = Default();
  ASSERT_FALSE(cat.keys().empty());
  for (const std::string& key : cat.keys()) {
    auto text = cat.Format(key);
    EXPECT_TRUE(text.ok()) << key << ": " << text.error().text();
  }
  // The page is given the very same document.
  auto again = Catalog::Parse("en", cat.source());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->keys(), cat.keys());
}

TEST_F(LocalesTest, AccessorsGiveTheCatalogTexts) {
  EXPECT_EQ(AppName(), "Dovira");
  EXPECT_EQ(AsrModelFile(), "Whisper models (.bin)");
  EXPECT_EQ(ErrorStoreIo(), "Local data could not be read or saved.");
  EXPECT_EQ(ErrorInternal(), "An unexpected error occurred. Please try again.");
  EXPECT_EQ(ErrorInvalidArgument(), "Check the supplied values and try again.");
  EXPECT_EQ(ErrorVocabStale(), "This sentence changed or is no longer available. Refresh it before saving.");
  EXPECT_EQ(ErrorAiAuth(), "The AI key is invalid or lacks permission. Check your provider credentials.");
  EXPECT_EQ(ErrorAiAuthAnthropic(),
            "The AI key is invalid or lacks permission. If your key does not belong to a workspace, use a "
            "workspace-scoped key.");
  EXPECT_EQ(Message("no such key"), "no such key");
}

TEST_F(LocalesTest, LocaleComesFromTheProviderAtEveryCall) {
  // Before the shell reports a locale: none, and English texts.
  EXPECT_EQ(CurrentLocale(), std::nullopt);
  EXPECT_EQ(AppName(), "Dovira");

  int calls = 0;
  SetLocaleProvider([&calls]() -> std::optional<std::string> {
    ++calls;
    return "fr-FR";
  });
  EXPECT_EQ(CurrentLocale(), "fr-FR");
  // A locale without a catalog of its own is served in English.
  EXPECT_EQ(ErrorStoreMigrate(), "The database could not be upgraded.");
  EXPECT_GE(calls, 2);

  SetLocaleProvider([]() -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(CurrentLocale(), std::nullopt);
  EXPECT_EQ(ErrorFetchCancelled(), "The import was cancelled.");
}

}  // namespace
}  // namespace dovira::locales
