// Test support: a data directory with a real store, input fixtures of every format, and a
// wait for a job's end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "datapack/identity.h"
#include "dictfmt/testing/mdx_writer.h"
#include "dictfmt/testing/stardict_writer.h"
#include "dictinstall/manager.h"
#include "store/db.h"

namespace dovira::dictinstall {
// Lets tests see whether the worker is done with a job, which the job row alone does not tell;
// waitJob depends on it.
class ManagerTestPeer {
 public:
  // Whether the job waits in the queue or runs (its row may already read completed while the
  // worker still cleans up).
  static bool busy(Manager& m, const std::string& id) {
    // Both members are read under one lock, so a job that moves from the queue to running_ under
    // the same lock cannot slip between the two tests.
    std::lock_guard g(m.mu);
    if (m.running_ == id) return true;
    for (const auto& t : m.queue_) {
      if (t.id == id) return true;
    }
    return false;
  }
};
}  // namespace dovira::dictinstall

namespace dovira::dictinstall::testing {

// The caller owns the new directory and must delete it; Area does so in its destructor.
inline std::string makeTempDir() {
  const char* base = std::getenv("DOVIRA_TEST_TMP");
  // An empty variable counts as unset, so the system's temporary directory is used then too.
  std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string tmpl = (root / "dictinst-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Creates missing parent directories and replaces an existing file; binary mode keeps line ends as
// given.
inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Three records under one header; banana and cherry end in a comma, which keeps the empty exchange
// column.
inline const char* kCSV =
    "word,phonetic,definition,translation,exchange\n"
    "apple,'apl,n. a fruit,pingguo,s:apples\n"
    "banana,b'nana,n. another fruit,xiangjiao,\n"
    "cherry,'cheri,n. a small fruit,yingtao,\n";

// One field of type m, which in StarDict is plain-text meaning.
inline std::string starRecord(const std::string& text) { return dictfmt::testing::starDictFields({{'m', text}}); }

// A StarDict set with two entries (and a synonym file).
inline dictfmt::testing::StarDictFiles starSet() {
  dictfmt::testing::StarDictLayout l;
  l.entries = {{"apple", starRecord("a fruit")}, {"pear", starRecord("another fruit")}};
  // The 0 is the position of apple in entries, so apples leads to the first entry.
  l.synonyms = {{"apples", 0}};
  return dictfmt::testing::writeStarDict(l);
}

inline std::string mdxDict() {
  return dictfmt::testing::mdxFile({{"apple", "<b>a fruit</b>"}, {"pear", "another fruit"}});
}
// An MDD resource part with one entry; different keys let a test build several parts that do not
// collide.
inline std::string mddPart(const std::string& key = "\\a.png") {
  dictfmt::testing::MdxOptions o;
  o.kind = "mdd";
  o.encoding = "UTF-16LE";
  return dictfmt::testing::mdxFile({{key, "PNGDATA"}}, o);
}

// A data pack (zip made by Debian's `zip`) holding a CSV dictionary under `packageId`.
inline std::string makePack(const std::string& dir, const std::string& name, const std::string& packageId,
                            const std::string& version, int64_t release, const std::string& csv = kCSV,
                            const std::string& extraFile = "") {
  // An earlier source tree of the same name is removed first, or its leftover files would be
  // zipped into this pack.
  const std::string src = dir + "/" + name + ".src";
  std::filesystem::remove_all(src);
  writeFile(src + "/payload/dict.csv", csv);
  json::Value f = json::Value::object();
  f["path"] = "payload/dict.csv";
  f["role"] = "dictionary";
  f["sizeBytes"] = static_cast<int64_t>(csv.size());
  f["sha256"] = sha256Hex(csv);
  // Must carry the same path, role, size and digest as the JSON entry above, because payloadSha256
  // is computed from this list while the manifest shows the other.
  std::vector<datapack::File> files{{"payload/dict.csv", "dictionary", static_cast<int64_t>(csv.size()), sha256Hex(csv)}};
  json::Value m = json::Value::object();
  m["schemaVersion"] = 1;
  m["packageId"] = packageId;
  m["version"] = version;
  m["release"] = release;
  m["type"] = "dictionary";
  m["minAppVersion"] = "0.1.0";
  m["title"] = "Pack " + version;
  m["publisher"] = "Example";
  m["languages"] = {{"source", "en"}, {"targets", {"zh"}}};
  m["format"] = "ecdict-csv";
  m["entrypoints"] = {"payload/dict.csv"};
  m["licenseFiles"] = json::Value::array();
  m["attribution"] = "";
  m["files"] = json::Value::array({f});
  m["permissions"] = json::Value::array();
  m["payloadSha256"] = *datapack::PayloadHash(files);
  writeFile(src + "/manifest.json", m.dump());
  // Goes into the archive without being listed in files; extract refuses such an entry unless it
  // is called manifest.json or manifest.sig.
  if (!extraFile.empty()) writeFile(src + "/" + extraFile, "x");
  const std::string out = dir + "/" + name + ".dovira-data";
  // zip updates an archive that already exists, so old entries would survive without this.
  std::filesystem::remove(out);
  // Changing into the source tree makes entry names relative, such as payload/dict.csv.
  const std::string cmd = "cd '" + src + "' && zip -q -X -r '" + out + "' . >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  return out;
}

// A data directory with its store; `open` makes a manager over them.
struct Area {
  Area() : dir(makeTempDir()) { reopenStore(); }
  // The manager goes first because it points at the store and the clock; the directory goes last.
  // The error_code form of remove_all keeps the destructor from throwing.
  ~Area() {
    mgr.reset();
    if (db) (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Opens the same database file again. A manager made earlier points at the old store, so drop it
  // before calling this.
  void reopenStore() {
    if (db) (void)db->Close();
    db.reset();
    auto s = store::Store::Open(Context::background(), dir + "/dovira.db");
    if (!s) std::abort();
    db.emplace(std::move(*s));
  }
  // Hands the manager to the caller and leaves mgr alone; it points into this Area, which must
  // outlive it.
  Result<std::unique_ptr<Manager>> openManager() {
    return Manager::Open(Context::background(), dir, &*db, "0.1.0", {}, &clock);
  }
  // Drops the old manager before opening the next, so a second call acts as a restart over the
  // same files. After a failure mgr stays empty.
  Error open() {
    mgr.reset();
    auto m = openManager();
    if (!m) return m.error();
    mgr = std::move(*m);
    return {};
  }
  // Inputs live under in, apart from the data-packages tree, and the returned path can go straight
  // to importFiles.
  std::string input(const std::string& name, const std::string& data) {
    const std::string p = dir + "/in/" + name;
    writeFile(p, data);
    return p;
  }
  std::string area(const std::string& rel) const { return dir + "/data-packages/" + rel; }

  std::string dir;
  // A fixed start time keeps timestamps independent of the machine's clock.
  FakeClock clock{1700000000000};
  std::optional<store::Store> db;
  std::unique_ptr<Manager> mgr;
};

inline bool ended(const std::string& state) {
  return state == "completed" || state == "failed" || state == "cancelled";
}

// Polls the job until it ends (generous bound for a loaded machine).
inline store::DictionaryJob waitJob(Manager& m, const std::string& id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  store::DictionaryJob last;
  // Real time, not the FakeClock, since the worker runs on a real thread.
  while (std::chrono::steady_clock::now() < until) {
    auto j = m.Status(Context::background(), id);
    if (j) {
      last = *j;
      if (ended(j->State) && !ManagerTestPeer::busy(m, id)) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On a timeout this is the last row read, whose state may not be an ended one, or a default row
  // if Status never succeeded.
  return last;
}

// Select + Begin + wait; the job row at its end (or a row whose ErrorCode holds the refusal).
inline store::DictionaryJob importFiles(Manager& m, const std::vector<std::string>& paths, const std::string& hint = "") {
  store::DictionaryJob refused;
  // Not a state that ended accepts, so a test can tell a refusal from a job that ran and failed.
  refused.State = "refused";
  auto sel = m.Select(Context::background(), paths);
  // Select can fail or succeed with nothing selected; the two cases leave different texts in
  // ErrorCode.
  if (!sel || !*sel) {
    refused.ErrorCode = sel ? "no selection" : sel.error().text();
    return refused;
  }
  auto id = m.Begin(Context::background(), (*sel)->Token, hint);
  if (!id) {
    refused.ErrorCode = id.error().text();
    return refused;
  }
  return waitJob(m, *id);
}

}  // namespace dovira::dictinstall::testing
