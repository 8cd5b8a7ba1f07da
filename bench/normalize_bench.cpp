// Normalization of about 1 MB of English text, in tokens per second, beside two peers on the same
// bytes: ICU's NFKC plus case folding of the whole text (the Unicode work alone, no tokens) and a
// plain split at blanks (the floor of any tokenizer).
#include <benchmark/benchmark.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <vector>

#include "practice/normalize.h"
#include "vocab/identity.h"

namespace {

using dovira::practice::NormalizeFlags;

// Dictation-like English: short sentences with contractions, numbers, British spellings, curly
// quotes and dashes, made by a fixed pseudo-random walk so that every run reads the same text.
const std::string& corpus() {
  static const std::string text = [] {
    const char* words[] = {
        "the",     "a",       "people",  "said",   "that",    "we",       "could", "never",  "go",
        "back",    "to",      "colour",  "centre", "of",      "town",     "and",   "I'm",    "sure",
        "don't",   "it's",    "weren't", "they",   "would",   "travelled", "far",  "every",  "morning",
        "between", "houses",  "quickly", "because", "weather", "changes",  "in",   "London", "summer",
        "theatre", "friends", "wanted",  "more",   "time",    "for",      "music", "you'll", "find",
        "it",      "easier",  "than",    "before", "doesn't", "matter",   "which", "road",   "neighbour",
        "organised", "market", "Saturday", "nobody", "knew",   "answer",   "was",   "simply", "yes"};
    const char* numbers[] = {"3", "12", "1,000", "21", "2.5", "1990", "42", "007", "7-8"};
    const char* ends[] = {".", "?", "!", ",", ".", "."};
    std::string out;
    out.reserve(1 << 20);
    uint64_t state = 88172645463325252ull;
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    while (out.size() < (1u << 20)) {
      int len = 5 + static_cast<int>(next() % 12);
      for (int w = 0; w < len; ++w) {
        if (w > 0) out += ' ';
        uint64_t r = next() % 100;
        if (r < 5) {
          out += numbers[next() % std::size(numbers)];
        } else if (r < 7) {
          out += "\u201c";
          out += words[next() % std::size(words)];
          out += "\u201d";
        } else if (r < 8) {
          out += "don\u2019t";
        } else if (r < 9) {
          out += "\u2014";
        } else {
          std::string word = words[next() % std::size(words)];
          if (w == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
          out += word;
        }
      }
      out += ends[next() % std::size(ends)];
      out += ' ';
    }
    return out;
  }();
  return text;
}

void run(benchmark::State& state, const NormalizeFlags& flags) {
  const std::string& text = corpus();
  size_t tokens = 0;
  for (auto _ : state) {
    auto t = dovira::practice::NormalizeTokens(text, flags);
    tokens += t.size();
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// Grading with the default settings: numbers and British spellings on, contractions off.
void BM_NormalizeGrading(benchmark::State& state) {
  run(state, {.foldCase = true, .dropPunctuation = true, .nfkc = true, .numbers = true, .british = true});
}
BENCHMARK(BM_NormalizeGrading)->Unit(benchmark::kMillisecond);

void BM_NormalizeAllFlags(benchmark::State& state) {
  run(state, {true, true, true, true, true, true});
}
BENCHMARK(BM_NormalizeAllFlags)->Unit(benchmark::kMillisecond);

// The lexical-token flags: punctuation dropped and NFKC only.
void BM_NormalizeLexicalFlags(benchmark::State& state) {
  run(state, {.dropPunctuation = true, .nfkc = true});
}
BENCHMARK(BM_NormalizeLexicalFlags)->Unit(benchmark::kMillisecond);

void BM_Lexical(benchmark::State& state) {
  const std::string& text = corpus();
  size_t tokens = 0;
  for (auto _ : state) {
    auto l = dovira::vocab::Lexical(text);
    tokens += l->Tokens.size();
    benchmark::DoNotOptimize(l->Tokens.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Lexical)->Unit(benchmark::kMillisecond);

// Peer: ICU's NFKC and full case folding over the whole text at once.
void BM_PeerIcuNfkcFold(benchmark::State& state) {
  const std::string& text = corpus();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  for (auto _ : state) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString n = nfkc->normalize(u, status);
    n.foldCase();
    std::string out;
    n.toUTF8String(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PeerIcuNfkcFold)->Unit(benchmark::kMillisecond);

// Peer: words cut at blanks and copied out, nothing else.
void BM_PeerSplitAtBlanks(benchmark::State& state) {
  const std::string& text = corpus();
  size_t tokens = 0;
  for (auto _ : state) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') ++i;
      size_t j = i;
      while (j < text.size() && text[j] != ' ') ++j;
      if (j > i) words.emplace_back(text, i, j - i);
      i = j;
    }
    tokens += words.size();
    benchmark::DoNotOptimize(words.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeerSplitAtBlanks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
