/*
 * Drives the Translation object end to end against a real runtime in a fresh directory, with fake
 * HTTP providers and an in-memory credential store. The fixture seeds a source with a checked
 * sentence, and its call helpers reach methods by name through the runtime's gate. Some tests go
 * below the object, straight to translationInput, translationResult or the runtime back end, to
 * show which layer gives which error code. Tests of running work hold a provider's handler on a
 * latch, change something meanwhile, and then read how the open request ended. One group swaps in
 * a scripted back end whose answers break the rules.
 */
#include "service/translation_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "apperr/apperr.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "service/translation_records.h"
#include "service/translation_runtime.h"
#include "settings/errors.h"
#include "store/attempts.h"
#include "store/sources.h"
#include "translate/test_fakes.h"
#include "vocab/identity.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;
using translate::testing::FakeDeepL;
using translate::testing::FakeOllama;

// The tests compare public codes as strings; the overload below reports a success as "ok", so one
// table can hold passing and failing cases.
std::string code(const Error& e) { return apperr::Parse(e).Code; }
template <class T>
std::string code(const Result<T>& r) {
  return r ? std::string("ok") : code(r.error());
}

// A gate a fake server's handler waits on until the test opens it.
struct Latch {
  // The count of waiters is not lowered again and an opened latch stays open. waitForWaiters
  // therefore counts arrivals so far, and after release() later handlers pass straight through.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock l(mu);
    ++waiting;
    // Wakes waitForWaiters, which shares the condition variable with the handlers waiting for the
    // latch to open.
    cv.notify_all();
    // The 30 second bound lets a handler go by itself if a test ends early, so a failed assertion
    // does not hang the run.
    cv.wait_for(l, std::chrono::seconds(30), [&] { return open; });
  }
  void waitForWaiters(int n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// The seeded attempt and query() both hash this text, so a test that edits "g1" breaks the match
// until it puts the sentence back.
const char* const kSentence = "Hello world.";

// Swaps a handler under the fake's mutex, as its server may be running; the member pointer picks
// which handler, for example translate or usage.
void setHandler(FakeDeepL& f, FakeDeepL::Handler FakeDeepL::*which, FakeDeepL::Handler h) {
  std::lock_guard l(f.mu);
  f.*which = std::move(h);
}

class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = freshDir("translation");
    RuntimeOptions o;
    o.root = root;
    // The test keeps its own pointer to this store, so it can make it fail or count its calls
    // while the runtime uses it.
    o.secretBackend = keys;
    fakes.wire(o);
    auto r = OpenRuntime(o);
    // A failed open leaves rt null, which TearDown allows for.
    ASSERT_TRUE(r) << r.error().text();
    rt = *r;
    seed();
  }
  void TearDown() override {
    // Opened first, so that a handler still held by a failed test can finish before the runtime
    // closes and its directory is removed.
    latch.release();
    if (rt) (void)rt->Close();
    rt.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  store::Store& db() { return rt->store(); }
  const Context& ctx() { return rt->context(); }

  // One ready English source with three sentences; the middle one was checked as "a1".
  void seed() {
    store::Source s;
    s.ID = "src1";
    s.Kind = "local";
    s.Title = "T";
    s.Language = "en";
    s.AudioPath = "/a.ogg";
    s.AudioFormat = "ogg";
    s.TranscriptOrigin = "file";
    s.Status = "ready";
    ASSERT_FALSE(store::PutSource(ctx(), db(), s));
    // The indexes 0, 1 and 2 make "g0" and "g2" the neighbours of "g1"; "g9" sits apart at 5, with
    // no sentence directly before it.
    ASSERT_FALSE(store::PutSegments(ctx(), db(),
                                    {segment("g0", "Before it.", 0), segment("g1", kSentence, 1),
                                     segment("g2", "After it.", 2), segment("g9", "Elsewhere.", 5)}));
    addAttempt("a1", "g1", vocab::TextHash(kSentence));
  }
  static store::Segment segment(const std::string& id, const std::string& text, int64_t idx) {
    // The two positions derive from the index: index 2 gives 2000 and 2800, so sentences do not
    // overlap.
    return store::Segment{id, "src1", text, idx, idx * 1000, idx * 1000 + 800, std::nullopt, std::nullopt, false};
  }
  void addAttempt(const std::string& id, const std::string& seg, std::optional<std::string> hash) {
    store::Attempt a;
    a.ID = id;
    a.SegmentID = seg;
    a.Mode = "full";
    a.Input = "typed";
    a.Rate = 1;
    a.SuggestedGrade = 3;
    a.FinalGrade = 3;
    a.CreatedAt = 1000;
    // Without a hash both hash fields stay at their defaults, which stands for an attempt from
    // before hashes were kept and yields "translation.legacy_attempt".
    if (hash) {
      a.SegmentTextHash = *hash;
      a.SegmentTextHashVersion = 1;
    }
    ASSERT_FALSE(store::CreateAttempt(ctx(), db(), a, {}));
  }
  // Changes the stored sentence but not the attempts made on it, so their hashes still describe
  // the old text.
  void setText(const std::string& id, const std::string& text) {
    auto g = store::GetSegment(ctx(), db(), id);
    ASSERT_TRUE(g);
    g->Text = text;
    ASSERT_FALSE(store::PutSegments(ctx(), db(), {*g}));
  }

  // The bound object with the given limits, called as the bridge calls it (inside the gate).
  Result<json::Value> call(const std::string& method, json::Value args = json::Value::array()) {
    // The limits are copied into the object on the first call, so a test that wants others must
    // set them before it calls anything, adding a profile included.
    if (!object) object = TranslationObject(*rt, limits);
    for (const auto& m : object->methods) {
      if (m.name != method) continue;
      // The pass stays in scope until the method has returned, so the whole call runs inside the
      // gate.
      auto pass = rt->enter();
      if (!pass) return pass.error();
      return m.fn(rt->context(), args);
    }
    ADD_FAILURE() << "no method " << method;
    return newError("no method");
  }
  // Wraps a single value in the argument array that the bound methods expect.
  Result<json::Value> call1(const std::string& method, json::Value arg) {
    json::Value a = json::Value::array();
    a.push_back(std::move(arg));
    return call(method, a);
  }

  // Fills the back-end slot directly. The service creates a back end just when the slot is empty,
  // so later calls use this one with its fake provider.
  void useRuntime(TranslationRuntimeOptions o = {}) { rt->translation() = newTranslationRuntime(*rt, o); }
  TranslationRuntime& runtime() {
    if (!rt->translation()) useRuntime();
    // Casting to a reference throws if the slot holds another kind of back end, so this helper
    // does not fit the scripted one.
    return dynamic_cast<TranslationRuntime&>(*rt->translation());
  }

  std::string addOllama(const std::string& model = "llama3") {
    json::Value in = {{"name", "Local"}, {"kind", "ollama"},
                      {"endpoint", "http://127.0.0.1:" + std::to_string(ollama.port)}, {"model", model}};
    auto p = call1("AddProfile", in);
    EXPECT_TRUE(p) << p.error().text();
    return p ? (*p)["id"].get<std::string>() : "";
  }
  std::string addDeepL(const std::string& preset = "free") {
    json::Value in = {{"name", "Vendor"}, {"kind", "deepl"}, {"endpointPreset", preset}};
    auto p = call1("AddProfile", in);
    EXPECT_TRUE(p) << p.error().text();
    return p ? (*p)["id"].get<std::string>() : "";
  }
  void select(const std::string& id) { ASSERT_TRUE(call1("SelectProfile", id)); }
  // Reads the settings directly and not through the service, so revisions are checked against what
  // was really stored.
  translate::Profile stored(const std::string& id) {
    for (auto& p : rt->settings().TranslationProfiles()) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "no profile " << id;
    return {};
  }

  // Has no request id, which is what GetCached expects; leaving the target out means the
  // configured language applies.
  static json::Value query(std::string target = "") {
    json::Value q = {{"segmentId", "g1"}, {"checkedAttemptId", "a1"}, {"sourceTextHash", vocab::TextHash(kSentence)}};
    if (!target.empty()) q["targetLang"] = target;
    return q;
  }
  static json::Value request(const std::string& requestId) {
    // The same query with an id added, so a Request and a later GetCached refer to one cache
    // entry.
    json::Value q = query();
    q["requestId"] = requestId;
    return q;
  }

  std::string root;
  std::shared_ptr<credentials::MemoryStore> keys = std::make_shared<credentials::MemoryStore>();
  Fakes fakes;
  FakeOllama ollama;
  Latch latch;
  TranslationLimits limits;
  // Empty until the first call builds it, which is what leaves room to change the limits.
  std::optional<ServiceObject> object;
  std::shared_ptr<Runtime> rt;
};

