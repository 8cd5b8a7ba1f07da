// The export writes every record through the walk into a file that replaces the target only
// when complete; the peer prints each table in one pass. The ratio is the export's whole price:
// the row-at-a-time walk, the record encoding, the snapshot copy and the flush to disk.
//
//   data_export_bench [--benchmark_...]   (DOVIRA_BENCH_DIR picks the folder; default /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "service/data_service.h"
#include "store/db.h"

// Times two ways of turning one generated database into JSON: the service's exportJSON and the
// sqlite3 command line tool. Both benchmarks take their data from fixture(), which creates and
// seeds the database on the first call and hands back the same instance afterwards, so they read
// the same rows. The export works inside this process through the open Store, while the peer is a
// child process started by run() that opens the database file by its path. Each side writes to its
// own file in the fixture's folder.
extern char** environ;

namespace {

using dovira::Context;
using dovira::Error;
using dovira::store::Store;

struct Fixture {
  std::string dir;
  std::string db;
  Store store;
};

// The static initializer runs the lambda once, so whichever benchmark comes first pays for the
// seeding, before its timed loop. The Fixture is never deleted: the store stays open until the
// process ends and the folder is left on disk.
Fixture& fixture() {
  static Fixture* f = [] {
    const char* base = std::getenv("DOVIRA_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dovira-export-bench-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so from here on tmpl holds the name of the
    // real folder.
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::string db = tmpl + "/dovira.db";
    auto s = Store::Open(Context::background(), db);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
      std::abort();
    }
    // 100 sources of 200 segments, 5 attempts per segment, a mistake on every other attempt,
    // a review state per segment and 5,000 words.
    const char* seed[] = {
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<99) "
        "INSERT INTO source(id,kind,title,duration_ms,language,audio_path,audio_format,transcript_origin,status,"
        "created_at) SELECT printf('src%03d',i),'local','Source '||i,600000,'en','/a/'||i||'.ogg','ogg','file','ready',i "
        "FROM n",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<19999) "
        "INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text,words) SELECT printf('seg%05d',i),"
        "printf('src%03d',i/200),i%200,i*1000,i*1000+900,'The quick brown fox jumps over the lazy dog number '||i||'.',"
        "'[{\"t\":\"The\",\"s\":0,\"e\":100},{\"t\":\"quick\",\"s\":100,\"e\":300}]' FROM n",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<99999) "
        "INSERT INTO attempt(id,segment_id,mode,input,accuracy,replays,hints_used,rate,duration_ms,suggested_grade,"
        "final_grade,created_at) SELECT printf('att%06d',i),printf('seg%05d',i%20000),'full',"
        "'the quick brown fox jumps over a lazy dog',0.8,1,0,1.0,5000,3,3,i*1000 FROM n",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+2 FROM n WHERE i<99998) "
        "INSERT INTO mistake(id,attempt_id,pos,expected,got,type) SELECT printf('mis%06d',i),printf('att%06d',i),7,"
        "'the','a','spelling' FROM n",
        "INSERT INTO review_state(segment_id,due_at,stability,difficulty,reps,lapses,state,last_review_at) "
        "SELECT id,start_ms,2.5,5.0,5,0,'review',start_ms FROM segment",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<4999) "
        "INSERT INTO word_stat(word,errors,seen,last_error_at) SELECT 'word'||i,i%7,i%13+1,i FROM n",
    };
    // The order matters: review_state is filled by a SELECT over segment, and the generated ids
    // point to rows of earlier statements. Attempt i belongs to segment i%20000, so attempts 0,
    // 20000, 40000, 60000 and 80000 all land on seg00000, which gives the five per segment.
    // Mistakes step by two from 0 to 99998, which makes 50,000 rows.
    for (const char* sql : seed) {
      auto r = s->execute(Context::background(), sql);
      if (!r) {
        std::fprintf(stderr, "seed: %s\n", r.error().text().c_str());
        std::abort();
      }
    }
    std::fprintf(stderr, "database: %s, %ju bytes\n", db.c_str(), static_cast<uintmax_t>(std::filesystem::file_size(db)));
    return new Fixture{tmpl, db, std::move(*s)};
  }();
  return *f;
}

// Runs a program found through PATH and waits for it. The result is its exit code, or -1 if it
// could not be started or was ended by a signal.
int run(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 of the child becomes the output file, so no shell is needed for the redirection.
  // O_TRUNC makes each iteration start from an empty file.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself. After a failure pid holds no child to wait for.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ExportJSON(benchmark::State& state) {
  Fixture& f = fixture();
  std::string target = f.dir + "/export.json";
  for (auto _ : state) {
    if (Error e = dovira::service::exportJSON(Context::background(), f.store, target)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(target));
}

void BM_Sqlite3CliJson(benchmark::State& state) {
  Fixture& f = fixture();
  const char* tables[][2] = {{"source", "id"},          {"segment", "id"},      {"attempt", "id"},
                             {"mistake", "id"},         {"review_state", "segment_id"}, {"word_stat", "word"},
                             {"daily_session", "id"},   {"vocab_item", "id"},   {"vocab_occurrence", "id"}};
  // sqlite3 handles its trailing arguments in order, so the output mode has to come before the
  // queries.
  std::vector<std::string> args = {"sqlite3", "-readonly", f.db, ".mode json"};
  for (auto& t : tables) args.push_back(std::string("SELECT * FROM ") + t[0] + " ORDER BY " + t[1] + ";");
  for (auto _ : state) {
    if (run(args, f.dir + "/sqlite3.json") != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
}

// Real time is the basis for both, since waiting on the disk or on a child process does not show
// in this process's CPU time.
BENCHMARK(BM_ExportJSON)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite3CliJson)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
