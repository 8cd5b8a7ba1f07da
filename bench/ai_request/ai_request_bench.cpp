// The explanation request of an attempt with 64 mistakes on a 5,000-sentence source, beside
// Debian's `sqlite3` running the same reads on the same database file (read the ratio, not the
// absolute numbers).
//
//   BM_AIRequest        aiRequest as AI.Explain and AI.Prompt call it. The domain mutex is its
//                       first statement and is let go on return, so the call time is its hold
//                       time; hold_p50_us / hold_max_us report it per call.
//   BM_DomainMutexWait  another thread taking the domain mutex every 200 µs (as short page
//                       reads do) while aiRequest runs with 200 µs between calls: wait_p50_us /
//                       wait_max_us are what that thread waited. (Back to back, without the gap,
//                       std::mutex lets the requesting thread take it again at once and the other
//                       thread starves for up to hundreds of milliseconds: not a real pattern,
//                       since every request is followed by a provider call.)
//   BM_Sqlite3Cli       one `sqlite3 -readonly` process running the same reads (attempt by id,
//                       its sentence, the mistakes page, the two neighbours) 1,000 times from
//                       one script; per_request is the time of one set of reads.
//   BM_Sqlite3CliOnce   one process per set of reads (process start included).
//
//   ai_request_bench [--benchmark_...]   (DOVIRA_TEST_TMP picks the folder for the data directory)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/ai_service.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "store/attempts.h"
#include "store/sources.h"

extern char** environ;

namespace {

using namespace dovira;
using Clock = std::chrono::steady_clock;

constexpr int kSegments = 5000;
constexpr int kMistakes = 64;
constexpr int kTarget = 2500;  // the attempt's sentence, in the middle of the source
constexpr int kScriptRepeat = 1000;

const char* const kAttemptID = "att-bench";

struct Setup {
  std::string root, error, script, scriptOnce;
  std::shared_ptr<service::Runtime> rt;