// ---- Records and checks ----

TEST(TranslationRecords, ErrorMapping) {
  struct Case {
    const char* name;
    Error in;
    const char* want;
  };
  const Case cases[] = {
      {"no store", settings::ErrSecretUnsupported, "translation.secret_unavailable"},
      {"store broken", wrap(settings::ErrSecretStore, "reading"), "translation.secret_unavailable"},
      {"no key", settings::ErrSecretNotFound, "translation.missing_key"},
      {"engine code", translate::codeError("translation.conflict"), "translation.conflict"},
      {"wrapped engine code", wrap(translate::codeError("translation.auth"), "call"), "translation.auth"},
      {"code outside the table", translate::codeError("translation.nonsense"), "translation.failed"},
      {"checked here", publicError("translation.stale"), "translation.stale"},
      {"other public code", publicError("store.io"), "translation.failed"},
      {"cancelled", ErrCanceled, "translation.cancelled"},
      {"deadline", ErrDeadlineExceeded, "translation.timed_out"},
      {"settings write", settings::ErrIO, "translation.failed"},
      {"anything", newError("boom"), "translation.failed"},
  };
  for (const auto& c : cases) {
    Error got = translationError(c.in);
    EXPECT_EQ(code(got), c.want) << c.name;
    // Checks the type as well as the code: the page must get a public error and not merely a text
    // that parses like one.
    EXPECT_TRUE(as<apperr::Error>(got)) << c.name;
  }
  // No error stays no error, which lets the service pass a back end's plain Error through the
  // mapping without testing it first.
  EXPECT_FALSE(translationError(Error()));
}

// Walks through the checks that translationInput makes on ids, hash, attempt and language, then
// reads the input it builds, with and without context.
TEST_F(TranslationTest, RequestChecks) {
  translate::Profile p{"p1", 4, "Local", "ollama", "", "http://127.0.0.1:11434", "llama3"};
  ASSERT_FALSE(rt->settings().ReplaceTranslationProfiles({p}, "p1"));
  // Three attempts that must not count for "g1" as it stands: one made on another sentence, one
  // without a hash and one whose hash belongs to a different text.
  addAttempt("a0", "g0", vocab::TextHash("Before it."));
  addAttempt("legacy", "g1", std::nullopt);
  addAttempt("other", "g1", vocab::TextHash("Something else."));
  const std::string h = vocab::TextHash(kSentence);
  struct Case {
    const char* name;
    std::string seg, att, hash, target;
    const char* want;
  };
  // Each row changes one thing from the good row at the end. A hash must be 64 lower-case
  // characters, and an attempt must exist, belong to the segment and carry the same hash as the
  // request.
  const Case cases[] = {
      {"malformed segment", "g.1", "a1", h, "", "translation.invalid"},
      {"no attempt", "g1", "", h, "", "translation.not_checked"},
      {"malformed attempt", "g1", std::string(65, 'a'), h, "", "translation.invalid"},
      {"upper-case hash", "g1", "a1", std::string(64, 'A'), "", "translation.hash"},
      {"short hash", "g1", "a1", h.substr(1), "", "translation.hash"},
      {"unknown attempt", "g1", "nope", h, "", "translation.not_checked"},
      {"another segment's attempt", "g1", "a0", h, "", "translation.not_checked"},
      {"attempt without hash", "g1", "legacy", h, "", "translation.legacy_attempt"},
      {"attempt of another text", "g1", "other", h, "", "translation.hash"},
      {"invalid target", "g1", "a1", h, "Zh_hans", "translation.invalid"},
      {"good", "g1", "a1", h, "", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(translationInput(*rt, ctx(), c.seg, c.att, c.hash, c.target, "r1")), c.want) << c.name;
  }

  auto in = translationInput(*rt, ctx(), "g1", "a1", h, "", "r1");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Text, kSentence);
  EXPECT_EQ(in->RequestID, "r1");
  // Compares the whole profile, including revision 4, because the revision is part of what
  // identifies a translation.
  EXPECT_EQ(in->Identity.Profile, p);
  EXPECT_EQ(in->Identity.SourceLang, "en");
  EXPECT_EQ(in->Identity.TargetLang, "zh-Hans") << "the configured target";
  EXPECT_EQ(in->Identity.Previous, "") << "no context unless asked";
  // A target given in the request wins over the configured one.
  EXPECT_EQ(translationInput(*rt, ctx(), "g1", "a1", h, "ja", "")->Identity.TargetLang, "ja");

  // Context: the neighbours by index; the first sentence has none before it.
  auto c = rt->settings().Get();
  c.translation.sendContext = true;
  ASSERT_FALSE(rt->settings().Update(c));
  in = translationInput(*rt, ctx(), "g1", "a1", h, "", "");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Identity.Previous, "Before it.");
  EXPECT_EQ(in->Identity.Next, "After it.");
  in = translationInput(*rt, ctx(), "g0", "a0", vocab::TextHash("Before it."), "", "");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Identity.Previous, "");
  EXPECT_EQ(in->Identity.Next, kSentence);

  // The selected profile must still be stored.
  ASSERT_FALSE(rt->settings().ReplaceTranslationProfiles({p}, ""));
  // The profile is still in the list but none is selected, and that alone stops an input from
  // being built.
  EXPECT_EQ(code(translationInput(*rt, ctx(), "g1", "a1", h, "", "")), "translation.not_configured");
}

