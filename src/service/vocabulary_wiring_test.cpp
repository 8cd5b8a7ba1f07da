// The Vocabulary object as the runtime binds it: through the bridge, over the runtime's
// database, with the settings service's hooks reaching the word-meaning runtime.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ai/apiprovider/fake_server.h"
#include "platform/bridge/bridge.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "service/settings_service.h"
#include "service/word_meaning.h"
#include "store/attempts.h"
#include "store/sources.h"
#include "vocab/identity.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;

// Its words count from 0, so tokens 2 to 5, end excluded, are "look it up". Hashes in the requests
// are computed from this constant, which must therefore stay the stored text of "g0".
const std::string kText = "We will look it up tomorrow.";

// Opens a whole runtime in a fresh directory for each test and stores one source, three segments
// and one attempt. Tests then call by full name through the bridge and read results as JSON text.
class VocabularyWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = freshDir("vocab-wiring");
    RuntimeOptions o;
    o.root = root;
    // Secrets stay in memory, so the tests neither read nor change a key store on the machine.
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    o.detector = [] {
      toolchain::ProbeOptions p;
      // An explicitly empty list gives the detector no directories to search, which keeps tools
      // installed on the machine out of the result.
      p.SearchDirs = std::vector<std::string>{};
      return toolchain::NewDetector(p);
    };
    auto r = OpenRuntime(o);
    ASSERT_TRUE(r) << r.error().text();
    rt = *r;
    // Needed before any `callNow`, since this is what connects the runtime's objects to the
    // bridge.
    rt->Bind(bridge);

    store::Source src;
    src.ID = "src";
    src.Kind = "local";
    src.Title = "A talk";
    src.Language = "en";
    src.AudioPath = "/a.ogg";
    src.AudioFormat = "ogg";
    src.TranscriptOrigin = "file";
    src.Status = "ready";
    src.DurationMs = 10000;
    // The store returns an error value that is true on failure, hence ASSERT_FALSE for success.
    // The order source, segments, attempt follows the references: each names the one before it by
    // ID.
    ASSERT_FALSE(store::PutSource(ctx, rt->store(), src));
    std::vector<store::Segment> segs;
    for (int i = 0; i < 3; ++i) {
      store::Segment g;
      g.ID = "g" + std::to_string(i);
      g.SourceID = "src";
      g.Index = i;
      g.StartMs = i * 1000;
      g.EndMs = i * 1000 + 900;
      // Only "g0" carries the sentence under test; the other two are filler lines.
      g.Text = i == 0 ? kText : "Line " + std::to_string(i) + " of it.";
      segs.push_back(g);
    }
    ASSERT_FALSE(store::PutSegments(ctx, rt->store(), segs));
    // Gives Explain a checked attempt to name for "g0". Its hash is taken from the same text, so
    // it belongs to the current wording.
    store::Attempt a;
    a.ID = "att";
    a.SegmentID = "g0";
    a.Mode = "full";
    a.Input = "we will look it up";
    a.Rate = 1;
    a.SuggestedGrade = 3;
    a.CreatedAt = 1;
    a.SegmentTextHash = vocab::TextHash(kText);
    a.SegmentTextHashVersion = 1;
    ASSERT_FALSE(store::CreateAttempt(ctx, rt->store(), a, {}));
  }
  void TearDown() override {
    // The runtime is null if opening it failed in SetUp. It is closed before its directory is
    // removed, since its database lives there.
    if (rt) (void)rt->Close();
    // With an error code the removal reports problems instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  platform::CallOutcome callNow(const std::string& name, json::Value args) {
    return bridge.callNow(name, std::move(args), {});
  }
  // Reads the identity of the current word-meaning backend, or an empty string when there is none
  // yet.
  std::string identity() {
    std::shared_ptr<WordMeaningPart> part;
    {
      // The mutex covers only the copying of the pointer; the identity is asked for after it is
      // released, with the copy keeping the backend alive.
      std::lock_guard l(rt->aiMutex());
      part = rt->wordMeaning();
    }
    auto backend = std::dynamic_pointer_cast<WordMeaningBackend>(part);
    if (!backend) return "";
    return backend->Identity(rt->context()).valueOr("");
  }

  std::string root;
  Context ctx = Context::background();
  platform::Bridge bridge;
  std::shared_ptr<Runtime> rt;
};

