// The Dictionary object over the real install manager, through the runtime's bound methods.
#include "service/dictionary_backend.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "dictfmt/testing/stardict_writer.h"
#include "service/service_testutil.h"

namespace dovira::service {
namespace {

namespace dt = dovira::dictfmt::testing;
using testing::ServiceRuntime;
using testing::writeText;

// Drives the page's methods by name through call(), with a scripted dialog standing in for the
// user. Its helpers cover the path the tests share: write the inputs, import them, look a word up.
class DictionaryRuntime : public ServiceRuntime {
 protected:
  RuntimeOptions realDictionaries() {
    RuntimeOptions o = options();
    o.openDictionary = nullptr;  // the real manager
    return o;
  }

  // Chooses the files in the scripted dialog, imports them and waits for the job to end.
  std::string import(const std::vector<std::string>& paths) {
    // Must come before SelectFiles, which asks the dialog at once and has to find its answer
    // waiting.
    dialogs.queueOpen(paths);
    auto sel = call("Dictionary", "SelectFiles");
    EXPECT_TRUE(sel.ok()) << sel.error().text();
    // A null value is the empty optional of SelectFiles: no error, but no token to import with
    // either.
    if (!sel.ok() || sel->is_null()) return "";
    auto job = call("Dictionary", "BeginImport", json::Value::array({{{"selectionToken", (*sel)["token"]}}}));
    EXPECT_TRUE(job.ok()) << job.error().text();
    if (!job.ok()) return "";
    const std::string id = job->get<std::string>();
    // Polls up to 1200 times with 50 ms between, so an import has at least a minute before the
    // test gives up.
    for (int i = 0; i < 1200; ++i) {
      auto st = call("Dictionary", "ImportStatus", json::Value::array({id}));
      EXPECT_TRUE(st.ok()) << st.error().text();
      if (!st.ok()) return "";
      std::string state = (*st)["state"].get<std::string>();
      // The dictionary ID is read from the finished job; the job ID returned by BeginImport is a
      // different value.
      if (state == "completed") return (*st)["dictionaryId"].get<std::string>();
      // Both states are final, so waiting on would just use up the minute. The whole job is dumped
      // to show its error code.
      if (state == "failed" || state == "cancelled") {
        ADD_FAILURE() << "import ended " << st->dump();
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "import did not end";
    return "";
  }

  Result<json::Value> lookup(const std::string& word) {
    // No limit and no dictionaryIds are sent, so the service's own handling of absent fields is
    // exercised as well.
    return call("Dictionary", "Lookup", json::Value::array({{{"query", word}, {"sourceLang", "en"}}}));
  }

  // Writes a two-word dictionary as its .ifo, .idx and .dict files and returns the folder. "apple"
  // has an HTML field (h) and "banana" a plain text one (m), so both kinds pass through the
  // lookup.
  std::string writeStarDict(const std::string& dir) {
    dt::StarDictLayout l;
    l.bookname = "Star";
    l.entries = {{"apple", dt::starDictFields({{'h', "<b>apple</b> a round fruit"}})},
                 {"banana", dt::starDictFields({{'m', "a long fruit"}})}};
    auto f = dt::writeStarDict(l);
    std::filesystem::create_directories(dir);
    writeText(dir + "/star.ifo", f.ifo);
    writeText(dir + "/star.idx", f.idx);
    writeText(dir + "/star.dict", f.dict);
    return dir;
  }
};

TEST_F(DictionaryRuntime, ImportEnableAndLookUpAcrossFormats) {
  open(realDictionaries());
  const std::string in = root + "/inputs";
  std::filesystem::create_directories(in);
  // The doubled backslashes put the two characters \n into the file, not a line break. "apple" has
  // every column filled, while "pear" leaves the phonetic, translation and exchange columns empty.
  writeText(in + "/words.csv",
            "word,phonetic,definition,translation,exchange\n"
            "apple,/'æp(ə)l/,n. a fruit\\nn. the tree it grows on,Apfel\\r\\nPomme,s:apples\npear,,n. another,,\n");
  const std::string star = writeStarDict(in + "/star");

  const std::string csvId = import({in + "/words.csv"});
  const std::string starId = import({star + "/star.ifo", star + "/star.idx", star + "/star.dict"});
  ASSERT_FALSE(csvId.empty());
  ASSERT_FALSE(starId.empty());
  // One dialog for each import, which also shows that BeginImport opens none.
  EXPECT_EQ(dialogs.asked(), (std::vector<std::string>{"open: Add dictionary files", "open: Add dictionary files"}));
  for (const auto& id : {csvId, starId}) {
    auto on = call("Dictionary", "Enable", json::Value::array({id, true}));
    ASSERT_TRUE(on.ok()) << on.error().text();
  }
  auto listed = call("Dictionary", "List");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);

  auto first = lookup("apple");
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Refers into first, so first must stay alive for as long as groups is used, down to the search
  // for the CSV install.
  const json::Value& groups = (*first)["groups"];
  ASSERT_EQ(groups.size(), 2u) << first->dump();
  for (const auto& g : groups) {
    ASSERT_TRUE(g["error"].is_null()) << g.dump();
    ASSERT_EQ(g["entries"].size(), 1u);
    const json::Value& e = g["entries"][0];
    // Holds for the StarDict entry too, although its source field is HTML: the page gets the plain
    // text document alone.
    EXPECT_TRUE(e["html"].is_null());
    EXPECT_EQ(e["document"]["documentType"], "plain-text");
    EXPECT_EQ(e["headword"], "apple");
  }
  std::string csvText, starText;
  for (const auto& g : groups) {
    (g["dictionaryId"] == csvId ? csvText : starText) = g["entries"][0]["document"]["content"].get<std::string>();
  }
  // ECDICT's escaped line breaks are shown as breaks, its word forms by name.
  EXPECT_EQ(csvText, "/'æp(ə)l/\nn. a fruit\nn. the tree it grows on\nApfel\nPomme\n\nplural: apples");
  // Checks a fragment, as the text made from the HTML field may lay out its words in its own way.
  EXPECT_NE(starText.find("a round fruit"), std::string::npos) << starText;

  auto second = lookup("Apple");
  ASSERT_TRUE(second.ok());
  // Entry IDs are hashed from the install, the normalized query and the position, so "Apple" and
  // "apple" must give equal ones. Comparing by index also requires the same group order.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*second)["groups"][i]["entries"][0]["entryId"], groups[i]["entries"][0]["entryId"]);
  }

