// The calls the screens make most, through the bound service objects as the page calls them, on
// a library of one source and on libraries of 200 and 1,000 sources (500 sentences each), side by
// side in one run. All libraries hold the same practice history: 3,000 answers over six days on
// the first 300 sentences of the oldest source (about 2,000 mistakes), and 200 kept words; the
// further sources of the large ones were never practised. What differs is only the size of the
// library, so each ratio shows what a call pays for sentences it does not return.
//
// Each call runs in rounds that alternate between the libraries; the figure is the median of
// the rounds. "statements" counts the SQL statements the call ran (the store's own counter): a
// call that made a query per source or per sentence shows it there. "after a start" closes the
// runtime and opens it again on the same folder before the call (untimed), as a start of the
// program does: the database's pages are then read anew by the call.
//
//   library_bench [--rounds N] [--sources 200,1000] [--keep DIR]
//   (DOVIRA_TEST_TMP picks the folder; default /tmp)
//
// --keep DIR makes the libraries in DIR/1, DIR/200, ... and leaves them there, for
// bench/library/bridge_bench.py to time the same calls through the running program.
//
//   library_bench --make-data DIR [--sources N]
//     leaves one such library (N sources, the same history) in the data folder DIR itself, for a
//     start of the real program to open (bench/page/screens.browser.ts draws its screens).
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
#include "base/crypto.h"
#include "ingest/folder.h"
#include "ingest/manifest.h"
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

// A source's id as an import makes it (its folder's name), and its sentences' ids.
std::string sourceID(int source) {
  char id[32];
  std::snprintf(id, sizeof id, "0BENCHSRC%017d", source);
  return id;
}
std::string segmentID(int source, int i) { return sourceID(source) + "-" + std::to_string(i); }

struct Library {
  std::string name, root;
  FakeClock clock{kToday};
  std::shared_ptr<service::Runtime> rt;
  bool kept = false;  // --keep: the folder stays for the bridge benchmark