// Separates stale from wrong: here the request and the attempt agree, but the stored data has
// moved on since.
TEST_F(TranslationTest, StaleSentenceOrSource) {
  translate::Profile p{"p1", 1, "Local", "ollama", "", "http://127.0.0.1:11434", "llama3"};
  ASSERT_FALSE(rt->settings().ReplaceTranslationProfiles({p}, "p1"));
  const std::string h = vocab::TextHash(kSentence);
  ASSERT_TRUE(translationInput(*rt, ctx(), "g1", "a1", h, "", ""));

  // Just a comma is added. The request's hash still equals the attempt's, so the hash comparison
  // passes and the stored text is what gives the difference away.
  setText("g1", "Hello, world.");
  EXPECT_EQ(code(translationInput(*rt, ctx(), "g1", "a1", h, "", "")), "translation.stale");
  // Restored so that the second half fails for the source's status alone.
  setText("g1", kSentence);

  auto src = store::GetSource(ctx(), db(), "src1");
  // A source that is no longer ready is refused even though its sentence and attempt are
  // unchanged.
  src->Status = "importing";
  ASSERT_FALSE(store::PutSource(ctx(), db(), *src));
  EXPECT_EQ(code(translationInput(*rt, ctx(), "g1", "a1", h, "", "")), "translation.stale");
}

TEST_F(TranslationTest, TextAndContextLimits) {
  translate::Profile p{"p1", 1, "Local", "ollama", "", "http://127.0.0.1:11434", "llama3"};
  ASSERT_FALSE(rt->settings().ReplaceTranslationProfiles({p}, "p1"));
  // The attempt's stored hash must match each text: a fresh attempt per text.
  int n = 0;
  // Edits the sentence, records a matching attempt under a new id and asks for the input, so a
  // refusal comes from the size and not from a hash.
  auto checked = [&](const std::string& text) {
    setText("g1", text);
    std::string id = "x" + std::to_string(++n);
    addAttempt(id, "g1", vocab::TextHash(text));
    return code(translationInput(*rt, ctx(), "g1", id, vocab::TextHash(text), "", ""));
  };
  // The boundary itself: 8192 bytes pass and one more is over the limit.
  EXPECT_EQ(checked(std::string(8192, 'a')), "ok");
  EXPECT_EQ(checked(std::string(8193, 'a')), "translation.limit");

  auto c = rt->settings().Get();
  c.translation.sendContext = true;
  ASSERT_FALSE(rt->settings().Update(c));
  // With context on, the neighbours count as well: 4096 bytes on both sides pass, and a single
  // extra byte in the next sentence refuses the request, however short the sentence itself is.
  setText("g0", std::string(4096, 'b'));
  setText("g2", std::string(4096, 'c'));
  EXPECT_EQ(checked("Short."), "ok");
  setText("g2", std::string(4097, 'c'));
  EXPECT_EQ(checked("Short."), "translation.limit");
}

// Starts from a result that is accepted and spoils one field at a time, so every refusal can be
// traced to that field.
TEST_F(TranslationTest, ResultMustEchoItsInput) {
  translate::Profile p{"p1", 3, "Local", "ollama", "", "http://127.0.0.1:11434", "llama3"};
  ASSERT_FALSE(rt->settings().ReplaceTranslationProfiles({p}, "p1"));
  auto in = translationInput(*rt, ctx(), "g1", "a1", vocab::TextHash(kSentence), "", "r1");
  ASSERT_TRUE(in);
  // The provider identity is built from kind, profile id and revision, so revision 3 of "p1" gives
  // "ollama:p1:3".
  TranslationResult good{"r1", "g1", "a1", vocab::TextHash(kSentence), "p1", 3, "你好", "en", "zh-Hans",
                         "ollama:p1:3", 5000, false};
  ASSERT_TRUE(translationResult(*rt, ctx(), *in, good));
  struct Case {
    const char* name;
    std::function<void(TranslationResult&)> change;
  };
  // The rows cover the echoed fields first, then the ranges. The text with a NUL is built with an
  // explicit length of 3, because a plain literal would end at the NUL; the long text is one byte
  // above 16384.
  const Case cases[] = {
      {"request id", [](auto& r) { r.requestId = "r2"; }},
      {"segment", [](auto& r) { r.segmentId = "g2"; }},
      {"attempt", [](auto& r) { r.checkedAttemptId = "a2"; }},
      {"hash", [](auto& r) { r.sourceTextHash = std::string(64, '0'); }},
      {"profile", [](auto& r) { r.profileId = "p2"; }},
      {"revision", [](auto& r) { r.profileRevision = 2; }},
      {"source language", [](auto& r) { r.sourceLang = "de"; }},
      {"target language", [](auto& r) { r.targetLang = "ja"; }},
      {"provider of another revision", [](auto& r) { r.providerIdentity = "ollama:p1:2"; }},
      {"negative time", [](auto& r) { r.generatedAt = -1; }},
      {"time past 2^53", [](auto& r) { r.generatedAt = translate::kMaxRevision + 1; }},
      {"empty text", [](auto& r) { r.text = ""; }},
      {"NUL in text", [](auto& r) { r.text = std::string("a\0b", 3); }},
      {"text too long", [](auto& r) { r.text = std::string(16385, 'x'); }},
  };
  for (const auto& c : cases) {
    TranslationResult r = good;
    c.change(r);
    EXPECT_EQ(code(translationResult(*rt, ctx(), *in, r)), "translation.invalid_output") << c.name;
  }
  // The same result after the profile's revision moved on: the input would be built otherwise.
  p.revision = 4;
  // The result still echoes its input exactly, revision 3 on both sides. It is refused because the
  // check also builds the input anew and now finds revision 4.
  ASSERT_FALSE(rt->settings().ReplaceTranslationProfiles({p}, "p1"));
  EXPECT_EQ(code(translationResult(*rt, ctx(), *in, good)), "translation.stale");
}

// ---- Runtime: profiles, keys, selection ----

TEST_F(TranslationTest, ProfileLimitAndKinds) {
  // The service validates the profile before it calls the back end, so an unknown kind is simply
  // invalid; the direct calls below reach the back end's own answer.
  EXPECT_EQ(code(call1("AddProfile", {{"name", "X"}, {"kind", "google"}})), "translation.invalid");
  EXPECT_EQ(translate::errorCode(runtime().AddProfile(ctx(), {"X", "google", "", "", ""}).error()),
            "translation.not_implemented");
  EXPECT_EQ(translate::errorCode(runtime().AddProfile(ctx(), {"", "google", "", "", ""}).error()),
            "translation.not_implemented")
      << "the kind comes before any other check";
  // Twenty profiles with the same name and model are fine, since a profile is told apart by its
  // generated id.
  for (int i = 0; i < 20; ++i) addOllama();
  // Valid in itself and refused for the count alone, so the page sees the back end's limit code
  // and not "translation.invalid".
  EXPECT_EQ(code(call1("AddProfile", {{"name", "21st"}, {"kind", "ollama"}, {"model", "llama3"}})),
            "translation.limit");
  auto list = call("Profiles");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 20u);
  EXPECT_EQ((*list)[0]["revision"], 1);
}

