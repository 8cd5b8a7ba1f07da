// Subtitle parse throughput, side by side with the npm parsers `subtitle` (SubRip) and
// `node-webvtt` (WebVTT) on the same generated files in one run.
//
//   transcript_bench [--benchmark_filter=...]   (peers need `npm ci` in bench/transcript/node;
//                                               DOVIRA_BENCH_NO_PEERS=1 skips them)
//
// The corpus (about 10 MB per format, in files below the reader's 8 MiB limit) is generated
// deterministically into the build tree. Our numbers come from Google Benchmark; the peers
// time themselves in one node process (startup excluded), and a ratio table closes the run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transcript/transcript.h"

namespace {

namespace fs = std::filesystem;
using dovira::transcript::BuildSegments;
using dovira::transcript::Cue;
using dovira::transcript::parse;

// Generates the corpus once and keeps it both in memory and on disk: our benchmarks parse the
// strings, while the node process is given the paths of files with the same bytes. Collector
// passes results on to the console and remembers our times by benchmark name. After our
// benchmarks, main starts the peers, reads their output as JSON and joins the two sides by format
// and name. Peers that are switched off or not installed end the run normally; peers that fail
// make it return 1.
constexpr int kFilesPerFormat = 5;
constexpr size_t kBytesPerFile = 2 * 1000 * 1000;

// A small deterministic generator, so every run and both parsers see the same bytes.
struct Rng {
  // Must not start at zero: the shifts and xors below would then return zero forever. From any
  // other value they never reach it.
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1; n must be above zero.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const char* kWords[] = {"the", "a", "we", "you", "know", "really", "going", "to", "think", "about", "this",
                        "people", "said", "actually", "world", "time", "little", "because", "and", "but",
                        "when", "language", "listen", "there's", "I'm", "don't", "right", "okay", "so",
                        "important", "question", "something", "different", "that's", "what", "here"};

// Formats a cue time with the separator of the format, a comma for SubRip and a dot for WebVTT:
// 3723004 with a comma gives 01:02:03,004.
std::string clock(int64_t ms, char sep) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60), sep,
                static_cast<long long>(ms % 1000));
  return buf;
}

std::string words(Rng& r, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[r.below(std::size(kWords))];
  }
  return s;
}

// SubRip as subtitle files come: numbers, two short lines, some italics, entities, styles.
std::string makeSrt(Rng& r) {
  std::string out;
  int64_t t = 0;
  // The size is tested before a cue is added, so a file ends slightly over kBytesPerFile but
  // always with a complete cue.
  for (int n = 1; out.size() < kBytesPerFile; ++n) {
    int64_t len = 1200 + static_cast<int64_t>(r.below(3000));
    out += std::to_string(n) + "\n" + clock(t, ',') + " --> " + clock(t + len, ',') + "\n";
    std::string line = words(r, 4 + r.below(6));
    // Three of the eight outcomes add markup or an entity; the other five leave the line plain.
    switch (r.below(8)) {
      case 0: line = "<i>" + line + "</i>"; break;
      case 1: line = "{\\an8}" + line; break;
      case 2: line += " &amp; " + words(r, 2); break;
      default: break;
    }
    out += line + "\n";
    if (r.below(2)) out += words(r, 3 + r.below(6)) + ".\n";
    out += "\n";
    // The next cue starts 0 to 399 ms after this one ends, so cues never overlap and times only
    // grow.
    t += len + static_cast<int64_t>(r.below(400));
  }
  return out;
}

// WebVTT with a header, identifiers, cue settings, voice tags and auto-caption style lines
// with inline timestamps.
std::string makeVtt(Rng& r) {
  std::string out = "WEBVTT\nKind: captions\nLanguage: en\n\n";
  int64_t t = 0;
  for (int n = 1; out.size() < kBytesPerFile; ++n) {
    int64_t len = 1200 + static_cast<int64_t>(r.below(3000));
    if (r.below(2)) out += "cue-" + std::to_string(n) + "\n";
    out += clock(t, '.') + " --> " + clock(t + len, '.') + (r.below(2) ? " align:start position:0%" : "") + "\n";
    if (r.below(2)) {
      // The first word has no timestamp; word i gets the cue start plus len * i / k. With len 2000
      // and k 4, the later words fall at 500, 1000 and 1500 ms, all inside the cue.
      size_t k = 3 + r.below(5);
      std::string line = kWords[r.below(std::size(kWords))];
      for (size_t i = 1; i < k; ++i) {
        line.append("<").append(clock(t + len * static_cast<int64_t>(i) / static_cast<int64_t>(k), '.'));
        line.append("><c> ").append(kWords[r.below(std::size(kWords))]).append("</c>");
      }
      out += line + "\n";
    } else {
      out += "<v Speaker>" + words(r, 4 + r.below(6)) + "\n" + words(r, 3 + r.below(5)) + ".\n";
    }
    out += "\n";
    t += len + static_cast<int64_t>(r.below(400));
  }
  return out;
}