  // The CSV index made unreadable: that group reports its error, the other still answers.
  auto* m = managerOf(rt->dictionary());
  ASSERT_NE(m, nullptr);
  std::string csvInstall;
  for (const auto& g : groups) {
    if (g["dictionaryId"] == csvId) csvInstall = g["installId"].get<std::string>();
  }
  // The dictionary was already looked up by now, so the lookup has to notice a file that vanishes
  // under a loaded version.
  std::filesystem::remove(root + "/data-packages/installed/" + csvInstall + "/index/1/entries.idx");
  auto broken = lookup("apple");
  ASSERT_TRUE(broken.ok()) << broken.error().text();
  ASSERT_EQ((*broken)["groups"].size(), 2u);
  for (const auto& g : (*broken)["groups"]) {
    if (g["dictionaryId"] == csvId) {
      // The call as a whole succeeds. The failure is carried inside the one group, with an empty
      // entries array rather than null.
      EXPECT_EQ(g["error"]["code"], "dict.io") << g.dump();
      EXPECT_EQ(g["entries"], json::Value::array());
    } else {
      EXPECT_TRUE(g["error"].is_null());
      EXPECT_EQ(g["entries"].size(), 1u);
    }
  }
}

// Settings asks for "the .ifo file with its .idx and .dict files": the .ifo alone is enough, and
// without its .dict the refusal names the file and the folder.
TEST_F(DictionaryRuntime, StarDictChosenByItsIfoAlone) {
  open(realDictionaries());
  const std::string star = writeStarDict(root + "/inputs/star");
  // The .idx and .dict files lie beside the .ifo without being chosen; the import has to find them
  // there.
  const std::string id = import({star + "/star.ifo"});
  ASSERT_FALSE(id.empty());
  auto found = lookup("banana");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ((*found)["groups"][0]["entries"][0]["document"]["content"], "a long fruit") << found->dump();

  // Starts from a complete dictionary and removes one file, so that nothing but the missing .dict
  // can cause the refusal.
  const std::string lone = writeStarDict(root + "/inputs/lone");
  std::filesystem::remove(lone + "/star.dict");
  dialogs.queueOpen({lone + "/star.ifo"});
  // The refusal comes from SelectFiles itself, before a token or an import job exists.
  auto refused = call("Dictionary", "SelectFiles");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "dict.resource_missing: “star.dict” was not found in " + lone +
                                        ". A StarDict dictionary needs its .idx (or .idx.gz) and .dict (or .dict.dz) "
                                        "files in the same folder as its .ifo file.");
}

TEST_F(DictionaryRuntime, UninstallWaitsForALeasedLookup) {
  open(realDictionaries());
  const std::string star = writeStarDict(root + "/inputs/star");
  const std::string id = import({star + "/star.ifo", star + "/star.idx", star + "/star.dict"});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(call("Dictionary", "Enable", json::Value::array({id, true})).ok());
  auto found = lookup("banana");
  ASSERT_TRUE(found.ok());
  const std::string install = (*found)["groups"][0]["installId"].get<std::string>();
  const std::string folder = root + "/data-packages/installed/" + install;
  ASSERT_TRUE(std::filesystem::exists(folder));

  // A lookup in progress holds its lease.
  auto* m = managerOf(rt->dictionary());
  ASSERT_NE(m, nullptr);
  // A second catalog over the runtime's own manager, so a lease taken here counts against the
  // uninstall started through the page.
  auto catalog = managerCatalog(*m);
  std::shared_ptr<const dictlookup::Readers> lease;
  {
    // leaseLocked takes no lock of its own; the guard's block ends before Uninstall is called,
    // which would otherwise find the manager's lock held.
    std::lock_guard<std::mutex> g(catalog->mu());
    lease = catalog->leaseLocked(install);
  }
  ASSERT_NE(lease, nullptr);

  auto job = call("Dictionary", "Uninstall", json::Value::array({id}));
  ASSERT_TRUE(job.ok()) << job.error().text();
  // Uninstall returns a job ID at once, so the job gets 300 ms in which it could wrongly delete
  // the folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(std::filesystem::exists(folder)) << "deleted while a lookup still reads it";
  // The leased readers still answer.
  int64_t html = 1 << 20;
  dictlookup::Query q;
  q.Text = "banana";
  q.Limit = 1;
  // Reads through the lease directly, since a lookup by the page would have to obtain a new one
  // while the uninstall is pending.
  auto read = dictlookup::lookupDefinitions(Context::background(), *lease, html, q);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->list.size(), 1u);

  // Comes before reset, because release dereferences the lease to find its version.
  catalog->release({lease});
  lease.reset();
  bool gone = false;
  // Up to 400 polls with 50 ms between give the removal about 20 seconds. ImportStatus serves
  // uninstall jobs as well.
  for (int i = 0; i < 400 && !gone; ++i) {
    auto st = call("Dictionary", "ImportStatus", json::Value::array({job->get<std::string>()}));
    ASSERT_TRUE(st.ok());
    gone = (*st)["state"] == "completed";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace dovira::service
