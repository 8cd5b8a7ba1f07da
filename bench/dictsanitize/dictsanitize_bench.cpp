// Definition sanitiser throughput, side by side with npm `sanitize-html` (the same 32 kept
// tags, no attributes, the same dropped elements), and the tokenizer alone side by side with
// `parse5-sax-parser`, on the same files in one run.
//
//   dictsanitize_bench [--benchmark_filter=...]   (peers need `npm ci` in bench/dictsanitize/node;
//                                                 DOVIRA_BENCH_NO_PEERS=1 skips them)
//
// The corpus is Debian's HTML documentation (/usr/share/doc/**/*.html), each file cut to the
// sanitiser's 1 MiB input limit and copied into the build tree. Our numbers come from Google
// Benchmark; the peers time themselves in one node process (startup excluded), and a ratio
// table closes the run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictsanitize/sanitize.h"
#include "dictsanitize/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using namespace dovira;

// Measures the definition sanitizer and its tokenizer over one HTML corpus, then sets both beside
// JavaScript peers run on the same files. corpus() gathers the files once and keeps the texts in
// memory for the benchmarks here and the paths of the copies for the peers. Collector prints
// results as the console reporter does and also stores the seconds per pass under the benchmark's
// name. main runs the benchmarks first and the peers after them, then joins the two sets of
// results by name in a table.
constexpr size_t kMaxFile = 1048576;

// paths[i] is the copy on disk of texts[i], and bytes is the sum of the text sizes, the base of
// the MB/s figures.
struct Corpus {
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  size_t bytes = 0;
};

Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code forms do not throw: a missing folder gives an empty corpus, and an error in
    // the walk ends it with the files found so far.
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc", ec); !ec && it != fs::end(it); it.increment(ec)) {
      const fs::path& p = it->path();
      if (it->is_regular_file(ec) && (p.extension() == ".html" || p.extension() == ".htm")) found.push_back(p);
    }
    // Directory order is unspecified; sorting gives the same files the same numbers in each run.
    std::sort(found.begin(), found.end());
    fs::create_directories(DOVIRA_BENCH_CORPUS_DIR);
    int i = 0;
    for (const fs::path& p : found) {
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.empty()) continue;
      if (text.size() > kMaxFile) text.resize(kMaxFile);
      std::string dest = std::string(DOVIRA_BENCH_CORPUS_DIR) + "/" + std::to_string(i++) + ".html";
      // The temporary stream closes at the end of this statement, so the copy is complete on disk
      // before node reads it.
      std::ofstream(dest, std::ios::binary) << text;
      c.paths.push_back(dest);
      // Has to come before the move below, after which the size of text is no longer known.
      c.bytes += text.size();
      c.texts.push_back(std::move(text));
    }
    return c;
  }();
  return c;
}

void BM_Sanitize(benchmark::State& state) {
  const Context ctx = Context::background();
  for (auto _ : state) {
    for (const auto& t : corpus().texts) {
      auto r = dictsanitize::Sanitize(ctx, t, {});
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus().bytes));
}

void BM_Tokenize(benchmark::State& state) {
  size_t tokens = 0;
  for (auto _ : state) {
    // Reset for each pass, so the counter reports the tokens of one pass and not the sum over the
    // iterations.
    tokens = 0;
    for (const auto& t : corpus().texts) {
      dictsanitize::Tokenizer tz(t);
      dictsanitize::Token tok;
      while (!tz.next(tok)) ++tokens;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus().bytes));
  state.counters["tokens"] = static_cast<double>(tokens);
}

// MinTime also adds "/min_time:2.000" to the benchmark's name, and main looks the results up under
// that full name.
BENCHMARK(BM_Sanitize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Leaves out aggregate rows and failed runs. A benchmark without an entry here gets no row
      // in the final table.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    // Without this call the usual console output would be lost.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// Returns what the peers print, or an empty string if node could not be run or ended with an
// error, so partial output is not used.
std::string runPeers(double minSeconds) {
  std::string cmd = "cd '" + std::string(DOVIRA_BENCH_NODE_DIR) + "' && node peers.mjs " + std::to_string(minSeconds);
  for (const auto& p : corpus().paths) cmd += " '" + p + "'";
  std::string out;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (pclose(pipe) != 0) out.clear();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Builds the corpus before the benchmarks start, which keeps reading and copying the files out
  // of the first timed pass.
  const Corpus& c = corpus();
  std::cout << "corpus: " << c.texts.size() << " HTML files, " << c.bytes << " bytes (" << DOVIRA_BENCH_CORPUS_DIR
            << ")\n";
  if (c.texts.empty()) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  // Being set is enough, whatever the value.
  if (std::getenv("DOVIRA_BENCH_NO_PEERS")) return 0;
  if (!fs::exists(std::string(DOVIRA_BENCH_NODE_DIR) + "/node_modules")) {
    std::cout << "\npeers skipped: run `npm ci` in " << DOVIRA_BENCH_NODE_DIR << "\n";
    return 0;
  }
  // The last argument turns off exceptions, so bad or empty output comes back as a discarded
  // value.
  nlohmann::json peers = nlohmann::json::parse(runPeers(2.0), nullptr, false);
  if (peers.is_discarded() || !peers.is_object()) {
    std::cout << "\npeers failed to run (node peers.mjs)\n";
    return 1;
  }
  std::cout << "\nwork      ours (ms/pass, MB/s)      peer                 (ms/pass, MB/s)    peer/ours time\n";
  // Skips the row if either side has no result, as happens when a filter leaves a benchmark out.
  // For a corpus of 50 MB, 0.25 s for ours and 1 s for the peer print as 200 MB/s, 50 MB/s and
  // 4.00x, so a ratio above 1 means the peer is slower.
  auto row = [&](const char* work, const char* ours, const char* peerName) {
    if (!collector.seconds.count(ours) || !peers.contains(work)) return;
    double o = collector.seconds[ours];
    double p = peers[work]["secondsPerPass"].get<double>();
    double mb = static_cast<double>(c.bytes) / 1e6;
    std::printf("%-8s  %8.1f ms %8.1f MB/s    %-18s %8.1f ms %8.1f MB/s    %6.2fx\n", work, o * 1e3, mb / o, peerName,
                p * 1e3, mb / p, p / o);
  };
  row("sanitize", "BM_Sanitize/min_time:2.000", "sanitize-html");
  row("tokenize", "BM_Tokenize/min_time:2.000", "parse5-sax-parser");
  return 0;
}
