// One page of the export: a single read-only statement builds, caps and classifies every item
// inside the database, so that a huge stored value never reaches the process; the rows are then
// re-checked, budgeted and turned into the response document.
#include <string>

#include "skillexport/internal.h"
#include "store/history.h"

namespace dovira::skillexport {

namespace {

// Produces one page of exported attempts as a JSON document. Export checks the query, runs the
// statement from pageSQL through consistentRead, and walks the rows from newest to oldest,
// decoding and measuring each one until the page is full or the rows end. Every row also carries
// the schema version and migration history, which must match what expectedHistory gives. The key
// of the last row dealt with becomes the cursor for the next page, so rows left out still move the
// paging forward. The hook kept here lets a test act between the two version reads of
// consistentRead.
std::function<void()>& betweenReadsHook() {
  static std::function<void()> hook;
  return hook;
}

// Byte length of a stored text (blobs and numbers are not measured: they fail the type checks).
std::string over(std::string_view column, int cap) {
  std::string c(column);
  // The cast to a blob makes length() count bytes instead of characters: 30 characters of three
  // bytes each measure 90 and exceed a cap of 64. A NULL gives false here and is left to the type
  // checks.
  return "(typeof(" + c + ")='text' AND length(CAST(" + c + " AS BLOB))>" + std::to_string(cap) + ")";
}
std::string notText(std::string_view column) { return "typeof(" + std::string(column) + ")<>'text'"; }
std::string notInt(std::string_view column) { return "typeof(" + std::string(column) + ")<>'integer'"; }

}  // namespace

// An empty function switches the hook off, since consistentRead calls it only when one is set.
void TEST_SetBetweenDataVersionReads(std::function<void()> hook) { betweenReadsHook() = std::move(hook); }

// Gives one key and value for json_object. A value that is not text or is over the cap has no ELSE
// branch and becomes null, so the caps used here must equal those in the oversize test; a smaller
// one would turn a long value into null in a row still classed as valid.
std::string textPair(std::string_view key, std::string_view column, int cap) {
  std::string c(column);
  return "'" + std::string(key) + "',CASE WHEN typeof(" + c + ")='text' AND length(CAST(" + c + " AS BLOB))<=" +
         std::to_string(cap) + " THEN " + c + " END";
}

// Builds the statement as a chain of steps: choose the keys, gather their bounded mistakes, join
// the raw columns, classify, and only then build JSON for valid rows. The result has eight
// columns, which Export reads by position, so both must change together.
std::string pageSQL() {
  // Arguments: ?1 since, ?2 until, ?3 source id or NULL, ?4 context, ?5 after time or NULL,
  // ?6 after id or NULL.
  const std::string sourceFilter =
      "(?3 IS NULL OR EXISTS (SELECT 1 FROM segment fs WHERE length(CAST(a.segment_id AS BLOB))<=64 "
      "AND fs.id=a.segment_id AND length(CAST(fs.source_id AS BLOB))<=64 AND fs.source_id=?3))";
  // Used as it is to choose keys, and negated for bad_key. A malformed key in the requested range
  // therefore fails the page instead of silently disappearing from it.
  const std::string goodKey =
      "(typeof(a.id)='text' AND length(CAST(a.id AS BLOB)) BETWEEN 1 AND 64 AND typeof(a.created_at)='integer')";

  // The mistake count is capped at 65 where it is gathered, so an attempt with 80 mistakes shows
  // 65 and is still caught by the test for more than 64. Neighbours are tested only when present.
  std::string oversize = "(b.m_count>64 OR " + over("b.a_input", 8192) + " OR " + over("b.a_mode", 16) + " OR " +
                         over("b.s_id", 64) + " OR " + over("b.s_text", 8192) + " OR " + over("b.src_id", 64) +
                         " OR " + over("b.src_kind", 16) + " OR " + over("b.src_title", 512) + " OR " +
                         over("b.src_lang", 32) + " OR " + over("b.src_origin", 16) + " OR (b.p_present AND (" +
                         over("b.p_id", 64) + " OR " + over("b.p_text", 4096) + ")) OR (b.n_present AND (" +
                         over("b.n_id", 64) + " OR " + over("b.n_text", 4096) + ")) OR EXISTS (SELECT 1 FROM mrows mr " +
                         "WHERE mr.key_id=b.key_id AND (" + over("mr.m_id", 64) + " OR " + over("mr.m_type", 32) +
                         " OR " + over("mr.m_exp", 512) + " OR " + over("mr.m_got", 512) + ")))";
  // The left joins keep an attempt whose segment or source is missing, with NULL columns. Their
  // type is 'null', so such a row is classed as invalid and counted rather than lost. An absent
  // neighbour is allowed, and so are NULL expected and got values.
  std::string invalid = "(" + notText("b.a_input") + " OR " + notText("b.a_mode") + " OR " + notText("b.s_id") +
                        " OR " + notText("b.s_text") + " OR " + notText("b.src_id") + " OR " + notText("b.src_kind") +
                        " OR " + notText("b.src_title") + " OR " + notText("b.src_lang") + " OR " +
                        notText("b.src_origin") + " OR " + notInt("b.s_idx") + " OR " + notInt("b.s_start") + " OR " +
                        notInt("b.s_end") + " OR " + notInt("b.a_rep") + " OR " + notInt("b.a_hints") +
                        " OR typeof(b.a_acc) NOT IN ('real','integer') OR typeof(b.a_rate) NOT IN ('real','integer')" +
                        " OR (b.p_present AND (" + notText("b.p_id") + " OR " + notText("b.p_text") + " OR " +
                        notInt("b.p_idx") + ")) OR (b.n_present AND (" + notText("b.n_id") + " OR " +
                        notText("b.n_text") + " OR " + notInt("b.n_idx") + ")) OR EXISTS (SELECT 1 FROM mrows mr " +
                        "WHERE mr.key_id=b.key_id AND (" + notText("mr.m_id") + " OR " + notText("mr.m_type") +
                        " OR " + notInt("mr.m_pos") + " OR typeof(mr.m_exp) NOT IN ('text','null') OR " +
                        "typeof(mr.m_got) NOT IN ('text','null'))))";
  // An absent neighbour yields NULL and so a JSON null, not an object full of nulls. The outer
  // json() makes the text nest as an object instead of being quoted as a string.
  auto neighbor = [](const char* p) {
    std::string s(p);
    return "json(CASE WHEN b." + s + "_present THEN json_object(" + textPair("id", "b." + s + "_id", 64) +
           ",'index',b." + s + "_idx," + textPair("text", "b." + s + "_text", 4096) + ") END)";
  };
  // The mistakes are sorted in an inner select by position and then id, so that equal positions
  // still come out in a fixed order. The key names have to agree with what decodeItem reads.
  std::string payload =
      "json_object("
      "'source',json_object(" +
      textPair("id", "b.src_id", 64) + "," + textPair("kind", "b.src_kind", 16) + "," +
      textPair("title", "b.src_title", 512) + "," + textPair("language", "b.src_lang", 32) + "," +
      textPair("transcriptOrigin", "b.src_origin", 16) +
      "),"
      "'segment',json_object(" +
      textPair("id", "b.s_id", 64) + ",'index',b.s_idx,'startMs',b.s_start,'endMs',b.s_end," +
      textPair("text", "b.s_text", 8192) +
      ",'textBasis','current_segment'),"
      "'context',json_object('prev'," +
      neighbor("p") + ",'next'," + neighbor("n") +
      "),"
      "'attempt',json_object(" +
      textPair("id", "b.a_id", 64) + ",'createdAtMs',b.a_created," + textPair("mode", "b.a_mode", 16) + "," +
      textPair("inputRaw", "b.a_input", 8192) +
      ",'inputFormat',CASE WHEN b.a_mode='cloze' THEN 'cloze_answers_json' ELSE 'plain_text' END,"
      "'accuracy',b.a_acc,'replays',b.a_rep,'hintsUsed',b.a_hints,'rate',b.a_rate),"
      "'mistakes',json((SELECT json_group_array(json_object(" +
      textPair("id", "mr.m_id", 64) + "," + textPair("type", "mr.m_type", 32) + ",'pos',mr.m_pos," +
      textPair("expected", "mr.m_exp", 512) + "," + textPair("got", "mr.m_got", 512) +
      ")) FROM (SELECT * FROM mrows mr WHERE mr.key_id=b.key_id ORDER BY mr.m_pos,mr.m_id) mr)))";

  // At most 501 keys are taken: 500 can be exported and the last only shows that more exist, so
  // its mistakes are not gathered. Oversize is tested before invalid, and a row that is both
  // counts as oversize. The finished payload is measured again because escaping lengthens text:
  // two texts of 8192 control characters, at six bytes each, reach 98304, above 65536. Starting
  // from meta guarantees at least one row, even for an empty page or a bad key.
  return "WITH "
         "keys0 AS MATERIALIZED (SELECT a.id AS id,a.created_at AS created_at FROM attempt a "
         "WHERE a.created_at>=?1 AND a.created_at<?2 AND " +
         goodKey + " AND " + sourceFilter +
         " AND (?5 IS NULL OR a.created_at<?5 OR (a.created_at=?5 AND a.id<?6)) "
         "AND EXISTS (SELECT 1 FROM mistake m WHERE m.attempt_id=a.id) "
         "ORDER BY a.created_at DESC,a.id DESC LIMIT 501),"
         "keys AS MATERIALIZED (SELECT id,created_at,row_number() OVER (ORDER BY created_at DESC,id DESC) AS ordinal "
         "FROM keys0),"
         "mrows AS MATERIALIZED (SELECT k.id AS key_id,m.id AS m_id,m.type AS m_type,m.pos AS m_pos,"
         "m.expected AS m_exp,m.got AS m_got FROM keys k JOIN mistake m ON m.rowid IN "
         "(SELECT m2.rowid FROM mistake m2 WHERE m2.attempt_id=k.id ORDER BY m2.pos,m2.id LIMIT 65) "
         "WHERE k.ordinal<=500),"
         "raw AS MATERIALIZED (SELECT k.id AS key_id,k.created_at AS key_time,k.ordinal AS ordinal,"
         "(SELECT count(*) FROM (SELECT 1 FROM mistake mc WHERE mc.attempt_id=k.id LIMIT 65)) AS m_count,"
         "a.id AS a_id,a.mode AS a_mode,a.input AS a_input,a.accuracy AS a_acc,a.replays AS a_rep,"
         "a.hints_used AS a_hints,a.rate AS a_rate,a.created_at AS a_created,"
         "s.id AS s_id,s.idx AS s_idx,s.start_ms AS s_start,s.end_ms AS s_end,s.text AS s_text,"
         "src.id AS src_id,src.kind AS src_kind,src.title AS src_title,src.language AS src_lang,"
         "src.transcript_origin AS src_origin,"
         "p.rowid IS NOT NULL AS p_present,p.id AS p_id,p.idx AS p_idx,p.text AS p_text,"
         "n.rowid IS NOT NULL AS n_present,n.id AS n_id,n.idx AS n_idx,n.text AS n_text "
         "FROM keys k JOIN attempt a ON a.id=k.id "
         "LEFT JOIN segment s ON length(CAST(a.segment_id AS BLOB))<=64 AND s.id=a.segment_id "
         "LEFT JOIN source src ON src.id=s.source_id "
         "LEFT JOIN segment p ON ?4=1 AND s.rowid IS NOT NULL AND p.rowid=(SELECT p2.rowid FROM segment p2 "
         "WHERE p2.source_id=s.source_id AND p2.idx<s.idx ORDER BY p2.idx DESC LIMIT 1) "
         "LEFT JOIN segment n ON ?4=1 AND s.rowid IS NOT NULL AND n.rowid=(SELECT n2.rowid FROM segment n2 "
         "WHERE n2.source_id=s.source_id AND n2.idx>s.idx ORDER BY n2.idx ASC LIMIT 1)),"
         "classed AS MATERIALIZED (SELECT b.key_id,b.key_time,b.ordinal,"
         "CASE WHEN b.ordinal=501 THEN 'lookahead' WHEN " +
         oversize + " THEN 'oversize' WHEN " + invalid +
         " THEN 'invalid' ELSE 'valid' END AS status,b.* FROM raw b),"
         "body AS (SELECT b.key_id,b.key_time,b.ordinal,b.status,"
         "CASE WHEN b.status='valid' THEN " +
         payload +
         " END AS payload FROM classed b),"
         "meta AS (SELECT (SELECT user_version FROM pragma_user_version) AS version,"
         "EXISTS (SELECT 1 FROM attempt a WHERE a.created_at>=?1 AND a.created_at<?2 AND " +
         sourceFilter + " AND NOT " + goodKey +
         ") AS bad_key,"
         "(SELECT json_group_array(json_array(h.version,"
         "CASE WHEN typeof(h.name)='text' AND length(CAST(h.name AS BLOB))<=64 THEN h.name END,"
         "CASE WHEN typeof(h.checksum)='text' AND length(CAST(h.checksum AS BLOB))<=64 THEN h.checksum END)) "
         "FROM (SELECT version,name,checksum FROM schema_migration ORDER BY version LIMIT " +
         std::to_string(store::kSchemaVersion + 1) + ") h) AS history) "
         "SELECT meta.version,meta.history,b.key_id,b.key_time,b.ordinal,"
         "CASE WHEN b.status='valid' AND length(CAST(b.payload AS BLOB))>65536 THEN 'oversize' ELSE b.status END,"
         "CASE WHEN b.status='valid' AND length(CAST(b.payload AS BLOB))>65536 THEN NULL ELSE b.payload END,"
         "meta.bad_key "
         "FROM meta LEFT JOIN body b ON meta.bad_key=0 "
         "ORDER BY b.key_time DESC,b.key_id DESC";
}

// The history is compared as text, so the order of version, name and checksum must match the
// json_array in the statement. That statement reads one migration more than the schema version, so
// an extra one makes the texts differ.
Result<std::string> expectedHistory() {
  DV_ASSIGN_OR_RETURN(auto history, store::BuiltinMigrationHistory());
  json::Value arr = json::Value::array();
  for (const auto& m : history) arr.push_back(json::Value::array({m.version, m.name, m.checksum}));
  return json::write(arr);
}

// SQLite's data_version changes on a connection when another connection commits. Equal values
// before and after therefore mean that no foreign commit was seen around the read, and its result
// can be used.
Result<store::sqlite::Rows> consistentRead(const Context& ctx, store::sqlite::Connection& conn, const ReadFn& read) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    DV_ASSIGN_OR_RETURN(auto before, conn.query(ctx, "PRAGMA data_version"));
    // The result is not examined yet: an error is returned if the version held still, but is
    // discarded and the read repeated if the version moved.
    auto rows = read();
    if (betweenReadsHook()) betweenReadsHook()();
    DV_ASSIGN_OR_RETURN(auto after, conn.query(ctx, "PRAGMA data_version"));
    bool same = before.rows.size() == 1 && after.rows.size() == 1 && !before.rows[0].empty() &&
                !after.rows[0].empty() && before.rows[0][0] == after.rows[0][0];
    if (same) return rows;
  }
  // Three reads in a row were overtaken by other commits. The code is one of the two marked as
  // retryable.
  return exportError("database_busy");
}

