// Grading speed. `Analyze` runs on an expected sentence and a typed answer with mistakes of
// every kind (misspellings, sound-alike words, split and joined words, missing and extra
// words); its peer is the normalization of the same two texts alone, the floor that any
// grading pays, so the ratio is the cost of alignment and classification. The dictionary
// decode (gunzip, checks, offset table) runs beside plain gunzip of the same embedded data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmudict/dictionary.h"
#include "embed/cmudict_data.h"
#include "practice/analyze.h"

namespace {

using dovira::practice::NormalizeFlags;

constexpr NormalizeFlags kGrading{.foldCase = true,
                                  .dropPunctuation = true,
                                  .nfkc = true,
                                  .numbers = true,
                                  .british = true,
                                  .contractions = false};

struct Pair {
  std::string expected;
  std::string typed;
};

// An expected sentence of `tokens` words and an answer with about one mistake in four words,
// made by a fixed pseudo-random walk. Extra and split words only follow a missing one, so the
// answer never has more words than the sentence (128 stays within the token budget).
Pair sentencePair(int tokens) {
  static const char* words[] = {"the",     "people", "said",    "that",   "we",     "could",   "never",
                                "go",      "back",   "to",      "there",  "centre", "of",      "town",
                                "and",     "sure",   "every",   "day",    "they",   "would",   "travel",
                                "far",     "into",   "morning", "between", "houses", "quickly", "because",
                                "weather", "changes", "in",     "summer", "friends", "wanted", "more",
                                "time",    "for",    "music",   "receive", "find",   "it",      "easier"};
  uint64_t state = 88172645463325252ull + static_cast<uint64_t>(tokens);
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  Pair p;
  int missing = 0;
  for (int i = 0; i < tokens; ++i) {
    const std::string w = words[next() % std::size(words)];
    if (i > 0) p.expected += ' ';
    p.expected += i == 0 ? std::string(1, static_cast<char>(w[0] - 32)) + w.substr(1) : w;
    if (!p.typed.empty()) p.typed += ' ';
    uint64_t pick = next() % 16;
    if ((pick == 2 || pick == 3) && missing == 0) pick = 15;
    switch (pick) {
      case 0:  // misspelt
        p.typed += w.size() > 2 ? w.substr(0, w.size() - 2) + w.back() + w[w.size() - 2] : w + "e";
        break;
      case 1:  // missing
        ++missing;
        break;
      case 2:  // extra
        --missing;
        p.typed += w + " uh";
        break;
      case 3:  // split
        --missing;
        p.typed += w.size() > 3 ? w.substr(0, 2) + " " + w.substr(2) : w + " " + w;
        break;
      default:
        p.typed += w == "there" ? "their" : w == "to" ? "two" : w;
    }
  }
  p.expected += '.';
  return p;
}

void BM_Analyze(benchmark::State& state) {
  const Pair p = sentencePair(static_cast<int>(state.range(0)));
  const dovira::practice::WordStatsTable stats;
  for (auto _ : state) {
    auto a = dovira::practice::Analyze(p.expected, p.typed, stats, kGrading);
    if (!a.ok()) state.SkipWithError(a.error().text().c_str());
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Analyze)->Arg(10)->Arg(40)->Arg(128);

// Peer: the normalization of both texts, without alignment or classification.
void BM_NormalizeBothPeer(benchmark::State& state) {
  const Pair p = sentencePair(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto e = dovira::practice::NormalizeTokens(p.expected, kGrading);
    auto g = dovira::practice::NormalizeTokens(p.typed, kGrading);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NormalizeBothPeer)->Arg(10)->Arg(40)->Arg(128);

// What the first call of Pronunciations, SameSound or NearSound pays once.
void BM_DictionaryFirstUseDecode(benchmark::State& state) {
  const std::string_view gz = dovira::embed::cmudict_data()[0].data;
  for (auto _ : state) {
    auto d = dovira::cmudict::decodeEmbedded(gz);
    if (!d.ok()) state.SkipWithError(d.error().text().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(gz.size()));
}
BENCHMARK(BM_DictionaryFirstUseDecode)->Unit(benchmark::kMillisecond);

// Peer: inflating the same data, nothing more.
void BM_GunzipPeer(benchmark::State& state) {
  const std::string_view gz = dovira::embed::cmudict_data()[0].data;
  for (auto _ : state) {
    auto raw = dovira::cmudict::gunzip(gz);
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(gz.size()));
}
BENCHMARK(BM_GunzipPeer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
