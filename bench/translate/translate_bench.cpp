// Cache hits of the translation engine and of the bound Translation.GetCached, each side by side
// with its peer: a prepared point query on an in-memory SQLite table holding the same 1,024
// results (read the ratios, not the absolute numbers).
//
//   BM_EngineGetCached    the engine's GetCached over 1,024 cached results, round robin
//   BM_BoundGetCached     Translation.GetCached as the bridge calls it (arguments decoded, the
//                         sentence, attempt and profile read again from the learning database,
//                         the cached result checked and turned into its page record)
//   BM_SqlitePointQuery   SELECT of one result by its cache key from a 1,024-row table
//   BM_DeepLRoundTrip     one DeepL translation through our client and a loopback TLS fake
//   BM_CurlDeepL          `curl` posting the same request 1,000 times over one kept-alive
//                         connection to the same fake (per_request: seconds a request)
//
//   translate_bench [--benchmark_...]   (DOVIRA_TEST_TMP picks the folder for the data directory)
//
// The caches are filled once, outside the timing: the engine's through a translator that answers
// at once, the bound object's through 1,024 real requests to a loopback Ollama fake.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "service/runtime_testutil.h"
#include "service/translation_runtime.h"
#include "service/translation_service.h"
#include "store/attempts.h"
#include "store/sources.h"
#include "translate/deepl.h"
#include "translate/engine.h"
#include "translate/test_fakes.h"
#include "vocab/identity.h"

namespace {

using namespace dovira;
constexpr int kEntries = 1024;

class InstantTranslator : public translate::Translator {
 public:
  Result<translate::Output> Translate(const Context&, const translate::Input& in) override {
    return translate::Output{"译文 " + in.Text, in.Identity.SourceLang, in.Identity.TargetLang, "ollama:o1:1"};
  }
};

translate::Input engineInput(int n) {
  translate::Input in;
  in.SegmentID = "seg" + std::to_string(n);
  in.AttemptID = "att" + std::to_string(n);
  in.RequestID = "req" + std::to_string(n);
  in.Text = "Sentence number " + std::to_string(n) + " of the practice source.";
  translate::Identity& id = in.Identity;
  id.Profile = {"o1", 1, "Local", "ollama", "", "http://127.0.0.1:11434", "llama3"};
  id.SourceLang = "en";
  id.TargetLang = "zh-Hans";
  char hash[65];
  std::snprintf(hash, sizeof hash, "%064x", n);
  id.SourceHash = hash;
  return in;
}

void BM_EngineGetCached(benchmark::State& state) {
  InstantTranslator t;
  Context root = Context::background().withCancel();
  translate::Engine engine(root, t);
  std::vector<translate::Input> inputs;
  for (int i = 0; i < kEntries; ++i) {
    inputs.push_back(engineInput(i));
    if (!engine.Request(Context::background(), inputs.back())) {
      state.SkipWithError("filling the cache failed");
      return;
    }
  }
  if (engine.TEST_cacheEntries() != kEntries) {
    state.SkipWithError("the cache does not hold every result");
    return;
  }
  size_t i = 0, misses = 0;
  for (auto _ : state) {
    auto r = engine.GetCached(inputs[i++ % kEntries]);
    if (!r) ++misses;
    benchmark::DoNotOptimize(r);
  }
  if (misses) state.SkipWithError("a cached result went missing");
}
BENCHMARK(BM_EngineGetCached);

// The peer: the same results as rows keyed by their cache keys, one prepared statement.
void BM_SqlitePointQuery(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE cache(key TEXT PRIMARY KEY, text TEXT NOT NULL, source_lang TEXT NOT NULL, "
               "target_lang TEXT NOT NULL, provider TEXT NOT NULL, generated_at INTEGER NOT NULL, used INTEGER "
               "NOT NULL) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO cache VALUES(?,?,?,?,?,?,?)", -1, &put, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < kEntries; ++i) {
    translate::Input in = engineInput(i);
    auto key = translate::CacheKey(in.Identity);
    if (!key) {
      state.SkipWithError("no cache key");
      return;
    }
    keys.push_back(*key);
    std::string text = "译文 " + in.Text;
    sqlite3_bind_text(put, 1, key->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 3, "en", -1, SQLITE_STATIC);
    sqlite3_bind_text(put, 4, "zh-Hans", -1, SQLITE_STATIC);
    sqlite3_bind_text(put, 5, "ollama:o1:1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(put, 6, 1700000000000 + i);
    sqlite3_bind_int64(put, 7, 1700000000000 + i);
    sqlite3_step(put);
    sqlite3_reset(put);
  }
  sqlite3_finalize(put);
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT text, source_lang, target_lang, provider, generated_at FROM cache WHERE key = ?", -1,
                     &get, nullptr);
  size_t i = 0, misses = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % kEntries];
    sqlite3_bind_text(get, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(get) == SQLITE_ROW) {
      // Copied out, as a cache hit hands its caller its own copy.
      translate::TranslationResult r;
      r.Output.Text = reinterpret_cast<const char*>(sqlite3_column_text(get, 0));
      r.Output.SourceLang = reinterpret_cast<const char*>(sqlite3_column_text(get, 1));
      r.Output.TargetLang = reinterpret_cast<const char*>(sqlite3_column_text(get, 2));
      r.Output.ProviderIdentity = reinterpret_cast<const char*>(sqlite3_column_text(get, 3));
      r.GeneratedAt = sqlite3_column_int64(get, 4);
      r.CacheHit = true;
      benchmark::DoNotOptimize(r);
    } else {
      ++misses;
    }
    sqlite3_reset(get);
  }
  sqlite3_finalize(get);
  sqlite3_close(db);
  if (misses) state.SkipWithError("a row went missing");
}
BENCHMARK(BM_SqlitePointQuery);