// Shows which endpoint is filled in when the input names none, then which profiles are refused
// before anything is stored.
TEST_F(TranslationTest, DefaultEndpointsAndProfileChecks) {
  auto add = [&](json::Value in) { return call1("AddProfile", std::move(in)); };
  // No endpoint is given in these three, so the stored value has to come from the preset or from
  // the local default.
  auto pro = add({{"name", "P"}, {"kind", "deepl"}, {"endpointPreset", "pro"}});
  ASSERT_TRUE(pro);
  EXPECT_EQ((*pro)["endpoint"], std::string(translate::kDeepLProEndpoint));
  auto free = add({{"name", "F"}, {"kind", "deepl"}, {"endpointPreset", "free"}});
  ASSERT_TRUE(free);
  EXPECT_EQ((*free)["endpoint"], std::string(translate::kDeepLFreeEndpoint));
  auto local = add({{"name", "L"}, {"kind", "ollama"}, {"model", "llama3"}});
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)["endpoint"], "http://127.0.0.1:11434");
  EXPECT_EQ((*local)["revision"], 1);
  EXPECT_EQ((*local)["endpointPreset"], "");

  struct Case {
    const char* name;
    json::Value in;
  };
  // A DeepL profile must sit at the endpoint of its preset, and an Ollama endpoint must be an
  // address with a valid port and no path or query; even "localhost" is refused. The first row
  // gets the free endpoint filled in and still fails for its missing preset.
  const Case refused[] = {
      {"DeepL without preset", {{"name", "D"}, {"kind", "deepl"}}},
      {"DeepL elsewhere", {{"name", "D"}, {"kind", "deepl"}, {"endpointPreset", "free"}, {"endpoint", "https://example.com/v2/translate"}}},
      {"Ollama port 0", {{"name", "L"}, {"kind", "ollama"}, {"model", "m"}, {"endpoint", "http://127.0.0.1:0"}}},
      {"Ollama host name", {{"name", "L"}, {"kind", "ollama"}, {"model", "m"}, {"endpoint", "http://localhost:11434"}}},
      {"Ollama path", {{"name", "L"}, {"kind", "ollama"}, {"model", "m"}, {"endpoint", "http://127.0.0.1:11434/api"}}},
      {"Ollama query", {{"name", "L"}, {"kind", "ollama"}, {"model", "m"}, {"endpoint", "http://127.0.0.1:11434?x=1"}}},
      {"Ollama without model", {{"name", "L"}, {"kind", "ollama"}}},
      {"blank name", {{"name", " "}, {"kind", "ollama"}, {"model", "m"}}},
      {"name of the wrong type", {{"name", 5}, {"kind", "ollama"}, {"model", "m"}}},
      {"not an object", json::Value("ollama")},
  };
  for (const auto& c : refused) EXPECT_EQ(code(add(c.in)), "translation.invalid") << c.name;
  // Three profiles were accepted above, so the count shows that no refused input was stored.
  EXPECT_EQ(call("Profiles")->size(), 3u);
}

// Follows one profile's revision through key changes: added at 1, then raised to 2 by a key, to 3
// by an empty key and to 4 by a clear. Translations made under an older revision can thus be told
// apart.
TEST_F(TranslationTest, KeyChangesRaiseTheRevision) {
  std::string d = addDeepL();
  std::string o = addOllama();
  ASSERT_TRUE(call("SetKey", {d, "abc:fx"}));
  EXPECT_EQ(stored(d).revision, 2);
  EXPECT_EQ(*call1("HasKey", d), true);
  ASSERT_TRUE(call("SetKey", {d, ""})) << "an empty key removes it";
  EXPECT_EQ(stored(d).revision, 3);
  EXPECT_EQ(*call1("HasKey", d), false);
  // The key is already gone, yet clearing raises the revision again.
  ASSERT_TRUE(call1("ClearKey", d));
  EXPECT_EQ(stored(d).revision, 4);

  // Ollama profiles have no key: clearing does nothing, setting is refused.
  int before = keys->calls();
  ASSERT_TRUE(call1("ClearKey", o));
  EXPECT_EQ(*call1("HasKey", o), false);
  EXPECT_EQ(keys->calls(), before) << "the credential store is not asked";
  EXPECT_EQ(stored(o).revision, 1);
  EXPECT_EQ(code(call("SetKey", {o, "abc"})), "translation.invalid");
  // The back end refuses the key by itself too, without the service's check of the profile kind in
  // front of it.
  EXPECT_EQ(translate::errorCode(runtime().SetKey(ctx(), o, "abc")), "translation.invalid");

  struct Case {
    const char* name;
    json::Value args;
    const char* want;
  };
  // The key with a NUL is built with an explicit length of 4 for the same reason as any such
  // literal: it would otherwise be cut to "ab" and be a good key.
  const Case cases[] = {
      {"unknown id", {"nope", "abc"}, "translation.invalid"},
      {"NUL in key", {d, std::string("ab\0c", 4)}, "translation.invalid"},
      {"key over 4,096 bytes", {d, std::string(4097, 'k')}, "translation.invalid"},
      {"space in key", {d, "ab c"}, "translation.invalid"},
      {"malformed id", {"a.b", "abc"}, "translation.invalid"},
      {"one argument", json::Value::array({d}), "translation.invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(call("SetKey", c.args)), c.want) << c.name;
  // Called directly the back end says "not found"; through the service the same id was
  // "translation.invalid", because the service looks the profile up first.
  EXPECT_EQ(translate::errorCode(runtime().SetKey(ctx(), "nope", "abc")), "translation.not_found");
  EXPECT_EQ(code(call1("HasKey", "nope")), "translation.invalid");
  EXPECT_EQ(stored(d).revision, 4) << "refused keys change nothing";

  // The last revision that can be written cannot be raised.
  auto list = rt->settings().TranslationProfiles();
  for (auto& p : list) {
    // Puts the revision at its upper bound, so that the next key change would have to go beyond
    // it.
    if (p.id == d) p.revision = translate::kMaxRevision;
  }
  ASSERT_FALSE(rt->settings().ReplaceTranslationProfiles(list, ""));
  // A key change needs a new revision, so with none left it is refused instead of keeping the old
  // number.
  EXPECT_EQ(code(call("SetKey", {d, "abc"})), "translation.limit");
}

// Profile changes take several steps without a rollback. The test pins down what remains when the
// credential store fails halfway, so a change in the order of steps shows up here.
TEST_F(TranslationTest, FailedStepsLeaveTheEarlierOnesDone) {
  std::string d = addDeepL();
  select(d);
  ASSERT_TRUE(call("SetKey", {d, "abc"}));
  keys->failWith(newError("keyring locked"));

  // The key store fails after the selection was cleared: the profile stays, unselected.
  EXPECT_EQ(code(call1("RemoveProfile", d)), "translation.secret_unavailable");
  EXPECT_EQ(rt->settings().Get().translation.profileId, "");
  EXPECT_EQ(call("Profiles")->size(), 1u);

  // The key store fails after the revision was raised: the raise stays.
  EXPECT_EQ(code(call("SetKey", {d, "def"})), "translation.secret_unavailable");
  // Added at 1, raised to 2 by the first key and to 3 by the failed attempt. The raise comes
  // before the write, so a failed write cannot leave a new key under an old revision.
  EXPECT_EQ(stored(d).revision, 3);

  // The user closed the keyring prompt: said as such, not as a missing keyring.
  keys->failWith(credentials::ErrPromptDismissed);
  EXPECT_EQ(call("SetKey", {d, "def"}).error().text(),
            "translation.cancelled: The key was not saved because the keyring prompt was cancelled.");
  // A later failure of the store itself is not said as a prompt the user closed.
  keys->failWith(newError("keyring locked"));
  EXPECT_EQ(code(call("SetKey", {d, "def"})), "translation.secret_unavailable");

  // Clears the failure; the removal that stopped halfway can now simply be repeated.
  keys->failWith({});
  ASSERT_TRUE(call1("RemoveProfile", d));
  EXPECT_EQ(call("Profiles")->size(), 0u);
  EXPECT_EQ(keys->size(), 0u) << "the key went with the profile";
  EXPECT_EQ(code(call1("RemoveProfile", d)), "translation.not_found");
}

// Walks the status through its reason codes: no profile, a profile without key, ready, a store
// that fails, and no profile again.
TEST_F(TranslationTest, StatusFollowsSelectionAndKey) {
  auto status = [&] {
    auto s = call("Status");
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : json::Value();
  };
  // SetUp makes no service call, so the slot is still empty at this point.
  EXPECT_FALSE(rt->translation());
  json::Value s = status();
  EXPECT_TRUE(rt->translation()) << "the first call makes the back end";
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["implemented"], true);
  EXPECT_EQ(s["reasonCode"], "translation.not_configured");
  EXPECT_TRUE(s["profile"].is_null());
  EXPECT_EQ(s["cacheScope"], "session");
  EXPECT_EQ(s["targetLang"], "zh-Hans");

  std::string d = addDeepL();
  select(d);
  s = status();
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["implemented"], true);
  // Selecting is not enough to be configured: the profile is reported, but so is the key that it
  // lacks.
  EXPECT_EQ(s["reasonCode"], "translation.missing_key");
  EXPECT_EQ(s["profile"]["id"], d);

  ASSERT_TRUE(call("SetKey", {d, "abc"}));
  s = status();
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["reasonCode"], "");

  keys->failWith(newError("keyring locked"));
  // The call itself still succeeds; a locked store is reported as a reason inside the status, so
  // the page can show it.
  EXPECT_EQ(status()["reasonCode"], "translation.secret_unavailable");
  keys->failWith({});

  // Removing the selected profile also clears the selection, which is why the status returns to
  // its first state.
  ASSERT_TRUE(call1("RemoveProfile", d));
  s = status();
  EXPECT_EQ(s["reasonCode"], "translation.not_configured");
  EXPECT_TRUE(s["profile"].is_null());
}

