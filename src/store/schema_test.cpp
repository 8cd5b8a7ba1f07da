/*
 * Runs plain SQL against a freshly opened store to fix what the database itself enforces: unique
 * keys, cascades, triggers and checks. The fixture's helpers insert small valid rows, and parents
 * have to come first: a source, then its segments, then attempts or occurrences. Helpers whose
 * insert a test may want refused return the Error, while the others assert success themselves. An
 * Error that tests true means the statement was refused, so ASSERT_FALSE around a statement
 * expects it to work. Most refusals are also matched against part of the message, to tell the
 * intended rule from some other failure.
 */
#include <gtest/gtest.h>

#include "store/db.h"
#include "store/testutil.h"

namespace dovira::store {
namespace {

using testing::TempDir;

// Has the form the hash checks accept, 64 lower-case hex digits, but is not computed from any
// text.
const std::string kHash(64, 'a');

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(ctx, dir / "dovira.db");
    ASSERT_TRUE(s.ok()) << s.error().text();
    store = std::make_unique<Store>(std::move(*s));
  }
  Error exec(const std::string& sql, const std::vector<Arg>& args = {}) {
    auto r = store->execute(ctx, sql, args);
    return r ? Error() : r.error();
  }
  // Gives -999 for a failed query or no row and -1 for NULL. Any other value that is not an
  // integer makes std::get throw, which fails the test.
  int64_t scalar(const std::string& sql, const std::vector<Arg>& args = {}) {
    auto r = store->query(ctx, sql, args);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok() || r->rows.empty()) return -999;
    if (std::holds_alternative<std::monostate>(r->rows[0][0])) return -1;
    return std::get<int64_t>(r->rows[0][0]);
  }
  void source(const std::string& id) {
    ASSERT_FALSE(exec("INSERT INTO source(id,kind,title,duration_ms,audio_path,audio_format,transcript_origin,status,"
                      "created_at) VALUES (?,'local','t',1,'a','ogg','file','ready',1)",
                      {id}));
  }
  void segment(const std::string& id, const std::string& src, int idx, const std::string& text = "hello") {
    ASSERT_FALSE(exec("INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text) VALUES (?,?,?,0,1,?)",
                      {id, src, idx, text}));
  }
  // An empty hash or version is bound as NULL, so a test can leave out either one alone.
  Error attempt(const std::string& id, const std::string& seg, std::optional<std::string> hash,
                std::optional<int> version) {
    return exec("INSERT INTO attempt(id,segment_id,mode,input,accuracy,replays,hints_used,rate,duration_ms,"
                "suggested_grade,final_grade,created_at,segment_text_hash,segment_text_hash_version) "
                "VALUES (?,?,'full','x',1,0,0,1,1,3,3,1,?,?)",
                {id, seg, hash, version});
  }
  // Everything but the four ids is fixed, so two calls with the same item, segment and source
  // describe the same selection and differ only in the row's id.
  Error occurrence(const std::string& id, const std::string& item, const std::string& seg, const std::string& src) {
    return exec("INSERT INTO vocab_occurrence(id,vocab_id,segment_id,source_id,segment_text_hash,"
                "segment_text_hash_version,tokenization_version,surface,token_start,token_end,sentence_snapshot,"
                "source_title_snapshot,created_at) VALUES (?,?,?,?,?,1,1,'w',0,1,'s','t',1)",
                {id, item, seg, src, kHash});
  }
  // The id also serves as the lookup key, so items with different ids get different keys.
  void item(const std::string& id) {
    ASSERT_FALSE(exec("INSERT INTO vocab_item(id,language,surface,lookup_key,lookup_normalization_version,note,"
                      "created_at,updated_at) VALUES (?,'en','w',?,1,'',1,1)",
                      {id, id}));
  }
  // The version text follows the release, so release 2 is "v2". The index hash is separate and
  // NULL by default because only some states of an install require it.
  Error install(const std::string& id, const std::string& dict, int release, const std::string& availability,
                std::optional<std::string> index = std::nullopt) {
    return exec("INSERT INTO dictionary_install(id,dictionary_id,version,release,manifest_sha256,payload_sha256,"
                "input_sha256,format,import_kind,title,source_language,target_languages_json,rights_status,"
                "signature_status,availability,parser_version,normalization_version,index_version,index_sha256,"
                "installed_bytes,entry_count,created_at) VALUES (?,?,?,?,?,?,?,'stardict','native','T','en','[]',"
                "'unknown','unsigned',?,1,1,1,?,0,0,1)",
                {id, dict, "v" + std::to_string(release), release, kHash, kHash, kHash, availability, index});
  }

  Context ctx = Context::background();
  TempDir dir;
  // Declared after dir, so the store is destroyed before the directory that holds its file.
  std::unique_ptr<Store> store;
};

