/*
 * Checks how a DeepL profile turns into a credential name and how handles bound to that name
 * behave. A helper builds a valid profile for either plan; one test pins the derived names, one
 * feeds in profiles that must be refused, and the last runs a write handle and a read handle
 * against one in-memory backend. In that last test the order matters, since its expectations rely
 * on the key set or cleared by earlier steps.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/secrets.h"

namespace dovira::settings {
namespace {

translate::Profile deepl(std::string id, std::string preset = "free") {
  translate::Profile p;
  p.id = std::move(id);
  p.revision = 1;
  p.name = "DeepL";
  p.kind = "deepl";
  p.endpointPreset = preset;
  p.endpoint = std::string(preset == "pro" ? translate::kDeepLProEndpoint : translate::kDeepLFreeEndpoint);
  return p;
}

TEST(TranslationSecretName, Derivation) {
  auto free = translationSecretName(deepl("d1"));
  ASSERT_TRUE(free.ok());
  // Pinned as a literal, so a change to the hash input or to the name's layout fails here.
  EXPECT_EQ(*free, "translation.d1.481ce4ad3c8d0e33d41b8150b28f4691e763be7823090ea005b0a945ac5511fd.api-key");
  auto pro = translationSecretName(deepl("d1", "pro"));
  ASSERT_TRUE(pro.ok());
  EXPECT_EQ(*pro, "translation.d1.c69963f58921f127ce19a85c4b333ecce42f4da1ba006768782907ecf3e5a67d.api-key");

  EXPECT_NE(*translationSecretName(deepl("d2")), *free) << "the id is part of the name";
  translate::Profile renamed = deepl("d1");
  renamed.name = "Work account";
  renamed.revision = 42;
  EXPECT_EQ(*translationSecretName(renamed), *free) << "display name and revision are not";

  // With a 64-character id the name has 12 + 64 + 1 + 64 + 8 = 149 bytes: prefix, id, dot, hex
  // digest and suffix.
  auto longest = translationSecretName(deepl(std::string(64, 'x')));
  ASSERT_TRUE(longest.ok());
  EXPECT_LE(longest->size(), kMaxSecretNameBytes);
}

TEST(TranslationSecretName, OnlyValidDeepLProfiles) {
  translate::Profile ollama;
  ollama.id = "local";
  ollama.revision = 1;
  ollama.name = "Local";
  ollama.kind = "ollama";
  ollama.endpoint = "http://127.0.0.1:11434";
  ollama.model = "llama3";
  // Shows that the profile itself is valid, so the refusal below comes from its kind alone.
  ASSERT_FALSE(translate::ValidateProfile(ollama));
  EXPECT_TRUE(is(translationSecretName(ollama).error(), ErrInvalidArgument));

  translate::Profile broken = deepl("d1");
  broken.endpoint = "https://api.deepl.com/v2/translate";  // the paid host on the free plan
  EXPECT_TRUE(is(translationSecretName(broken).error(), ErrInvalidArgument));

  auto backend = std::make_shared<credentials::MemoryStore>();
  auto [secrets, reader] = NewSecrets(backend);
  // Both handle factories derive the name first and pass its error on.
  EXPECT_TRUE(is(secrets.ForTranslation(ollama).error(), ErrInvalidArgument));
  EXPECT_TRUE(is(reader.ForTranslation(ollama).error(), ErrInvalidArgument));
  EXPECT_TRUE(is(secrets.ForTranslation(broken).error(), ErrInvalidArgument));
}

TEST(TranslationHandles, SetHasReadClear) {
  auto backend = std::make_shared<credentials::MemoryStore>();
  auto [secrets, reader] = NewSecrets(backend);
  auto writeHandle = secrets.ForTranslation(deepl("d1"));
  auto readHandle = reader.ForTranslation(deepl("d1"));
  ASSERT_TRUE(writeHandle.ok());
  ASSERT_TRUE(readHandle.ok());

  EXPECT_FALSE(*writeHandle->Has());
  EXPECT_TRUE(is(readHandle->Read().error(), ErrSecretNotFound));
  // Set returns an error that tests true on failure, so ASSERT_FALSE means the key was stored.
  ASSERT_FALSE(writeHandle->Set("deepl-key:fx"));
  EXPECT_TRUE(*writeHandle->Has());
  EXPECT_EQ(readHandle->Read()->BytesForTranslation().view(), "deepl-key:fx");
  // Stored under the derived name, reachable by the generic handles too.
  EXPECT_TRUE(*secrets.Has(*translationSecretName(deepl("d1"))));

  // Another plan is another key.
  auto pro = reader.ForTranslation(deepl("d1", "pro"));
  ASSERT_TRUE(pro.ok());
  EXPECT_TRUE(is(pro->Read().error(), ErrSecretNotFound));

  EXPECT_TRUE(is(writeHandle->Set("key\r\n"), ErrInvalidArgument));
  EXPECT_TRUE(is(writeHandle->Set(std::string(kMaxSecretValueBytes + 1, 'k')), ErrInvalidArgument));
  ASSERT_FALSE(writeHandle->Clear());
  EXPECT_FALSE(*writeHandle->Has());
  EXPECT_FALSE(writeHandle->Clear()) << "clearing an absent key succeeds";
}

}  // namespace
}  // namespace dovira::settings