TEST_F(VocabularyWiringTest, AddListAndExplainThroughTheBridge) {
  json::Value add = {{"segmentId", "g0"}, {"segmentTextHash", vocab::TextHash(kText)}, {"segmentTextHashVersion", 1},
                     {"tokenizationVersion", 1}, {"lookupNormalizationVersion", 1}, {"tokenStart", 2},
                     {"tokenEnd", 5}};
  auto saved = callNow("Vocabulary.Add", json::Value::array({add}));
  ASSERT_TRUE(saved.ok) << saved.error;
  auto item = json::read(saved.resultJson);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["surface"], "look it up");
  // Here the identifiers come from the runtime's own generator, so only their length can be
  // pinned.
  EXPECT_EQ((*item)["id"].get<std::string>().size(), 26u);
  // Saves "We" as a second item, so that a limit of 1 needs two pages.
  add["tokenStart"] = 0;
  add["tokenEnd"] = 1;
  ASSERT_TRUE(callNow("Vocabulary.Add", json::Value::array({add})).ok);

  auto first = callNow("Vocabulary.List", json::Value::array({{{"limit", 1}}}));
  ASSERT_TRUE(first.ok) << first.error;
  auto page = json::read(first.resultJson);
  ASSERT_EQ((*page)["items"].size(), 1u);
  auto second = callNow("Vocabulary.List", json::Value::array({{{"limit", 1}, {"cursor", (*page)["nextCursor"]}}}));
  ASSERT_TRUE(second.ok) << second.error;
  auto page2 = json::read(second.resultJson);
  ASSERT_EQ((*page2)["items"].size(), 1u);
  EXPECT_EQ((*page2)["nextCursor"], "");
  // The cursor must move past the first item, not repeat it.
  EXPECT_NE((*page)["items"][0]["id"], (*page2)["items"][0]["id"]);

  // Names no saved item or occurrence; the selection rests on the checked attempt "att".
  json::Value req = {{"segmentId", "g0"}, {"checkedAttemptId", "att"}, {"segmentTextHash", vocab::TextHash(kText)},
                     {"segmentTextHashVersion", 1}, {"tokenizationVersion", 1}, {"tokenStart", 2},
                     {"tokenEnd", 5}, {"targetLang", "zh-Hans"}, {"requestId", "r1"}};
  // No provider is configured: the request is checked and then refused with a public code.
  auto explained = callNow("Vocabulary.Explain", json::Value::array({req}));
  ASSERT_FALSE(explained.ok);
  // Searching from position 0 tests the prefix: an error crosses the bridge as its code, a colon
  // and a message.
  EXPECT_EQ(explained.error.rfind("word_meaning.not_configured: ", 0), 0u) << explained.error;
  // The refused request still left a job behind, so asking for its status succeeds and the failure
  // is found inside the reply.
  auto status = callNow("Vocabulary.ExplainStatus", json::Value::array({"r1"}));
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_NE(status.resultJson.find("\"code\":\"word_meaning.not_configured\""), std::string::npos);
}

TEST_F(VocabularyWiringTest, SettingsChangesRaiseTheGeneration) {
  // The word-meaning runtime is made by the first call.
  ASSERT_TRUE(callNow("Vocabulary.CancelExplain", json::Value::array({"x"})).ok);
  std::string first = identity();
  // The length also proves that a backend exists, because the helper returns an empty string
  // without one.
  ASSERT_EQ(first.size(), 64u);
  ASSERT_FALSE(settingsSetSecret(*rt, "ai.anthropic", "same"));
  std::string second = identity();
  EXPECT_NE(second, first);
  // Saving the same value again must still change the identity: the act of saving counts, not a
  // comparison of values.
  ASSERT_FALSE(settingsSetSecret(*rt, "ai.anthropic", "same"));
  std::string third = identity();
  EXPECT_NE(third, second);
  ASSERT_FALSE(settingsSetSecret(*rt, "other", "v"));
  // A secret that belongs to no AI provider leaves the identity alone, so unrelated changes do not
  // make answers stale.
  EXPECT_EQ(identity(), third);

  auto c = rt->settings().Get();
  c.reviewLimit = 9;
  ASSERT_FALSE(settingsUpdate(*rt, c));
  // Likewise for settings: the review limit has no part in the identity, while the provider
  // changed next does.
  EXPECT_EQ(identity(), third);
  c.aiProvider = "codex-cli";
  ASSERT_FALSE(settingsUpdate(*rt, c));
  EXPECT_NE(identity(), third);
}

