// 10,000 lookups in a CSV index against SQLite answering the same queries from a table of the
// same rows with an index on the key. Both are built once, outside the timing, from 300,000
// generated rows; each benchmark iteration runs all 10,000 queries. Compare the two times.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "dictfmt/csvdict/csvdict.h"

using namespace dovira;

namespace {

// Generates one set of rows and loads it into both a CSV index and an in-memory SQLite table, then
// times the same list of queries on each. The fixture is a function static, built by whichever
// benchmark runs first, before its timing loop. Both sides look up at most ten records per query,
// and SQLite is given keys made by csvdict's own lookupKey.
constexpr int kRows = 300000;
constexpr int kQueries = 10000;

struct Fixture {
  std::unique_ptr<csvdict::Index> index;
  sqlite3* db = nullptr;
  std::vector<std::string> queries;

  Fixture() {
    // The fixed seed gives the same words, rows and queries on every run, so results can be
    // compared between runs.
    std::mt19937 rng(7);
    std::string csv = "word,phonetic,definition,translation,exchange\n";
    std::vector<std::string> words;
    // Makes 100,000 words; the x and the index keep them distinct even if the generator repeats a
    // number. The 300,000 rows then average three per word, though a word may get none.
    for (int i = 0; i < kRows / 3; ++i) words.push_back("w" + std::to_string(rng()) + "x" + std::to_string(i));
    std::vector<std::array<std::string, 5>> rows;
    for (int i = 0; i < kRows; ++i) {
      const std::string& w = words[static_cast<size_t>(rng()) % words.size()];
      rows.push_back({w, "/" + w + "/", "definition " + std::to_string(i) + " of " + w, "translation", ""});
      // Must describe the same row as the line above. Plain joining works because no generated
      // value holds a comma, quote or newline, and the trailing comma yields the empty fifth
      // field.
      csv += w + ",/" + w + "/,definition " + std::to_string(i) + " of " + w + ",translation,\n";
    }
    for (int i = 0; i < kQueries; ++i) queries.push_back(words[static_cast<size_t>(rng()) % words.size()]);

    char tmpl[] = "/tmp/csvdict_bench-XXXXXX";
    std::string dirPath = ::mkdtemp(tmpl);
    auto dir = fs::Dir::open(dirPath);
    io::StringReader r(csv);
    io::StringWriter w;
    if (!dir || !csvdict::build(Context::background(), &r, &*dir, &w)) std::abort();
    // The built index is moved out of the writer, which is why the size is then read from the
    // reader.
    auto reader = std::make_shared<io::StringReaderAt>(std::move(w.data()));
    auto size = static_cast<int64_t>(reader->data().size());
    auto idx = csvdict::Open(Context::background(), reader, size);
    if (!idx) std::abort();
    index = std::move(*idx);
    ::rmdir(dirPath.c_str());

    // The peer: the same rows in SQLite (in memory, as the index is), keyed and indexed.
    sqlite3_open(":memory:", &db);
    // The open transaction spans all inserts until the COMMIT below, which avoids a commit per
    // row.
    sqlite3_exec(db, "CREATE TABLE e(key TEXT, ord INTEGER, word TEXT, phonetic TEXT, definition TEXT, "
                     "translation TEXT, exchange TEXT); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO e VALUES(?,?,?,?,?,?,?)", -1, &ins, nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string key = csvdict::lookupKey(rows[i][0]);
      sqlite3_bind_text(ins, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 2, static_cast<int64_t>(i + 1));
      // SQLite parameters count from 1: key is 1, ord is 2, and the five fields take 3 to 7.
      for (int c = 0; c < 5; ++c) sqlite3_bind_text(ins, 3 + c, rows[i][c].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // With ord as second column, the index returns the rows of a key already in order, so the
    // query needs no sort.
    sqlite3_exec(db, "COMMIT; CREATE INDEX e_key ON e(key, ord)", nullptr, nullptr, nullptr);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CsvIndexLookup(benchmark::State& state) {
  Fixture& f = fixture();
  Context ctx = Context::background();
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& q : f.queries) {
      auto r = f.index->Lookup(ctx, q, 10);
      if (r) found += r->Records.size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_CsvIndexLookup)->Unit(benchmark::kMillisecond);

void BM_SqliteLookup(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(f.db,
                     "SELECT word, phonetic, definition, translation, exchange FROM e WHERE key = ? "
                     "ORDER BY ord LIMIT 11",
                     -1, &st, nullptr);
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& q : f.queries) {
      std::string key = csvdict::lookupKey(q);
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      std::vector<std::array<std::string, 5>> recs;
      // The step comes before the size test, so a key with eleven or more rows is stepped eleven
      // times and ten are kept; hence the LIMIT of 11.
      while (sqlite3_step(st) == SQLITE_ROW && recs.size() < 10) {
        std::array<std::string, 5> rec;
        // Copies the text at once, because SQLite's pointer is valid only until the next step or
        // reset.
        for (int c = 0; c < 5; ++c) rec[c] = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        recs.push_back(std::move(rec));
      }
      sqlite3_reset(st);
      found += recs.size();
    }
    benchmark::DoNotOptimize(found);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_SqliteLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