  Setup() {
    root = service::testing::freshDir("ai-request-bench");
    service::RuntimeOptions o;
    o.root = root;
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    o.detector = [] {
      toolchain::ProbeOptions p;
      p.SearchDirs = std::vector<std::string>{};
      return toolchain::NewDetector(p);
    };
    auto r = service::OpenRuntime(o);
    if (!r) {
      error = r.error().text();
      return;
    }
    rt = *r;
    if (Error e = seed(); e) {
      error = e.text();
      return;
    }
    writeScripts();
  }
  ~Setup() {
    if (rt) (void)rt->Close();
    rt.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  Error seed() {
    const Context& ctx = rt->context();
    store::Source s;
    s.ID = "src-bench";
    s.Kind = "local";
    s.Title = "Bench";
    s.Language = "en";
    s.AudioPath = "/a.ogg";
    s.AudioFormat = "ogg";
    s.TranscriptOrigin = "file";
    s.Status = "ready";
    s.CreatedAt = 1;
    if (Error e = store::PutSource(ctx, rt->store(), s); e) return e;
    std::vector<store::Segment> segs;
    for (int i = 0; i < kSegments; ++i) {
      segs.push_back({"seg" + std::to_string(i), "src-bench",
                      "Sentence number " + std::to_string(i) + " of the practice source, with a few more words.", i,
                      i * 4000, i * 4000 + 3500, std::nullopt, std::nullopt, false});
    }
    if (Error e = store::PutSegments(ctx, rt->store(), segs); e) return e;
    std::vector<store::Mistake> ms;
    for (int i = 0; i < kMistakes; ++i) {
      ms.push_back({"mis" + std::to_string(i), kAttemptID, "substitution", i, "word" + std::to_string(i),
                    std::optional<std::string>("wrd" + std::to_string(i))});
    }
    store::Attempt a;
    a.ID = kAttemptID;
    a.SegmentID = "seg" + std::to_string(kTarget);
    a.Mode = "full";
    a.Input = "what the learner typed for the sentence";
    a.CreatedAt = 10;
    return store::CreateAttempt(ctx, rt->store(), a, ms);
  }

  // The statements the store runs for aiRequest, with the values written in.
  void writeScripts() {
    std::string once =
        "SELECT id,segment_id,session_id,mode,input,accuracy,replays,hints_used,rate,duration_ms,suggested_grade,"
        "final_grade,created_at,segment_text_hash,segment_text_hash_version FROM attempt WHERE id='att-bench';\n"
        "SELECT id,source_id,idx,start_ms,end_ms,text,words,difficulty,manual FROM segment WHERE id='seg" +
        std::to_string(kTarget) +
        "';\n"
        "SELECT id,attempt_id,pos,expected,got,type FROM mistake WHERE attempt_id='att-bench' ORDER BY pos, id "
        "LIMIT 1000 OFFSET 0;\n"
        "SELECT id,source_id,idx,start_ms,end_ms,text,words,difficulty,manual FROM segment WHERE "
        "source_id='src-bench' AND (idx=" +
        std::to_string(kTarget - 1) + " OR idx=" + std::to_string(kTarget + 1) + ") ORDER BY idx;\n";
    scriptOnce = root + "/reads-once.sql";
    script = root + "/reads.sql";
    std::ofstream(scriptOnce) << once;
    std::ofstream all(script);
    for (int i = 0; i < kScriptRepeat; ++i) all << once;
  }

  std::string db() const { return root + "/dovira.db"; }
};

Setup& setup() {
  static Setup s;
  return s;
}

bool ready(benchmark::State& state) {
  if (!setup().error.empty()) {
    state.SkipWithError(setup().error.c_str());
    return false;
  }
  return true;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

bool complete(const Result<ai::Request>& r) {
  return r && r->Mistakes.size() == static_cast<size_t>(kMistakes) && !r->Context.Prev.empty() &&
         !r->Context.Next.empty();
}

void BM_AIRequest(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<double> held;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = service::aiRequest(*setup().rt, kAttemptID);
    held.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!complete(r)) {
      state.SkipWithError("the request is not complete");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["hold_p50_us"] = percentile(held, 0.5);
  state.counters["hold_max_us"] = held.empty() ? 0 : held.back();
}
BENCHMARK(BM_AIRequest)->UseRealTime();

void BM_DomainMutexWait(benchmark::State& state) {
  if (!ready(state)) return;
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  std::thread other([&] {
    while (!stop) {
      auto t0 = Clock::now();
      { std::lock_guard lock(setup().rt->domainMutex()); }
      waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto _ : state) {
    auto r = service::aiRequest(*setup().rt, kAttemptID);
    if (!complete(r)) {
      state.SkipWithError("the request is not complete");
      break;
    }
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
  }
  stop = true;
  other.join();
  state.counters["waits"] = static_cast<double>(waits.size());
  state.counters["wait_p50_us"] = percentile(waits, 0.5);
  state.counters["wait_max_us"] = waits.empty() ? 0 : waits.back();
}
BENCHMARK(BM_DomainMutexWait)->UseRealTime();

// Runs sqlite3 on the database with the script as its input; its output is counted in lines.
long sqlite3Lines(const std::string& db, const std::string& script) {
  std::string out = script + ".out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args{"sqlite3", "-readonly", "-batch", db};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream in(out);
  long lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// One row for the attempt, one for its sentence, the mistakes, two neighbours.
constexpr long kRowsPerSet = 1 + 1 + kMistakes + 2;

void BM_Sqlite3Cli(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    if (sqlite3Lines(setup().db(), setup().script) != kRowsPerSet * kScriptRepeat) {
      state.SkipWithError("sqlite3 did not return every row");
      return;
    }
  }
  state.counters["per_request"] =
      benchmark::Counter(kScriptRepeat, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Sqlite3Cli)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sqlite3CliOnce(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    if (sqlite3Lines(setup().db(), setup().scriptOnce) != kRowsPerSet) {
      state.SkipWithError("sqlite3 did not return every row");
      return;
    }
  }
}
BENCHMARK(BM_Sqlite3CliOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
