// Practice.Submit latency (p50 and p99) on a database holding 100,000 attempts over 20,000
// segments and 5,000 words of statistics, side by side with the same submits on an empty
// database. Both get the same answers to the same fresh segments in the same order, so the
// segments' histories grow alike; what differs is the size of everything around them (the
// word-statistics table that each submit reads whole, the indexes the commit writes).
//
//   practice_submit_bench [--benchmark_...]   (DOVIRA_BENCH_DIR picks the folder; default /tmp)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "service/practice_service.h"
#include "store/attempts.h"
#include "store/sources.h"

namespace {

using namespace dovira;
using namespace dovira::store;

constexpr int kHistorySegments = 20000;
// Must divide by kHistorySegments without a remainder: 100,000 / 20,000 gives the five rounds of
// the seeding, one attempt per segment in each.
constexpr int kHistoryAttempts = 100000;
constexpr int kWords = 5000;
constexpr int kBenchSegments = 200;
constexpr int64_t kT0 = 1'765'000'000'000;

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::abort();
}

Source makeSource(const std::string& id) {
  Source s;
  s.ID = id;
  s.Kind = "local";
  s.Title = id;
  s.Language = "en";
  s.AudioPath = "/a/" + id;
  s.AudioFormat = "ogg";
  s.TranscriptOrigin = "file";
  s.Status = "ready";
  s.DurationMs = 3600000;
  s.CreatedAt = 1;
  return s;
}

// Sentences start 3,000 ms apart and last 2,500 ms, so they never overlap: index 2 runs from 6,000
// to 8,500. The text depends on the index alone, so sentences with the same index in two sources
// read the same.
Segment makeSegment(const std::string& id, const std::string& src, int idx) {
  Segment g;
  g.ID = id;
  g.SourceID = src;
  g.Index = idx;
  g.StartMs = idx * 3000;
  g.EndMs = idx * 3000 + 2500;
  g.Text = "The ship sails into the harbour with sentence number " + std::to_string(idx) + " on board.";
  return g;
}

