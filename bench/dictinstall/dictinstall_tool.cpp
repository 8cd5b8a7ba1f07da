// The install manager and the cross-dictionary lookup driven from the command line, for
// install_bench.py (which times them against their peers). Each mode prints one JSON line.
//
//   dictinstall_tool import DATADIR FILE...        one import job of the files (one dictionary)
//   dictinstall_tool open DATADIR                  the manager's Open (lock, recovery, verified
//                                                  loading of every installed dictionary)
//   dictinstall_tool lookup DATADIR THREADS WORDS  every word of the file WORDS (one a line)
//                                                  looked up by each of THREADS callers over every
//                                                  enabled dictionary: p50/p99 in ms
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "dictinstall/manager.h"
#include "dictinstall/manager_testutil.h"
#include "dictlookup/lookup.h"
#include "service/dictionary_backend.h"
#include "store/db.h"

namespace {

using namespace dovira;
using Clock = std::chrono::steady_clock;

// Runs one of three modes against a data folder and prints the measurement as one JSON line. Each
// mode goes through Opened, which opens the store and then the manager, times only the manager's
// part, and closes both in reverse order when the mode ends. The import mode polls one job until
// it has finished; the lookup mode enables the installed dictionaries, then lets several threads
// query one shared catalog and merges their timings. Durations come from a steady clock, so a
// change of the system time does not disturb them.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void print(const json::Value& v) {
  auto text = json::write(v);
  std::cout << (text ? *text : std::string("{}")) << std::endl;
}

// Returns the exit code 1, so that a mode can report and leave in one statement.
int fail(const std::string& what) {
  print({{"error", what}});
  return 1;
}

// After construction either mgr is set or error says why not, so callers test mgr first. The
// manager is given the address of the store inside db, which therefore has to stay in place for as
// long as mgr lives.
struct Opened {
  std::optional<store::Store> db;
  std::unique_ptr<dictinstall::Manager> mgr;
  double openSeconds = 0;
  std::string error;
  explicit Opened(const std::string& dir) {
    auto s = store::Store::Open(Context::background(), dir + "/dovira.db");
    if (!s) {
      error = s.error().text();
      return;
    }
    db.emplace(std::move(*s));
    const auto t = Clock::now();
    auto m = dictinstall::Manager::Open(Context::background(), dir, &*db, "0.1.0", {}, nullptr);
    // Taken before the result is checked, so that nothing but Open itself is counted.
    openSeconds = since(t);
    if (!m) {
      error = m.error().text();
      return;
    }
    mgr = std::move(*m);
  }
  ~Opened() {
    // The manager goes first because it was handed a pointer to the store.
    if (mgr) (void)mgr->Close();
    mgr.reset();
    if (db) (void)db->Close();
  }
};

// The time runs from Select until the job is seen to have ended, so it includes up to one polling
// pause of 5 ms on top of the work.
int importFiles(const std::string& dir, const std::vector<std::string>& paths) {
  Opened o(dir);
  if (!o.mgr) return fail(o.error);
  const auto t = Clock::now();
  auto sel = o.mgr->Select(Context::background(), paths);
  // Select can succeed and still hold an empty pointer, which gets its own message.
  if (!sel || !*sel) return fail(sel ? "no selection" : sel.error().text());
  auto id = o.mgr->Begin(Context::background(), (*sel)->Token, "");
  if (!id) return fail(id.error().text());
  store::DictionaryJob last;
  for (;;) {
    auto j = o.mgr->Status(Context::background(), *id);
    if (j) last = *j;
    // An ended state alone does not stop the clock: the manager must also no longer be busy with
    // the job. A failed status read is simply tried again, and last keeps the latest good one.
    if (j && dictinstall::testing::ended(j->State) && !dictinstall::ManagerTestPeer::busy(*o.mgr, *id)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  print({{"seconds", since(t)}, {"state", last.State}, {"error", last.ErrorCode.value_or("")}});
  return 0;  // the caller reads the state
}

int openOnly(const std::string& dir) {
  Opened o(dir);
  if (!o.mgr) return fail(o.error);
  auto list = o.mgr->List(Context::background());
  // A count of -1 marks a list that could not be read, as opposed to 0 for no dictionaries.
  print({{"seconds", o.openSeconds}, {"dictionaries", list ? static_cast<int64_t>(list->size()) : -1}});
  return 0;
}

// Takes the value at the nearest rank, sorting its own copy. With 10 values, p=0.5 gives index
// 0.5*9+0.5=5, the sixth smallest, and p=0.99 gives 9.41, cut to 9, the largest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int lookup(const std::string& dir, int threads, const std::string& wordsFile) {
  std::vector<std::string> words;
  std::ifstream f(wordsFile);
  for (std::string w; std::getline(f, w);) {
    if (!w.empty()) words.push_back(w);
  }
  Opened o(dir);
  if (!o.mgr) return fail(o.error);
  auto list = o.mgr->List(Context::background());
  if (!list) return fail(list.error().text());
  for (const auto& d : *list) {
    // Everything is enabled before the catalog is made and before a worker starts.
    if (auto err = o.mgr->Enable(Context::background(), d.Registration.ID, true)) return fail(err.text());
  }
  auto catalog = service::managerCatalog(*o.mgr);
  std::mutex mu;
  std::vector<double> ms;
  int64_t errors = 0, groups = 0, found = 0;
  std::string firstError;
  // Each thread goes through the whole word list, so 4 threads and 1,000 words make 4,000 lookups.
  // Results gather in locals and the lock is taken once at the end, which keeps waiting for it out
  // of the measured lookups.
  auto worker = [&] {
    std::vector<double> mine;
    int64_t e = 0, g = 0, hit = 0;
    std::string err1;
    for (const auto& w : words) {
      dictlookup::Query q;
      q.Text = w;
      q.SourceLang = "en";
      const auto t = Clock::now();
      auto r = dictlookup::Lookup(Context::background(), *catalog, q);
      // Recorded before the result is checked, so failed lookups count in the percentiles too.
      mine.push_back(since(t) * 1000);
      if (!r) {
        ++e;
        if (err1.empty()) err1 = r.error().text();
        continue;
      }
      g += static_cast<int64_t>(r->groups.size());
      for (const auto& grp : r->groups) hit += grp.Definitions.empty() && grp.Records.empty() ? 0 : 1;
    }
    std::lock_guard l(mu);
    ms.insert(ms.end(), mine.begin(), mine.end());
    errors += e;
    groups += g;
    found += hit;
    // Keeps the error of the first thread to finish with one, which need not be the earliest in
    // time.
    if (firstError.empty()) firstError = err1;
  };
  const auto t = Clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
  // After the joins no worker is left, so the totals can be read without the lock.
  for (auto& th : pool) th.join();
  print({{"lookups", static_cast<int64_t>(ms.size())}, {"seconds", since(t)}, {"p50", percentile(ms, 0.5)},
         {"p99", percentile(ms, 0.99)}, {"errors", errors}, {"firstError", firstError}, {"groups", groups},
         {"groupsWithDefinitions", found}, {"dictionaries", static_cast<int64_t>(list->size())}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "import" && argc >= 4) return importFiles(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (mode == "open" && argc == 3) return openOnly(argv[2]);
  if (mode == "lookup" && argc == 5) return lookup(argv[2], std::atoi(argv[3]), argv[4]);
  std::cerr << "usage: dictinstall_tool import DATADIR FILE... | open DATADIR | lookup DATADIR THREADS WORDS\n";
  return 2;
}
