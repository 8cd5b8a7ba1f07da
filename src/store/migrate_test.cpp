/*
 * Tests migrations from the parsing of embedded files up to whole databases. The parser tests feed
 * small sets of files to `readMigrations`; the database tests build a file at an older version
 * with `makeFixture`, sometimes alter it through a `raw` connection, and then open it through the
 * store. File hashes taken before the open show whether the file was left alone and whether a
 * backup is a true copy. Each connection used for preparing a file is closed before the file is
 * hashed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/db.h"
#include "store/internal.h"
#include "store/testutil.h"

namespace dovira::store {
namespace {

using testing::TempDir;

// Sorted because a directory is read in no fixed order. A missing folder gives an empty list
// instead of an exception, which the tests read as "no backup was made".
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A database at version k, made by applying only the first k built-in migrations, with a row.
void makeFixture(const std::string& path, size_t k) {
  // Version 0 is a file of zero bytes, which SQLite takes for a new, empty database.
  if (k == 0) {
    std::ofstream(path, std::ios::binary).flush();
    return;
  }
  // The store's own migration code builds the fixture, so its history rows carry the real names
  // and checksums and later pass the comparison in `migrate`.
  auto files = builtinMigrations().first(k);
  auto s = Store::open(Context::background(), path, files);
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(s->execute(Context::background(),
                         "INSERT INTO source(id,kind,title,duration_ms,audio_path,audio_format,transcript_origin,status,"
                         "created_at) VALUES ('s1','local','Title',1000,'a.ogg','ogg','file','ready',1)")
                  .ok());
  ASSERT_FALSE(s->Close());
}

// Opens the file below the store, with no migration or history check, so tests can prepare states
// that the store would refuse or upgrade.
std::unique_ptr<sqlite::Connection> raw(const std::string& path) {
  auto c = sqlite::Connection::open(Context::background(), path);
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

TEST(ReadMigrationsTest, BuiltinFiles) {
  auto m = detail::readMigrations(builtinMigrations());
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_EQ(m->size(), 7u);
  // Statement counts by file, in the order of `names`. A new migration needs an entry in both
  // arrays as well as the new total in the size check and the loop.
  const size_t counts[] = {11, 2, 1, 11, 9, 2, 2};
  const char* names[] = {"001_initial.sql",           "002_session_indexes.sql",     "003_stats_index.sql",
                         "004_vocab.sql",             "005_dictionary_packages.sql", "006_attempt_text_hash.sql",
                         "007_dictionary_switched_off.sql"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ((*m)[i].version, static_cast<int>(i + 1));
    EXPECT_EQ((*m)[i].name, names[i]);
    EXPECT_EQ((*m)[i].statements.size(), counts[i]) << names[i];
    EXPECT_EQ((*m)[i].checksum.size(), 64u);
  }
}

TEST(ReadMigrationsTest, RefusesBadSets) {
  // A set of files and the full text of the error it must give.
  struct Case {
    std::vector<EmbeddedFile> files;
    std::string want;
  };
  // The first unsuitable file is the one named: with 001 and 003 present, 003 stands second, where
  // 2 is expected. "001.sql" is refused because no underscore ends its number, and the last set
  // because nothing but blanks surrounds its separator.
  const std::vector<Case> cases = {
      {{}, "no migrations"},
      {{{"other/001_a.sql", "SELECT 1"}}, "no migrations"},
      {{{"migrations/001_a.sql", "SELECT 1"}, {"migrations/003_c.sql", "SELECT 1"}},
       "migration sequence must start at 001 with no gaps: migrations/003_c.sql"},
      {{{"migrations/002_a.sql", "SELECT 1"}}, "migration sequence must start at 001 with no gaps: migrations/002_a.sql"},
      {{{"migrations/001.sql", "SELECT 1"}}, "migration sequence must start at 001 with no gaps: migrations/001.sql"},
      {{{"migrations/x1_a.sql", "SELECT 1"}}, "migration sequence must start at 001 with no gaps: migrations/x1_a.sql"},
      {{{"migrations/001_a.sql", " \n-- statement\n\n"}}, "empty migration: migrations/001_a.sql"},
  };
  for (const auto& tc : cases) {
    auto m = detail::readMigrations(tc.files);
    ASSERT_FALSE(m.ok()) << tc.want;
    EXPECT_EQ(m.error().text(), tc.want);
  }
}

TEST(ReadMigrationsTest, LineEndsDoNotCount) {
  // The same two statements with either line end. Equal checksums let a database migrated by a
  // build with one kind be opened by a build with the other, since `migrate` compares the stored
  // checksum.
  std::vector<EmbeddedFile> lf = {{"migrations/001_a.sql", "CREATE TABLE a(x)\n-- statement\nCREATE TABLE b(y)\n"}};
  std::vector<EmbeddedFile> crlf = {
      {"migrations/001_a.sql", "CREATE TABLE a(x)\r\n-- statement\r\nCREATE TABLE b(y)\r\n"}};
  auto a = detail::readMigrations(lf);
  auto b = detail::readMigrations(crlf);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)[0].checksum, (*b)[0].checksum);
  EXPECT_EQ((*a)[0].statements, (*b)[0].statements);
  EXPECT_EQ((*a)[0].statements, (std::vector<std::string>{"CREATE TABLE a(x)", "CREATE TABLE b(y)"}));
  // Sorted by name whatever the order they were built in.
  std::vector<EmbeddedFile> unordered = {{"migrations/002_b.sql", "SELECT 2"}, {"migrations/001_a.sql", "SELECT 1"}};
  // Passes only if sorting comes before the numbering check; otherwise 002 in first place would be
  // refused.
  auto u = detail::readMigrations(unordered);
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ((*u)[0].name, "001_a.sql");
}

// The separator is a whole line wherever it stands; text that merely contains it is no separator.
TEST(ReadMigrationsTest, SeparatorLinesAnywhere) {
  using V = std::vector<std::string>;
  // The first four texts split. The last three must come back whole, because text before the
  // separator, an indent or one more letter makes the line unequal to it.
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"-- statement\nSELECT 1\n-- statement\nSELECT 2", V{"SELECT 1", "SELECT 2"}},
      {"SELECT 1\n-- statement", V{"SELECT 1"}},
      {"SELECT 1\n-- statement\n-- statement\nSELECT 2\n", V{"SELECT 1", "SELECT 2"}},
      {"SELECT 1\r\n-- statement\r\nSELECT 2", V{"SELECT 1", "SELECT 2"}},
      {"SELECT 1 -- statement\nSELECT 2", V{"SELECT 1 -- statement\nSELECT 2"}},
      {"SELECT 1\n -- statement\nSELECT 2", V{"SELECT 1\n -- statement\nSELECT 2"}},
      {"SELECT 1\n-- statements\nSELECT 2", V{"SELECT 1\n-- statements\nSELECT 2"}},
  };
  for (const auto& c : cases) {
    std::vector<EmbeddedFile> files = {{"migrations/001_a.sql", c.text}};
    auto got = detail::readMigrations(files);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ((*got)[0].statements, c.want) << c.text;
  }
  // Two separators and nothing else leave no statement, which counts as an empty migration.
  std::vector<EmbeddedFile> onlySeparators = {{"migrations/001_a.sql", "-- statement\n-- statement"}};
  EXPECT_FALSE(detail::readMigrations(onlySeparators).ok());
}

// Every older version migrates to 7 in one step, backed up first unless the file was empty.
TEST(MigrateTest, FromEveryOlderVersion) {
  // The range takes in both ends: 0 is the empty file and 7 a current database with nothing to
  // migrate.
  for (size_t k = 0; k <= 7; ++k) {
    SCOPED_TRACE("from version " + std::to_string(k));
    TempDir dir;
    const std::string path = dir / "dovira.db";
    makeFixture(path, k);
    // Taken before the open, to be compared with the backup and, for version 7, with the file
    // itself.
    const std::string before = testing::fileHash(path);
    auto s = Store::Open(Context::background(), path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto v = s->query(Context::background(), "PRAGMA user_version");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->rows[0][0], Value(int64_t{7}));
    auto hist = s->query(Context::background(), "SELECT version, name FROM schema_migration ORDER BY version");
    ASSERT_TRUE(hist.ok());
    // Seven rows from every starting point: those already stored plus one for each migration
    // applied now.
    EXPECT_EQ(hist->rows.size(), 7u);
    auto backups = listDir(dir / "backups");
    // No backup at either end: the empty file has nothing to lose, and at version 7 `migrate`
    // returns before the backup step.
    if (k == 0 || k == 7) {
      EXPECT_TRUE(backups.empty());
    } else {
      ASSERT_EQ(backups.size(), 1u);
      // From version 3, for example, the name is "dovira.db-v3-to-v7-", a random number and ".db";
      // the number is unknown here, so only the start and the end are compared.
      const std::string prefix = "dovira.db-v" + std::to_string(k) + "-to-v7-";
      EXPECT_EQ(backups[0].rfind(prefix, 0), 0u) << backups[0];
      EXPECT_EQ(backups[0].substr(backups[0].size() - 3), ".db");
      EXPECT_EQ(testing::fileHash(dir / "backups/" + backups[0]), before) << "the backup is the old file";
      // Owner-only access for both the folder and the copy, as the backup holds the same learning
      // data as the database.
      EXPECT_EQ(testing::modeOf(dir / "backups"), 0700u);
      EXPECT_EQ(testing::modeOf(dir / "backups/" + backups[0]), 0600u);
    }
    // The row added by `makeFixture` must survive every later migration.
    if (k >= 1) {
      auto n = s->query(Context::background(), "SELECT title FROM source");
      ASSERT_TRUE(n.ok());
      ASSERT_EQ(n->rows.size(), 1u);
      EXPECT_EQ(n->rows[0][0], Value(std::string("Title")));
    }
    ASSERT_FALSE(s->Close());
    // Opening also switches the locking mode to exclusive and back, and the hash shows that this
    // alone changes no byte.
    if (k == 7) {
      EXPECT_EQ(testing::fileHash(path), before) << "a current database is not written";
    }
  }
}

TEST(MigrateTest, RefusalsLeaveTheFileUntouched) {
  // One refusal: a fixture at `version`, altered by `damage` unless that is null, then opened with
  // `files`.
  struct Case {
    std::string name;
    size_t version;
    std::function<void(sqlite::Connection&)> damage;
    std::vector<EmbeddedFile> files;  // empty: the built-in ones
    std::string want;
    // True only where the refusal comes after the backup step, that is when a migration statement
    // itself fails; the history and version checks come earlier.
    bool backedUp = false;
  };
  const auto ctx = Context::background();
  std::vector<EmbeddedFile> changed(builtinMigrations().begin(), builtinMigrations().end());
  // One more line feed at the end of migration 2 is trimmed away from its statements but still
  // changes its checksum, so even this edit must be noticed.
  const std::string altered = std::string(changed[1].data) + "\n";
  changed[1].data = altered;
  // In the last case statement 1 of the list creates schema_migration, so the clash in the first
  // statement of migration 1 is reported as statement 2. That file is at version 0 but holds a
  // table, which is why it is backed up.
  std::vector<Case> cases = {
      {"newer", 7, [&](sqlite::Connection& c) { ASSERT_TRUE(c.execute(ctx, "PRAGMA user_version=8").ok()); }, {},
       "store: migrate: database version 8 is newer than supported version 7"},
      {"negative", 7, [&](sqlite::Connection& c) { ASSERT_TRUE(c.execute(ctx, "PRAGMA user_version=-1").ok()); }, {},
       "store: migrate: database version -1 is newer than supported version 7"},
      {"short history", 5,
       [&](sqlite::Connection& c) { ASSERT_TRUE(c.execute(ctx, "DELETE FROM schema_migration WHERE version=5").ok()); },
       {}, "store: migrate: migration history does not match database version 5"},
      {"changed checksum", 5,
       [&](sqlite::Connection& c) {
         // Version and name of row 3 stay right, so the checksum comparison alone has to find the
         // change.
         ASSERT_TRUE(c.execute(ctx, "UPDATE schema_migration SET checksum=? WHERE version=3",
                               std::vector<Arg>{std::string(64, '0')})
                         .ok());
       },
       {}, "store: migrate: published migration 3 has changed"},
      {"renamed", 4,
       [&](sqlite::Connection& c) {
         // Here the checksum still matches and the name alone differs.
         ASSERT_TRUE(c.execute(ctx, "UPDATE schema_migration SET name='x.sql' WHERE version=1").ok());
       },
       {}, "store: migrate: published migration 1 has changed"},
      {"changed text", 5, nullptr, changed, "store: migrate: published migration 2 has changed"},
      {"no history table", 3,
       [&](sqlite::Connection& c) { ASSERT_TRUE(c.execute(ctx, "DROP TABLE schema_migration").ok()); }, {},
       "store: migrate: sqlite: no such table: schema_migration (code 1)"},
      {"clashing table at version 0", 0,
       [&](sqlite::Connection& c) { ASSERT_TRUE(c.execute(ctx, "CREATE TABLE source(x)").ok()); }, {},
       "store: migrate: sqlite: statement 2: sqlite: table source already exists (code 1)", true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir / "dovira.db";
    makeFixture(path, tc.version);
    if (tc.damage) {
      auto c = raw(path);
      tc.damage(*c);
      // Closed before the hash below, so that the hash covers the file as the damage left it and
      // no lock stands in the way of the open.
      ASSERT_FALSE(c->close());
    }
    const std::string before = testing::fileHash(path);
    // An empty list selects the embedded migrations through `Store::Open`; otherwise the case's
    // own files go to `Store::open`.
    auto s = tc.files.empty() ? Store::Open(ctx, path) : Store::open(ctx, path, tc.files);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), tc.want);
    // Holds for the failing statement too: the transaction is rolled back, and the file must be
    // the same byte for byte.
    EXPECT_EQ(testing::fileHash(path), before);
    // A journal left behind would make the next open start with a recovery.
    EXPECT_FALSE(testing::exists(path + "-journal"));
    auto backups = listDir(dir / "backups");
    EXPECT_EQ(backups.size(), tc.backedUp ? 1u : 0u);
    if (tc.backedUp && !backups.empty()) {
      // The copy is of the file as it was found, clashing table included.
      EXPECT_EQ(testing::fileHash(dir / "backups/" + backups[0]), before);
    }
  }
}

// A database from before the user's switch was kept: a dictionary that could serve but is off
// was switched off by the user; an enabled one and one that needs importing again are not marked.
TEST(MigrateTest, DictionariesOffBeforeTheSwitchWasKeptCountAsTheUsers) {
  TempDir dir;
  const std::string path = dir / "dovira.db";
  // Version 6, so that migration 7 alone runs over the rows added below.
  makeFixture(path, 6);
  {
    auto c = raw(path);
    const auto ctx = Context::background();
    // "on" is available and enabled, "off" is available but disabled, and "broken" is disabled and
    // must be imported again.
    for (const char* id : {"on", "off", "broken"}) {
      const std::string d(id);
      ASSERT_TRUE(c->execute(ctx, "INSERT INTO dictionary_registration(id,publisher_id,package_id,sort_rank,created_at) "
                                  "VALUES('" + d + "','p','" + d + "',0,1)").ok());
      ASSERT_TRUE(c->execute(ctx, "INSERT INTO dictionary_install(id,dictionary_id,version,release,manifest_sha256,"
                                  "payload_sha256,input_sha256,format,import_kind,title,source_language,"
                                  "target_languages_json,rights_status,signature_status,availability,parser_version,"
                                  "normalization_version,index_version,index_sha256,installed_bytes,entry_count,"
                                  "created_at) VALUES('i-" + d + "','" + d + "','1',1,'" + std::string(64, 'a') + "','" +
                                  std::string(64, 'b') + "','" + std::string(64, 'c') +
                                  "','stardict','native','T','en','[]','unknown','unsigned','" +
                                  (d == "broken" ? "reimport_required" : "available") + "',1,1,1,'" +
                                  std::string(64, 'd') + "',1,1,1)").ok());
      // A separate step because the two rows name each other: the install needs its registration's
      // ID, and the registration can name the install only once that exists.
      ASSERT_TRUE(c->execute(ctx, "UPDATE dictionary_registration SET active_install_id='i-" + d + "',enabled=" +
                                  (d == "on" ? "1" : "0") + " WHERE id='" + d + "'").ok());
    }
    ASSERT_FALSE(c->close());
  }
  auto s = Store::Open(Context::background(), path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto rows = s->query(Context::background(), "SELECT id,switched_off FROM dictionary_registration ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 3u);
  // Sorted by ID, the rows are broken, off, on. Only "off" gets 1: "broken" is disabled as well,
  // but its availability explains that without the user.
  EXPECT_EQ(rows->rows[0], (std::vector<Value>{Value(std::string("broken")), Value(int64_t{0})}));
  EXPECT_EQ(rows->rows[1], (std::vector<Value>{Value(std::string("off")), Value(int64_t{1})}));
  EXPECT_EQ(rows->rows[2], (std::vector<Value>{Value(std::string("on")), Value(int64_t{0})}));
}

// Unlike a manual backup, the pre-migration backup follows a linked "backups" folder: refusing
// it would stop the program from starting after an update.
TEST(MigrateTest, PreMigrationBackupFollowsALinkedBackupsFolder) {
  TempDir dir;
  const std::string path = dir / "dovira.db";
  makeFixture(path, 5);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
  // The link is in place before the open, so the migration finds "backups" already there and has
  // to write through it.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "backups").c_str()), 0);
  const std::string before = testing::fileHash(path);
  auto s = Store::Open(Context::background(), path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Lists the link's target directly, which proves that the copy landed there and did not replace
  // the link with a new folder.
  auto backups = listDir(dir / "elsewhere");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].rfind("dovira.db-v5-to-v7-", 0), 0u) << backups[0];
  EXPECT_EQ(testing::fileHash(dir / "elsewhere/" + backups[0]), before);
  // A manual backup still refuses the link.
  EXPECT_TRUE(is(s->Backup(Context::background()).error(), ErrUnsafeBackupDir));
}

TEST(MigrateTest, LockingIsNormalAfterOpen) {
  TempDir dir;
  const std::string path = dir / "dovira.db";
  auto s = Store::Open(Context::background(), path);
  ASSERT_TRUE(s.ok());
  sqlite::OpenOptions opts;
  // A short wait, so that a lock left over from the migration shows up as a failed write within a
  // fraction of a second.
  opts.busyTimeout = std::chrono::milliseconds(200);
  auto other = sqlite::Connection::open(Context::background(), path, opts);
  ASSERT_TRUE(other.ok());
  // A write by a second connection commits only when the first one holds no lock on the file, so
  // it fails if `unlockMigration` changed the mode without the access that drops the locks.
  auto w = (*other)->execute(Context::background(), "INSERT INTO word_stat(word) VALUES ('other')");
  EXPECT_TRUE(w.ok()) << w.error().text();
  // The store's connection is still open and must see the row the other one committed.
  auto r = s->query(Context::background(), "SELECT count(*) FROM word_stat");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows[0][0], Value(int64_t{1}));
}

}  // namespace
}  // namespace dovira::store
