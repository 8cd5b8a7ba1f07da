/*
 * Exercises the dictionary registry against the fixture's database: installs are activated through
 * import jobs, then switched, ordered, marked missing, detached and deleted, and the stored rows
 * are read back. Error converts to true on failure, so ASSERT_FALSE around a store call means that
 * the call succeeded. The tests for refused changes take a Registry snapshot, make the call and
 * compare whole snapshots, which also catches a half-applied transaction. Raw SQL is used to reach
 * the schema's own refusals and to damage a stored value.
 */
#include "store/dictionaries.h"

#include <gtest/gtest.h>

#include "store/records_testutil.h"

namespace dovira::store {
namespace {

// Repeats one character 64 times, the length of a SHA-256 digest in hex, so that fixtures differ
// in a hash just by the letter passed.
std::string hash(char c) { return std::string(64, c); }

// Builds an install that the schema accepts as it stands, so a test changes only the field it is
// about. The payload letter stands for the content: a new version passes another letter, a
// re-import of the same content keeps 'p'.
DictionaryInstall makeInstall(const std::string& id, const std::string& dict, const std::string& version,
                              int64_t release, char payload = 'p') {
  DictionaryInstall in;
  in.ID = id;
  in.DictionaryID = dict;
  in.Version = version;
  in.Release = release;
  in.ManifestSHA256 = hash('m');
  in.PayloadSHA256 = hash(payload);
  in.InputSHA256 = hash('i');
  in.Format = "stardict";
  in.ImportKind = "package";
  in.Title = "Dictionary " + dict;
  in.SourceLanguage = "en";
  in.TargetLanguages = {"de", "fr"};
  in.RightsStatus = "unknown";
  in.SignatureStatus = "unsigned";
  in.Availability = "available";
  in.ParserVersion = in.NormalizationVersion = in.IndexVersion = 1;
  in.IndexSHA256 = hash('x');
  in.InstalledBytes = 1000;
  in.EntryCount = 10;
  in.CreatedAt = 5;
  return in;
}

// Keeps the outcome fields consistent with the state: an ended job gets a finish time and a failed
// one also an error code. Without them the insert would break the rules that the job columns
// follow.
DictionaryJob makeJob(const std::string& id, const std::string& kind = "import", const std::string& state = "running") {
  DictionaryJob j;
  j.ID = id;
  j.Kind = kind;
  j.State = state;
  j.Stage = "copying";
  j.ProgressUnit = "bytes";
  j.CreatedAt = 1;
  j.UpdatedAt = 1;
  if (state == "completed" || state == "failed" || state == "cancelled") j.FinishedAt = 2;
  if (state == "failed") j.ErrorCode = "dictionary.io";
  return j;
}

// All three tables as one comparable value. The defaulted comparison covers each row, its fields
// and its order, so one EXPECT_EQ shows that a call changed nothing.
struct Registry {
  std::vector<DictionaryRegistration> dictionaries;
  std::vector<DictionaryInstall> installs;
  std::vector<DictionaryJob> jobs;
  friend bool operator==(const Registry&, const Registry&) = default;
};

class DictionariesTest : public testing::RecordsTest {
 protected:
  Registry registry() {
    Registry r;
    auto d = Dictionaries(ctx, *db);
    auto i = DictionaryInstalls(ctx, *db);
    auto j = DictionaryJobs(ctx, *db);
    EXPECT_TRUE(d.ok() && i.ok() && j.ok());
    // EXPECT_TRUE above records a failed read but goes on, so each result is checked again before
    // it is dereferenced.
    if (d.ok()) r.dictionaries = *d;
    if (i.ok()) r.installs = *i;
    if (j.ok()) r.jobs = *j;
    return r;
  }
  // Activates `in` through a fresh import job.
  Error activate(const DictionaryInstall& in, const std::string& package = "", int64_t now = 100) {
    // The job ID follows from the install ID, so an install ID can go through this helper only
    // once per test; a second job insert with the same ID would be refused.
    const std::string job = "job-" + in.ID;
    if (Error e = CreateDictionaryJob(ctx, *db, makeJob(job))) return e;
    // The default package follows from the dictionary ID, so activating two versions of "A"
    // reaches the same registration, "pub" with "pkg-A".
    return ActivateDictionary(ctx, *db, job, "pub", package.empty() ? "pkg-" + in.DictionaryID : package, in, now);
  }
  DictionaryRegistration dict(const std::string& id) {
    // Binding the loop to a member of the returned temporary keeps the whole Registry alive until
    // the loop ends. The result is a copy and outlives it.
    for (auto& d : registry().dictionaries) {
      if (d.ID == id) return d;
    }
    ADD_FAILURE() << "no dictionary " << id;
    // ADD_FAILURE does not leave the function, so the caller goes on with an empty registration
    // and the test is already marked as failed.
    return {};
  }
  std::string availability(const std::string& install) {
    return text("SELECT availability FROM dictionary_install WHERE id=?", {install});
  }
};

// Activates A first so that B shows the ranking: A takes rank 0 and B, the newcomer, rank 1.
TEST_F(DictionariesTest, FirstActivationRegistersDisabledAtTheEnd) {
  ASSERT_FALSE(activate(makeInstall("a1", "A", "1.0", 1)));
  DictionaryInstall in = makeInstall("b1", "B", "2024", 3);
  in.ParserVersion = in.NormalizationVersion = in.IndexVersion = 0;
  in.PublisherLabel = "Pub";
  ASSERT_FALSE(activate(in, "", 200));

  DictionaryRegistration b = dict("B");
  EXPECT_EQ(b.Priority, 1);
  EXPECT_FALSE(b.Enabled);
  EXPECT_EQ(b.CreatedAt, 200);
  ASSERT_TRUE(b.Active.has_value());
  DictionaryInstall stored = in;
  // The three zero versions were raised to 1 on insert; the other fields, the target languages
  // among them, must come back as given. The install keeps its own creation time 5, while the
  // registration takes 200 from the activation.
  stored.ParserVersion = stored.NormalizationVersion = stored.IndexVersion = 1;
  EXPECT_EQ(*b.Active, stored);

  auto job = GetDictionaryJob(ctx, *db, "job-b1");
  ASSERT_TRUE(job.ok());
  // Starts from the job as inserted, so the comparison also proves that activation left creation
  // time, units and cancel request alone.
  DictionaryJob want = makeJob("job-b1");
  want.DictionaryID = "B";
  want.InstallID = "b1";
  want.State = "completed";
  want.Stage = "cleaning";
  want.CleanupRequired = true;
  want.UpdatedAt = 200;
  want.FinishedAt = 200;
  EXPECT_EQ(*job, want);
  EXPECT_TRUE(is(GetDictionaryJob(ctx, *db, "nope").error(), ErrNotFound));
  EXPECT_EQ(*DictionaryInstallExists(ctx, *db, "b1"), true);
  EXPECT_EQ(*DictionaryInstallExists(ctx, *db, "zz"), false);
}

TEST_F(DictionariesTest, NewVersionOfAnEnabledDictionaryRetiresTheOldOne) {
  ASSERT_FALSE(activate(makeInstall("a1", "A", "1.0", 1)));
  ASSERT_FALSE(EnableDictionary(ctx, *db, "A", true));
  // Version, release and payload all differ from a1, and the helper does not ask for enabling. A
  // therefore stays on because its switch is kept, not because the import turned it on.
  ASSERT_FALSE(activate(makeInstall("a2", "A", "2.0", 2, 'q')));
  DictionaryRegistration a = dict("A");
  EXPECT_TRUE(a.Enabled);
  ASSERT_TRUE(a.Active);
  EXPECT_EQ(a.Active->ID, "a2");
  EXPECT_EQ(a.Priority, 0);
  EXPECT_EQ(availability("a1"), "retired");
  EXPECT_EQ(availability("a2"), "available");
}

// Each case breaks one rule in an otherwise acceptable install, so the refusal can be tied to that
// rule. "same version", for example, has the free release 2, and "same release" the free version
// 2.0.
TEST_F(DictionariesTest, RefusedActivationsChangeNothing) {
  ASSERT_FALSE(activate(makeInstall("a1", "A", "1.0", 1)));
  ASSERT_FALSE(EnableDictionary(ctx, *db, "A", true));
  // Created before the snapshot, so that the job is part of what must not change. Each refusal
  // leaves it running, which lets all the cases share it.
  ASSERT_FALSE(CreateDictionaryJob(ctx, *db, makeJob("j2")));
  const Registry before = registry();
  struct Case {
    std::string name;
    DictionaryInstall in;
  } cases[] = {
      {"same version", makeInstall("a2", "A", "1.0", 2, 'q')},
      {"same release", makeInstall("a2", "A", "2.0", 1, 'q')},
      {"no index hash", [] {
         auto in = makeInstall("a2", "A", "2.0", 2, 'q');
         in.IndexSHA256.clear();
         return in;
       }()},
      {"reviewed without evidence", [] {
         auto in = makeInstall("a2", "A", "2.0", 2, 'q');
         in.RightsStatus = "reviewed";
         return in;
       }()},
      {"install id taken", makeInstall("a1", "A", "2.0", 2, 'q')},
  };
  for (const auto& c : cases) {
    Error e = ActivateDictionary(ctx, *db, "j2", "pub", "pkg-A", c.in, 300);
    EXPECT_TRUE(e) << c.name;
    // The refusal has to come from the database, not from some other failure on the way there.
    EXPECT_TRUE(isSqliteError(e)) << c.name << ": " << e.text();
    EXPECT_EQ(registry(), before) << c.name;
  }
}

TEST_F(DictionariesTest, MissingFilesThenReimportOfTheSameVersion) {
  ASSERT_FALSE(activate(makeInstall("a1", "A", "1.0", 1)));
  ASSERT_FALSE(EnableDictionary(ctx, *db, "A", true));
  const Registry before = registry();
  // The wrong payload or a moved registration: nothing changes.
  for (auto [install, payload] : {std::pair{"a1", hash('z')}, std::pair{"other", hash('p')}}) {
    auto r = MarkDictionaryMissing(ctx, *db, "A", install, payload);
    // A mismatch is an answer, not a failure: the result is ok and holds false.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(*r) << install;
    EXPECT_EQ(registry(), before);
  }
  auto marked = MarkDictionaryMissing(ctx, *db, "A", "a1", hash('p'));
  ASSERT_TRUE(marked.ok());
  EXPECT_TRUE(*marked);
  EXPECT_FALSE(dict("A").Enabled);
  EXPECT_EQ(availability("a1"), "reimport_required");
  // Matching again still reports the registration, though it was already disabled.
  EXPECT_TRUE(*MarkDictionaryMissing(ctx, *db, "A", "a1", hash('p')));
  // A broken dictionary cannot be switched on.
  Error on = EnableDictionary(ctx, *db, "A", true);
  EXPECT_NE(on.text().find("dictionary_active_owner"), std::string::npos) << on.text();

  // Same version, release and hashes as a1 under a new install ID. This would be refused while a1
  // was available; it passes because a1 is 'reimport_required' and its row is replaced, which is
  // why a1 no longer exists afterwards.
  DictionaryInstall again = makeInstall("a1b", "A", "1.0", 1);
  ASSERT_FALSE(activate(again, "", 400));
  EXPECT_FALSE(*DictionaryInstallExists(ctx, *db, "a1"));
  DictionaryRegistration a = dict("A");
  // Marking the files missing turned A off, and this activation did not ask for enabling.
  EXPECT_FALSE(a.Enabled);
  ASSERT_TRUE(a.Active);
  EXPECT_EQ(a.Active->ID, "a1b");
  EXPECT_EQ(a.Active->Availability, "available");
  EXPECT_FALSE(EnableDictionary(ctx, *db, "A", true));
}

// An import that switches a dictionary on (a new one, or one that could not serve) leaves it
// off when the user had switched it off, also after its files went missing meanwhile.
TEST_F(DictionariesTest, ReimportSwitchesOnOnlyWhatTheUserDidNotSwitchOff) {
  // Breaks the active install, then imports the same content under a new ID with enabling
  // requested. The broken ID must be the active one, so successive calls for B chain b1, b2 and
  // b3.
  auto reimport = [&](const std::string& dictId, const std::string& broken, const std::string& fresh) {
    EXPECT_TRUE(*MarkDictionaryMissing(ctx, *db, dictId, broken, hash('p')));
    const std::string job = "job-" + fresh;
    EXPECT_FALSE(CreateDictionaryJob(ctx, *db, makeJob(job)));
    EXPECT_FALSE(ActivateDictionary(ctx, *db, job, "pub", "pkg-" + dictId, makeInstall(fresh, dictId, "1.0", 1), 500,
                                    /*enable=*/true));
    EXPECT_EQ(availability(fresh), "available");
  };
  // Switched on by the user, then broken: the re-import switches it on again.
  ASSERT_FALSE(activate(makeInstall("a1", "A", "1.0", 1)));
  ASSERT_FALSE(EnableDictionary(ctx, *db, "A", true));
  // Marking a1 missing clears the enabled flag but does not count as the user's choice, so the
  // import may turn A on again.
  reimport("A", "a1", "a2");
  EXPECT_TRUE(dict("A").Enabled);
  // Switched off by the user, then broken: it stays off, and the user can switch it on.
  ASSERT_FALSE(activate(makeInstall("b1", "B", "1.0", 1)));
  ASSERT_FALSE(EnableDictionary(ctx, *db, "B", true));
  ASSERT_FALSE(EnableDictionary(ctx, *db, "B", false));
  reimport("B", "b1", "b2");
  EXPECT_FALSE(dict("B").Enabled);
  ASSERT_FALSE(EnableDictionary(ctx, *db, "B", true));
  // Switched off and on again before it broke: the last switch counts.
  reimport("B", "b2", "b3");
  EXPECT_TRUE(dict("B").Enabled);
}

TEST_F(DictionariesTest, EnableDetachUninstallAndDelete) {
  ASSERT_FALSE(activate(makeInstall("a1", "A", "1.0", 1)));
  ASSERT_FALSE(activate(makeInstall("a2", "A", "2.0", 2, 'q')));
  // An unknown ID gives ErrNotFound, while a known dictionary without an active install is refused
  // by the schema further down.
  EXPECT_TRUE(is(EnableDictionary(ctx, *db, "nope", true), ErrNotFound));
  ASSERT_FALSE(EnableDictionary(ctx, *db, "A", true));
  ASSERT_FALSE(DetachDictionary(ctx, *db, "A"));
  DictionaryRegistration a = dict("A");
  EXPECT_FALSE(a.Enabled);
  EXPECT_FALSE(a.Active);
  EXPECT_EQ(availability("a1"), "retired");
  EXPECT_EQ(availability("a2"), "retired");
  Error e = EnableDictionary(ctx, *db, "A", true);
  EXPECT_NE(e.text().find("dictionary_active_owner"), std::string::npos) << e.text();

  // An uninstall whose job cannot be recorded detaches nothing.
  ASSERT_FALSE(activate(makeInstall("b1", "B", "1.0", 1)));
  ASSERT_FALSE(EnableDictionary(ctx, *db, "B", true));
  const Registry before = registry();
  // The ID "job-b1" was already used by the activation above, so inserting the uninstall job fails
  // and the detaching must be rolled back with it.
  EXPECT_TRUE(BeginDictionaryUninstall(ctx, *db, "B", makeJob("job-b1", "uninstall")));
  EXPECT_EQ(registry(), before);
  ASSERT_FALSE(BeginDictionaryUninstall(ctx, *db, "B", makeJob("u1", "uninstall", "queued")));
  EXPECT_FALSE(dict("B").Enabled);
  EXPECT_EQ(availability("b1"), "retired");
  EXPECT_EQ(GetDictionaryJob(ctx, *db, "u1")->Kind, "uninstall");

  // Deleting takes the installs; the jobs stay with their references cleared.
  ASSERT_FALSE(DeleteDictionary(ctx, *db, "B"));
  // The second call finds nothing to delete and must still succeed, so a repeated clean-up does no
  // harm.
  ASSERT_FALSE(DeleteDictionary(ctx, *db, "B"));
  EXPECT_FALSE(*DictionaryInstallExists(ctx, *db, "b1"));
  auto job = GetDictionaryJob(ctx, *db, "job-b1");
  ASSERT_TRUE(job.ok());
  // Activation had set these to "B" and "b1".
  EXPECT_EQ(job->DictionaryID, std::nullopt);
  EXPECT_EQ(job->InstallID, std::nullopt);
}

TEST_F(DictionariesTest, InstallIdentityNeverChanges) {
  ASSERT_FALSE(activate(makeInstall("a1", "A", "1.0", 1)));
  for (const char* sql : {"UPDATE dictionary_install SET version='9' WHERE id='a1'",
                          "UPDATE dictionary_install SET payload_sha256=? WHERE id='a1'"}) {
    std::vector<Arg> args;
    // Only the second statement has a placeholder, so only that one gets a bound value.
    if (std::string(sql).find('?') != std::string::npos) args.emplace_back(hash('w'));
    auto r = db->execute(ctx, sql, args);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_NE(r.error().text().find("dictionary_immutable_identity"), std::string::npos) << r.error().text();
  }
  // The same values again are no change.
  EXPECT_TRUE(db->execute(ctx, "UPDATE dictionary_install SET version='1.0' WHERE id='a1'").ok());
}

TEST_F(DictionariesTest, OrderKeepsLeftOutAndIgnoresUnknown) {
  for (const char* d : {"A", "B", "C"}) ASSERT_FALSE(activate(makeInstall(std::string(d) + "1", d, "1", 1)));
  const Registry before = registry();
  ASSERT_FALSE(OrderDictionaries(ctx, *db, {}));
  EXPECT_EQ(registry(), before);
  // Ranks are list positions, and the unknown ID still uses one up: C gets 0, "ghost" would be 1
  // and A gets 2.
  ASSERT_FALSE(OrderDictionaries(ctx, *db, {"C", "ghost", "A"}));
  std::vector<std::pair<std::string, int64_t>> order;
  for (const auto& d : registry().dictionaries) order.emplace_back(d.ID, d.Priority);
  // B, left out, keeps rank 1.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, int64_t>>{{"C", 0}, {"B", 1}, {"A", 2}}));
}

TEST_F(DictionariesTest, JobWritesAndCancelRequests) {
  ASSERT_FALSE(CreateDictionaryJob(ctx, *db, makeJob("run")));
  ASSERT_FALSE(CreateDictionaryJob(ctx, *db, makeJob("done", "import", "completed")));
  ASSERT_FALSE(CreateDictionaryJob(ctx, *db, makeJob("un", "uninstall", "running")));
  ASSERT_FALSE(CreateDictionaryJob(ctx, *db, makeJob("q", "import", "queued")));

  for (const char* id : {"run", "done", "un", "q"}) ASSERT_FALSE(RequestDictionaryCancel(ctx, *db, id, 50));
  EXPECT_TRUE(GetDictionaryJob(ctx, *db, "run")->CancelRequested);
  EXPECT_TRUE(GetDictionaryJob(ctx, *db, "q")->CancelRequested);
  // Equality with a fresh makeJob also shows that the update time stayed at 1 instead of moving to
  // the request's 50.
  EXPECT_EQ(*GetDictionaryJob(ctx, *db, "done"), makeJob("done", "import", "completed"));
  EXPECT_EQ(*GetDictionaryJob(ctx, *db, "un"), makeJob("un", "uninstall", "running"));

  // A save never withdraws a cancel request, and keeps kind and creation time.
  DictionaryJob save = makeJob("run", "reconcile", "cancelled");
  save.CompletedUnits = 7;
  save.TotalUnits = 9;
  save.UpdatedAt = 60;
  save.CreatedAt = 999;
  ASSERT_FALSE(SaveDictionaryJob(ctx, *db, save));
  DictionaryJob want = save;
  want.Kind = "import";
  want.CreatedAt = 1;
  want.CancelRequested = true;
  EXPECT_EQ(*GetDictionaryJob(ctx, *db, "run"), want);
  EXPECT_FALSE(SaveDictionaryJob(ctx, *db, makeJob("missing")));
  // A job that ended without a finish time is refused by the schema.
  DictionaryJob bad = makeJob("q", "import", "completed");
  bad.FinishedAt.reset();
  EXPECT_TRUE(SaveDictionaryJob(ctx, *db, bad));

  ASSERT_FALSE(activate(makeInstall("a1", "A", "1.0", 1)));
  // The refused save left "q" queued with its cancel request still set; completing it as a
  // duplicate goes through all the same.
  ASSERT_FALSE(CompleteDictionaryDuplicate(ctx, *db, "q", "A", "a1", 70));
  DictionaryJob dup = *GetDictionaryJob(ctx, *db, "q");
  EXPECT_EQ(dup.State, "completed");
  EXPECT_EQ(dup.Stage, "cleaning");
  EXPECT_EQ(dup.InstallID, std::optional<std::string>("a1"));
  EXPECT_EQ(dup.FinishedAt, std::optional<int64_t>(70));
  EXPECT_TRUE(dup.CleanupRequired);
  ASSERT_FALSE(PruneDictionaryJobs(ctx, *db));
  std::vector<std::string> left;
  auto jobs = DictionaryJobs(ctx, *db);
  ASSERT_TRUE(jobs.ok());
  for (const auto& j : *jobs) left.push_back(j.ID);
  // "run" and "done" have ended and need no clean-up, so they go. "job-a1" and "q" wait for
  // clean-up and "un" is still running. All have creation time 1, so the ID decides the order.
  EXPECT_EQ(left, (std::vector<std::string>{"job-a1", "q", "un"}));
}

TEST_F(DictionariesTest, DamagedTargetLanguagesFailTheRead) {
  ASSERT_FALSE(activate(makeInstall("a1", "A", "1.0", 1)));
  // The value is well-formed JSON but an object instead of an array, so the reader must check the
  // shape too. Dictionaries fails as well because it joins the active install.
  ASSERT_TRUE(db->execute(ctx, "UPDATE dictionary_install SET target_languages_json='{\"de\":1}'").ok());
  auto got = DictionaryInstalls(ctx, *db);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("invalid JSON"), std::string::npos) << got.error().text();
  EXPECT_FALSE(Dictionaries(ctx, *db).ok());
}

}  // namespace
}  // namespace dovira::store