// The whole road with a provider: a saved word is explained by the HTTP provider; a change of
// the AI model gives a new identity and makes the earlier answer stale.
TEST_F(VocabularyWiringTest, SavedWordExplainedByTheProvider) {
  apiprovider::testing::FakeServer srv;
  // The canned answer is queued before any settings point at the server.
  srv.reply(200, apiprovider::testing::openAIReply(R"({"meaning":"to search for","usage":"phrasal verb"})"));
  // The secret's name ends in the provider's name set below, which ties the key to that provider.
  ASSERT_FALSE(settingsSetSecret(*rt, "ai.openai-compatible", "sk-test"));
  auto c = rt->settings().Get();
  c.aiProvider = "openai-compatible";
  c.aiBaseURL = srv.base();
  c.aiModel = "m-1";
  ASSERT_FALSE(settingsUpdate(*rt, c));

  json::Value add = {{"segmentId", "g0"}, {"segmentTextHash", vocab::TextHash(kText)}, {"segmentTextHashVersion", 1},
                     {"tokenizationVersion", 1}, {"lookupNormalizationVersion", 1}, {"tokenStart", 2},
                     {"tokenEnd", 5}};
  auto saved = callNow("Vocabulary.Add", json::Value::array({add}));
  ASSERT_TRUE(saved.ok) << saved.error;
  std::string itemID = json::read(saved.resultJson).value()["id"];
  // Explain needs the occurrence's id as well as the item's, and it is read back through
  // Sentences.
  auto sentences = callNow("Vocabulary.Sentences", json::Value::array({itemID, json::Value::object()}));
  ASSERT_TRUE(sentences.ok) << sentences.error;
  std::string occID = json::read(sentences.resultJson).value()["items"][0]["id"];

  // This time the selection is tied to the saved item and its occurrence, not to a checked
  // attempt.
  json::Value req = {{"vocabId", itemID}, {"occurrenceId", occID}, {"segmentId", "g0"},
                     {"checkedAttemptId", ""}, {"segmentTextHash", vocab::TextHash(kText)},
                     {"segmentTextHashVersion", 1}, {"tokenizationVersion", 1}, {"tokenStart", 2},
                     {"tokenEnd", 5}, {"targetLang", "en"}, {"requestId", "first"}};
  auto out = callNow("Vocabulary.Explain", json::Value::array({req}));
  ASSERT_TRUE(out.ok) << out.error;
  auto res = json::read(out.resultJson).value();
  EXPECT_EQ(res["surface"], "look it up");
  EXPECT_EQ(res["content"]["meaning"], "to search for");
  EXPECT_EQ(res["vocabId"], itemID);
  std::string firstIdentity = res["providerIdentity"];
  // One explanation means one HTTP request.
  ASSERT_EQ(srv.count(), 1u);
  std::string sent = srv.seen()[0].body;
  // Only the beginning of the marker is pinned; what follows the last underscore is left open.
  EXPECT_NE(sent.find("BEGIN_DOVIRA_WORD_MEANING_DATA_"), std::string::npos);
  EXPECT_NE(sent.find("look it up"), std::string::npos);

  c.aiModel = "m-2";
  ASSERT_FALSE(settingsUpdate(*rt, c));
  auto old = callNow("Vocabulary.ExplainStatus", json::Value::array({"first"}));
  // The status call itself succeeds; that the answer no longer counts is told by the job's state
  // and code.
  ASSERT_TRUE(old.ok) << old.error;
  auto job = json::read(old.resultJson).value();
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["error"]["code"], "word_meaning.stale");

  // The same selection under a new request id. Only the model differs, so a reply from the cache
  // would mean that the old model's answer was reused.
  req["requestId"] = "second";
  auto again = callNow("Vocabulary.Explain", json::Value::array({req}));
  ASSERT_TRUE(again.ok) << again.error;
  auto res2 = json::read(again.resultJson).value();
  EXPECT_NE(res2["providerIdentity"], firstIdentity);
  EXPECT_EQ(res2["cacheHit"], false);
  // The second request at the server confirms what `cacheHit` says.
  EXPECT_EQ(srv.count(), 2u);

  // A refusal whose body carries a key-looking text reaches the page as its code only.
  srv.reply(401, R"({"error":{"message":"Incorrect API key provided: sk-live-SECRET123"}})");
  req["requestId"] = "third";
  // A language not asked for before keeps the earlier English answer from serving this request, so
  // the call really meets the 401.
  req["targetLang"] = "fr";
  auto refused = callNow("Vocabulary.Explain", json::Value::array({req}));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("word_meaning.auth: ", 0), 0u) << refused.error;
  EXPECT_EQ(refused.error.find("SECRET"), std::string::npos);
  // The text must be absent from the remembered job too, not only from the immediate error.
  auto status = callNow("Vocabulary.ExplainStatus", json::Value::array({"third"}));
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.resultJson.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace dovira::service