Result<std::string> Export(const Context& parent, Reader& r, const Query& q, int64_t now) {
  using store::sqlite::Value;
  DV_RETURN_IF_ERROR(validateQuery(q));
  // One deadline covers all repeated reads, the row loop and the final encoding, so a retry does
  // not win extra time.
  Context ctx = parent.withTimeout(deadline());
  const std::string sql = pageSQL();
  auto rows = consistentRead(ctx, r.conn(), [&]() -> Result<store::sqlite::Rows> {
    // The version is checked before the page statement, which names tables and columns that
    // another schema may lack. Being inside the callback, the check is repeated with each retry.
    DV_ASSIGN_OR_RETURN(auto v, r.conn().query(ctx, "PRAGMA user_version"));
    if (v.rows.size() != 1 || v.rows[0].empty() || v.rows[0][0] != Value(int64_t{store::kSchemaVersion})) {
      return exportError("unsupported_store_schema");
    }
    std::vector<store::sqlite::Arg> args;
    args.emplace_back(q.sinceMs);
    args.emplace_back(q.untilMs);
    args.emplace_back(q.sourceId);
    args.emplace_back(q.context);
    // Time and id are bound together or both as NULL. A NULL time switches the paging condition
    // off, and the page starts at the newest attempt.
    if (q.after) {
      args.emplace_back(q.after->createdAtMs);
      args.emplace_back(q.after->attemptId);
    } else {
      args.emplace_back(nullptr);
      args.emplace_back(nullptr);
    }
    return r.conn().query(ctx, sql, args);
  });
  if (!rows) return classify(rows.error());
  DV_ASSIGN_OR_RETURN(std::string history, expectedHistory());

  json::Value items = json::Value::array();
  bool hasMore = false, cloze = false;
  int64_t oversizeCount = 0, invalidCount = 0, total = 0;
  std::optional<Key> last;
  for (const auto& row : rows->rows) {
    if (row.size() != 8) return exportError("database_corrupt");
    // A nonzero bad_key comes with no items, as the join in the statement then drops the body.
    if (row[7] != Value(int64_t{0})) return exportError("database_corrupt");
    if (ctx.done()) return classify(ctx.err());
    // This stands before the empty-row test below, so a page without items also fails on a foreign
    // schema.
    if (row[0] != Value(int64_t{store::kSchemaVersion}) || row[1] != Value(history)) {
      return exportError("unsupported_store_schema");
    }
    // A NULL ordinal marks the row that carries only the meta columns, when no attempt matched.
    if (std::holds_alternative<std::monostate>(row[4])) continue;
    const auto* keyID = std::get_if<std::string>(&row[2]);
    const auto* keyTime = std::get_if<int64_t>(&row[3]);
    // The statement checked only the type and length of the id. Its characters are checked here,
    // before it can enter a cursor.
    if (!keyID || !exportIdentifier(*keyID) || !keyTime) return exportError("database_corrupt");
    // The limit counts accepted items, so omitted rows do not use it up: with a limit of 20 and
    // three omissions, the loop goes through 23 rows. Breaking here leaves the last key unchanged,
    // and the next page begins with this row.
    if (row[4] == Value(int64_t{501}) || static_cast<int64_t>(items.size()) >= q.limit) {
      hasMore = true;
      break;
    }
    const auto* status = std::get_if<std::string>(&row[5]);
    if (status && *status == "oversize") {
      ++oversizeCount;
    } else if (!status || *status != "valid") {
      ++invalidCount;
    } else {
      Item item;
      const auto* payload = std::get_if<std::string>(&row[6]);
      // The statement checks types and lengths; decoding and validItem apply the remaining rules.
      // A failure omits this item alone, not the whole page.
      if (!payload || !decodeItem(*payload, &item) || !validItem(item)) {
        ++invalidCount;
      } else {
        json::Value v = itemJSON(item);
        auto encoded = encode(v);
        if (!encoded) return exportError("database_corrupt");
        int64_t size = static_cast<int64_t>(encoded->size());
        if (size > kMaxItemBytes) {
          ++oversizeCount;
        } else {
          // With items of 65536 bytes, seven make 458752 and fit, while the eighth would reach
          // 524288 and exceed 520192. It is left for the next page, not counted as omitted. The
          // budget is 4096 bytes below the document limit, which leaves room for the other
          // members.
          if (total + size > kMaxPageItemBytes) {
            hasMore = true;
            break;
          }
          total += size;
          // Set only for accepted items, so an omitted cloze attempt does not cause the layout
          // warning.
          cloze = cloze || item.mode == "cloze";
          items.push_back(std::move(v));
        }
      }
    }
    // Reached for omitted rows as well. Without that, a page made up of omissions could not move
    // past them.
    last = Key{*keyTime, *keyID};
  }

  json::Value nextCursor = nullptr;
  if (hasMore) {
    // A page that stops before dealing with any row has no key to continue from, so it fails
    // rather than return a cursor that repeats the same page.
    if (!last) return exportError("protocol_limit");
    Query next = q;
    // The cursor carries the whole query with its new position, so the following page keeps the
    // same range, filter and limit.
    next.after = last;
    DV_ASSIGN_OR_RETURN(std::string c, EncodeCursor(next));
    nextCursor = c;
  }
  json::Value warnings = json::Value::array({"current_text_only"});
  if (cloze) warnings.push_back("cloze_layout_unavailable");
  if (oversizeCount + invalidCount > 0) warnings.push_back("items_omitted");

  json::Value info = queryJSON(q);  // the query without its paging members
  info.erase("limit");
  info.erase("after");
  json::Value doc = json::Value::object();
  doc["schemaVersion"] = 1;
  doc["appVersion"] = "0.1.0";
  doc["storeSchemaVersion"] = store::kSchemaVersion;
  doc["exportedAtMs"] = now;
  doc["recordUnit"] = "attempt";
  doc["textTrust"] = "untrusted";
  doc["untrustedFields"] =
      json::Value::array({"items[].source.*", "items[].segment.text", "items[].context.*.text",
                          "items[].attempt.inputRaw", "items[].mistakes[].expected", "items[].mistakes[].got"});
  doc["query"] = std::move(info);
  json::Value limits = json::Value::object();
  limits["maxItems"] = q.limit;
  limits["maxOutputBytes"] = kMaxDocumentBytes;
  doc["limits"] = std::move(limits);
  // The count is taken before the items are moved into the document.
  int64_t returned = static_cast<int64_t>(items.size());
  doc["items"] = std::move(items);
  json::Value page = json::Value::object();
  page["returnedItems"] = returned;
  page["hasMore"] = hasMore;
  page["nextCursor"] = nextCursor;
  page["snapshotScope"] = "page";
  doc["page"] = std::move(page);
  json::Value omissions = json::Value::object();
  omissions["oversizeItems"] = oversizeCount;
  omissions["invalidItems"] = invalidCount;
  doc["omissions"] = std::move(omissions);
  doc["warnings"] = std::move(warnings);
  auto out = encode(doc);
  // A passed deadline is reported ahead of an encoding failure, and a document finished too late
  // is not returned.
  if (ctx.done()) return classify(ctx.err());
  if (!out) return exportError("protocol_limit");
  // The item budget does not measure the query, the cursor or the other members, so the complete
  // document is checked against its own limit.
  if (static_cast<int64_t>(out->size()) > kMaxDocumentBytes) return exportError("protocol_limit");
  return out;
}

}  // namespace dovira::skillexport