// A well-formed unknown id is "not found" from the back end, while a malformed id or a number is
// stopped by the service.
TEST_F(TranslationTest, SelectionChecks) {
  std::string o = addOllama();
  EXPECT_EQ(code(call1("SelectProfile", "nope")), "translation.not_found");
  EXPECT_EQ(code(call1("SelectProfile", "a.b")), "translation.invalid");
  EXPECT_EQ(code(call("SelectProfile", json::Value::array({1}))), "translation.invalid");
  select(o);
  EXPECT_EQ(rt->settings().Get().translation.profileId, o);
  // The empty id is the way to deselect, so it must not be caught by the id check.
  select("");
  EXPECT_EQ(rt->settings().Get().translation.profileId, "");
}

// The flag given to keyForProfile says whether the profile must be the selected one: true for
// translating, false for a connection test. In both cases the profile passed in must still have
// the stored revision.
TEST_F(TranslationTest, KeysAreReadOnlyForTheSelectedProfileButProbesReadAny) {
  std::string a = addDeepL();
  std::string b = addDeepL("pro");
  ASSERT_TRUE(call("SetKey", {a, "key-a"}));
  ASSERT_TRUE(call("SetKey", {b, "key-b"}));
  select(a);
  auto& tr = runtime();
  EXPECT_EQ(*tr.keyForProfile(true, stored(a)), "key-a");
  // Profile b has a key, but with the flag set it is refused because a is selected; the next line
  // reads the same key without the flag.
  EXPECT_EQ(translate::errorCode(tr.keyForProfile(true, stored(b)).error()), "translation.stale");
  EXPECT_EQ(*tr.keyForProfile(false, stored(b)), "key-b");

  // Keeps a copy at revision 2; the key change then moves the stored profile to 3, so the copy no
  // longer matches.
  translate::Profile old = stored(a);
  ASSERT_TRUE(call("SetKey", {a, "key-a2"}));
  EXPECT_EQ(translate::errorCode(tr.keyForProfile(false, old).error()), "translation.stale") << "another revision";
  select("");
  // The profile is current here and has its key; what is missing is the selection.
  EXPECT_EQ(translate::errorCode(tr.keyForProfile(true, stored(a)).error()), "translation.stale") << "deselected";

  ASSERT_TRUE(call1("ClearKey", b));
  EXPECT_EQ(translate::errorCode(tr.keyForProfile(false, stored(b)).error()), "translation.missing_key");
  keys->failWith(newError("keyring locked"));
  // A store that cannot be read is told apart from a key that is not there, although this profile
  // has no key either.
  EXPECT_EQ(translate::errorCode(tr.keyForProfile(false, stored(b)).error()), "translation.secret_unavailable");
}

// ---- Requests through the bound object ----

