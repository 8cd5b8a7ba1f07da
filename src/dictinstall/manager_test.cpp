/*
 * Drives the dictionary manager through whole imports against a real database and folder tree,
 * then checks the job record, the store rows and the files on disk. The usual path is Select,
 * which returns a token, then Begin, which turns the token into a queued job; the importFiles
 * helper runs an import through to its finished job. State outlives the manager in the store and
 * in the installed, staging and owners folders, so many tests close it, change something and open
 * it again to see what start-up verification concludes. Tests that take a lease reach into the
 * manager's own mutex and must hold it around leaseLocked.
 */
#include "dictinstall/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "dictinstall/files.h"
#include "dictinstall/manager_testutil.h"
#include "store/dictionaries.h"

namespace dovira::dictinstall {
namespace {

using testing::Area;
using testing::importFiles;
using testing::readFile;
namespace sfs = std::filesystem;

// Shared by the tests and never cancelled here; the start-up test that needs a cancelled context
// makes its own.
const Context bg = Context::background();

// Directory iteration has no fixed order, so the names are sorted to let callers compare them with
// an expected vector. The iterator throws if the folder is absent.
std::vector<std::string> installedDirs(const Area& a) {
  std::vector<std::string> out;
  for (const auto& e : sfs::directory_iterator(a.area("installed"))) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts entries by walking the iterator to its end. Zero after an import means its working folder
// is gone, whether the job succeeded or failed.
size_t stagingCount(const Area& a) {
  return static_cast<size_t>(std::distance(sfs::directory_iterator(a.area("staging")), sfs::directory_iterator()));
}

TEST(DictManager, ImportsACSVWithItsRowAndBindingFiles) {
  Area a;
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success from open, Close,
  // Enable, Cancel and SetOrder. List, Select, Begin and Uninstall return results that work the
  // other way: true means a value is present.
  ASSERT_FALSE(a.open());
  // The blanks around the name matter: the title below is the stem with both ends trimmed, "My
  // Words", while the provenance file keeps the name exactly as it was chosen.
  const std::string csv = a.input("  My Words .csv", testing::kCSV);
  auto job = importFiles(*a.mgr, {csv});
  ASSERT_EQ(job.State, "completed") << job.ErrorCode.value_or("");
  // A finished job keeps the last stage it passed through, so State, not Stage, tells whether it
  // is done.
  EXPECT_EQ(job.Stage, "cleaning");
  EXPECT_FALSE(job.CleanupRequired);
  ASSERT_TRUE(job.InstallID);
  const std::string id = *job.InstallID;
  // A fresh import names its install after the job. A duplicate import breaks this equality, since
  // it reports the ID of the install already there.
  EXPECT_EQ(id, job.ID);

  auto list = a.mgr->List(bg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto reg = (*list)[0].Registration;
  ASSERT_TRUE(reg.Active);
  const auto& row = *reg.Active;
  EXPECT_EQ(reg.PublisherID, "local");
  EXPECT_EQ(reg.ID, dictionaryID("local", reg.PackageID));
  EXPECT_TRUE(reg.Enabled);  // a new dictionary serves lookups at once
  EXPECT_EQ(row.Title, "My Words");
  EXPECT_EQ(row.Format, "ecdict-csv");
  EXPECT_EQ(row.ImportKind, "native");
  // The CSV brings no version of its own, so the row gets this fixed one.
  EXPECT_EQ(row.Version, "0.0.0");
  EXPECT_EQ(row.EntryCount, 3);
  EXPECT_EQ(row.SourceLanguage, "en");
  EXPECT_EQ(row.TargetLanguages, std::vector<std::string>{"zh"});
  // For a single CSV the input and the payload are the same bytes. For a pack, InputSHA256 is
  // instead the digest of the pack file itself, as the pack test checks.
  EXPECT_EQ(row.InputSHA256, row.PayloadSHA256);
  // The package ID is built from the content digest, not from the file name. Equal bytes therefore
  // lead to the same dictionary ID under whatever name they are chosen, and duplicate detection
  // can rest on that.
  EXPECT_EQ(reg.PackageID, "native.ecdict-csv." + row.PayloadSHA256);
  EXPECT_EQ(row.IndexSHA256, sha256Hex(readFile(a.area("installed/" + id + "/index/1/entries.idx"))));
  EXPECT_EQ(row.ManifestSHA256, sha256Hex(readFile(a.area("installed/" + id + "/manifest.json"))));
  // List gives a Manifest for an install that verified and loaded. The tampering tests below see
  // the same field empty, so this is how a caller tells a usable dictionary from a bare row.
  ASSERT_TRUE((*list)[0].Manifest);
  EXPECT_EQ((*list)[0].Manifest->Title, "My Words");

  // Compared as an exact string, so the order of the keys and the lack of white space are fixed
  // too, and a change in how the JSON is written shows up here.
  EXPECT_EQ(readFile(a.area("installed/" + id + "/provenance.json")),
            "{\"InputSHA256\":\"" + row.PayloadSHA256 +
                "\",\"Acquisition\":\"local-selection\",\"Mapping\":[{\"name\":\"  My Words .csv\","
                "\"path\":\"payload/dictionary.csv\"}]}");
  EXPECT_EQ(readFile(a.area("installed/" + id + "/index/1/binding.json")),
            "{\"PayloadSHA256\":\"" + row.PayloadSHA256 +
                "\",\"ParserVersion\":1,\"NormalizationVersion\":1,\"IndexVersion\":1,\"EntryCount\":3}");
  EXPECT_EQ(readFile(a.area("installed/" + id + "/payload/dictionary.csv")), testing::kCSV);
  // Ownership is recorded twice: a marker inside the install folder and a record under owners. The
  // staging record must go once the install is in place, while the installed one stays.
  EXPECT_TRUE(sfs::exists(a.area("installed/" + id + "/.owned-" + id)));
  EXPECT_FALSE(sfs::exists(a.area("owners/staging-" + id)));
  EXPECT_TRUE(sfs::exists(a.area("owners/installed-" + id)));
  EXPECT_EQ(stagingCount(a), 0u);
  // The CSV index answers through the loaded version.
  {
    // leaseLocked expects the caller to hold mu, and refs is changed under the same lock.
    std::lock_guard g(a.mgr->mu);
    auto v = a.mgr->leaseLocked(id);
    ASSERT_TRUE(v);
    auto r = v->index->Lookup(bg, "Banana", 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Records.at(0).Translation, "xiangjiao");
    // Gives back by hand the reference the lease took. Left out, the version would never drain and
    // a later uninstall would wait on it.
    --v->refs;
  }

  // The same file again is a duplicate of the installed content.
  auto again = importFiles(*a.mgr, {csv});
  ASSERT_EQ(again.State, "completed") << again.ErrorCode.value_or("");
  // The second job completes under its own ID but points at the first install, and no second
  // folder appears.
  EXPECT_EQ(again.InstallID, job.InstallID);
  EXPECT_EQ(installedDirs(a), std::vector<std::string>{id});

  // A new manager verifies and loads it again.
  ASSERT_FALSE(a.mgr->Close());
  ASSERT_FALSE(a.open());
  list = a.mgr->List(bg);
  ASSERT_TRUE(list);
  ASSERT_TRUE((*list)[0].Manifest);
  // Enabling a dictionary that is already on succeeds. It also shows the reloaded version is
  // usable, because a damaged one would answer "dict.reimport_required".
  EXPECT_FALSE(a.mgr->Enable(bg, reg.ID, true));
}

// Runs each remaining format through one manager, so the installs also have to live side by side,
// and then follows a pack through an update, a version conflict and a restart.
TEST(DictManager, ImportsStarDictMdxAndPacks) {
  Area a;
  ASSERT_FALSE(a.open());
  auto sd = testing::starSet();
  // Chosen in another order than the mapped one; a repeat in a third order is a duplicate.
  const std::vector<std::string> star = {a.input("Book.dict", sd.dict), a.input("Book.ifo", sd.ifo),
                                         a.input("Book.idx", sd.idx), a.input("Book.syn", sd.syn)};
  auto j1 = importFiles(*a.mgr, star);
  ASSERT_EQ(j1.State, "completed") << j1.ErrorCode.value_or("");
  // The indices give the order idx, syn, ifo, dict. Identity must not depend on the order of
  // choosing, so this has to map to the same payload as the first import.
  auto j1b = importFiles(*a.mgr, {star[2], star[3], star[1], star[0]});
  ASSERT_EQ(j1b.State, "completed") << j1b.ErrorCode.value_or("");
  EXPECT_EQ(j1b.InstallID, j1.InstallID);

  // The parts match the dictionary without regard to case ("oxford.mdd" with "Oxford.mdx"), and
  // the numbered part is listed before the plain one so that sorting cannot be left to the caller.
  const std::vector<std::string> mdx = {a.input("Oxford.mdx", testing::mdxDict()),
                                        a.input("oxford.1.mdd", testing::mddPart("\\b.png")),
                                        a.input("oxford.mdd", testing::mddPart())};
  auto j2 = importFiles(*a.mgr, mdx);
  ASSERT_EQ(j2.State, "completed") << j2.ErrorCode.value_or("");

  const std::string pack = testing::makePack(a.dir + "/in", "pack", "org.example.words", "1.0.0", 1);
  ASSERT_FALSE(pack.empty());
  auto j3 = importFiles(*a.mgr, {pack});
  ASSERT_EQ(j3.State, "completed") << j3.ErrorCode.value_or("");

  auto list = a.mgr->List(bg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  std::map<std::string, store::DictionaryInstall> byFormat;
  // Format and import kind together tell the three installs apart, since a pack can carry a CSV:
  // its key is "ecdict-csv/package", not "ecdict-csv/native". The at() calls below throw if one is
  // absent.
  for (const auto& i : *list) {
    ASSERT_TRUE(i.Manifest);
    byFormat[i.Registration.Active->Format + "/" + i.Registration.Active->ImportKind] = *i.Registration.Active;
  }
  const auto& s = byFormat.at("stardict/native");
  EXPECT_EQ(s.Title, "Test");  // the book name of its description
  EXPECT_EQ(s.EntryCount, 2);
  // StarDict has its binding file as the digested index, where a CSV install uses entries.idx.
  EXPECT_EQ(s.IndexSHA256, sha256Hex(readFile(a.area("installed/" + s.ID + "/index/1/binding.json"))));
  const auto& m = byFormat.at("mdx/native");
  EXPECT_EQ(m.Title, "Test");  // the Title of its header
  EXPECT_TRUE(sfs::exists(a.area("installed/" + m.ID + "/payload/dictionary.1.mdd")));
  const auto& p = byFormat.at("ecdict-csv/package");
  EXPECT_EQ(p.Title, "Pack 1.0.0");
  EXPECT_EQ(p.PublisherLabel, std::optional<std::string>("Example"));
  EXPECT_EQ(p.InputSHA256, sha256Hex(readFile(pack)));
  // The pack is kept byte for byte inside the install, next to the payload unpacked from it.
  EXPECT_EQ(readFile(a.area("installed/" + p.ID + "/input.dovira-data")), readFile(pack));
  {
    std::lock_guard g(a.mgr->mu);
    auto v = a.mgr->leaseLocked(m.ID);
    ASSERT_TRUE(v && v->mdx && v->resources);
    // This resource was put in the numbered part, so finding it shows that "oxford.1.mdd" is
    // opened and searched and not merely copied into the payload.
    auto r = v->resources->Resource(bg, "\\b.png");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "PNGDATA");
    --v->refs;
  }

  // A newer release replaces the pack: the old install is retired and removed.
  const std::string pack2 = testing::makePack(a.dir + "/in", "pack2", "org.example.words", "1.1.0", 2);
  auto j4 = importFiles(*a.mgr, {pack2});
  ASSERT_EQ(j4.State, "completed") << j4.ErrorCode.value_or("");
  // The job has finished by now, so removing the replaced folder is part of the update job and not
  // something left for later.
  EXPECT_FALSE(sfs::exists(a.area("installed/" + p.ID)));
  EXPECT_TRUE(sfs::exists(a.area("installed/" + j4.ID + "/retired.json")));
  // The new install records which installs it replaced, as a JSON array of their IDs.
  EXPECT_EQ(readFile(a.area("installed/" + j4.ID + "/retired.json")), "[\"" + p.ID + "\"]");
  // The same version with other content is a conflict and leaves nothing behind.
  const std::string pack3 = testing::makePack(a.dir + "/in", "pack3", "org.example.words", "1.1.0", 2,
                                              std::string(testing::kCSV) + "date,d,n. a fruit,zao,\n");
  auto j5 = importFiles(*a.mgr, {pack3});
  EXPECT_EQ(j5.State, "failed");
  EXPECT_EQ(j5.ErrorCode, std::optional<std::string>("dict.conflict"));
  // The job reached far enough to have an ID of its own, so both places where a folder with that
  // ID could remain are checked.
  EXPECT_FALSE(sfs::exists(a.area("installed/" + j5.ID)));
  EXPECT_EQ(stagingCount(a), 0u);

  // An MDX file whose header keeps the editor's placeholder title has no name of its own.
  dictfmt::testing::MdxOptions placeholder;
  placeholder.headerText =
      "<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" Encrypted=\"0\" "
      "Encoding=\"UTF-8\" Title=\"Title (No HTML code allowed)\"/>\r\n";
  // The placeholder is treated as no title at all, and the fallback is the fixed "Local MDX" and
  // not the file's stem, "other".
  auto j6 = importFiles(*a.mgr, {a.input("other.mdx", dictfmt::testing::mdxFile({{"fig", "a fruit"}}, placeholder))});
  ASSERT_EQ(j6.State, "completed") << j6.ErrorCode.value_or("");
  list = a.mgr->List(bg);
  ASSERT_TRUE(list);
  // Without this flag the loop would pass silently if the new install were not in the list.
  bool seen = false;
  for (const auto& i : *list) {
    if (i.Registration.Active && i.Registration.Active->ID == j6.InstallID) {
      seen = true;
      EXPECT_EQ(i.Registration.Active->Title, "Local MDX");
    }
  }
  EXPECT_TRUE(seen);

  // Everything verifies again at the next start.
  ASSERT_FALSE(a.mgr->Close());
  ASSERT_FALSE(a.open());
  list = a.mgr->List(bg);
  for (const auto& i : *list) EXPECT_TRUE(i.Manifest) << i.Registration.Active->Format;
}

// Each bad input must end with its own error code and leave nothing on disk. One area serves all
// the cases, so the two checks at the end cover leftovers from every one of them.
TEST(DictManager, FailedImports) {
  Area a;
  ASSERT_FALSE(a.open());
  dictfmt::testing::MdxOptions noEncryptionInWords;
  noEncryptionInWords.headerText =
      "<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" Encrypted=\"No\" "
      "Encoding=\"UTF-8\" Title=\"Words\"/>\r\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // An empty hint leaves the format to be found from the files; a hint that disagrees with them
    // is an error, not an override.
    std::string hint, want;
  } cases[] = {
      {"csv without columns", {{"a.csv", "word,phonetic\napple,x\n"}}, "", "dict.invalid"},
      {"csv with invalid UTF-8", {{"b.csv", std::string(testing::kCSV) + "d\xff,x,y,z,\n"}}, "", "dict.unsupported_encoding"},
      {"mdd that is an mdx", {{"c.mdx", testing::mdxDict()}, {"c.mdd", testing::mdxDict()}}, "", "dict.unsupported_format"},
      {"damaged mdx", {{"d.mdx", testing::mdxDict().substr(0, 40)}}, "", "dict.corrupt"},
      // Not encrypted, in an older header's words: what is not supported is that header.
      {"mdx saying Encrypted=\"No\"",
       {{"f.mdx", dictfmt::testing::mdxFile({{"a", "b"}}, noEncryptionInWords)}}, "", "dict.unsupported_version"},
      {"hint contradicts", {{"e.csv", testing::kCSV}}, "mdx", "dict.invalid"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    // Each case uses its own letter as file name, so the inputs of one case do not overwrite those
    // of another.
    for (const auto& [n, d] : c.files) paths.push_back(a.input(n, d));
    auto j = importFiles(*a.mgr, paths, c.hint);
    // None of the expected codes is empty, so an import that wrongly succeeds fails this
    // comparison through value_or("").
    EXPECT_EQ(j.ErrorCode.value_or(""), c.want) << c.name;
  }
  // A pack with an unlisted entry, and one carrying a signature.
  auto extra = testing::makePack(a.dir + "/in", "x1", "org.example.x", "1.0.0", 1, testing::kCSV, "extra.txt");
  EXPECT_EQ(importFiles(*a.mgr, {extra}).ErrorCode.value_or(""), "dict.manifest");
  // A signature is reported under its own code, although the entry is added in the same way as the
  // unlisted "extra.txt" above, which gives "dict.manifest".
  auto signedPack = testing::makePack(a.dir + "/in", "x2", "org.example.x", "1.0.0", 1, testing::kCSV, "manifest.sig");
  EXPECT_EQ(importFiles(*a.mgr, {signedPack}).ErrorCode.value_or(""), "dict.signature");
  EXPECT_TRUE(installedDirs(a).empty());
  EXPECT_EQ(stagingCount(a), 0u);
}

// The files are checked twice, by Select and again by Begin. The first half covers what Select
// refuses, the second what Begin notices after a good choice.
TEST(DictManager, RefusesFilesThatChangeOrAreNotPlainFiles) {
  Area a;
  ASSERT_FALSE(a.open());
  const std::string csv = a.input("w.csv", testing::kCSV);
  // Refused at selection.
  ASSERT_EQ(::symlink(csv.c_str(), (a.dir + "/in/link.csv").c_str()), 0);
  // A hard link raises the link count of the one underlying file, so from here until hard.csv is
  // removed w.csv itself would be refused as linked too.
  ASSERT_EQ(::link(csv.c_str(), (a.dir + "/in/hard.csv").c_str()), 0);
  // Opening a FIFO for reading blocks until a writer comes, and there is none. Select has to find
  // out what kind of file it is without such an open, or the test would hang here.
  ASSERT_EQ(::mkfifo((a.dir + "/in/fifo.csv").c_str(), 0600), 0);
  // Each refusal keeps its code and says why.
  struct Refusal {
    // The empty name gives the path of the input folder itself, so it stands for choosing a
    // directory. "sub/W.CSV" does not exist yet, and "w.csv/x.csv" uses a plain file as a folder;
    // both count as missing.
    std::vector<std::string> names;
    std::string code;
    Error why;
  } refusals[] = {
      {{"link.csv"}, "dict.path", ErrChosenNotPlain},
      {{"hard.csv"}, "dict.path", ErrChosenLinked},
      {{"fifo.csv"}, "dict.path", ErrChosenNotPlain},
      {{""}, "dict.path", ErrChosenNotPlain},
      {{"sub/W.CSV"}, "dict.io", ErrChosenMissing},
      {{"gone/w.csv"}, "dict.io", ErrChosenMissing},
      {{"w.csv/x.csv"}, "dict.io", ErrChosenMissing},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> paths;
    for (const auto& n : r.names) paths.push_back(a.dir + "/in/" + n);
    auto s = a.mgr->Select(bg, paths);
    ASSERT_FALSE(s) << r.names.back();
    EXPECT_EQ(s.error().text(), r.code) << r.names.back();
    EXPECT_TRUE(is(s.error(), r.why)) << r.names.back();
    // One error answers to three things: its text code, the exact reason, and the broader datapack
    // error that callers may test for instead.
    EXPECT_TRUE(is(s.error(), r.code == "dict.io" ? datapack::ErrIO : datapack::ErrPath)) << r.names.back();
  }
  // Brings the link count of w.csv back to one; otherwise the next Select could be refused for the
  // link and not for the clashing names.
  sfs::remove(a.dir + "/in/hard.csv");
  // Differs from w.csv only in folder and in case, which is enough to count as the same name
  // within one selection.
  a.input("sub/W.CSV", "x");
  auto same = a.mgr->Select(bg, {csv, a.dir + "/in/sub/W.CSV"});
  EXPECT_EQ(same.error().text(), "dict.path");
  EXPECT_TRUE(is(same.error(), ErrChosenSameName));
  if (::geteuid() != 0) {  // the superuser reads any file
    const std::string locked = a.input("locked.csv", testing::kCSV);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto s = a.mgr->Select(bg, {locked});
    EXPECT_EQ(s.error().text(), "dict.path");
    EXPECT_TRUE(is(s.error(), ErrChosenUnreadable));
  }

  // Moved or changed between choosing and Import: Import says so as choosing would, and
  // starts no job.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    // Begin must give this exact reason. A change in place is told apart from a file that is gone
    // and from one that gained a second link.
    Error why;
  } cases[] = {
      {"edited", [](const std::string& p) { testing::writeFile(p, std::string(testing::kCSV) + "x,y,z,w,\n"); },
       ErrChosenChanged},
      {"touched", [](const std::string& p) {
         // Leaves the access time alone and sets the modification time to one second after the
         // epoch. Size and bytes stay the same, so the time alone has to betray the change.
         struct timespec ts[2] = {{0, UTIME_OMIT}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
       }, ErrChosenChanged},
      {"replaced", [](const std::string& p) {
         sfs::remove(p);
         // Writes the same bytes under the same name, so comparing content would find nothing; the
         // file is a different one all the same.
         testing::writeFile(p, testing::kCSV);
       }, ErrChosenChanged},
      {"moved", [](const std::string& p) { sfs::rename(p, p + ".moved"); }, ErrChosenMissing},
      {"symlink", [&](const std::string& p) {
         // At selection a link is "not plain", but here a plain file was chosen first, so the same
         // state is reported as a change.
         sfs::remove(p);
         ASSERT_EQ(::symlink(csv.c_str(), p.c_str()), 0);
       }, ErrChosenChanged},
      {"hard link", [&](const std::string& p) { ASSERT_EQ(::link(p.c_str(), (p + ".2").c_str()), 0); },
       ErrChosenLinked},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per case (c0.csv, c1.csv and so on), because earlier cases leave links and
    // moved files behind.
    const std::string p = a.input("c" + std::to_string(n++) + ".csv", testing::kCSV);
    auto sel = a.mgr->Select(bg, {p});
    // The result can be good while the pointer in it is null, so both are checked before the token
    // is read.
    ASSERT_TRUE(sel && *sel);
    c.change(p);
    auto id = a.mgr->Begin(bg, (*sel)->Token, "");
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(is(id.error(), c.why)) << c.name << ": " << id.error().text();
  }
  // The refusal comes before any job row is written, so the table stays empty after all the cases.
  auto jobs = store::DictionaryJobs(bg, *a.db);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty());
  EXPECT_TRUE(installedDirs(a).empty());
}

TEST(DictManager, LockIsExclusivePerProcessAndNotInherited) {
  Area a;
  ASSERT_FALSE(a.open());
  // Both managers live in one process, where classic POSIX record locks do not conflict with each
  // other, so such a lock alone could not produce this refusal.
  auto second = a.openManager();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "dict.busy");
  // A child process started by the program does not carry the lock: while it still runs, a
  // new manager opens once ours is closed.
  int sync[2];
  // Both ends close on exec, so the child's copy of the write end disappears at the moment its
  // other close-on-exec files do.
  ASSERT_EQ(::pipe2(sync, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The pipe's end reads EOF once the child has exec'd (and so closed every close-on-exec file).
  ::close(sync[1]);
  char b;
  // Ends when read returns 0, which needs every write end closed. The parent has closed its own
  // just above; otherwise this would block for ever.
  while (::read(sync[0], &b, 1) > 0) {
  }
  ::close(sync[0]);
  EXPECT_FALSE(a.mgr->Close());
  // Closing a second time does nothing and reports no error.
  EXPECT_FALSE(a.mgr->Close());
  // The sleeping child is still alive here. Had it inherited the lock's descriptor, this would
  // fail with "dict.busy".
  EXPECT_FALSE(a.open());
  ::kill(pid, SIGKILL);
  // Reaps the killed child so that it does not remain as a zombie.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Choosing nothing, as when a file dialog is dismissed, is not an error.
  EXPECT_EQ(a.mgr->Select(bg, {}).ok(), true);
  ASSERT_FALSE(a.mgr->Close());
  // A closed manager says so before it looks at the token; an open one would answer this unknown
  // token with "dict.selection_expired".
  EXPECT_EQ(a.mgr->Begin(bg, "x", "").error().text(), "dict.unavailable");
}

// Uses a hook that runs before each job to stop the worker at a known point, so that queueing and
// cancelling can be checked without relying on timing.
TEST(DictManager, QueueCancelAndTimeout) {
  Area a;
  ASSERT_FALSE(a.open());
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool hold = true;
  // Runs on the worker for every job and blocks while hold is true. The gate can be shut again
  // later, because the flag is read anew each time.
  a.mgr->TEST_setBeforeJob([&](const std::string&) {
    std::unique_lock l(gateMu);
    gateCv.wait(l, [&] { return !hold; });
  });
  std::vector<std::string> ids;
  std::string spare;
  // The worker is held, so nothing finishes while these are queued: three jobs are accepted and
  // the fourth is refused as busy. The folders differ but the content is the same, so the later
  // ones become duplicates.
  for (int i = 0; i < 4; ++i) {
    auto sel = a.mgr->Select(bg, {a.input("q" + std::to_string(i) + "/q.csv", testing::kCSV)});
    ASSERT_TRUE(sel && *sel);
    auto id = a.mgr->Begin(bg, (*sel)->Token, "");
    if (i < 3) {
      ASSERT_TRUE(id);
      ids.push_back(*id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().text(), "dict.busy");
      // A refused Begin does not use up the token; it is passed to Begin again below.
      spare = (*sel)->Token;
    }
  }
  EXPECT_EQ(a.mgr->Begin(bg, "0123", "").error().text(), "dict.selection_expired");
  // Cancel the second while it waits; the first is held before it runs.
  ASSERT_FALSE(a.mgr->Cancel(bg, ids[1]));
  // The request is visible at once, while the job itself is still waiting and has not reached a
  // final state.
  EXPECT_TRUE(a.mgr->Status(bg, ids[1])->CancelRequested);
  {
    std::lock_guard l(gateMu);
    // Changed under the mutex that the waiting predicate uses, so the worker cannot check the old
    // value and then sleep through the notification.
    hold = false;
  }
  gateCv.notify_all();
  EXPECT_EQ(testing::waitJob(*a.mgr, ids[0]).State, "completed");
  auto c = testing::waitJob(*a.mgr, ids[1]);
  EXPECT_EQ(c.State, "cancelled");
  // Cancelling is not a failure, so the job ends without an error code.
  EXPECT_FALSE(c.ErrorCode);
  EXPECT_EQ(testing::waitJob(*a.mgr, ids[2]).State, "completed");  // a duplicate of the first
  EXPECT_FALSE(sfs::exists(a.area("installed/" + ids[1])));
  // The refused selection is still usable; a completed import's cancel changes nothing.
  auto late = a.mgr->Begin(bg, spare, "");
  ASSERT_TRUE(late);
  EXPECT_EQ(testing::waitJob(*a.mgr, *late).State, "completed");
  EXPECT_FALSE(a.mgr->Cancel(bg, ids[0]));
  EXPECT_EQ(a.mgr->Status(bg, ids[0])->State, "completed");
  EXPECT_EQ(a.mgr->Cancel(bg, "nope").text(), "dict.not_found");

  // Cancel while running: hold the job inside the worker, cancel, release.
  {
    std::lock_guard l(gateMu);
    hold = true;
  }
  // The extra row makes the content new, so this import cannot end early as a duplicate of the
  // dictionary already installed.
  auto sel = a.mgr->Select(bg, {a.input("run.csv", std::string(testing::kCSV) + "kiwi,k,n. fruit,mihoutao,\n")});
  auto run = a.mgr->Begin(bg, (*sel)->Token, "");
  ASSERT_TRUE(run);
  // Waits for the worker to take the job, so that the cancel meets a running job and not a queued
  // one. About 2000 tries of 1 ms bound the wait.
  for (int i = 0; i < 2000 && a.mgr->Status(bg, *run)->State == "queued"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(a.mgr->Cancel(bg, *run));
  {
    std::lock_guard l(gateMu);
    hold = false;
  }
  gateCv.notify_all();
  EXPECT_EQ(testing::waitJob(*a.mgr, *run).State, "cancelled");

  // A job that runs out of its time fails with "dict.timed_out".
  a.mgr->TEST_setBeforeJob([](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  // The hook's sleep counts towards the job's time: after 50 ms against a limit of 1 ms, the job
  // has expired before its real work begins.
  a.mgr->TEST_setJobTimeout(std::chrono::milliseconds(1));
  auto j = importFiles(*a.mgr, {a.input("slow.csv", std::string(testing::kCSV) + "fig,f,n. fruit,wuhuaguo,\n")});
  EXPECT_EQ(j.State, "failed");
  EXPECT_EQ(j.ErrorCode, std::optional<std::string>("dict.timed_out"));
  EXPECT_EQ(stagingCount(a), 0u);
}

// Start-up after the installed files were changed: the dictionary is disabled and marked for
// reimport, the start succeeds, and a second start changes nothing.
TEST(DictManager, TamperedInstallsAreDisabledAtStart) {
  struct Case {
    const char* name;
    // Gets the install's own folder, the store and the install ID, which the marker case needs to
    // build the file name.
    std::function<void(const std::string& dir, store::Store&, const std::string& id)> tamper;
  } cases[] = {
      {"one payload byte", [](const std::string& d, store::Store&, const std::string&) {
         std::string s = readFile(d + "/payload/dictionary.csv");
         // Flips one bit and keeps the length, so a check of sizes alone would miss it.
         s[60] ^= 1;
         testing::writeFile(d + "/payload/dictionary.csv", s);
       }},
      {"binding count", [](const std::string& d, store::Store&, const std::string&) {
         std::string s = readFile(d + "/index/1/binding.json");
         // The text searched for is 14 characters long and so is its replacement. The file keeps
         // its size and stays valid JSON, but no longer agrees with the three entries recorded at
         // import.
         s.replace(s.find("\"EntryCount\":3"), 14, "\"EntryCount\":4");
         testing::writeFile(d + "/index/1/binding.json", s);
       }},
      {"marker deleted", [](const std::string& d, store::Store&, const std::string& id) { sfs::remove(d + "/.owned-" + id); }},
      {"whole folder deleted", [](const std::string& d, store::Store&, const std::string&) { sfs::remove_all(d); }},
      {"one payload file deleted", [](const std::string& d, store::Store&, const std::string&) {
         sfs::remove(d + "/payload/dictionary.csv");
       }},
      {"index deleted", [](const std::string& d, store::Store&, const std::string&) { sfs::remove(d + "/index/1/entries.idx"); }},
  };
  for (const auto& c : cases) {
    Area a;
    ASSERT_FALSE(a.open());
    auto j = importFiles(*a.mgr, {a.input("w.csv", testing::kCSV)});
    ASSERT_EQ(j.State, "completed");
    const std::string dictID = *j.DictionaryID;
    ASSERT_FALSE(a.mgr->Enable(bg, dictID, true));
    // The files are changed while no manager is open, so the next start is what has to discover
    // it.
    ASSERT_FALSE(a.mgr->Close());
    c.tamper(a.area("installed/" + *j.InstallID), *a.db, *j.InstallID);
    ASSERT_FALSE(a.open()) << c.name;
    auto list = a.mgr->List(bg);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const auto& i = (*list)[0];
    EXPECT_FALSE(i.Manifest) << c.name;
    EXPECT_FALSE(i.Registration.Enabled) << c.name;
    // The registration keeps its active version, marked as needing reimport, instead of vanishing.
    // The user still sees the dictionary and can restore or remove it.
    ASSERT_TRUE(i.Registration.Active) << c.name;
    EXPECT_EQ(i.Registration.Active->Availability, "reimport_required") << c.name;
    EXPECT_EQ(a.mgr->Enable(bg, dictID, true).text(), "dict.reimport_required") << c.name;
    // Only switching on is refused; switching off a broken dictionary still works.
    EXPECT_FALSE(a.mgr->Enable(bg, dictID, false)) << c.name;
    // A second start changes nothing and keeps one reconcile row.
    auto before = store::Dictionaries(bg, *a.db);
    ASSERT_FALSE(a.open()) << c.name;
    // Compares whole rows, so a second start that rewrote even one field would be noticed.
    EXPECT_EQ(*store::Dictionaries(bg, *a.db), *before) << c.name;
    auto jobs = store::DictionaryJobs(bg, *a.db);
    EXPECT_EQ(std::count_if(jobs->begin(), jobs->end(), [](const auto& r) { return r.Kind == "reconcile"; }), 1)
        << c.name;
    // Importing the same content again restores it.
    auto re = importFiles(*a.mgr, {a.input("again/w.csv", testing::kCSV)});
    ASSERT_EQ(re.State, "completed") << c.name << re.ErrorCode.value_or("");
    list = a.mgr->List(bg);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE((*list)[0].Manifest) << c.name;
    // Unlike an ordinary duplicate, which keeps the old install, this import replaces the broken
    // one under the new job's ID, and the old folder is gone afterwards.
    EXPECT_EQ((*list)[0].Registration.Active->ID, re.ID) << c.name;
    EXPECT_EQ(installedDirs(a), std::vector<std::string>{re.ID}) << c.name;
  }
}

// A StarDict install changed after installation is refused at start, whether its dictionary
// files are read once (their digests left to the StarDict reader) or verified by the steps in
// order; a file grown past its listed size counts too, although the reader reads only the
// listed bytes.
TEST(DictManager, TamperedStarDictInstallsAreDisabledAtStart) {
  struct Case {
    const char* name;
    // Null marks the untouched control case. Its edit is an empty function that must not be
    // called, so the code below tests ext first.
    const char* ext;
    std::function<void(std::string&)> edit;
  } cases[] = {
      {"untouched", nullptr, nullptr},
      {"one data byte", ".dict", [](std::string& s) { s[1] ^= 1; }},
      {"data grown by a byte", ".dict", [](std::string& s) { s += "x"; }},
      {"index cut by a byte", ".idx", [](std::string& s) { s.pop_back(); }},
      {"one synonym byte", ".syn", [](std::string& s) { s[0] ^= 1; }},
      {"description grown by a line", ".ifo", [](std::string& s) { s += "author=someone\n"; }},
  };
  for (const bool once : {true, false}) {
    // The switch belongs to the process and not to a manager, so it affects both the import and
    // the later start, and is put back after the loops.
    test_seam::setOnePassLoad(once);
    for (const auto& c : cases) {
      Area a;
      ASSERT_FALSE(a.open());
      auto sd = testing::starSet();
      auto j = importFiles(*a.mgr, {a.input("Book.ifo", sd.ifo), a.input("Book.idx", sd.idx),
                                    a.input("Book.dict", sd.dict), a.input("Book.syn", sd.syn)});
      ASSERT_EQ(j.State, "completed") << j.ErrorCode.value_or("");
      ASSERT_FALSE(a.mgr->Close());
      if (c.ext) {
        bool edited = false;
        for (const auto& e : sfs::recursive_directory_iterator(a.area("installed/" + *j.InstallID + "/payload"))) {
          // The payload files are found by their ending, since the installer and not the chosen
          // name decides what they are called.
          if (e.path().extension() != c.ext) continue;
          std::string bytes = readFile(e.path().string());
          c.edit(bytes);
          testing::writeFile(e.path().string(), bytes);
          edited = true;
        }
        // Tells a payload file that could not be found apart from a change that start-up failed to
        // notice.
        ASSERT_TRUE(edited) << c.name;
      }
      ASSERT_FALSE(a.open()) << c.name;
      auto list = a.mgr->List(bg);
      ASSERT_TRUE(list);
      ASSERT_EQ(list->size(), 1u);
      ASSERT_TRUE((*list)[0].Registration.Active) << c.name;
      // The control case must stay available in both modes; without it, a loader that refused
      // every StarDict install would pass.
      EXPECT_EQ((*list)[0].Registration.Active->Availability, c.ext ? "reimport_required" : "available")
          << c.name << (once ? " (read once)" : " (steps in order)");
      EXPECT_EQ(static_cast<bool>((*list)[0].Manifest), !c.ext) << c.name;
    }
  }
  test_seam::setOnePassLoad(true);
}

// Damage and failure to read are different answers. Damage disables the dictionary and lets the
// start succeed; a read failure or a cancelled start makes Open fail and must leave the rows
// alone, since the files may be intact.
TEST(DictManager, ReadFailureOrTimeoutAtStartFailsOpenWithoutDisabling) {
  Area a;
  ASSERT_FALSE(a.open());
  auto j = importFiles(*a.mgr, {a.input("w.csv", testing::kCSV)});
  ASSERT_EQ(j.State, "completed");
  ASSERT_FALSE(a.mgr->Enable(bg, *j.DictionaryID, true));
  ASSERT_FALSE(a.mgr->Close());
  a.mgr.reset();
  // An unreadable payload file: a read failure, not a content difference (root reads anyway).
  if (::geteuid() != 0) {
    const std::string p = a.area("installed/" + *j.InstallID + "/payload/dictionary.csv");
    ::chmod(p.c_str(), 0);
    auto m = a.openManager();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "dict.io");
    ::chmod(p.c_str(), 0600);
  }
  // A start whose token is already cancelled fails and disables nothing.
  Context c = Context::background().withCancel();
  c.cancel();
  // Called directly so that the cancelled context can be passed in.
  auto m = Manager::Open(c, a.dir, &*a.db, "0.1.0", {}, &a.clock);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "dict.cancelled");
  // Read from the store itself, since no manager is open at this point.
  auto regs = store::Dictionaries(bg, *a.db);
  EXPECT_TRUE((*regs)[0].Enabled);
  EXPECT_EQ((*regs)[0].Active->Availability, "available");
  // With the file mode restored and a live context, the same install opens normally, so neither
  // failure left lasting marks.
  ASSERT_FALSE(a.open());
}

TEST(DictManager, UninstallEnableAndOrder) {
  Area a;
  ASSERT_FALSE(a.open());
  std::vector<std::string> dicts;
  for (const char* n : {"one", "two", "three"}) {
    // Adds a row holding the file's own name, so the three contents differ. With equal bytes they
    // would all become one dictionary.
    auto j = importFiles(*a.mgr, {a.input(std::string(n) + ".csv", std::string(testing::kCSV) + n + ",x,y,z,\n")});
    ASSERT_EQ(j.State, "completed") << j.ErrorCode.value_or("");
    dicts.push_back(*j.DictionaryID);
  }
  auto order = [&] {
    std::vector<std::string> ids;
    auto l = a.mgr->List(bg);
    for (const auto& i : *l) ids.push_back(i.Registration.ID);
    return ids;
  };
  // New dictionaries are placed after the existing ones, so the list starts in import order.
  EXPECT_EQ(order(), dicts);
  struct Case {
    std::vector<std::string> ids;
    std::string want;
  } cases[] = {
      {{}, "dict.invalid"},
      {std::vector<std::string>(201, dicts[0]), "dict.invalid"},
      {{dicts[0], dicts[0]}, "dict.invalid"},
      {{"unknown"}, "dict.not_found"},
  };
  for (const auto& c : cases) EXPECT_EQ(a.mgr->SetOrder(bg, c.ids).text(), c.want);
  // A refused order changes nothing.
  EXPECT_EQ(order(), dicts);
  ASSERT_FALSE(a.mgr->SetOrder(bg, {dicts[2]}));
  // A partial list moves the named dictionaries to the front and leaves the others in their former
  // order: 0, 1, 2 with {2} gives 2, 0, 1.
  EXPECT_EQ(order(), (std::vector<std::string>{dicts[2], dicts[0], dicts[1]}));
  EXPECT_EQ(a.mgr->Enable(bg, "unknown", true).text(), "dict.not_found");
  ASSERT_FALSE(a.mgr->Enable(bg, dicts[0], true));

  // Uninstall while a lookup holds the version: the folder goes only after the lease ends.
  const std::string inst = (*a.mgr->List(bg))[1].Registration.Active->ID;
  std::shared_ptr<version> lease;
  {
    std::lock_guard g(a.mgr->mu);
    lease = a.mgr->leaseLocked(inst);
  }
  ASSERT_TRUE(lease);
  auto u = a.mgr->Uninstall(bg, dicts[0]);
  ASSERT_TRUE(u);
  // Asking again while the uninstall is pending returns the same job and does not start another.
  EXPECT_EQ(*a.mgr->Uninstall(bg, dicts[0]), *u);
  // Gives a removal that ignored the lease time to show itself before the folder is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sfs::exists(a.area("installed/" + inst)));
  // While the uninstall is pending the dictionary is busy; once it is over, the same ID is
  // "dict.not_found".
  EXPECT_EQ(a.mgr->Enable(bg, dicts[0], true).text(), "dict.busy");
  EXPECT_FALSE(lease->drained);
  // Dropping the last reference drains the version, which is what the uninstall job waits for
  // before it deletes the folder. It is called without holding mu, unlike leaseLocked.
  a.mgr->release({lease});
  auto uj = testing::waitJob(*a.mgr, *u);
  EXPECT_EQ(uj.State, "completed");
  EXPECT_FALSE(uj.CleanupRequired);
  // The shared pointer keeps the version object alive, so its flag can still be read after the
  // files are gone.
  EXPECT_TRUE(lease->drained);
  EXPECT_FALSE(sfs::exists(a.area("installed/" + inst)));
  EXPECT_EQ(a.mgr->List(bg)->size(), 2u);
  EXPECT_EQ(a.mgr->Uninstall(bg, dicts[0]).error().text(), "dict.not_found");
}

// An import turns its dictionary on where the job ends, whatever the page does meanwhile; an
// update keeps the user's switch, unless the version it replaced could not serve lookups.
TEST(DictManager, ImportsTurnNewDictionariesOnAndKeepTheUsersSwitch) {
  Area a;
  ASSERT_FALSE(a.open());
  const auto enabled = [&](const std::string& id) {
    auto l = a.mgr->List(bg);
    for (const auto& i : *l) {
      if (i.Registration.ID == id) return i.Registration.Enabled;
    }
    // ASSERT macros return void and cannot be used in a lambda that returns bool, so the failure
    // is added and a value is returned.
    ADD_FAILURE() << "no dictionary " << id;
    return false;
  };
  const std::string in = a.dir + "/in";
  auto j1 = importFiles(*a.mgr, {testing::makePack(in, "p1", "org.example.words", "1.0.0", 1)});
  ASSERT_EQ(j1.State, "completed") << j1.ErrorCode.value_or("");
  const std::string id = *j1.DictionaryID;
  EXPECT_TRUE(enabled(id)) << "a new dictionary";

  ASSERT_FALSE(a.mgr->Enable(bg, id, false));
  auto j2 = importFiles(*a.mgr, {testing::makePack(in, "p2", "org.example.words", "1.1.0", 2)});
  ASSERT_EQ(j2.State, "completed") << j2.ErrorCode.value_or("");
  EXPECT_FALSE(enabled(id)) << "an update of a dictionary the user turned off";
  // Chooses the pack file that the previous step wrote, so this is a repeat of the installed
  // version and not an update.
  auto j3 = importFiles(*a.mgr, {in + "/p2.dovira-data"});
  ASSERT_EQ(j3.State, "completed") << j3.ErrorCode.value_or("");
  EXPECT_FALSE(enabled(id)) << "the same pack again";

  ASSERT_FALSE(a.mgr->Enable(bg, id, true));
  auto j4 = importFiles(*a.mgr, {testing::makePack(in, "p3", "org.example.words", "1.2.0", 3)});
  ASSERT_EQ(j4.State, "completed") << j4.ErrorCode.value_or("");
  EXPECT_TRUE(enabled(id)) << "an update of a dictionary in use";

  // The same file of one's own under another name (so another title) is the dictionary already
  // installed, not a conflict; it keeps its title.
  const std::string csv = a.input("words.csv", testing::kCSV);
  auto n1 = importFiles(*a.mgr, {csv});
  ASSERT_EQ(n1.State, "completed") << n1.ErrorCode.value_or("");
  auto n2 = importFiles(*a.mgr, {a.input("Words again.csv", testing::kCSV)});
  ASSERT_EQ(n2.State, "completed") << n2.ErrorCode.value_or("");
  EXPECT_EQ(n2.InstallID, n1.InstallID);
  auto all = a.mgr->List(bg);
  ASSERT_TRUE(all);
  for (const auto& i : *all) {
    // Still the title from the first file, not "Words again".
    if (i.Registration.ID == *n1.DictionaryID) EXPECT_EQ(i.Registration.Active->Title, "words");
  }

  // Broken files turn it off; importing it again brings it back on.
  std::string payload;
  all = a.mgr->List(bg);
  for (const auto& i : *all) {
    if (i.Registration.ID == id) payload = i.Registration.Active->PayloadSHA256;
  }
  // Marks the version as broken directly in the store, without touching its files. The install ID
  // and the payload digest say which version is meant.
  ASSERT_TRUE(store::MarkDictionaryMissing(bg, *a.db, id, *j4.InstallID, payload).value());
  EXPECT_FALSE(enabled(id));
  auto j5 = importFiles(*a.mgr, {in + "/p3.dovira-data"});
  ASSERT_EQ(j5.State, "completed") << j5.ErrorCode.value_or("");
  // The mark switched it off, not the user, so the import restores the earlier setting. The next
  // block ends in the same disabled state but by the user's choice, and there the import must
  // leave it off.
  EXPECT_TRUE(enabled(id)) << "a dictionary imported again after its files broke";

  // Switched off by the user before its files broke: importing it again leaves it off.
  ASSERT_FALSE(a.mgr->Enable(bg, id, false));
  // The repeated import made a new install, hence the ID from j5; the digest is unchanged because
  // the pack is the same.
  ASSERT_TRUE(store::MarkDictionaryMissing(bg, *a.db, id, *j5.InstallID, payload).value());
  auto j6 = importFiles(*a.mgr, {in + "/p3.dovira-data"});
  ASSERT_EQ(j6.State, "completed") << j6.ErrorCode.value_or("");
  EXPECT_FALSE(enabled(id)) << "a dictionary the user switched off, imported again after its files broke";
  ASSERT_FALSE(a.mgr->Enable(bg, id, true));
}

// Choosing a StarDict dictionary's ".ifo" alone takes its other files from the same folder,
// checked as chosen files are; a missing one is named with the folder it was looked for in.
TEST(DictManager, StarDictChosenByItsIfoAlone) {
  Area a;
  ASSERT_FALSE(a.open());
  auto sd = testing::starSet();
  const std::string in = a.dir + "/in";
  auto names = [](const Selection& s) {
    std::vector<std::string> out;
    for (const auto& f : s.Files) out.push_back(f.Name);
    return out;
  };

  a.input("plain/Book.ifo", sd.ifo);
  a.input("plain/Book.idx", sd.idx);
  a.input("plain/Book.dict", sd.dict);
  a.input("plain/Book.syn", sd.syn);
  a.input("plain/Other.idx", "not this one");
  auto sel = a.mgr->Select(bg, {in + "/plain/Book.ifo"});
  ASSERT_TRUE(sel && *sel) << (sel ? "" : sel.error().text());
  // The parts come in a fixed order after the chosen file, and Other.idx is left out because its
  // stem differs.
  EXPECT_EQ(names(**sel), (std::vector<std::string>{"Book.ifo", "Book.idx", "Book.dict", "Book.syn"}));
  auto alone = importFiles(*a.mgr, {in + "/plain/Book.ifo"});
  ASSERT_EQ(alone.State, "completed") << alone.ErrorCode.value_or("");
  // The same install as the four files chosen one by one.
  auto all = importFiles(*a.mgr, {in + "/plain/Book.ifo", in + "/plain/Book.idx", in + "/plain/Book.dict",
                                  in + "/plain/Book.syn"});
  ASSERT_EQ(all.State, "completed") << all.ErrorCode.value_or("");
  EXPECT_EQ(all.InstallID, alone.InstallID);

  // Compressed parts and names in capitals.
  a.input("packed/BOOK.IFO", sd.ifo);
  a.input("packed/BOOK.IDX.GZ", dictfmt::testing::gzipMember(sd.idx));
  a.input("packed/BOOK.DICT.DZ", dictfmt::testing::dictzipMember(sd.dict, 16));
  a.input("packed/BOOK.SYN", sd.syn);
  sel = a.mgr->Select(bg, {in + "/packed/BOOK.IFO"});
  ASSERT_TRUE(sel && *sel) << (sel ? "" : sel.error().text());
  // The names are reported as they stand on disk, in capitals and with their compression endings.
  EXPECT_EQ(names(**sel), (std::vector<std::string>{"BOOK.IFO", "BOOK.IDX.GZ", "BOOK.DICT.DZ", "BOOK.SYN"}));
  auto packed = importFiles(*a.mgr, {in + "/packed/BOOK.IFO"});
  EXPECT_EQ(packed.State, "completed") << packed.ErrorCode.value_or("");

  // A missing part names the file and the folder; a part that is a link (even the optional
  // .syn) or has a second link is refused by its own name. A mistyped .ifo is the chosen file
  // not found, not a missing part.
  a.input("nodict/Book.ifo", sd.ifo);
  a.input("nodict/Book.idx", sd.idx);
  a.input("noidx/Book.ifo", sd.ifo);
  a.input("noidx/Book.dict", sd.dict);
  a.input("linked/Book.ifo", sd.ifo);
  a.input("linked/Book.idx", sd.idx);
  ASSERT_EQ(::symlink((in + "/plain/Book.dict").c_str(), (in + "/linked/Book.dict").c_str()), 0);
  a.input("hard/Book.ifo", sd.ifo);
  a.input("hard/Book.dict", sd.dict);
  // Both names now share one file, so the .idx in nodict has two links as well. That folder is
  // nevertheless reported for its missing .dict.
  ASSERT_EQ(::link((in + "/nodict/Book.idx").c_str(), (in + "/hard/Book.idx").c_str()), 0);
  a.input("synlink/Book.ifo", sd.ifo);
  a.input("synlink/Book.idx", sd.idx);
  a.input("synlink/Book.dict", sd.dict);
  ASSERT_EQ(::symlink((in + "/plain/Book.syn").c_str(), (in + "/synlink/Book.syn").c_str()), 0);
  using Args = std::vector<std::pair<std::string, std::string>>;
  struct Refusal {
    std::string chosen;
    std::string code;
    std::string key;
    // Compared as an ordered list, so the file must come before the folder.
    Args args;
  } refusals[] = {
      {"nodict/Book.ifo", "dict.resource_missing", "dictStarDictMissing", {{"file", "Book.dict"}, {"folder", in + "/nodict"}}},
      {"noidx/Book.ifo", "dict.resource_missing", "dictStarDictMissing", {{"file", "Book.idx"}, {"folder", in + "/noidx"}}},
      {"linked/Book.ifo", "dict.path", "dictStarDictNotPlain", {{"file", "Book.dict"}}},
      {"synlink/Book.ifo", "dict.path", "dictStarDictNotPlain", {{"file", "Book.syn"}}},
      {"hard/Book.ifo", "dict.path", "dictStarDictLinked", {{"file", "Book.idx"}}},
      {"plain/Bok.ifo", "dict.io", "dictFileMissing", {}},
      {"nofolder/Book.ifo", "dict.io", "dictFileMissing", {}},
  };
  for (const auto& r : refusals) {
    auto s = a.mgr->Select(bg, {in + "/" + r.chosen});
    ASSERT_FALSE(s) << r.chosen;
    EXPECT_EQ(s.error().text(), r.code) << r.chosen;
    // Fetches the typed error out of the general one. The pointer leads into the error held by the
    // result, so it is read only while that result lives.
    const auto* why = as<ChosenFileError>(s.error());
    ASSERT_NE(why, nullptr) << r.chosen;
    EXPECT_EQ(why->MessageKey, r.key) << r.chosen;
    EXPECT_EQ(why->Args, r.args) << r.chosen;
  }
  // A part that is a link is still the path code a chosen link has.
  EXPECT_TRUE(is(a.mgr->Select(bg, {in + "/linked/Book.ifo"}).error(), ErrChosenNotPlain));

  // A part moved away or swapped for a link between choosing and Import is named as choosing
  // names it; the .ifo itself moved away is the chosen file not found.
  struct Change {
    const char* name;
    std::string moved;  // the file changed, by its ending
    bool link;          // replaced by a link rather than moved away
    std::string code;
    std::string key;
  } changes[] = {
      {"dict moved", ".dict", false, "dict.resource_missing", "dictStarDictMissing"},
      {"idx moved", ".idx", false, "dict.resource_missing", "dictStarDictMissing"},
      {"syn made a link", ".syn", true, "dict.path", "dictStarDictChanged"},
      {"ifo moved", ".ifo", false, "dict.io", "dictFileMissing"},
  };
  int n = 0;
  for (const auto& c : changes) {
    const std::string dir = "later" + std::to_string(n++);
    a.input(dir + "/Book.ifo", sd.ifo);
    a.input(dir + "/Book.idx", sd.idx);
    a.input(dir + "/Book.dict", sd.dict);
    a.input(dir + "/Book.syn", sd.syn);
    auto chosen = a.mgr->Select(bg, {in + "/" + dir + "/Book.ifo"});
    ASSERT_TRUE(chosen && *chosen) << c.name;
    const std::string path = in + "/" + dir + "/Book" + c.moved;
    // The file stays in the folder under another name, so the link made next leads to the very
    // same bytes and only the kind of entry has changed.
    sfs::rename(path, in + "/" + dir + "/moved");
    if (c.link) ASSERT_EQ(::symlink((in + "/" + dir + "/moved").c_str(), path.c_str()), 0);
    auto id = a.mgr->Begin(bg, (*chosen)->Token, "");
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().text(), c.code) << c.name;
    const auto* why = as<ChosenFileError>(id.error());
    ASSERT_NE(why, nullptr) << c.name;
    // A part turned into a link after choosing is reported as changed, where Select calls it not
    // plain.
    EXPECT_EQ(why->MessageKey, c.key) << c.name;
    Args want;
    // For the first case this gives file "Book.dict" and the folder ending in "/later0". When the
    // .ifo itself is gone, no arguments are expected.
    if (c.key == "dictStarDictMissing") want = {{"file", "Book" + c.moved}, {"folder", in + "/" + dir}};
    if (c.key == "dictStarDictChanged") want = {{"file", "Book" + c.moved}};
    EXPECT_EQ(why->Args, want) << c.name;
  }
}

// The folders are laid out by hand before the first open, with staging already a link to a folder
// elsewhere. Opening must refuse it, since files written or deleted through the link would land
// outside the manager's own area.
TEST(DictManager, OpenRefusesLinkedAreas) {
  Area a;
  sfs::create_directories(a.dir + "/data-packages");
  sfs::create_directories(a.dir + "/elsewhere");
  ASSERT_EQ(::symlink((a.dir + "/elsewhere").c_str(), a.area("staging").c_str()), 0);
  auto m = a.openManager();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "dict.path");
}

}  // namespace
}  // namespace dovira::dictinstall