TEST_F(SchemaTest, SegmentIndexIsUniquePerSource) {
  source("s1");
  source("s2");
  segment("a", "s1", 0);
  // The id is new and only the pair of source and index repeats, so the primary key cannot be what
  // refuses the row.
  Error dup = exec("INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text) VALUES ('b','s1',0,0,1,'x')");
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.text().find("UNIQUE constraint failed: segment.source_id, segment.idx"), std::string::npos);
  // The same index under another source is accepted.
  segment("c", "s2", 0);
}

TEST_F(SchemaTest, DeletingASourceCascadesAndMarksOccurrencesStale) {
  source("s1");
  segment("g1", "s1", 0);
  segment("g2", "s1", 1);
  ASSERT_FALSE(attempt("a1", "g1", std::nullopt, std::nullopt));
  ASSERT_FALSE(exec("INSERT INTO mistake(id,attempt_id,pos,type) VALUES ('m1','a1',0,'missing')"));
  // Without a column list the values go by position, so this insert depends on the number and
  // order of the table's columns.
  ASSERT_FALSE(exec("INSERT INTO review_state VALUES ('g1',1,1,1,1,0,'review',1)"));
  item("v1");
  ASSERT_FALSE(occurrence("o1", "v1", "g1", "s1"));
  ASSERT_FALSE(occurrence("o2", "v1", "g2", "s1"));
  // Only the source is deleted; whatever else disappears or changes below is done by the schema.
  ASSERT_FALSE(exec("DELETE FROM source WHERE id='s1'"));
  for (const char* t : {"segment", "attempt", "mistake", "review_state"}) {
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM ") + t), 0) << t;
  }
  // Occurrences outlive their source: both rows are still there, marked stale and with their links
  // set to NULL.
  EXPECT_EQ(scalar("SELECT count(*) FROM vocab_occurrence WHERE stale=1 AND segment_id IS NULL AND source_id IS NULL"), 2);
}

TEST_F(SchemaTest, ChangedSegmentTextMarksOccurrencesStale) {
  source("s1");
  segment("g1", "s1", 0, "same");
  item("v1");
  ASSERT_FALSE(occurrence("o1", "v1", "g1", "s1"));
  // Writes the text column with an equal value while another column changes. The occurrence must
  // stay active, so the mark depends on the text differing and not on the column being written.
  ASSERT_FALSE(exec("UPDATE segment SET text='same', start_ms=5 WHERE id='g1'"));
  EXPECT_EQ(scalar("SELECT stale FROM vocab_occurrence WHERE id='o1'"), 0);
  ASSERT_FALSE(exec("UPDATE segment SET text='other' WHERE id='g1'"));
  EXPECT_EQ(scalar("SELECT stale FROM vocab_occurrence WHERE id='o1'"), 1);
  // Once stale, the same selection can be stored again; a second active copy cannot.
  ASSERT_FALSE(occurrence("o2", "v1", "g1", "s1"));
  Error dup = occurrence("o3", "v1", "g1", "s1");
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.text().find("UNIQUE constraint failed"), std::string::npos) << dup.text();
}

TEST_F(SchemaTest, AttemptTextHashCheck) {
  source("s1");
  segment("g1", "s1", 0);
  // Hash and version are valid when both are absent or both are present.
  EXPECT_FALSE(attempt("ok0", "g1", std::nullopt, std::nullopt));
  EXPECT_FALSE(attempt("ok1", "g1", kHash, 1));
  struct Case {
    const char* name;
    std::optional<std::string> hash;
    std::optional<int> version;
  };
  // Each case breaks one rule. The upper-case and non-hex hashes still have 64 characters, so
  // their length cannot be the reason for the refusal.
  const Case bad[] = {{"hash without version", kHash, std::nullopt},
                      {"version without hash", std::nullopt, 1},
                      {"version 2", kHash, 2},
                      {"upper case", std::string(63, 'a') + "A", 1},
                      {"63 characters", std::string(63, 'a'), 1},
                      {"not hex", std::string(63, 'a') + "g", 1}};
  int i = 0;
  for (const auto& tc : bad) {
    // A fresh id for each case keeps a duplicate key from causing the failure.
    Error e = attempt("bad" + std::to_string(i++), "g1", tc.hash, tc.version);
    ASSERT_TRUE(e) << tc.name;
    EXPECT_NE(e.text().find("CHECK constraint failed"), std::string::npos) << tc.name << ": " << e.text();
  }
}