TEST_F(TranslationTest, TranslatesServesFromCacheAndNoticesAnEdit) {
  std::string o = addOllama();
  select(o);
  auto first = call1("Request", request("r1"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["text"], "你好");
  EXPECT_EQ((*first)["cacheHit"], false);
  EXPECT_EQ((*first)["providerIdentity"], "ollama:" + o + ":1");
  EXPECT_EQ((*first)["requestId"], "r1");
  EXPECT_EQ((*first)["sourceLang"], "en");
  EXPECT_EQ((*first)["targetLang"], "zh-Hans");
  // The count is checked again after the edit, where it must still be 1.
  EXPECT_EQ(ollama.calls("/api/chat"), 1u);
  EXPECT_NE(ollama.lastBody("/api/chat").find(kSentence), std::string::npos) << "the stored sentence is sent";

  auto cached = call1("GetCached", query());
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ((*cached)["found"], true);
  EXPECT_EQ((*cached)["result"]["cacheHit"], true);
  // A cached answer carries the empty id of its query and not the "r1" it was first made for.
  EXPECT_EQ((*cached)["result"]["requestId"], "");
  EXPECT_EQ((*cached)["result"]["generatedAt"], (*first)["generatedAt"]);
  EXPECT_EQ((*call1("GetCached", query("ja")))["found"], false) << "another target language is another entry";
  EXPECT_TRUE((*call1("GetCached", query("ja")))["result"].is_null());

  auto job = call1("RequestStatus", "r1");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ((*job)["state"], "completed");
  EXPECT_EQ((*job)["result"]["text"], "你好");
  EXPECT_TRUE((*job)["error"].is_null());

  setText("g1", "Hello there.");
  EXPECT_EQ(code(call1("GetCached", query())), "translation.stale");
  EXPECT_EQ(code(call1("Request", request("r2"))), "translation.stale");
  // The job did complete, but its result is checked against the present sentence each time it is
  // read.
  EXPECT_EQ(code(call1("RequestStatus", "r1")), "translation.stale");
  EXPECT_EQ(ollama.calls("/api/chat"), 1u);

  // With the sentence back the query is valid again, so the miss that follows comes from the
  // cleared cache and not from the edit.
  setText("g1", kSentence);
  ASSERT_TRUE(call("ClearCache"));
  EXPECT_EQ((*call1("GetCached", query()))["found"], false);
}

// Malformed arguments must be refused early; the ids of Cancel and RequestStatus go through the
// same format check.
TEST_F(TranslationTest, RequestArguments) {
  std::string o = addOllama();
  select(o);
  struct Case {
    const char* name;
    json::Value args;
    const char* want;
  };
  // A missing attempt has its own code, since it means that the sentence was not checked, whereas
  // a member of the wrong type is plainly malformed.
  json::Value noAttempt = request("r1");
  noAttempt.erase("checkedAttemptId");
  json::Value wrongType = request("r1");
  wrongType["segmentId"] = 7;
  const Case cases[] = {
      {"65-character request id", json::Value::array({request(std::string(65, 'r'))}), "translation.invalid"},
      {"request id with a dot", json::Value::array({request("r.1")}), "translation.invalid"},
      {"no request id", json::Value::array({query()}), "translation.invalid"},
      {"no checked attempt", json::Value::array({noAttempt}), "translation.not_checked"},
      {"member of the wrong type", json::Value::array({wrongType}), "translation.invalid"},
      {"no argument", json::Value::array(), "translation.invalid"},
      {"not an object", json::Value::array({"r1"}), "translation.invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(call("Request", c.args)), c.want) << c.name;
  // This address stands for any contact with the fake server: the bad requests did not get as far
  // as asking for its models.
  EXPECT_EQ(ollama.calls("/api/tags"), 0u) << "refused before the provider";

  EXPECT_TRUE(call1("Cancel", "never-seen")) << "any well-formed id";
  EXPECT_EQ(code(call1("Cancel", "a.b")), "translation.invalid");
  // Unlike Cancel, which accepts an unknown id, asking for a job's status needs the job to exist.
  EXPECT_EQ(code(call1("RequestStatus", "never-seen")), "translation.not_found");
  EXPECT_EQ(code(call1("RequestStatus", std::string(65, 'x'))), "translation.invalid");
}

// A job can end without a result in two ways. A failed one keeps its error for later reading,
// while a cancelled one has a state and no error.
TEST_F(TranslationTest, FailedAndCancelledJobs) {
  std::string o = addOllama();
  select(o);
  ollama.set("/api/chat", FakeOllama::json(R"({"error":"boom"})", 500));
  auto failed = call1("Request", request("bad"));
  ASSERT_FALSE(failed);
  // The exact code is left open; what matters is that the job record later repeats the code that
  // the call returned.
  std::string failedCode = code(failed.error());
  EXPECT_TRUE(failedCode.starts_with("translation.")) << failedCode;
  auto job = call1("RequestStatus", "bad");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ((*job)["state"], "failed");
  EXPECT_EQ((*job)["error"]["code"], failedCode);
  EXPECT_EQ((*job)["error"]["message"], apperr::Parse(publicError(failedCode)).Message);
  EXPECT_TRUE((*job)["result"].is_null());
  EXPECT_EQ((*call1("GetCached", query()))["found"], false) << "a failure is never cached";

  // The handler holds its answer until the latch opens, so the cancel is sure to meet a request
  // that is still running.
  ollama.set("/api/chat", [this](const httplib::Request&, httplib::Response& res) {
    latch.wait();
    res.status = 500;
  });
  auto pending = std::async(std::launch::async, [&] { return call1("Request", request("slow")); });
  latch.waitForWaiters(1);
  ASSERT_TRUE(call1("Cancel", "slow"));
  // Read before the latch is released, so the call ends by the cancel and does not wait for the
  // provider.
  EXPECT_EQ(code(pending.get()), "translation.cancelled");
  job = call1("RequestStatus", "slow");
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["state"], "cancelled");
  EXPECT_TRUE((*job)["error"].is_null());
  latch.release();
}

// A request is tied to the profile it started with. Selecting another one ends it, and removing a
// profile takes its cached translations along.
TEST_F(TranslationTest, ChangingTheSelectionFailsOpenRequestsAsStale) {
  std::string a = addOllama();
  // Same name, model and endpoint as the first; the differing id alone makes it another profile.
  std::string b = addOllama();
  select(a);
  ollama.set("/api/chat", [this](const httplib::Request&, httplib::Response& res) {
    latch.wait();
    res.status = 500;
  });
  auto pending = std::async(std::launch::async, [&] { return call1("Request", request("r1")); });
  latch.waitForWaiters(1);
  select(b);
  // The provider is still held at this point, so the stale answer comes from the selection change
  // and not from the 500 that follows.
  EXPECT_EQ(code(pending.get()), "translation.stale");
  latch.release();

  // Removing the selected profile drops what was translated with it.
  ollama.set("/api/chat", FakeOllama::chatAnswer(R"({"text":"你好","sourceLang":"en","targetLang":"zh-Hans"})"));
  // Runs under profile b, which is still selected, so the entry counted next belongs to the
  // profile removed after it.
  ASSERT_TRUE(call1("Request", request("r2")));
  EXPECT_EQ(runtime().TEST_engine().TEST_cacheEntries(), 1u);
  ASSERT_TRUE(call1("RemoveProfile", b));
  EXPECT_EQ(runtime().TEST_engine().TEST_cacheEntries(), 0u);
  EXPECT_EQ(code(call1("Request", request("r3"))), "translation.not_configured");
}

// The handler takes 400 ms, longer than the 100 ms set for DeepL and far below the 60 seconds for
// Ollama, so the request succeeds just when the limit is chosen by profile kind.
TEST_F(TranslationTest, ALocalModelGetsItsOwnLongerLimit) {
  limits.deepl = std::chrono::milliseconds(100);
  // Both limits are set before the first call, since that call copies them into the object.
  limits.ollama = std::chrono::seconds(60);
  std::string o = addOllama();
  select(o);
  ollama.set("/api/chat", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // chatAnswer builds a handler; it is called at once with the same request and response to give
    // the normal answer after the delay.
    FakeOllama::chatAnswer(R"({"text":"你好","sourceLang":"en","targetLang":"zh-Hans"})")(req, res);
  });
  auto r = call1("Request", request("r1"));
  EXPECT_TRUE(r) << r.error().text();
}

// A new key means a new revision, so a request running under the old key ends as stale and the
// translations made with it are dropped.
TEST_F(TranslationTest, AKeyChangeFailsTheRunningRequestAndDropsTheCache) {
  FakeDeepL deepl;
  // Installed before the first service call, so the profile added next is already handled by the
  // back end that talks to the fake.
  useRuntime({deepl.seam()});
  std::string d = addDeepL();
  ASSERT_TRUE(call("SetKey", {d, "k-123:fx"}));
  select(d);

  auto r = call1("Request", request("r1"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["text"], "你好");
  // The revision in the identity is 2: the profile was added at 1 and the key raised it.
  EXPECT_EQ((*r)["providerIdentity"], "deepl:" + d + ":2");
  EXPECT_EQ(deepl.last().get_header_value("Authorization"), "DeepL-Auth-Key k-123:fx");
  EXPECT_EQ((*call1("GetCached", query()))["found"], true);

  setHandler(deepl, &FakeDeepL::translate, [this](const httplib::Request&, httplib::Response& res) {
    latch.wait();
    res.status = 500;
  });
  // Another target language: not the cached translation, so the vendor is asked.
  json::Value second = request("r2");
  second["targetLang"] = "ja";
  auto pending = std::async(std::launch::async, [&] { return call1("Request", second); });
  latch.waitForWaiters(1);
  ASSERT_TRUE(call("SetKey", {d, "k-456:fx"}));
  // The changed key ends the request while its handler is still held, so the 500 is not what the
  // caller sees.
  EXPECT_EQ(code(pending.get()), "translation.stale");
  // The fake is local to this test and is destroyed before TearDown runs, so its handler has to be
  // let go here.
  latch.release();
  EXPECT_EQ(runtime().TEST_engine().TEST_cacheEntries(), 0u);
}

// A request can be prepared while its profile is selected and reach the provider step after it was
// deselected; this plays out that gap.
TEST_F(TranslationTest, ADeselectedDeepLProfileIsNotTranslated) {
  FakeDeepL deepl;
  useRuntime({deepl.seam()});
  std::string d = addDeepL();
  ASSERT_TRUE(call("SetKey", {d, "k-123:fx"}));
  select(d);
  // Built while the profile is still selected, so the input itself is good.
  auto in = translationInput(*rt, ctx(), "g1", "a1", vocab::TextHash(kSentence), "", "direct");
  ASSERT_TRUE(in);
  select("");
  // The engine's own call, as a queued work would make it after the selection changed.
  auto out = runtime().Translate(ctx(), *in);
  // The profile is still stored with its key and revision, so the missing selection alone refuses
  // the call before anything is sent.
  EXPECT_EQ(translate::errorCode(out.error()), "translation.stale");
  EXPECT_TRUE(deepl.requests.empty()) << "the vendor is never called";
}

// The handler is held far longer than the 300 ms limit, so it is the service's own time limit that
// ends the request and gives it its code.
TEST_F(TranslationTest, DeepLRequestsEndAtTheirLimit) {
  FakeDeepL deepl;
  useRuntime({deepl.seam()});
  limits.deepl = std::chrono::milliseconds(300);
  std::string d = addDeepL();
  ASSERT_TRUE(call("SetKey", {d, "k"}));
  select(d);
  setHandler(deepl, &FakeDeepL::translate, [this](const httplib::Request&, httplib::Response& res) {
    latch.wait();
    res.status = 500;
  });
  EXPECT_EQ(code(call1("Request", request("r1"))), "translation.timed_out");
  latch.release();
}

// ---- Connection tests ----

TEST_F(TranslationTest, ConnectionTest) {
  std::string o = addOllama();
  auto t = call1("Test", o);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)["code"], "ok");
  EXPECT_EQ((*t)["profileId"], o);
  // The answer names the revision it was made for, so the page can tell whether it still applies
  // to the profile.
  EXPECT_EQ((*t)["profileRevision"], 1);
  EXPECT_GT((*t)["checkedAt"].get<int64_t>(), 0);

  // The same server with another model name: it answers, but it does not offer this model.
  std::string missing = addOllama("mistral");
  EXPECT_EQ((*call1("Test", missing))["code"], "model_missing");
  EXPECT_EQ(code(call1("Test", "nope")), "translation.not_found");
  EXPECT_EQ(code(call1("Test", "a/b")), "translation.invalid");

  ollama.stop();
  t = call1("Test", o);
  ASSERT_TRUE(t) << "a server that is down is a code, not an error";
  EXPECT_EQ((*t)["code"], "unreachable");
}

