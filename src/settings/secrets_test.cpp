#include "settings/secrets.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace dovira::settings {
namespace {

template <class T>
std::string printed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

class SecretsTest : public ::testing::Test {
 protected:
  std::shared_ptr<credentials::MemoryStore> backend = std::make_shared<credentials::MemoryStore>();
  std::pair<Secrets, AIReader> handles = NewSecrets(backend);
  Secrets& secrets = handles.first;
  AIReader& reader = handles.second;
};

TEST_F(SecretsTest, SetReadHasDelete) {
  auto has = secrets.Has("ai.anthropic");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  EXPECT_TRUE(is(reader.ReadForAI("ai.anthropic").error(), ErrSecretNotFound));

  ASSERT_FALSE(secrets.Set("ai.anthropic", "sk-ant-123"));
  EXPECT_TRUE(*secrets.Has("ai.anthropic"));
  auto secret = reader.ReadForAI("ai.anthropic");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->BytesForAI().view(), "sk-ant-123");
  EXPECT_EQ(secret->BytesForTranslation().view(), "sk-ant-123");

  // An empty value deletes; deleting what is not there succeeds.
  ASSERT_FALSE(secrets.Set("ai.anthropic", ""));
  EXPECT_FALSE(*secrets.Has("ai.anthropic"));
  EXPECT_FALSE(secrets.Set("ai.anthropic", ""));
  EXPECT_FALSE(secrets.Delete("ai.openai-compatible"));
  EXPECT_EQ(backend->size(), 0u);
}

TEST_F(SecretsTest, NameAndValueLimitsComeBeforeTheStore) {
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"ai.anthropic", std::string(kMaxSecretValueBytes, 'v'), true},
      {"ai.anthropic", std::string(kMaxSecretValueBytes + 1, 'v'), false},
      {std::string(kMaxSecretNameBytes, 'n'), "v", true},
      {std::string(kMaxSecretNameBytes + 1, 'n'), "v", false},
      {"", "v", false},
      {"   ", "v", false},
      {" \t\u3000", "v", false},
      {std::string("a\0b", 3), "v", false},
      {"ai.anthropic", "sk-123\r\nX-Injected: 1", false},
      {"ai.anthropic", "sk-123\n", false},
      {"ai.anthropic", "\rsk", false},
      {"ai.anthropic", std::string("sk\0bin", 6), true},
  };
  for (const auto& c : cases) {
    int before = backend->calls();
    Error err = secrets.Set(c.name, c.value);
    EXPECT_EQ(err.ok(), c.ok) << c.name.size() << " " << c.value.size();
    if (!c.ok) {
      EXPECT_TRUE(is(err, ErrInvalidArgument));
      EXPECT_EQ(backend->calls(), before) << "refused before the store is asked";
    }
  }
  EXPECT_TRUE(is(secrets.Has("").error(), ErrInvalidArgument));
  EXPECT_TRUE(is(secrets.Delete(std::string(257, 'n')), ErrInvalidArgument));
  EXPECT_TRUE(is(reader.ReadForAI(" ").error(), ErrInvalidArgument));
}

// The credential store is handed a copy of the key that Secrets owns (and zeroes after the
// call), never the caller's own bytes.
TEST(SecretsCopyTest, TheBackendSeesAPrivateCopyOfTheValue) {
  class Recording final : public credentials::Store {
   public:
    Error Delete(std::string_view) override { return {}; }
    Result<credentials::SecretBytes> Get(std::string_view) override { return credentials::ErrNotFound; }
    Error Set(std::string_view, std::string_view value) override {
      seen = std::string(value);
      at = value.data();
      return {};
    }
    std::string seen;
    const char* at = nullptr;
  };
  auto backend = std::make_shared<Recording>();
  auto [secrets, reader] = NewSecrets(backend);
  std::string key = "sk-ant-private";
  ASSERT_FALSE(secrets.Set("ai.anthropic", key));
  EXPECT_EQ(backend->seen, key);
  EXPECT_TRUE(backend->at < key.data() || backend->at >= key.data() + key.size()) << "the caller's bytes";
}

