/*
 * Runs the settings and toolchain methods against a runtime opened on a fresh directory, with an
 * in-memory secret store and a tool search limited to folders the test names. Most tests make a
 * call, then check both the coded error and what changed around it: the stored options, the AI
 * state pointer and the codes sent to the word-meaning part. The fixture shares the secret store
 * and the word-meaning recorder with the runtime, so their call counts add up within one test.
 */
#include "service/settings_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ai/apiprovider/apiprovider.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "toolchain/test_util.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;

// Stands in for the runtime's word-meaning part and keeps each code it is given, so the list's
// size is the number of invalidations so far.
struct CountingWordMeaning final : WordMeaningPart {
  void invalidate(const std::string& code) override { codes.push_back(code); }
  std::vector<std::string> codes;
};

class SettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = freshDir("settings-service");
    RuntimeOptions o;
    o.root = root;
    o.secretBackend = secrets;
    o.detector = [] {
      toolchain::ProbeOptions p;
      // With an empty list of folders no tool is found, so the results don't depend on what the
      // machine has installed.
      p.SearchDirs = std::vector<std::string>{};
      return toolchain::NewDetector(p);
    };
    auto r = OpenRuntime(o);
    ASSERT_TRUE(r) << r.error().text();
    rt = *r;
    rt->wordMeaning() = meaning;
    // The int is only a marker: the tests look at whether the pointer is still set, which shows if
    // an update dropped the provider.
    rt->aiState() = std::make_shared<int>(1);
  }
  // `rt` is null when SetUp stopped at its assertion. The runtime closes before its directory is
  // removed, and the error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    if (rt) (void)rt->Close();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  bool configWritten() const { return std::filesystem::exists(root + "/config.json"); }

  std::string root;
  // Held by the fixture rather than the runtime, so that a test can make it fail, count its calls
  // or hand it to a second runtime.
  std::shared_ptr<credentials::MemoryStore> secrets = std::make_shared<credentials::MemoryStore>();
  std::shared_ptr<CountingWordMeaning> meaning = std::make_shared<CountingWordMeaning>();
  std::shared_ptr<Runtime> rt;
};

TEST_F(SettingsServiceTest, OnlyAChangeOfTheAISettingsDropsTheProviderAndEndsWordMeanings) {
  auto c = rt->settings().Get();
  c.reviewLimit = 7;
  ASSERT_FALSE(settingsUpdate(*rt, c));
  EXPECT_EQ(rt->settings().Get().reviewLimit, 7);
  EXPECT_TRUE(rt->aiState()) << "kept";
  EXPECT_TRUE(meaning->codes.empty());

  c.aiProvider = "anthropic";
  c.aiModel = "claude-a";
  ASSERT_FALSE(settingsUpdate(*rt, c));
  EXPECT_FALSE(rt->aiState()) << "dropped";
  EXPECT_EQ(meaning->codes, std::vector<std::string>{"word_meaning.stale"});

  // The update before this one cleared the pointer, so it is set again; otherwise the check after
  // the next update would pass without proving anything.
  rt->aiState() = std::make_shared<int>(2);
  c.aiModel = "claude-b";
  ASSERT_FALSE(settingsUpdate(*rt, c));
  EXPECT_FALSE(rt->aiState());
  EXPECT_EQ(meaning->codes.size(), 2u);
}

// Each case breaks one rule on a copy of the current settings. As no case is accepted, each starts
// from the same settings, and the checks after the loop cover them all together.
TEST_F(SettingsServiceTest, RefusedOptionsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(settings::Config&)> change;
  };
  const Case cases[] = {
      {"API provider without a model", [](auto& c) { c.aiProvider = "openai-compatible"; }},
      {"blank model", [](auto& c) { c.aiProvider = "anthropic"; c.aiModel = " "; }},
      {"http to another host",
       [](auto& c) {
         // Provider and model are filled in so that the address is the only thing left to refuse:
         // plain http passes for a loopback host, not for this one.
         c.aiProvider = "openai-compatible";
         c.aiModel = "m";
         c.aiBaseURL = "http://example.com/v1";
       }},
      {"rate out of range", [](auto& c) { c.rate = 1.6; }},
      {"unknown mode", [](auto& c) { c.defaultMode = "dictation"; }},
  };
  for (const auto& k : cases) {
    auto c = rt->settings().Get();
    k.change(c);
    Error e = settingsUpdate(*rt, c);
    EXPECT_EQ(codeOf(e), "invalid.argument") << k.name;
  }
  EXPECT_FALSE(configWritten());
  EXPECT_TRUE(meaning->codes.empty());
  EXPECT_TRUE(rt->aiState());
}