// While one test is held in the provider's handler, a second one is refused at once and does not
// queue behind it.
TEST_F(TranslationTest, OneConnectionTestAtATime) {
  std::string o = addOllama();
  ollama.set("/api/version", [this](const httplib::Request&, httplib::Response& res) {
    // Holds the first test at its version request, so it is surely still running when the second
    // call comes.
    latch.wait();
    res.set_content(R"({"version":"0.5.7"})", "application/json");
  });
  auto first = std::async(std::launch::async, [&] { return call1("Test", o); });
  latch.waitForWaiters(1);
  EXPECT_EQ(code(call1("Test", o)), "translation.busy");
  latch.release();
  auto t = first.get();
  ASSERT_TRUE(t) << t.error().text();
  // The refused call did not disturb the one already running.
  EXPECT_EQ((*t)["code"], "ok");
}

TEST_F(TranslationTest, DeepLConnectionTest) {
  FakeDeepL deepl;
  useRuntime({deepl.seam()});
  std::string d = addDeepL();
  // No key is set yet. For a test that is a finding inside a normal answer, while a key that is
  // missing when reading one for translation is an error.
  EXPECT_EQ((*call1("Test", d))["code"], "missing_key");
  ASSERT_TRUE(call("SetKey", {d, "k-1"}));
  auto t = call1("Test", d);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)["code"], "ok") << "a profile that is not selected can be tested";
  EXPECT_EQ((*t)["profileRevision"], 2);

  // The key changes while the test runs: the answer belongs to an old revision.
  setHandler(deepl, &FakeDeepL::usage, [this](const httplib::Request&, httplib::Response& res) {
    latch.wait();
    // The provider answers normally, so the stale code below can come just from the key change.
    res.set_content(R"({"character_count":1,"character_limit":2})", "application/json");
  });
  auto pending = std::async(std::launch::async, [&] { return call1("Test", d); });
  latch.waitForWaiters(1);
  ASSERT_TRUE(call("SetKey", {d, "k-2"}));
  // Released after the key change has returned, so the answer reaches a profile that is already at
  // revision 3.
  latch.release();
  EXPECT_EQ(code(pending.get()), "translation.stale");
}

// ---- Answers of a back end that break the record rules ----