TEST_F(SecretsTest, StoreErrorsAreMappedWithoutTheirText) {
  ASSERT_FALSE(secrets.Set("ai.anthropic", "sk-ant-123"));
  backend->failWith(credentials::ErrUnsupported);
  EXPECT_TRUE(is(secrets.Set("ai.anthropic", "x"), ErrSecretUnsupported));
  EXPECT_TRUE(is(secrets.Has("ai.anthropic").error(), ErrSecretUnsupported));
  EXPECT_TRUE(is(reader.ReadForAI("ai.anthropic").error(), ErrSecretUnsupported));
  EXPECT_TRUE(is(secrets.Delete("ai.anthropic"), ErrSecretUnsupported));

  backend->failWith(wrap(credentials::ErrFailed, "keyring said sk-ant-123"));
  for (const Error& err : {secrets.Set("ai.anthropic", "sk-ant-456"), secrets.Has("ai.anthropic").error(),
                           reader.ReadForAI("ai.anthropic").error(), secrets.Delete("ai.anthropic")}) {
    EXPECT_TRUE(is(err, ErrSecretStore));
    EXPECT_EQ(err.text(), "settings.secret_store");
  }

  // A keyring prompt the user dismissed is the user's choice, not a broken store.
  backend->failWith(credentials::ErrPromptDismissed);
  Error dismissed = secrets.Set("ai.anthropic", "sk-ant-456");
  EXPECT_TRUE(is(dismissed, ErrSecretDismissed));
  EXPECT_FALSE(is(dismissed, ErrSecretStore));
}

TEST_F(SecretsTest, SecretsPrintRedactedAndCopiesAreFresh) {
  ASSERT_FALSE(secrets.Set("ai.openai-compatible", "sk-live-abcdef"));
  auto secret = reader.ReadForAI("ai.openai-compatible");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(printed(*secret), "settings.Secret[redacted]");
  EXPECT_EQ(printed(secrets), "settings.Secrets[redacted]");
  EXPECT_EQ(printed(reader), "settings.AIReader[redacted]");
  EXPECT_EQ(printed(TranslationSecrets()), "settings.TranslationSecrets[redacted]");
  EXPECT_EQ(printed(TranslationReader()), "settings.TranslationReader[redacted]");
  KeyBytes copy = secret->BytesForAI();
  EXPECT_EQ(printed(copy), "[redacted]");

  copy.data()[0] = 'X';
  EXPECT_EQ(secret->BytesForAI().view(), "sk-live-abcdef");
  Secret shared = *secret;  // copies share the same bytes
  EXPECT_EQ(shared.BytesForAI().view(), "sk-live-abcdef");
  EXPECT_TRUE(Secret().BytesForAI().empty());
}

TEST_F(SecretsTest, EmptyHandlesRefuseEverything) {
  EXPECT_TRUE(is(TranslationSecrets().Set("k"), ErrInvalidArgument));
  EXPECT_TRUE(is(TranslationSecrets().Clear(), ErrInvalidArgument));
  EXPECT_TRUE(is(TranslationSecrets().Has().error(), ErrInvalidArgument));
  EXPECT_TRUE(is(TranslationReader().Read().error(), ErrInvalidArgument));
  EXPECT_TRUE(is(Secrets().Set("ai.anthropic", "k"), ErrInvalidArgument));
  EXPECT_TRUE(is(AIReader().ReadForAI("ai.anthropic").error(), ErrInvalidArgument));
  EXPECT_EQ(backend->calls(), 0);
}

TEST(Secrets, WithoutBackendIsUnsupported) {
  auto [secrets, reader] = NewSecrets(nullptr);
  EXPECT_TRUE(is(secrets.Set("ai.anthropic", "k"), ErrSecretUnsupported));
  EXPECT_TRUE(is(secrets.Has("ai.anthropic").error(), ErrSecretUnsupported));
  EXPECT_TRUE(is(reader.ReadForAI("ai.anthropic").error(), ErrSecretUnsupported));
}

}  // namespace
}  // namespace dovira::settings