  ~Library() {
    if (rt) (void)rt->Close();
    rt.reset();
    std::error_code ec;
    if (!root.empty() && !kept) std::filesystem::remove_all(root, ec);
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

// Opens the library's runtime over its folder, as a start of the program does.
void open(Library& lib) {
  service::RuntimeOptions o;
  o.root = lib.root;
  o.clock = &lib.clock;
  o.secretBackend = std::make_shared<credentials::MemoryStore>();
  o.detector = [] {
    toolchain::ProbeOptions p;
    p.SearchDirs = std::vector<std::string>{};
    return toolchain::NewDetector(p);
  };
  auto r = service::OpenRuntime(o);
  if (!r) die("open", r.error());
  lib.rt = *r;
}

// A stop and a start of the program, in-process: what the runtime kept in memory (the store's
// page cache and prepared statements, the parts' records) is gone; the system's file cache stays.
void close(Library& lib) {
  if (Error e = lib.rt->Close()) die("close", e);
  lib.rt.reset();
}
void restart(Library& lib) {
  close(lib);
  open(lib);
}

// The import's folder of a source as a finished import leaves it: its audio (a few kilobytes
// here) and job.json naming the audio's size and hash, so that a start reads and checks what it
// would in a library imported through the program.
void writeImportRecord(Library& lib, const store::Source& s) {
  const std::string folder = lib.rt->ingestRoot() + "/" + s.ID;
  std::filesystem::create_directories(folder);
  const std::string audio(4096 + s.ID.back() % 7, static_cast<char>('a' + s.ID.back() % 26));
  {
    std::FILE* f = std::fopen((folder + "/audio.ogg").c_str(), "wb");
    if (!f || std::fwrite(audio.data(), 1, audio.size(), f) != audio.size() || std::fclose(f)) {
      std::fprintf(stderr, "cannot write %s\n", folder.c_str());
      std::exit(1);
    }
  }
  ingest::manifest m;
  m.Job.ID = m.Job.SourceID = s.ID;
  m.Job.Stage = std::string(ingest::stage::Ready);
  m.Job.State = std::string(ingest::state::Done);
  m.Job.Progress = 1;
  m.Assets = ingest::AssetTable{{"audio", {"audio.ogg", static_cast<int64_t>(audio.size()), sha256Hex(audio)}}};
  m.Audio = {"audio.ogg", "ogg", s.DurationMs};
  m.Source = s;
  if (Error e = ingest::atomicJSON(folder + "/job.json", ingest::toJson(m))) die("job.json", e);
}

// The folder of a library: a fresh one, or DIR/<sources> under --keep (made anew).
std::string folderFor(const std::string& name, const std::string& keep) {
  if (keep.empty()) return service::testing::freshDir("library-bench-" + name);
  const std::string dir = keep + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::unique_ptr<Library> make(const std::string& name, int sources, const std::string& keep) {
  auto lib = std::make_unique<Library>();
  lib->name = name;
  lib->root = folderFor(name, keep);
  lib->kept = !keep.empty();
  open(*lib);
  const Context& ctx = lib->rt->context();
  store::Store& db = lib->rt->store();

  // The sources as an import leaves them: the row, then its sentences in one transaction.
  for (int src = 0; src < sources; ++src) {
    const std::string id = sourceID(src);
    store::Source s;
    s.ID = id;
    s.Kind = "local";
    s.Title = "Source " + std::to_string(src);
    s.Language = "en";
    s.AudioPath = lib->rt->ingestRoot() + "/" + id + "/audio.ogg";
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
      g.ID = segmentID(src, i);
      g.SourceID = id;
      g.Index = i;
      g.StartMs = i * 4000;
      g.EndMs = i * 4000 + 3500;
      g.Text = sentence(src, i);
      segs.push_back(std::move(g));
    }
    if (Error e = store::PutSegments(ctx, db, segs)) die("segments", e);
    writeImportRecord(*lib, s);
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
                json::Value::array({segmentID(0, i),
                                    {{"mode", "full"}, {"input", typed}, {"replays", 1}, {"rate", 1.0},
                                     {"durationMs", 8000 + n % 5000}}}));
    }
  }
  lib->clock.set(kToday);
  for (int i = 0; i < kKeptWords; ++i) {
    const std::string text = sentence(0, i);
    lib->must("Vocabulary", "Add",
              json::Value::array({{{"segmentId", segmentID(0, i)},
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

}  // namespace

// "--sources 200,1000": the sizes of the large libraries.
std::vector<int> sizesOf(const char* list) {
  std::vector<int> out;
  for (const char* p = list; *p;) {
    out.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

// The table's rows: for each call the median of the rounds in each library, the ratio of each
// large one to the one-source library, and the statements the call ran in each.
void printHeader(const std::vector<std::unique_ptr<Library>>& libs) {
  std::printf("%-36s", "call");
  for (const auto& l : libs) std::printf(" %11s", (l->name + " src").c_str());
  for (size_t k = 1; k < libs.size(); ++k) std::printf(" %8s", ("/1 @" + libs[k]->name).c_str());
  std::printf("   statements\n");
}

void printRow(const std::string& name, const std::vector<Measure>& m) {
  std::printf("%-36s", name.c_str());
  for (const auto& x : m) std::printf(" %8.2f ms", median(x.ms));
  const double base = median(m[0].ms);
  for (size_t k = 1; k < m.size(); ++k) std::printf(" %8.2f", base > 0 ? median(m[k].ms) / base : 0.0);
  std::printf("   ");
  for (size_t k = 0; k < m.size(); ++k) std::printf("%s%ju", k ? " / " : "", static_cast<uintmax_t>(m[k].statements));
  std::printf("\n");
  std::fflush(stdout);
}

// One library of `sources` sources left in the data folder `dir`, closed, for a start of the program.
int makeData(const std::string& dir, int sources) {
  const std::filesystem::path at = std::filesystem::absolute(dir);
  const auto t0 = Steady::now();
  auto lib = make(at.filename().string(), sources, at.parent_path().string());
  close(*lib);
  std::fprintf(stderr, "%d sources written to %s in %.1f s\n", sources, at.c_str(),
               std::chrono::duration<double>(Steady::now() - t0).count());
  return 0;
}

int main(int argc, char** argv) {
  int rounds = 7;
  std::vector<int> sizes = {200, 1000};
  std::string keep, dataDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--sources")) sizes = sizesOf(argv[i + 1]);
    if (!std::strcmp(argv[i], "--keep")) keep = argv[i + 1];
    if (!std::strcmp(argv[i], "--make-data")) dataDir = argv[i + 1];
  }
  if (!dataDir.empty()) return makeData(dataDir, sizes.empty() ? 200 : sizes.front());
  const auto t0 = Steady::now();
  std::vector<std::unique_ptr<Library>> libs;
  libs.push_back(make("1", 1, keep));
  for (int n : sizes) libs.push_back(make(std::to_string(n), n, keep));
  std::fprintf(stderr, "libraries made in %.1f s\n", std::chrono::duration<double>(Steady::now() - t0).count());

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
      // The runtime's opening: what a start of the program does before it serves its address.
      {"a start (the runtime opened)", [](Library& l) { close(l); }, [](Library& l, int) { open(l); }},
      {"Library.List", nullptr, [](Library& l, int) { l.must("Library", "List", json::Value::array()); }},
      // After any change in the database the counts are read again.
      {"Library.List (after a write)",
       [](Library& l) { (void)l.rt->store().execute(l.rt->context(), "UPDATE source SET title=title WHERE 0"); },
       [](Library& l, int) { l.must("Library", "List", json::Value::array()); }},
      {"Library.Get", nullptr, [](Library& l, int) { l.must("Library", "Get", json::Value::array({sourceID(0)})); }},
      {"Today.Plan (first of the day)", [&](Library& l) { dropDay(l, day); },
       [](Library& l, int) { l.must("Today", "Plan", json::Value::array()); }},
      // The first call of the program's start: the database's pages are read anew.
      {"Today.Plan (first after a start)",
       [&](Library& l) {
         dropDay(l, day);
         restart(l);
       },
       [](Library& l, int) { l.must("Today", "Plan", json::Value::array()); }},
      {"Today.PlanWith (after a start)", [](Library& l) { restart(l); },
       [](Library& l, int) {
         l.must("Today", "PlanWith", json::Value::array({{{"budgetMs", 1'200'000}}}));
       }},
      {"Stats.Overview (after a start)", [](Library& l) { restart(l); },
       [](Library& l, int) { l.must("Stats", "Overview", json::Value::array({182})); }},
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
                json::Value::array({segmentID(0, i),
                                    {{"mode", "full"}, {"input", sentence(0, i)}, {"replays", 0}, {"rate", 1.0},
                                     {"durationMs", 6000}}}));
       }},
      {"Practice.Cloze", nullptr,
       [](Library& l, int round) {
         l.must("Practice", "Cloze", json::Value::array({segmentID(0, round % kPractised), 0.3}));
       }},
  };

  printHeader(libs);
  for (const auto& c : calls) {
    std::vector<Measure> m(libs.size());
    for (int r = 0; r < rounds; ++r) {
      // Each round starts with another library, so that none is always measured first.
      for (size_t k = 0; k < libs.size(); ++k) {
        const size_t at = (r + k) % libs.size();
        Library& l = *libs[at];
        once(m[at], c.before ? std::function<void()>([&] { c.before(l); }) : nullptr, [&] { c.run(l, r); });
      }
    }
    printRow(c.name, m);
  }
  return 0;
}