TEST_F(SchemaTest, DictionaryTriggersAndChecks) {
  ASSERT_FALSE(exec("INSERT INTO dictionary_registration(id,publisher_id,package_id,sort_rank,created_at) "
                    "VALUES ('d1','p','a',0,1), ('d2','p','b',1,1)"));
  // The two installs differ in owner and state: i1 belongs to d1 and is only prepared, i2 belongs
  // to d2 and is available with an index hash.
  ASSERT_FALSE(install("i1", "d1", 1, "prepared"));
  ASSERT_FALSE(install("i2", "d2", 1, "available", kHash));
  // Pointing at another dictionary's install.
  Error e = exec("UPDATE dictionary_registration SET active_install_id='i2' WHERE id='d1'");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("dictionary_active_owner"), std::string::npos) << e.text();
  // Enabling with an install that is not available.
  ASSERT_FALSE(exec("UPDATE dictionary_registration SET active_install_id='i1' WHERE id='d1'"));
  // The install now belongs to the right dictionary, so only its state stands in the way. The
  // message carries the same name as for a wrong owner.
  e = exec("UPDATE dictionary_registration SET enabled=1 WHERE id='d1'");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("dictionary_active_owner"), std::string::npos) << e.text();
  // Owner and state both fit, so the install can be set and enabled in one statement.
  ASSERT_FALSE(exec("UPDATE dictionary_registration SET active_install_id='i2', enabled=1 WHERE id='d2'"));
  // Identity columns of an install are frozen.
  e = exec("UPDATE dictionary_install SET payload_sha256=? WHERE id='i2'", {std::string(64, 'b')});
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("dictionary_immutable_identity"), std::string::npos) << e.text();
  // Writing the value already stored is allowed; only a real change of the identity is refused.
  EXPECT_FALSE(exec("UPDATE dictionary_install SET payload_sha256=? WHERE id='i2'", {kHash}));
  // An available install needs its index hash.
  e = install("i3", "d1", 2, "available");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("CHECK constraint failed"), std::string::npos);

  // Varies only the state, the finish time and the error code. The static counter gives each job
  // its own id, "j0", "j1" and so on.
  auto job = [&](const char* state, std::optional<int64_t> finished, std::optional<std::string> code) {
    static int n = 0;
    return exec("INSERT INTO dictionary_job(id,kind,state,stage,completed_units,progress_unit,cancel_requested,"
                "cleanup_required,error_code,created_at,updated_at,finished_at) "
                "VALUES (?,'import',?,'copying',0,'none',0,0,?,1,1,?)",
                {"j" + std::to_string(n++), state, code, finished});
  };
  EXPECT_FALSE(job("running", std::nullopt, std::nullopt));
  EXPECT_FALSE(job("failed", 5, std::string("dict.corrupt")));
  // A failed job needs an error code, a completed one a finish time, and a running one must not
  // have a finish time.
  EXPECT_TRUE(job("failed", 5, std::nullopt));
  EXPECT_TRUE(job("completed", std::nullopt, std::nullopt));
  EXPECT_TRUE(job("running", 5, std::nullopt));
}

// Guard statements must hit NOT NULL before any CHECK on the same column.
TEST_F(SchemaTest, GuardColumnsFailOnNotNull) {
  source("s1");
  segment("g1", "s1", 0);
  // Each table updated below needs a matching row, because an UPDATE that hits no row succeeds
  // without testing any constraint.
  ASSERT_FALSE(exec("INSERT INTO review_state VALUES ('g1',1,1,1,1,0,'review',1)"));
  ASSERT_FALSE(exec("INSERT INTO daily_session(id,day,planned_review,planned_new) VALUES ('d','2026-01-01',1,1)"));
  item("v1");
  struct Case {
    const char* column;
    const char* sql;
  };
  const Case cases[] = {
      {"daily_session.day", "UPDATE daily_session SET day=NULL WHERE id='d'"},
      {"review_state.state", "UPDATE review_state SET state=NULL WHERE segment_id='g1'"},
      {"segment.text", "UPDATE segment SET text=NULL WHERE id='g1'"},
      {"vocab_item.surface", "UPDATE vocab_item SET surface=NULL WHERE id='v1'"},
  };
  for (const auto& tc : cases) {
    // The insert goes first so that there is something to undo when the second statement fails.
    const Statement list[] = {{"INSERT INTO word_stat(word) VALUES ('w')", {}}, {tc.sql, {}}};
    Error e = store->transaction(ctx, list);
    EXPECT_TRUE(isGuardFailure(e, tc.column)) << tc.column << ": " << e.text();
    // Zero rows show that the whole transaction was rolled back. This also lets the next case
    // insert the same word again.
    EXPECT_EQ(scalar("SELECT count(*) FROM word_stat"), 0);
  }
}

}  // namespace
}  // namespace dovira::store
