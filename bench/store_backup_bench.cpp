// Manual backup of a ~200 MB learning database against Debian's sqlite3 command line ".backup"
// of the same file. Our backup is a byte copy, an fsync and a full integrity check of the copy;
// the third case adds that same check to the command line's copy, for a like-for-like view.
//
//   store_backup_bench [--benchmark_...]   (DOVIRA_BENCH_DIR picks the folder; default /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "store/db.h"

// Shares a single filled store between all cases: the store stays open and backs itself up in
// process, while the command line cases open the same file from a child process. Each iteration
// makes a copy on the clock and deletes it with the clock paused, so disk use does not grow and
// the next copy starts afresh. A failure during setup aborts the program, whereas a failed copy
// ends just its own case with an error. The folder outlives the cases, and main removes it after
// closing the store.
extern char** environ;

namespace {

using dovira::Context;
using dovira::store::Statement;
using dovira::store::Store;

// Must stay a multiple of 100: the fill loop runs kRows / 100 batches of 100 rows, so 2050 would
// still insert 2000.
constexpr int kRows = 2000;
constexpr size_t kRowBytes = 100 * 1024;  // 2000 x 100 KiB: about 200 MB

struct Fixture {
  std::string dir;
  std::string db;
  Store store;
};

// The modulus leaves out the literal's terminating zero byte, so an index runs from 0 to 62 over
// the 63 characters.
std::string randomText(std::mt19937_64& rng, size_t n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(n, ' ');
  for (auto& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}

Fixture& fixture() {
  static Fixture* f = [] {
    const char* base = std::getenv("DOVIRA_BENCH_DIR");
    // An empty variable counts as unset. mkdtemp writes the chosen name over the X's in place, so
    // tmpl then holds the real folder.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dovira-backup-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::string db = tmpl + "/dovira.db";
    auto s = Store::Open(Context::background(), db);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
      std::abort();
    }
    std::mt19937_64 rng(42);
    // 20 transactions of 100 rows, so the list holds about 10 MB of text at a time. Batch 3, row 7
    // gets key k307, which keeps keys unique across batches.
    for (int batch = 0; batch < kRows / 100; ++batch) {
      std::vector<Statement> list;
      for (int i = 0; i < 100; ++i) {
        std::string key = "k";
        key += std::to_string(batch * 100 + i);
        list.push_back({"INSERT INTO ai_cache(key, provider, result, created_at) VALUES (?, 'p', ?, 0)",
                        {key, randomText(rng, kRowBytes)}});
      }
      if (auto e = s->transaction(Context::background(), list)) {
        std::fprintf(stderr, "fill: %s\n", e.text().c_str());
        std::abort();
      }
    }
    std::fprintf(stderr, "database: %s, %ju bytes\n", db.c_str(), static_cast<uintmax_t>(std::filesystem::file_size(db)));
    return new Fixture{tmpl, db, std::move(*s)};
  }();
  return *f;
}

// Runs a program found on PATH without a shell and waits for it. Returns its exit code, or -1 if
// it could not be started or was ended by a signal. The argv pointers refer to the strings in
// args, which must live until the spawn.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_StoreBackup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto p = f.store.Backup(Context::background());
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(*p);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(f.db)));
}

void BM_Sqlite3CliBackup(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string dest = f.dir + "/cli-copy.db";
  for (auto _ : state) {
    // The dot command travels as one argument; the inner quotes are for sqlite3's own parser, so a
    // folder with spaces works.
    if (run({"sqlite3", f.db, ".backup '" + dest + "'"}) != 0) {
      state.SkipWithError("sqlite3 .backup failed");
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(f.db)));
}

void BM_Sqlite3CliBackupAndCheck(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string dest = f.dir + "/cli-copy.db";
  for (auto _ : state) {
    // The check runs only once the copy has succeeded, and opens it read-only.
    if (run({"sqlite3", f.db, ".backup '" + dest + "'"}) != 0 ||
        run({"sqlite3", "-readonly", dest, "PRAGMA integrity_check"}) != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(f.db)));
}

// Real time is needed because the work of a child process does not show in this process's own CPU
// time.
BENCHMARK(BM_StoreBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sqlite3CliBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sqlite3CliBackupAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  Fixture& f = fixture();
  (void)f.store.Close();
  std::filesystem::remove_all(f.dir);
  return 0;
}
