// Today.Plan creating the day's session on a library of 50,000 segments with 20,000 review states,
// side by side with a library of 1,000 segments (400 review states). The session row is removed
// (untimed) before each call, so every call plans afresh. The goal: a plan whose cost grows far
// slower than the library.
//
// Today.Plan, Items, Summary and Next on a small day, as the Today screen asks them on each look:
// what a call costs beside its few short queries.
//
// Today.PlanWith and Today.Summary on the day's session over 20,000 due reviews and 100,000 new
// sentences: every call reads the day afresh (the reviews it may still take in, the new sentences
// its limit has room for, tomorrow's count), so their cost is that of the day's rule. Run the same
// program built from an older tree beside it to compare.
//
//   today_plan_bench [--benchmark_...]   (DOVIRA_BENCH_DIR picks the folder; default /tmp)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "scheduler/learning_day.h"
#include "service/today_service.h"
#include "store/attempts.h"
#include "store/sessions.h"
#include "store/sources.h"

namespace {

using namespace dovira;
using namespace dovira::store;

constexpr int64_t kNow = 1'765'700'000'000;

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::abort();
}

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  std::mutex domain;
  FakeClock clock{kNow};
  service::ServiceObject today;

  ~Fixture() {
    if (store) (void)store->Close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Fixture> make(int segments, int reviews) {
  Context ctx = Context::background();
  const char* base = std::getenv("DOVIRA_BENCH_DIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/dovira-plan-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  auto opened = Store::Open(ctx, dir + "/plan.db");
  if (!opened) die("open", opened.error());
  auto f = std::make_unique<Fixture>();
  f->dir = dir;
  f->store = std::make_unique<Store>(std::move(*opened));
  Store& s = *f->store;
  const int perSource = 250;
  std::vector<Statement> list;
  for (int src = 0; src * perSource < segments; ++src) {
    Source so;
    so.ID = "src" + std::to_string(src);
    so.Kind = "local";
    so.Title = so.ID;
    so.Language = "en";
    so.AudioPath = "/a";
    so.AudioFormat = "ogg";
    so.TranscriptOrigin = "file";
    so.Status = "ready";
    so.CreatedAt = src;
    if (Error e = PutSource(ctx, s, so)) die("source", e);
    std::vector<Segment> segs;
    for (int i = 0; i < perSource && src * perSource + i < segments; ++i) {
      Segment g;
      g.ID = so.ID + "-" + std::to_string(i);
      g.SourceID = so.ID;
      g.Index = i;
      g.StartMs = i * 3000;
      g.EndMs = i * 3000 + 2500;
      g.Text = "A sentence of the library, number " + std::to_string(i) + ".";
      segs.push_back(g);
    }
    if (Error e = PutSegments(ctx, s, segs)) die("segments", e);
  }
  // Review states spread over the sources, a tenth of them due within the day.
  for (int r = 0; r < reviews; ++r) {
    const int g = static_cast<int>(static_cast<int64_t>(r) * segments / reviews);
    const std::string seg = "src" + std::to_string(g / perSource) + "-" + std::to_string(g % perSource);
    const int64_t due = r % 10 == 0 ? kNow - r : kNow + 86'400'000LL * (2 + r % 300);
    list.push_back({"INSERT INTO review_state(segment_id,due_at,stability,difficulty,reps,lapses,state,last_review_at) "
                    "VALUES(?,?,3,5,2,0,'review',?)",
                    {seg, due, due - 86'400'000LL}});
  }
  if (Error e = s.transaction(ctx, list)) die("reviews", e);
  f->today = service::NewTodayService({s, f->domain, f->clock, [] { return settings::Defaults(); }});
  return f;
}

// 20,000 reviews all due today and 100,000 new sentences, with the day's session made.
std::unique_ptr<Fixture> makeDay() {
  auto f = make(120000, 0);
  Context ctx = Context::background();
  std::vector<Statement> list;
  for (int r = 0; r < 20000; ++r) {
    const int g = r * 6;  // spread over the sources
    const std::string seg = "src" + std::to_string(g / 250) + "-" + std::to_string(g % 250);
    const int64_t due = kNow - 1000 - r;
    list.push_back({"INSERT INTO review_state(segment_id,due_at,stability,difficulty,reps,lapses,state,last_review_at) "
                    "VALUES(?,?,3,5,2,0,'review',?)",
                    {seg, due, due - 86'400'000LL}});
  }
  if (Error e = f->store->transaction(ctx, list)) die("reviews", e);
  return f;
}

const service::MethodFn& method(Fixture& f, const std::string& name) {
  for (const auto& m : f.today.methods) {
    if (m.name == name) return m.fn;
  }
  std::abort();
}

Fixture& dayFixture() {
  static std::unique_ptr<Fixture> day = makeDay();
  return *day;
}

void BM_PlanWith(benchmark::State& state) {
  Fixture& f = dayFixture();
  Context ctx = Context::background();
  auto made = method(f, "Plan")(ctx, json::Value::array());
  if (!made) die("plan", made.error());
  const int64_t full = (*made)["fullEstimatedMs"].get<int64_t>();
  const int64_t budgets[] = {300'000, full, full + 480'000};
  int i = 0;
  for (auto _ : state) {
    auto r = method(f, "PlanWith")(ctx, json::Value::array({{{"budgetMs", budgets[i++ % 3]}}}));
    if (!r) die("planWith", r.error());
  }
  state.SetLabel("20,000 due reviews / 100,000 new sentences");
}

void BM_Summary(benchmark::State& state) {
  Fixture& f = dayFixture();
  Context ctx = Context::background();
  auto made = method(f, "Plan")(ctx, json::Value::array());
  if (!made) die("plan", made.error());
  const json::Value id = (*made)["id"];
  for (auto _ : state) {
    auto r = method(f, "Summary")(ctx, json::Value::array({id}));
    if (!r) die("summary", r.error());
  }
  state.SetLabel("20,000 due reviews / 100,000 new sentences");
}

Fixture& fixture(bool large) {
  static std::unique_ptr<Fixture> small = make(1000, 400);
  static std::unique_ptr<Fixture> big = make(50000, 20000);
  return large ? *big : *small;
}

void BM_Plan(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) != 0);
  const service::MethodFn* plan = nullptr;
  for (const auto& m : f.today.methods) {
    if (m.name == "Plan") plan = &m.fn;
  }
  Context ctx = Context::background();
  const std::string day = scheduler::LearningDay(kNow, 4).Label;
  for (auto _ : state) {
    state.PauseTiming();
    auto old = GetDailySessionByDay(ctx, *f.store, day);
    if (old) (void)DeleteDailySession(ctx, *f.store, old->ID);
    state.ResumeTiming();
    auto r = (*plan)(ctx, json::Value::array());
    if (!r) die("plan", r.error());
  }
  state.SetLabel(state.range(0) ? "50,000 segments / 20,000 review states" : "1,000 segments / 400 review states");
}

// What the Today screen asks on each look at a small day (Plan, Items, Summary, Next), once a
// time was chosen: the cost of a call beside its few short queries.
void BM_Look(benchmark::State& state) {
  static std::unique_ptr<Fixture> f = make(1000, 400);
  Context ctx = Context::background();
  auto made = method(*f, "Plan")(ctx, json::Value::array());
  if (!made) die("plan", made.error());
  const json::Value id = (*made)["id"];
  auto chosen = method(*f, "PlanWith")(ctx, json::Value::array({{{"budgetMs", (*made)["fullEstimatedMs"]}}}));
  if (!chosen) die("planWith", chosen.error());
  for (auto _ : state) {
    for (const char* name : {"Plan", "Items", "Summary", "Next"}) {
      auto r = method(*f, name)(ctx, std::string(name) == "Plan" ? json::Value::array() : json::Value::array({id}));
      if (!r) die(name, r.error());
    }
  }
  state.SetLabel("1,000 segments / 400 review states: Plan, Items, Summary, Next");
}

}  // namespace

BENCHMARK(BM_Look)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Plan)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlanWith)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Summary)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
