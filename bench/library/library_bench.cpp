// The calls the screens make most, through the bound service objects as the page calls them, on
// a library of one source and on one of 200 sources (500 sentences each, 100,000 in all), side by
// side in one run. Both libraries hold the same practice history: 3,000 answers over six days on
// the first 300 sentences of the oldest source (about 2,000 mistakes), and 200 kept words; the
// 199 further sources of the large one were never practised. What differs is only the size of the
// library, so each ratio shows what a call pays for sentences it does not return.
//
// Each call runs in rounds that alternate between the two libraries; the figure is the median of
// the rounds. "statements" counts the SQL statements the call ran (the store's own counter): a
// call that made a query per source or per sentence shows it there.
//
//   library_bench [--rounds N] [--sources N]   (DOVIRA_TEST_TMP picks the folder; default /tmp)
//   library_bench --make-data DIR [--sources N]
//     leaves such a library (N sources, the same history) in the data folder DIR for a start of
//     the real program to open (bench/page/screens.bench.ts draws its screens).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "scheduler/learning_day.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "store/sessions.h"
#include "store/sources.h"
#include "store/sqlite.h"
#include "vocab/identity.h"

namespace {

using namespace dovira;
using Steady = std::chrono::steady_clock;

constexpr int kSentences = 500;
constexpr int kPractised = 300;      // sentences of the oldest source that were answered
constexpr int kAnswersPerDay = 500;  // six days
constexpr int kDays = 6;
constexpr int kKeptWords = 200;
constexpr int64_t kDayMs = 86'400'000;
// Noon of a day, so that six days back and today are whole learning days.
constexpr int64_t kToday = 1'765'800'000'000;

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

// A made-up word for each number: the library's sentences draw on a vocabulary of some thousands
// of words, as real ones do, so that the word statistics grow with the answers.
std::string word(uint32_t n) {
  static const char* const kOnset[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "br", "st"};
  static const char* const kVowel[] = {"a", "e", "i", "o", "u", "ai", "ou", "ee"};
  std::string w;
  do {
    w += kOnset[n % 16];
    n /= 16;
    w += kVowel[n % 8];
    n /= 8;
  } while (n > 0);
  return w;
}

std::string sentence(int source, int i) {
  uint32_t x = static_cast<uint32_t>(source) * 7919u + static_cast<uint32_t>(i) * 104729u + 17u;
  std::string s = "The";
  // The second word is the sentence's own, so that each kept word is another.
  s += " " + word(static_cast<uint32_t>(source * kSentences + i) + 4096u);
  for (int k = 0; k < 8; ++k) {
    x = x * 1664525u + 1013904223u;
    s += " " + word((x >> 8) % 3000u);
  }
  return s + ".";
}

struct Library {
  std::string name, root;
  FakeClock clock{kToday};
  std::shared_ptr<service::Runtime> rt;