// Paths and texts of a format share their order, and the byte totals cover all its files, as one
// benchmark pass does.
struct Corpus {
  std::vector<std::string> srtPaths, vttPaths;
  std::vector<std::string> srt, vtt;
  size_t srtBytes = 0, vttBytes = 0;
};

Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    fs::create_directories(DOVIRA_BENCH_CORPUS_DIR);
    // One generator runs through all files, so they differ from each other, and a change to one
    // format's generator also alters the files made after it.
    Rng r;
    for (int i = 0; i < kFilesPerFormat; ++i) {
      for (bool vtt : {false, true}) {
        std::string text = vtt ? makeVtt(r) : makeSrt(r);
        std::string path = std::string(DOVIRA_BENCH_CORPUS_DIR) + "/part" + std::to_string(i) + (vtt ? ".vtt" : ".srt");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a peer opens it. Binary mode keeps its bytes equal to the string in memory.
        std::ofstream(path, std::ios::binary) << text;
        (vtt ? c.vttPaths : c.srtPaths).push_back(path);
        (vtt ? c.vttBytes : c.srtBytes) += text.size();
        (vtt ? c.vtt : c.srt).push_back(std::move(text));
      }
    }
    return c;
  }();
  return c;
}

void parseAll(benchmark::State& state, bool webvtt) {
  const auto& files = webvtt ? corpus().vtt : corpus().srt;
  size_t cues = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the cues of one pass over the files and not a sum
    // over iterations.
    cues = 0;
    for (const auto& f : files) {
      auto r = parse(f, webvtt);
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      cues += r->size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(webvtt ? corpus().vttBytes : corpus().srtBytes));
  state.counters["cues"] = static_cast<double>(cues);
}

void BM_ParseSrt(benchmark::State& state) { parseAll(state, false); }
void BM_ParseVtt(benchmark::State& state) { parseAll(state, true); }

// Segmentation of what the reader produced (no peer: reported for scale only).
void BM_BuildSegmentsVtt(benchmark::State& state) {
  // Parsing happens ahead of the timed loop, so the time is that of BuildSegments alone. The
  // throughput below still refers to the bytes of the WebVTT text.
  std::vector<std::vector<Cue>> parsed;
  for (const auto& f : corpus().vtt) parsed.push_back(*parse(f, true));
  for (auto _ : state) {
    for (const auto& cues : parsed) benchmark::DoNotOptimize(BuildSegments(cues));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus().vttBytes));
}

// The minimum time becomes part of the reported name, as in BM_ParseSrt/min_time:2.000, and main
// looks results up by that full name.
BENCHMARK(BM_ParseSrt)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseVtt)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BuildSegmentsVtt)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the mean seconds per iteration of each benchmark for the ratio table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregate rows and failed runs are left out, and the iteration test avoids a division by
      // zero. A total of 2.4 s over 40 iterations is stored as 0.06; a repeated run replaces the
      // earlier value.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// Returns what peers.js prints, or an empty string if the command could not be started or exited
// with an error, so partial output is never used.
std::string runPeers(double minSeconds) {
  const Corpus& c = corpus();
  // The shell changes folder first, so the corpus paths must be absolute. The quotes allow spaces
  // in them.
  std::string cmd = "cd '" + std::string(DOVIRA_BENCH_NODE_DIR) + "' && node peers.js " + std::to_string(minSeconds) + " srt";
  for (const auto& p : c.srtPaths) cmd += " '" + p + "'";
  cmd += " -- vtt";
  for (const auto& p : c.vttPaths) cmd += " '" + p + "'";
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
  const Corpus& c = corpus();
  std::cout << "corpus: " << kFilesPerFormat << " SubRip files, " << c.srtBytes << " bytes; " << kFilesPerFormat
            << " WebVTT files, " << c.vttBytes << " bytes (" << DOVIRA_BENCH_CORPUS_DIR << ")\n";
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  // Any value skips the peers, even an empty one or 0, since just the variable's presence is
  // tested.
  if (std::getenv("DOVIRA_BENCH_NO_PEERS")) return 0;  // for profiling our side alone
  if (!fs::exists(std::string(DOVIRA_BENCH_NODE_DIR) + "/node_modules")) {
    std::cout << "\npeers skipped: run `npm ci` in " << DOVIRA_BENCH_NODE_DIR << "\n";
    return 0;
  }
  std::string text = runPeers(2.0);
  // With exceptions turned off, bad input yields a discarded value, which also covers the empty
  // text of a failed peer run.
  nlohmann::json peers = nlohmann::json::parse(text, nullptr, false);
  if (peers.is_discarded() || !peers.is_object()) {
    std::cout << "\npeers failed to run (node peers.js)\n";
    return 1;
  }
  std::cout << "\n" << "format  ours (ms/pass, MB/s)      peer (ms/pass, MB/s)               peer/ours time\n";
  auto row = [&](const char* format, const char* ours, const char* peerName, size_t bytes) {
    // A benchmark filtered out on the command line, or a format absent from the peers' answer,
    // gives no row instead of an error.
    if (!collector.seconds.count(ours) || !peers.contains(format)) return;
    double o = collector.seconds[ours];
    double p = peers[format]["secondsPerPass"].get<double>();
    // A ratio above 1 means the peer is slower: 300 ms against our 60 ms prints 5.00x. Throughput
    // uses decimal megabytes, so 10,000,000 bytes in 0.05 s is 200 MB/s.
    std::printf("%-6s  %8.1f ms %8.1f MB/s    %-12s %8.1f ms %8.1f MB/s    %6.2fx  (peer cues %lld)\n", format,
                o * 1e3, static_cast<double>(bytes) / o / 1e6, peerName, p * 1e3, static_cast<double>(bytes) / p / 1e6,
                p / o, static_cast<long long>(peers[format]["cues"].get<int64_t>()));
  };
  // These names must match the registrations exactly; changing MinTime there without changing the
  // suffix here makes the row vanish silently.
  row("srt", "BM_ParseSrt/min_time:2.000", "subtitle", c.srtBytes);
  row("vtt", "BM_ParseVtt/min_time:2.000", "node-webvtt", c.vttBytes);
  return 0;
}