// The settings take exactly the base addresses the provider itself would use: a later
// explanation must never meet an address the settings let through.
TEST_F(SettingsServiceTest, TheAIBaseAddressIsCheckedByTheProvidersRule) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"https://api.example.com/v1", true},
      {"HTTPS://API.EXAMPLE.COM", true},
      {"https://api.example.com:8443", true},
      {"http://127.0.0.1:11434/v1", true},
      {"http://localhost:8080", true},
      {"http://[::1]:8080/v1", true},
      {"https://api.example.com/my models", false},
      {"https://api.example.com/v1\t", false},
      {"http://example.com", false},
      {"http://127.0.0.2", false},
      {"ftp://example.com", false},
      {"https://user@example.com", false},
      {"https://example.com/v1?x=1", false},
      {"https://example.com/#top", false},
      {"https://example.com:0", false},
      {"https://example.com:65536", false},
      {"https://:443", false},
      {"example.com", false},
      {"https://[::1", false},
  };
  for (const char* provider : {"openai-compatible", "anthropic"}) {
    for (auto [url, ok] : cases) {
      auto c = rt->settings().Get();
      c.aiProvider = provider;
      c.aiModel = "m";
      c.aiBaseURL = url;
      Error e = settingsUpdate(*rt, c);
      EXPECT_EQ(codeOf(e), ok ? "" : "invalid.argument") << provider << " " << url;
      // A refused address must also leave the stored one alone, so the stored value equals `url`
      // exactly when the update succeeded.
      EXPECT_EQ(rt->settings().Get().aiBaseURL == url, ok) << provider << " " << url;
      EXPECT_EQ(!apiprovider::CheckBaseURL(provider, url), ok) << provider << " " << url;
    }
  }
}

TEST_F(SettingsServiceTest, SecretsRefuseTranslationNamesAndAIKeysEndWordMeanings) {
  EXPECT_EQ(codeOf(settingsSetSecret(*rt, "Translation.DeepL", "k")), "invalid.argument");
  EXPECT_EQ(codeOf(settingsHasSecret(*rt, "TRANSLATION.x").error()), "invalid.argument");
  // The refusal comes before the secret store is touched, and the two spellings above show that
  // the prefix is matched without regard to case.
  EXPECT_EQ(secrets->calls(), 0);

  // A secret that was never set is a plain false, not an error.
  auto never = settingsHasSecret(*rt, "ai.anthropic");
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);

  ASSERT_FALSE(settingsSetSecret(*rt, "ai.anthropic", "sk-1"));
  EXPECT_TRUE(*settingsHasSecret(*rt, "ai.anthropic"));
  EXPECT_EQ(meaning->codes.size(), 1u);
  ASSERT_FALSE(settingsSetSecret(*rt, "ai.anthropic", ""));
  EXPECT_FALSE(*settingsHasSecret(*rt, "ai.anthropic")) << "an empty value deletes";
  EXPECT_EQ(meaning->codes.size(), 2u);
  EXPECT_TRUE(rt->aiState()) << "the provider reads its key at each request";

  // Only the AI key changes above ended word meanings; the count stays at 2 for a secret with
  // another name.
  ASSERT_FALSE(settingsSetSecret(*rt, "other", "v"));
  EXPECT_EQ(meaning->codes.size(), 2u);
  EXPECT_EQ(codeOf(settingsSetSecret(*rt, "", "v")), "invalid.argument");
  EXPECT_EQ(codeOf(settingsSetSecret(*rt, "other", std::string(2561, 'x'))), "invalid.argument");
  // From here the store itself fails, which must surface as "store.io" rather than as a bad
  // argument.
  secrets->failWith(credentials::ErrFailed);
  EXPECT_EQ(codeOf(settingsSetSecret(*rt, "other", "v")), "store.io");
  // A closed keyring prompt says only that the key was not saved, and why.
  secrets->failWith(credentials::ErrPromptDismissed);
  EXPECT_EQ(settingsSetSecret(*rt, "ai.anthropic", "sk-2").text(),
            "store.io: The key was not saved because the keyring prompt was cancelled.");
}

