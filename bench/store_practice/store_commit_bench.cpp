// A practice commit (attempt, two mistakes, three word statistics, review state and session
// progress) on a database holding 100,000 attempts over 20,000 segments, side by side with the
// same commit on an empty database. Both databases get the same fresh segments to commit to, in
// the same order, so the segments' histories grow alike; the ratio of the two times should stay
// near 1.
//
//   store_commit_bench [--benchmark_...]   (DOVIRA_BENCH_DIR picks the folder; default /tmp)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "store/attempts.h"
#include "store/practice.h"
#include "store/sessions.h"
#include "store/sources.h"

namespace {

using namespace dovira;
using namespace dovira::store;

constexpr int kHistorySegments = 20000;
constexpr int kHistoryAttempts = 100000;
constexpr int kBenchSegments = 200;
const char* const kDraft = R"({"ID":"sess","Base":[],"Queue":["b0","b1"],"Note":"<today>"})";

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

Segment makeSegment(const std::string& id, const std::string& src, int idx) {
  Segment g;
  g.ID = id;
  g.SourceID = src;
  g.Index = idx;
  g.StartMs = idx * 3000;
  g.EndMs = idx * 3000 + 2500;
  g.Text = "This is the sentence number " + std::to_string(idx) + " of the source.";
  g.Words = std::vector<Word>{{"This", g.StartMs, g.StartMs + 200}, {"is", g.StartMs + 200, g.StartMs + 300}};
  return g;
}

Attempt makeAttempt(const std::string& id, const std::string& seg, int64_t at, const char* session) {
  Attempt a;
  a.ID = id;
  a.SegmentID = seg;
  a.SessionID = session;
  a.Mode = "full";
  a.Input = "this is the sentence number of the source";
  a.Accuracy = 0.8;
  a.Rate = 1;
  a.DurationMs = 6000;
  a.SuggestedGrade = 3;
  a.FinalGrade = 3;
  a.CreatedAt = at;
  a.SegmentTextHash = std::string(64, 'a');
  a.SegmentTextHashVersion = 1;
  return a;
}

Result<ReviewState> project(const std::vector<Attempt>& history) {
  ReviewState st;
  st.SegmentID = history.back().SegmentID;
  st.State = "review";
  st.Reps = static_cast<int64_t>(history.size());
  st.DueAt = history.back().CreatedAt + 86400000;
  st.Stability = 3;
  st.Difficulty = 5;
  st.LastReviewAt = history.back().CreatedAt;
  return st;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  int64_t next = 0;
  std::set<int> touched;

  ~Fixture() {
    if (store) (void)store->Close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void run(const Context& ctx, Store& s, const std::vector<Statement>& list) {
  if (Error e = s.transaction(ctx, list)) die("seed", e);
}

// A database with the bench's own source, segments and running session; with `history`, also
// 20,000 practised segments holding 100,000 attempts of earlier days, their mistakes and states.
std::unique_ptr<Fixture> make(const std::string& name, bool history) {
  Context ctx = Context::background();
  const char* base = std::getenv("DOVIRA_BENCH_DIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/dovira-commit-bench-XXXXXX";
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
    for (int day = 0; day < kHistoryAttempts / kHistorySegments; ++day) {
      const std::string session = "old" + std::to_string(day);
      run(ctx, s,
          {{"INSERT INTO daily_session(id,day,planned_review,planned_new,completed) VALUES(?,?,0,0,0)",
            {session, "2025-01-0" + std::to_string(day + 1)}}});
      for (int g = 0; g < kHistorySegments; ++g) {
        const std::string seg = "h" + std::to_string(g / perSource) + "-" + std::to_string(g % perSource);
        const std::string id = "old" + std::to_string(day) + "-" + std::to_string(g);
        auto stmts = attemptStatements(makeAttempt(id, seg, day * 86400000LL + g, session.c_str()),
                                       {{id + "m", id, "spelling", 1, "the", "teh"}});
        if (!stmts) die("attempt", stmts.error());
        list.insert(list.end(), stmts->begin(), stmts->end());
        if (day == 0) {
          list.push_back({"INSERT INTO review_state(segment_id,due_at,stability,difficulty,reps,lapses,state) "
                          "VALUES(?,?,3,5,1,0,'review')",
                          {seg, int64_t{g}}});
        }
        if (list.size() >= 20000) {
          run(ctx, s, list);
          list.clear();
        }
      }
    }
    run(ctx, s, list);
  }

  if (Error e = PutSource(ctx, s, makeSource("bench"))) die("source", e);
  std::vector<Segment> segs;
  for (int i = 0; i < kBenchSegments; ++i) segs.push_back(makeSegment("b" + std::to_string(i), "bench", i));
  if (Error e = PutSegments(ctx, s, segs)) die("segments", e);
  DailySession d;
  d.ID = "sess";
  d.Day = "2026-12-14";
  d.Draft = kDraft;
  if (Error e = PutDailySession(ctx, s, d)) die("session", e);
  return f;
}

Fixture& fixture(bool history) {
  static std::unique_ptr<Fixture> empty = make("empty", false);
  static std::unique_ptr<Fixture> full = make("full", true);
  return history ? *full : *empty;
}

void commitOnce(Fixture& f, const std::string& draft) {
  Context ctx = Context::background();
  const int segment = static_cast<int>(f.next % kBenchSegments);
  const std::string id = "new" + std::to_string(f.next);
  Attempt a = makeAttempt(id, "b" + std::to_string(segment), 1000000000000LL + f.next, "sess");
  SessionProgress p{draft, draft, std::nullopt, static_cast<int64_t>(f.touched.size())};
  auto st = CommitPractice(ctx, *f.store, a,
                           {{id + "a", id, "spelling", 1, "the", "teh"}, {id + "b", id, "missing", 4, "of", {}}},
                           {{"the", 1, 1, a.CreatedAt}, {"of", 1, 1, a.CreatedAt}, {"sentence", 0, 1, {}}}, project,
                           p);
  if (!st) die("commit", st.error());
  f.touched.insert(segment);
  ++f.next;
}

void BM_Commit(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) != 0);
  // The draft as the day plan would read it back.
  auto sess = GetDailySession(Context::background(), *f.store, "sess");
  if (!sess) die("session", sess.error());
  for (auto _ : state) commitOnce(f, sess->Draft);
  state.SetLabel(state.range(0) ? "100k attempts / 20k segments" : "empty database");
}

}  // namespace

// A fixed number of iterations, so that both databases run the same commits in the same order
// and each pair below meets the same history lengths (the second pair the longer ones).
BENCHMARK(BM_Commit)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