  ~Library() {
    if (rt) (void)rt->Close();
    rt.reset();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  Result<json::Value> call(const std::string& object, const std::string& method, json::Value args) {
    for (const auto& o : rt->objects()) {
      if (o.name != object) continue;
      for (const auto& m : o.methods) {
        if (m.name != method) continue;
        auto pass = rt->enter();
        if (!pass) return pass.error();
        return m.fn(rt->context(), args);
      }
    }
    std::fprintf(stderr, "no method %s.%s\n", object.c_str(), method.c_str());
    std::exit(1);
  }
  json::Value must(const std::string& object, const std::string& method, json::Value args) {
    auto r = call(object, method, std::move(args));
    if (!r) die(object + "." + method, r.error());
    return *r;
  }
};

std::unique_ptr<Library> make(const std::string& name, int sources, const std::string& root = "") {
  auto lib = std::make_unique<Library>();
  lib->name = name;
  lib->root = root.empty() ? service::testing::freshDir("library-bench-" + name) : root;
  service::RuntimeOptions o;
  o.root = lib->root;
  o.clock = &lib->clock;
  o.secretBackend = std::make_shared<credentials::MemoryStore>();
  o.detector = [] {
    toolchain::ProbeOptions p;
    p.SearchDirs = std::vector<std::string>{};
    return toolchain::NewDetector(p);
  };
  auto r = service::OpenRuntime(o);
  if (!r) die("open", r.error());
  lib->rt = *r;
  const Context& ctx = lib->rt->context();
  store::Store& db = lib->rt->store();

  // The sources as an import leaves them: the row, then its sentences in one transaction.
  for (int src = 0; src < sources; ++src) {
    char id[16];
    std::snprintf(id, sizeof id, "src%03d", src);
    store::Source s;
    s.ID = id;
    s.Kind = "local";
    s.Title = std::string("Source ") + id;
    s.Language = "en";
    s.AudioPath = lib->root + "/media/" + id + ".ogg";
    s.AudioFormat = "ogg";
    s.TranscriptOrigin = "file";
    s.Status = "ready";
    s.DurationMs = kSentences * 4000;
    s.CreatedAt = kToday - 30 * kDayMs + src * 60'000;
    if (Error e = store::PutSource(ctx, db, s)) die("source", e);
    std::vector<store::Segment> segs;
    segs.reserve(kSentences);
    for (int i = 0; i < kSentences; ++i) {
      store::Segment g;
      g.ID = std::string(id) + "-" + std::to_string(i);
      g.SourceID = id;
      g.Index = i;
      g.StartMs = i * 4000;
      g.EndMs = i * 4000 + 3500;
      g.Text = sentence(src, i);
      segs.push_back(std::move(g));
    }
    if (Error e = store::PutSegments(ctx, db, segs)) die("segments", e);
  }

  // Six days of answers through Practice.Submit: two answers in three with a wrong word.
  int n = 0;
  for (int day = 0; day < kDays; ++day) {
    lib->clock.set(kToday - (kDays - day) * kDayMs);
    for (int k = 0; k < kAnswersPerDay; ++k, ++n) {
      const int i = n % kPractised;
      std::string typed = sentence(0, i);
      if (n % 3 != 0) {
        const size_t at = typed.rfind(' ');
        typed = typed.substr(0, at) + " wrong.";
      }
      lib->clock.advance(20'000);
      lib->must("Practice", "Submit",
                json::Value::array({"src000-" + std::to_string(i),
                                    {{"mode", "full"}, {"input", typed}, {"replays", 1}, {"rate", 1.0},
                                     {"durationMs", 8000 + n % 5000}}}));
    }
  }
  lib->clock.set(kToday);
  for (int i = 0; i < kKeptWords; ++i) {
    const std::string text = sentence(0, i);
    lib->must("Vocabulary", "Add",
              json::Value::array({{{"segmentId", "src000-" + std::to_string(i)},
                                   {"segmentTextHash", vocab::TextHash(text)},
                                   {"segmentTextHashVersion", vocab::kTextHashVersion},
                                   {"tokenizationVersion", vocab::kTokenizationVersion},
                                   {"lookupNormalizationVersion", vocab::kLookupNormalizationVersion},
                                   {"tokenStart", 1},
                                   {"tokenEnd", 2}}}));
  }
  return lib;
}

struct Measure {
  std::vector<double> ms;
  uint64_t statements = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A call's time and the statements it ran; `before` runs first, untimed.
void once(Measure& m, const std::function<void()>& before, const std::function<void()>& call) {
  if (before) before();
  const uint64_t s0 = store::sqlite::TEST_statementsRun();
  const auto t0 = Steady::now();
  call();
  const auto t1 = Steady::now();
  m.statements = store::sqlite::TEST_statementsRun() - s0;
  m.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
}

// Fills the data folder `dir` through the program's own calls and closes it, leaving it for a
// start of the program; the folder is kept.
int makeData(const std::string& dir, int sources) {
  std::filesystem::create_directories(dir);
  const auto t0 = Steady::now();
  auto lib = make("data", sources, dir);
  if (Error e = lib->rt->Close()) die("close", e);
  lib->rt.reset();
  lib->root.clear();
  std::fprintf(stderr, "%d sources written to %s in %.1f s\n", sources, dir.c_str(),
               std::chrono::duration<double>(Steady::now() - t0).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7, sources = 200;
  std::string dataDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--sources")) sources = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--make-data")) dataDir = argv[i + 1];
  }
  if (!dataDir.empty()) return makeData(dataDir, sources);
  const auto t0 = Steady::now();
  auto one = make("one", 1);
  auto many = make("many", sources);
  std::fprintf(stderr, "libraries made in %.1f s\n", std::chrono::duration<double>(Steady::now() - t0).count());
  Library* libs[2] = {one.get(), many.get()};

  const std::string day = scheduler::LearningDay(kToday, 4).Label;
  auto dropDay = [](Library& l, const std::string& label) {
    const Context& ctx = l.rt->context();
    auto old = store::GetDailySessionByDay(ctx, l.rt->store(), label);
    if (old) (void)store::DeleteDailySession(ctx, l.rt->store(), old->ID);
  };
  struct Call {
    std::string name;
    std::function<void(Library&)> before;
    std::function<void(Library&, int round)> run;
  };
  std::vector<Call> calls = {
      {"Library.List", nullptr, [](Library& l, int) { l.must("Library", "List", json::Value::array()); }},
      // After any change in the database the counts are read again.
      {"Library.List (after a write)",
       [](Library& l) { (void)l.rt->store().execute(l.rt->context(), "UPDATE source SET title=title WHERE 0"); },
       [](Library& l, int) { l.must("Library", "List", json::Value::array()); }},
      {"Library.Get", nullptr, [](Library& l, int) { l.must("Library", "Get", json::Value::array({"src000"})); }},
      {"Today.Plan (first of the day)", [&](Library& l) { dropDay(l, day); },
       [](Library& l, int) { l.must("Today", "Plan", json::Value::array()); }},
      {"Today.Plan (later)", nullptr, [](Library& l, int) { l.must("Today", "Plan", json::Value::array()); }},
      {"Today.PlanWith", nullptr,
       [](Library& l, int round) {
         const int64_t budgets[] = {300'000, 1'200'000, 3'600'000};
         l.must("Today", "PlanWith", json::Value::array({{{"budgetMs", budgets[round % 3]}}}));
       }},
      {"Mistakes.List", nullptr,
       [](Library& l, int) { l.must("Mistakes", "List", json::Value::array({{{"type", ""}, {"word", ""}}})); }},
      {"Stats.Overview", nullptr, [](Library& l, int) { l.must("Stats", "Overview", json::Value::array({182})); }},
      {"Practice.Submit", nullptr,
       [](Library& l, int round) {
         // A sentence not answered yet, the same one in both libraries.
         const int i = kPractised + round % (kSentences - kPractised);
         l.must("Practice", "Submit",
                json::Value::array({"src000-" + std::to_string(i),
                                    {{"mode", "full"}, {"input", sentence(0, i)}, {"replays", 0}, {"rate", 1.0},
                                     {"durationMs", 6000}}}));
       }},
      {"Practice.Cloze", nullptr,
       [](Library& l, int round) {
         l.must("Practice", "Cloze", json::Value::array({"src000-" + std::to_string(round % kPractised), 0.3}));
       }},
  };

  const std::string large = std::to_string(sources) + " sources";
  const std::string largeStmts = "stmts (" + std::to_string(sources) + ")";
  std::printf("%-30s %12s %12s %7s %10s %10s\n", "call", "1 source", large.c_str(), "ratio", "stmts (1)",
              largeStmts.c_str());
  for (const auto& c : calls) {
    Measure m[2];
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        Library& l = *libs[(r + k) % 2];
        Measure& into = m[(r + k) % 2];
        once(into, c.before ? std::function<void()>([&] { c.before(l); }) : nullptr, [&] { c.run(l, r); });
      }
    }
    const double a = median(m[0].ms), b = median(m[1].ms);
    std::printf("%-30s %9.2f ms %9.2f ms %7.2f %10ju %10ju\n", c.name.c_str(), a, b, a > 0 ? b / a : 0.0,
                static_cast<uintmax_t>(m[0].statements), static_cast<uintmax_t>(m[1].statements));
    std::fflush(stdout);
  }
  return 0;
}