// A runtime over a fresh data directory with one ready source of 1,024 checked sentences, an
// Ollama profile at a loopback fake, and every sentence translated once.
struct BoundSetup {
  std::string root;
  service::testing::Fakes fakes;
  translate::testing::FakeOllama ollama;
  std::shared_ptr<service::Runtime> rt;
  std::optional<service::ServiceObject> object;
  std::vector<json::Value> queries;
  std::string error;

  Result<json::Value> call(const std::string& method, const json::Value& arg) {
    for (const auto& m : object->methods) {
      if (m.name != method) continue;
      auto pass = rt->enter();
      if (!pass) return pass.error();
      json::Value args = json::Value::array();
      args.push_back(arg);
      return m.fn(rt->context(), args);
    }
    return newError("no method " + method);
  }

  BoundSetup() {
    root = service::testing::freshDir("translate-bench");
    service::RuntimeOptions o;
    o.root = root;
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    fakes.wire(o);
    auto r = service::OpenRuntime(o);
    if (!r) {
      error = r.error().text();
      return;
    }
    rt = *r;
    const Context& ctx = rt->context();
    store::Source s;
    s.ID = "src1";
    s.Kind = "local";
    s.Title = "Bench";
    s.Language = "en";
    s.AudioPath = "/a.ogg";
    s.AudioFormat = "ogg";
    s.TranscriptOrigin = "file";
    s.Status = "ready";
    if (auto e = store::PutSource(ctx, rt->store(), s)) {
      error = e.text();
      return;
    }
    std::vector<store::Segment> segments;
    for (int i = 0; i < kEntries; ++i) {
      std::string text = "Sentence number " + std::to_string(i) + " of the practice source.";
      segments.push_back(store::Segment{"g" + std::to_string(i), "src1", text, i, int64_t{i} * 1000,
                                        int64_t{i} * 1000 + 800, std::nullopt, std::nullopt, false});
    }
    if (auto e = store::PutSegments(ctx, rt->store(), segments)) {
      error = e.text();
      return;
    }
    for (const auto& g : segments) {
      store::Attempt a;
      a.ID = "a" + g.ID;
      a.SegmentID = g.ID;
      a.Mode = "full";
      a.Input = "typed";
      a.Rate = 1;
      a.SuggestedGrade = 3;
      a.FinalGrade = 3;
      a.CreatedAt = 1000;
      a.SegmentTextHash = vocab::TextHash(g.Text);
      a.SegmentTextHashVersion = 1;
      if (auto e = store::CreateAttempt(ctx, rt->store(), a, {})) {
        error = e.text();
        return;
      }
      queries.push_back({{"segmentId", g.ID}, {"checkedAttemptId", a.ID}, {"sourceTextHash", *a.SegmentTextHash}});
    }
    rt->translation() = service::newTranslationRuntime(*rt, {});
    object = service::TranslationObject(*rt, service::TranslationLimits{});
    json::Value profile = {{"name", "Local"}, {"kind", "ollama"},
                           {"endpoint", "http://127.0.0.1:" + std::to_string(ollama.port)}, {"model", "llama3"}};
    auto p = call("AddProfile", profile);
    if (!p) {
      error = p.error().text();
      return;
    }
    if (auto sel = call("SelectProfile", (*p)["id"]); !sel) {
      error = sel.error().text();
      return;
    }
    for (size_t i = 0; i < queries.size(); ++i) {
      json::Value q = queries[i];
      q["requestId"] = "r" + std::to_string(i);
      auto t = call("Request", q);
      if (!t) {
        error = "request " + std::to_string(i) + ": " + t.error().text();
        return;
      }
    }
  }
  ~BoundSetup() {
    if (rt) (void)rt->Close();
    rt.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_BoundGetCached(benchmark::State& state) {
  BoundSetup b;
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  size_t i = 0, misses = 0;
  for (auto _ : state) {
    auto r = b.call("GetCached", b.queries[i++ % kEntries]);
    if (!r || !(*r)["found"].get<bool>()) ++misses;
    benchmark::DoNotOptimize(r);
  }
  if (misses) state.SkipWithError("a cached result went missing");
}
BENCHMARK(BM_BoundGetCached);

// DeepL round trips through our client against the loopback TLS fake, one per iteration.
void BM_DeepLRoundTrip(benchmark::State& state) {
  translate::testing::FakeDeepL fake;
  translate::DeepL client([](const translate::Profile&) -> Result<std::string> { return std::string("k3y:fx"); },
                          fake.seam());
  translate::Input in = engineInput(0);
  in.Identity.Profile = {"d1", 2, "DeepL", "deepl", "free", std::string(translate::kDeepLFreeEndpoint), ""};
  for (auto _ : state) {
    auto out = client.Translate(Context::background(), in);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DeepLRoundTrip)->Iterations(1000)->UseRealTime();

// The peer: one curl process posting the same request 1,000 times over one kept-alive
// connection (every URL given reuses it); the time is per request, start-up included.
void BM_CurlDeepL(benchmark::State& state) {
  translate::testing::FakeDeepL fake;
  const std::string host = translate::testing::host(translate::kDeepLFreeEndpoint);
  std::string cmd = "curl -sS --cacert '" + translate::testing::certs().ca + "' --connect-to " + host +
                    ":443:127.0.0.1:" + std::to_string(fake.port) +
                    " -H 'Authorization: DeepL-Auth-Key k3y:fx' -H 'Content-Type: application/json'"
                    " -H 'Accept: application/json' -H 'Accept-Encoding: gzip'"
                    " -d '{\"source_lang\":\"EN\",\"target_lang\":\"ZH-HANS\",\"text\":[\"Sentence number 0 of the"
                    " practice source.\"]}'";
  for (int i = 0; i < 1000; ++i) cmd += " " + std::string(translate::kDeepLFreeEndpoint);
  cmd += " >/dev/null";  // every answer, not only the first URL's
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.counters["per_request"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
  if (fake.requests.size() != 1000 * state.iterations()) state.SkipWithError("curl sent a wrong number of requests");
}
BENCHMARK(BM_CurlDeepL)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