struct ScriptedBackend final : TranslationBackend {
  Result<translate::Profile> AddProfile(const Context&, const TranslationProfileInput&) override { return added; }
  void Cancel(const Context&, const std::string&) override {}
  void ClearCache(const Context&) override {}
  Error ClearKey(const Context&, const std::string&) override { return {}; }
  Result<TranslationCached> GetCached(const Context&, const translate::Input&) override { return cached; }
  Result<bool> HasKey(const Context&, const std::string&) override { return true; }
  Result<std::vector<translate::Profile>> Profiles(const Context&) override { return profiles; }
  Error RemoveProfile(const Context&, const std::string&) override { return {}; }
  // Unused by the scripted cases, which read answers through the other methods; it fails openly
  // should one call it.
  Result<TranslationResult> Request(const Context&, const translate::Input&) override { return newError("unused"); }
  Result<TranslationJob> RequestStatus(const Context&, const std::string&) override { return job; }
  Error SelectProfile(const Context&, const std::string&) override { return {}; }
  Error SetKey(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<TranslationStatus> Status(const Context&) override { return status; }
  Result<TranslationTestResult> Test(const Context&, const std::string&) override { return test; }

  translate::Profile added;
  TranslationCached cached;
  std::vector<translate::Profile> profiles;
  TranslationJob job;
  TranslationStatus status;
  TranslationTestResult test;
};

// Each case spoils one answer of an otherwise correct back end and expects the same code, so a
// check dropped from the service shows up under its case name.
TEST_F(TranslationTest, AnswersThatBreakTheRecordRulesAreInvalidOutput) {
  translate::Profile p{"p1", 1, "Local", "ollama", "", "http://127.0.0.1:11434", "llama3"};
  // GetCached builds its input from the settings before it reads the scripted answer, so a real
  // selected profile must be there.
  ASSERT_FALSE(rt->settings().ReplaceTranslationProfiles({p}, "p1"));
  auto fake = std::make_shared<ScriptedBackend>();
  // Placed in the slot before the first call, so the service finds it there and does not create a
  // back end of its own.
  rt->translation() = fake;
  // Puts back answers that the service accepts, so that one case's change does not leak into the
  // next.
  auto reset = [&] {
    fake->added = p;
    fake->cached = {};
    fake->profiles = {p};
    fake->job = {"j1", "queued", std::nullopt, std::nullopt};
    fake->status = {};
    fake->status.targetLang = "zh-Hans";
    fake->test = {"p1", 1, "ok", 1000};
  };
  // Valid for the input that GetCached builds, down to the empty request id, so the last row fails
  // for the missing flag and not for the result.
  TranslationResult good{"", "g1", "a1", vocab::TextHash(kSentence), "p1", 1, "你好", "en", "zh-Hans",
                         "ollama:p1:1", 5000, false};
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string method;
    json::Value args;
  };
  // Describes the same profile as p; the scripted answer then agrees with the input until a case
  // changes the model.
  json::Value addArgs = json::Value::array(
      {json::Value{{"name", "Local"}, {"kind", "ollama"}, {"endpoint", p.endpoint}, {"model", "llama3"}}});
  // The 21 profiles are copies with one id, but the count is checked before the ids. The job rows
  // show that the state decides which of result and error must be present.
  const Case cases[] = {
      {"status configured but not implemented", [&] { fake->status.configured = true; fake->status.implemented = false; }, "Status", json::Value::array()},
      {"status with a bad language", [&] { fake->status.targetLang = "??"; }, "Status", json::Value::array()},
      {"status with another scope", [&] { fake->status.cacheScope = "disk"; }, "Status", json::Value::array()},
      {"status with a foreign code", [&] { fake->status.reasonCode = "store.io"; }, "Status", json::Value::array()},
      {"status with a broken profile", [&] { fake->status.profile = translate::Profile{"p1", 0, "x", "ollama", "", p.endpoint, "m"}; }, "Status", json::Value::array()},
      {"two profiles with one id", [&] { fake->profiles = {p, p}; }, "Profiles", json::Value::array()},
      {"21 profiles", [&] { fake->profiles.assign(21, p); }, "Profiles", json::Value::array()},
      {"added profile differs", [&] { fake->added.model = "other"; }, "AddProfile", addArgs},
      {"test of another profile", [&] { fake->test.profileId = "p2"; }, "Test", json::Value::array({"p1"})},
      {"test with an unknown code", [&] { fake->test.code = "maybe"; }, "Test", json::Value::array({"p1"})},
      {"test with revision 0", [&] { fake->test.profileRevision = 0; }, "Test", json::Value::array({"p1"})},
      {"job of another id", [&] { fake->job.requestId = "j2"; }, "RequestStatus", json::Value::array({"j1"})},
      {"queued job with an error", [&] { fake->job.error = TranslationFailure{"translation.failed", "x"}; }, "RequestStatus", json::Value::array({"j1"})},
      {"failed job without error", [&] { fake->job.state = "failed"; }, "RequestStatus", json::Value::array({"j1"})},
      {"failed job with a foreign code", [&] { fake->job.state = "failed"; fake->job.error = TranslationFailure{"store.io", "x"}; }, "RequestStatus", json::Value::array({"j1"})},
      {"completed job without result", [&] { fake->job.state = "completed"; }, "RequestStatus", json::Value::array({"j1"})},
      {"unknown state", [&] { fake->job.state = "paused"; }, "RequestStatus", json::Value::array({"j1"})},
      {"found without result", [&] { fake->cached.found = true; }, "GetCached", json::Value::array({query()})},
      {"result without found", [&] { fake->cached.result = good; }, "GetCached", json::Value::array({query()})},
  };
  for (const auto& c : cases) {
    reset();
    c.script();
    EXPECT_EQ(code(call(c.method, c.args)), "translation.invalid_output") << c.name;
  }
  // The failed job's message is rebuilt from the catalog.
  reset();
  fake->job.state = "failed";
  // The code is acceptable here, in contrast to the foreign one in the table, so the job is
  // returned and its message can be compared.
  fake->job.error = TranslationFailure{"translation.auth", "whatever the back end said"};
  auto job = call1("RequestStatus", "j1");
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["error"]["message"], apperr::Parse(publicError("translation.auth")).Message);
}

// Closes the runtime while a request is held at the provider: the open request must end as
// cancelled and later calls must be refused.
TEST_F(TranslationTest, ClosingRuntimeRefusesAndEndsRequests) {
  std::string o = addOllama();
  select(o);
  ollama.set("/api/chat", [this](const httplib::Request&, httplib::Response& res) {
    latch.wait();
    res.status = 500;
  });
  std::promise<Result<json::Value>> done;
  std::thread t([&] {
    // Calls the method straight from the table and not through call(), so this request runs
    // without a pass of the gate. The object already exists, because adding the profile built it.
    for (const auto& m : object->methods) {
      if (m.name == "Request") done.set_value(m.fn(rt->context(), json::Value::array({request("r1")})));
    }
  });
  latch.waitForWaiters(1);
  // Closing runs in its own thread, so the test can wait for the request's answer meanwhile.
  std::thread closer([&] { (void)rt->Close(); });
  auto r = done.get_future().get();
  closer.join();
  t.join();
  // The latch is still closed, so the request was ended by the shutdown and not by an answer of
  // the provider.
  EXPECT_EQ(code(r), "translation.cancelled");
  // The first method is AddProfile, for which an empty array would be invalid. The runtime is
  // looked at before the arguments, so the answer is "translation.unavailable".
  EXPECT_EQ(code(object->methods[0].fn(rt->context(), json::Value::array())), "translation.unavailable");
  latch.release();
}

}  // namespace
}  // namespace dovira::service