TEST_F(SettingsServiceTest, ThePagesConfigDecodesStrictly) {
  auto full = settings::configJSON(rt->settings().Get());
  auto back = decodeConfig(full);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rt->settings().Get());

  // Changes one member of a copy of the full, valid object, so a refusal can only come from that
  // member.
  auto bad = [&](const char* key, json::Value v) {
    auto c = full;
    c[key] = std::move(v);
    return codeOf(decodeConfig(c).error());
  };
  EXPECT_EQ(bad("reviewLimit", 1.5), "invalid.argument");
  EXPECT_EQ(bad("reviewLimit", "50"), "invalid.argument");
  EXPECT_EQ(bad("contractions", 1), "invalid.argument");
  // An integer is still refused here, unlike for `reviewLimit`: `version` is not among the options
  // the page may send.
  EXPECT_EQ(bad("version", 3), "invalid.argument");
  EXPECT_EQ(bad("translationProfiles", json::Value::array()), "invalid.argument");
  EXPECT_EQ(codeOf(decodeConfig(json::Value::array()).error()), "invalid.argument");
}

TEST_F(SettingsServiceTest, ToolStatusesCarryTheirCodeAsTheHint) {
  auto list = toolchainStatus(*rt, Context::background());
  ASSERT_TRUE(list) << list.error().text();
  // The checks rely on position: yt-dlp comes first and whisper last.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["name"], "yt-dlp");
  EXPECT_EQ((*list)[2]["name"], "whisper");
  for (const auto& s : *list) {
    EXPECT_EQ(s["found"], false);
    EXPECT_EQ(s["hint"], "toolchain.missing");
  }
}

// Installing a tool and choosing "Check again" must show it: the page asks for a fresh probe.
// An outdated yt-dlp's status carries the version it must reach.
TEST_F(SettingsServiceTest, CheckAgainProbesAnewAndAnOutdatedToolSaysItsMinimum) {
  // The fixture's runtime is closed first because the new one opens the same root. Assigning it to
  // `rt` below leaves its closing to TearDown.
  ASSERT_FALSE(rt->Close());
  toolchain::testing::Scratch bin;
  RuntimeOptions o;
  o.root = root;
  o.secretBackend = secrets;
  const std::string dir = bin.path();
  o.detector = [dir] {
    toolchain::ProbeOptions p;
    // The order matters: yt-dlp in `dir` is chosen over one in `later`, even when the second is
    // newer.
    p.SearchDirs = std::vector<std::string>{dir, dir + "/later"};
    return toolchain::NewDetector(p);
  };
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  rt = *r;
  // Goes through the bound object, as the page does, so that decoding of the argument list is
  // tested along with the probe.
  auto status = [&](json::Value args) -> json::Value {
    for (const auto& m : ToolchainObject(*rt).methods) {
      if (m.name != "Status") continue;
      auto got = m.fn(Context::background(), args);
      EXPECT_TRUE(got) << got.error().text();
      return got ? *got : json::Value();
    }
    return json::Value();
  };
  EXPECT_EQ(status(json::Value::array())[0]["hint"], "toolchain.missing");
  bin.script("yt-dlp", "echo 2023.03.04");
  // Without asking, the last answer stands; asked, the new program is found.
  EXPECT_EQ(status(json::Value::array())[0]["hint"], "toolchain.missing");
  json::Value refresh = json::Value::array();
  refresh.push_back(true);
  auto list = status(refresh);
  // The script prints 2023.03.04, which is below the minimum 2025.11.12, so the tool is found but
  // reported as outdated.
  EXPECT_EQ(list[0]["hint"], "toolchain.outdated");
  EXPECT_EQ(list[0]["version"], "2023.03.04");
  EXPECT_EQ(list[0]["minimum"], "2025.11.12");
  EXPECT_EQ(list[1]["minimum"], "");
  EXPECT_EQ(list[0]["path"], dir + "/yt-dlp");
  EXPECT_EQ(list[0]["newerPath"], "");
  // A current copy in a later folder is hidden by the old one: the status names it.
  bin.script("later/yt-dlp", "echo 2025.12.01");
  list = status(refresh);
  EXPECT_EQ(list[0]["path"], dir + "/yt-dlp");
  EXPECT_EQ(list[0]["newerPath"], dir + "/later/yt-dlp");
  EXPECT_EQ(list[0]["newerVersion"], "2025.12.01");
  EXPECT_EQ(list[1]["newerPath"], "");
  // The refresh argument must be a boolean; a string is refused, not read as true.
  json::Value bad = json::Value::array();
  bad.push_back("yes");
  for (const auto& m : ToolchainObject(*rt).methods) {
    if (m.name == "Status") EXPECT_EQ(codeOf(m.fn(Context::background(), bad).error()), "invalid.argument");
  }
}

}  // namespace
}  // namespace dovira::service
