// Word-meaning requests through the engine's cache at its 50 MiB budget, beside npm lru-cache at
// the same byte budget under node fed the same key sequence (read the ratio, not the absolute
// numbers).
//
//   BM_MeaningSequence  200,000 `MeaningEngine::Request` calls over 48,000 selections drawn with
//                       a skewed (Zipf 0.9) distribution; a miss calls a completion that answers
//                       at once with a meaning and usage of 450–2,650 bytes together, so the
//                       34,100 selections the sequence touches do not all fit the budget. hits / misses are counted from `CacheHit`;
//                       per_request is the whole sequence over its length. Each iteration
//                       starts with a fresh engine.
//   BM_MeaningHit       requests for 1,024 selections already cached, round robin (hits only).
//
//   wordmeaning_bench [--benchmark_...]
//   node bench/wordmeaning/node/peer.mjs KEYS_FILE    (after `npm ci` in that folder)
//
// KEYS_FILE (DOVIRA_BENCH_KEYS, default /tmp/dovira-wordmeaning-keys.tsv) is written at start:
// one request a line, "cache key<TAB>meaning bytes<TAB>usage bytes". The engine and lru-cache
// size an entry alike (key + meaning + usage + 512), so both must report the same hits and misses.
//
// The engine keeps at most 1,024 tickets and keeps an ended one for ten minutes: the engine runs
// on a fake clock moved on by ten minutes after every 1,000 requests, so the next request's sweep
// drops the ended tickets (200 moves are about 33 hours, far inside the 30-day cache life).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "vocab/identity.h"
#include "wordmeaning/engine.h"

namespace {

using namespace dovira;
using namespace dovira::wordmeaning;

constexpr int kSentences = 1200;
constexpr int kWords = 40;  // selectable tokens per sentence
constexpr int kSelections = kSentences * kWords;
constexpr int kRequests = 200'000;
constexpr int kBatch = 1000;  // requests between clock moves, under the ticket cap
constexpr double kSkew = 0.9;

const std::string kIdentity(64, 'a');

int meaningBytes(int i) { return 300 + static_cast<int>((int64_t{i} * 7919) % 1500); }
int usageBytes(int i) { return 150 + static_cast<int>((int64_t{i} * 104729) % 700); }

struct Corpus {
  std::vector<MeaningInput> inputs;  // one per selection, without a request id
  std::vector<std::string> keys;
  std::vector<int> sequence;  // selection indexes, in request order
  std::string error;

  Corpus() {
    inputs.reserve(kSelections);
    for (int k = 0; k < kSentences; ++k) {
      std::string text = "s" + std::to_string(k);
      for (int w = 1; w <= kWords; ++w) text += " w" + std::to_string(w);
      text += ".";
      std::string hash = vocab::TextHash(text);
      for (int w = 1; w <= kWords; ++w) {
        MeaningInput in;
        in.Selection = {text, hash, "en", "zh-Hans", 1, 1, w, w + 1};
        auto surface = ValidateMeaningSelection(in.Selection);
        auto key = MeaningCacheKey(kIdentity, in.Selection);
        if (!surface || !key) {
          error = "selection refused: " + (surface ? key.error() : surface.error()).text();
          return;
        }
        in.Surface = *surface;
        in.SegmentID = "seg-" + std::to_string(inputs.size());
        in.CheckedAttemptID = "att-1";
        in.ProviderIdentity = kIdentity;
        inputs.push_back(std::move(in));
        keys.push_back(*key);
      }
    }
    // Zipf over the selections, shuffled so that popularity does not follow the sentence order.
    std::mt19937_64 rng(38);
    std::vector<int> rank(kSelections);
    for (int i = 0; i < kSelections; ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), rng);
    std::vector<double> cdf(kSelections);
    double sum = 0;
    for (int i = 0; i < kSelections; ++i) cdf[i] = sum += 1.0 / std::pow(i + 1, kSkew);
    std::uniform_real_distribution<double> u(0, sum);
    sequence.reserve(kRequests);
    for (int n = 0; n < kRequests; ++n) {
      size_t r = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
      sequence.push_back(rank[std::min<size_t>(r, kSelections - 1)]);
    }
    const char* path = std::getenv("DOVIRA_BENCH_KEYS");
    std::ofstream out(path && *path ? path : "/tmp/dovira-wordmeaning-keys.tsv");
    for (int i : sequence) out << keys[i] << '\t' << meaningBytes(i) << '\t' << usageBytes(i) << '\n';
    if (!out) error = "the key file could not be written";
  }
};

const Corpus& corpus() {
  static Corpus c;
  return c;
}

// A provider that answers at once; the sizes follow the selection (its index is in SegmentID).
MeaningComplete instant() {
  return [](const Context&, const MeaningInput& in, const ai::Prompt&) -> Result<std::string> {
    int i = std::stoi(in.SegmentID.substr(4));
    return R"({"meaning":")" + std::string(meaningBytes(i), 'm') + R"(","usage":")" + std::string(usageBytes(i), 'u') +
           R"("})";
  };
}

struct Bench {
  FakeClock clock{1'800'000'000'000};
  Context root = Context::background().withCancel();
  MeaningEngine engine{root, config()};
  uint64_t next = 0;

  MeaningEngineConfig config() {
    MeaningEngineConfig c;
    c.Complete = instant();
    c.Now = &clock;
    return c;
  }

  Result<MeaningResult> request(int selection) {
    if (next && next % kBatch == 0) clock.advance(kMeaningTicketLifeMs);
    MeaningInput in = corpus().inputs[selection];
    in.RequestID = "req-" + std::to_string(next++);
    return engine.Request(Context::background(), in);
  }
};

void BM_MeaningSequence(benchmark::State& state) {
  if (!corpus().error.empty()) {
    state.SkipWithError(corpus().error.c_str());
    return;
  }
  int64_t hits = 0, misses = 0, entries = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    hits = misses = 0;
    state.ResumeTiming();
    for (int i : corpus().sequence) {
      auto r = b->request(i);
      if (!r) {
        state.SkipWithError(("request failed: " + r.error().text()).c_str());
        return;
      }
      (r->CacheHit ? hits : misses)++;
    }
    state.PauseTiming();
    auto s = b->engine.stats();
    entries = static_cast<int64_t>(s.cacheEntries);
    bytes = s.cacheBytes;
    b.reset();
    state.ResumeTiming();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["misses"] = static_cast<double>(misses);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["per_request"] = benchmark::Counter(
      kRequests, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MeaningSequence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_MeaningHit(benchmark::State& state) {
  if (!corpus().error.empty()) {
    state.SkipWithError(corpus().error.c_str());
    return;
  }
  Bench b;
  constexpr int kHot = 1024;
  for (int i = 0; i < kHot; ++i) {
    if (!b.request(i)) {
      state.SkipWithError("filling the cache failed");
      return;
    }
  }
  int i = 0;
  for (auto _ : state) {
    auto r = b.request(i++ % kHot);
    if (!r || !r->CacheHit) {
      state.SkipWithError("a cached meaning went missing");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MeaningHit)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