// One database with the service built over it. The service works with the mutex held here, which
// cannot be copied, so a fixture has to stay at one address; make() therefore hands it out by
// pointer.
struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  std::mutex domain;
  // Thirty days after kT0, while the seeded attempts end on the fifth day, so each submit is later
  // than the whole history.
  FakeClock clock{kT0 + 30LL * 86'400'000};
  // Declared after the store, mutex and clock, so that it is destroyed before them.
  service::ServiceObject practice;
  // Submits made so far. It lives here and not in BM_Submit, so a repeated run carries on through
  // the segments where the last one stopped.
  int64_t next = 0;

  ~Fixture() {
    if (store) (void)store->Close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void run(const Context& ctx, Store& s, const std::vector<Statement>& list) {
  if (Error e = s.transaction(ctx, list)) die("seed", e);
}

std::unique_ptr<Fixture> make(const std::string& name, bool history) {
  Context ctx = Context::background();
  const char* base = std::getenv("DOVIRA_BENCH_DIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/dovira-submit-bench-XXXXXX";
  // mkdtemp writes the folder's real name over the six X in place, so they must stay at the end of
  // the string.
  if (!::mkdtemp(dir.data())) std::abort();
  auto opened = Store::Open(ctx, dir + "/" + name + ".db");
  if (!opened) die("open", opened.error());
  auto f = std::make_unique<Fixture>();
  f->dir = dir;
  f->store = std::make_unique<Store>(std::move(*opened));
  Store& s = *f->store;

  if (history) {
    const int perSource = 100;
    for (int src = 0; src < kHistorySegments / perSource; ++src) {
      const std::string sid = "h" + std::to_string(src);
      if (Error e = PutSource(ctx, s, makeSource(sid))) die("source", e);
      std::vector<Segment> segs;
      for (int i = 0; i < perSource; ++i) segs.push_back(makeSegment(sid + "-" + std::to_string(i), sid, i));
      if (Error e = PutSegments(ctx, s, segs)) die("segments", e);
    }
    std::vector<Statement> list;
    for (int round = 0; round < kHistoryAttempts / kHistorySegments; ++round) {
      for (int g = 0; g < kHistorySegments; ++g) {
        // The same ids as the segments stored above: g = 12345 gives h123-45.
        const std::string seg = "h" + std::to_string(g / perSource) + "-" + std::to_string(g % perSource);
        const std::string id = "old" + std::to_string(round) + "-" + std::to_string(g);
        Attempt a;
        a.ID = id;
        a.SegmentID = seg;
        a.Mode = "full";
        a.Input = "the ship sails";
        a.Accuracy = 0.8;
        a.Rate = 1;
        a.DurationMs = 6000;
        a.SuggestedGrade = a.FinalGrade = 3;
        // A round is a day and g adds milliseconds, so times rise in the order of insertion and no
        // two are equal: round 2, g 5 is kT0 + 172,800,005.
        a.CreatedAt = kT0 + round * 86'400'000LL + g;
        auto stmts = attemptStatements(a, {{id + "m", id, "spelling", 1, "ship", "shp"}});
        if (!stmts) die("attempt", stmts.error());
        list.insert(list.end(), stmts->begin(), stmts->end());
        // Checked only after an attempt's statements are all in the list, so an attempt and its
        // mistake never fall into different transactions.
        if (list.size() >= 20000) {
          run(ctx, s, list);
          list.clear();
        }
      }
    }
    std::vector<WordStat> words;
    for (int w = 0; w < kWords; ++w) words.push_back({"word" + std::to_string(w), w % 7, 20 + w % 13, kT0});
    auto stmts = wordStatStatements(words);
    if (!stmts) die("words", stmts.error());
    list.insert(list.end(), stmts->begin(), stmts->end());
    // Also writes the attempts left over since the last full batch.
    run(ctx, s, list);
  }

  if (Error e = PutSource(ctx, s, makeSource("bench"))) die("source", e);
  std::vector<Segment> segs;
  for (int i = 0; i < kBenchSegments; ++i) segs.push_back(makeSegment("b" + std::to_string(i), "bench", i));
  if (Error e = PutSegments(ctx, s, segs)) die("segments", e);
  f->practice = service::NewPracticeService({s, f->domain, f->clock, [] { return settings::Defaults(); }});
  return f;
}

// The first call builds both databases, whichever is asked for, outside the timed loop. They last
// until the program ends, so answers pile up across runs.
Fixture& fixture(bool history) {
  static std::unique_ptr<Fixture> empty = make("empty", false);
  static std::unique_ptr<Fixture> full = make("full", true);
  return history ? *full : *empty;
}

void BM_Submit(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) != 0);
  const service::MethodFn* submit = nullptr;
  for (const auto& m : f.practice.methods) {
    if (m.name == "Submit") submit = &m.fn;
  }
  Context ctx = Context::background();
  std::vector<double> us;
  for (auto _ : state) {
    // Walks the segments in a circle: submit 437 goes to b37, as its third answer.
    const int segment = static_cast<int>(f.next % kBenchSegments);
    // The same faulty text for every segment, with words split, misspelt and left out, so that
    // each submit has mistakes to find.
    json::Value in = {{"mode", "full"},       {"input", "the ship sails in to the harbor with sentence number on bord"},
                      {"replays", 1},         {"hintsUsed", 0},
                      {"rate", 1.0},          {"durationMs", 8000},
                      {"clozeMask", nullptr}};
    // Ten minutes a submit puts 2,000 minutes, over a day, between two answers to the same
    // segment.
    f.clock.advance(600'000);
    // The percentiles come from this narrower timing, which leaves out building the input and
    // moving the clock; the benchmark's own figure includes both.
    auto start = std::chrono::steady_clock::now();
    auto r = (*submit)(ctx, json::Value::array({"b" + std::to_string(segment), in}));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r) die("submit", r.error());
    ++f.next;
  }
  std::sort(us.begin(), us.end());
  // With 1,000 samples these are the sorted values at index 500 and 990.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetLabel(state.range(0) ? "100k attempts / 20k segments / 5k words" : "empty database");
}

}  // namespace

// A fixed number of iterations, so that both databases run the same submits in the same order.
BENCHMARK(BM_Submit)->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
