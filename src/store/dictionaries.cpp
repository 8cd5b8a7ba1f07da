/*
 * Keeps the records of dictionaries in three tables: registrations, the installs that belong to
 * them, and the jobs that import or remove them. Reads pass a decoder to `queryMany` or
 * `queryOne`, and the decoder takes columns strictly in the order of the SELECT. Changes that span
 * several rows or tables run as one transaction, so a failure leaves the earlier state in place.
 * An import job is created, saved as it advances, and completed by `ActivateDictionary` or
 * `CompleteDictionaryDuplicate`. Both leave `cleanup_required` set, and `PruneDictionaryJobs`
 * removes the job only after a later save has cleared it.
 */
#include "store/dictionaries.h"

#include <mutex>
#include <shared_mutex>

namespace dovira::store {

namespace {

// The order is shared by `decodeInstallRest` and the INSERT in `ActivateDictionary`, so the three
// change together. `Dictionaries` splits this text at its commas, so it may hold plain column
// names only.
constexpr const char* kInstallColumns =
    "id,dictionary_id,version,release,manifest_sha256,payload_sha256,input_sha256,format,import_kind,title,"
    "publisher_label,source_language,target_languages_json,rights_status,rights_evidence_id,signature_status,"
    "signature_key_id,availability,parser_version,normalization_version,index_version,index_sha256,installed_bytes,"
    "entry_count,created_at";
// `decodeJob` and `insertJob` rely on this order, and `insertJob` has one placeholder for each of
// the 15 names.
constexpr const char* kJobColumns =
    "id,dictionary_id,install_id,kind,state,stage,completed_units,total_units,progress_unit,cancel_requested,"
    "cleanup_required,error_code,created_at,updated_at,finished_at";

// Accepts an array of strings only. An error in the middle leaves the items read so far in `out`.
Error decodeLanguages(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return newError("target languages: want an array");
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return newError("target languages: want strings");
    out.push_back(item.get<std::string>());
  }
  return {};
}

// The install columns after the id, which the caller has read.
void decodeInstallRest(Row& r, DictionaryInstall& in) {
  in.DictionaryID = r.text();
  in.Version = r.text();
  in.Release = r.integer();
  in.ManifestSHA256 = r.text();
  in.PayloadSHA256 = r.text();
  in.InputSHA256 = r.text();
  in.Format = r.text();
  in.ImportKind = r.text();
  in.Title = r.text();
  in.PublisherLabel = r.optionalText();
  in.SourceLanguage = r.text();
  r.json([&](const json::Value& v) { return decodeLanguages(v, in.TargetLanguages); });
  in.RightsStatus = r.text();
  in.RightsEvidenceID = r.optionalText();
  in.SignatureStatus = r.text();
  in.SignatureKeyID = r.optionalText();
  in.Availability = r.text();
  in.ParserVersion = r.integer();
  in.NormalizationVersion = r.integer();
  in.IndexVersion = r.integer();
  // A NULL hash is read as an empty string; `ActivateDictionary` turns an empty string back into
  // NULL.
  in.IndexSHA256 = r.optionalText().value_or("");
  in.InstalledBytes = r.integer();
  in.EntryCount = r.integer();
  in.CreatedAt = r.integer();
}

DictionaryInstall decodeInstall(Row& r) {
  DictionaryInstall in;
  in.ID = r.text();
  decodeInstallRest(r, in);
  return in;
}

// Reads six registration columns, then those of the joined install.
DictionaryRegistration decodeRegistration(Row& r) {
  DictionaryRegistration d;
  d.ID = r.text();
  d.PublisherID = r.text();
  d.PackageID = r.text();
  d.Enabled = r.boolean();
  d.Priority = r.integer();
  d.CreatedAt = r.integer();
  // The install's id is NULL when the join found no active install. `Active` then stays unset and
  // the remaining install columns are not read, as their required fields would be NULL too.
  if (auto id = r.optionalText()) {
    DictionaryInstall in;
    in.ID = std::move(*id);
    decodeInstallRest(r, in);
    d.Active = std::move(in);
  }
  return d;
}

// The optional fields are nullable columns: a job may not be tied to a dictionary or install yet,
// may not know its total, and has no finish time while it runs.
DictionaryJob decodeJob(Row& r) {
  DictionaryJob j;
  j.ID = r.text();
  j.DictionaryID = r.optionalText();
  j.InstallID = r.optionalText();
  j.Kind = r.text();
  j.State = r.text();
  j.Stage = r.text();
  j.CompletedUnits = r.integer();
  j.TotalUnits = r.optionalInt();
  j.ProgressUnit = r.text();
  j.CancelRequested = r.boolean();
  j.CleanupRequired = r.boolean();
  j.ErrorCode = r.optionalText();
  j.CreatedAt = r.integer();
  j.UpdatedAt = r.integer();
  j.FinishedAt = r.optionalInt();
  return j;
}

// Returns the statement instead of running it, so that it can run alone or as part of a larger
// transaction.
Statement insertJob(const DictionaryJob& j) {
  return {std::string("INSERT INTO dictionary_job(") + kJobColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {j.ID, optional(j.DictionaryID), optional(j.InstallID), j.Kind, j.State, j.Stage, j.CompletedUnits,
           optional(j.TotalUnits), j.ProgressUnit, j.CancelRequested, j.CleanupRequired, optional(j.ErrorCode),
           j.CreatedAt, j.UpdatedAt, optional(j.FinishedAt)}};
}

// Retires all installs of the dictionary, not just the active one, and leaves the registration row
// in place without an install. `switched_off` is not touched, so a later import may enable the
// dictionary again unless the user had turned it off.
std::vector<Statement> detachStatements(const std::string& dictionaryID) {
  return {{"UPDATE dictionary_install SET availability='retired' WHERE dictionary_id=?", {dictionaryID}},
          {"UPDATE dictionary_registration SET enabled=0,active_install_id=NULL WHERE id=?", {dictionaryID}}};
}

// Zero counts as "not set" and is stored as 1; a value such as 3 is kept.
int64_t versionOrOne(int64_t v) { return v == 0 ? 1 : v; }

}  // namespace

Result<std::vector<DictionaryRegistration>> Dictionaries(const Context& ctx, Store& s) {
  std::string cols;
  // Puts the join alias before each install column, as `id` and `created_at` exist in both tables:
  // "id,dictionary_id" becomes ",i.id,i.dictionary_id". The leading comma joins the list to the
  // registration columns.
  for (std::string_view rest = kInstallColumns;;) {
    size_t comma = rest.find(',');
    cols += ",i.";
    cols += rest.substr(0, comma);
    // The last name has no comma after it. The loop must stop here, because `npos + 1` wraps to 0
    // and would remove nothing, repeating the last name forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The LEFT JOIN keeps registrations that have no active install. The id settles the order
  // between equal ranks.
  return queryMany(ctx, s, decodeRegistration,
                   "SELECT r.id,r.publisher_id,r.package_id,r.enabled,r.sort_rank,r.created_at" + cols +
                       " FROM dictionary_registration r LEFT JOIN dictionary_install i ON i.id=r.active_install_id "
                       "ORDER BY r.sort_rank,r.id");
}

Result<std::vector<DictionaryInstall>> DictionaryInstalls(const Context& ctx, Store& s) {
  return queryMany(ctx, s, decodeInstall,
                   std::string("SELECT ") + kInstallColumns + " FROM dictionary_install ORDER BY created_at,id");
}

// Any row counts, whatever its availability, so a retired install exists too.
Result<bool> DictionaryInstallExists(const Context& ctx, Store& s, const std::string& installID) {
  auto rows = s.query(ctx, "SELECT 1 FROM dictionary_install WHERE id=?", {installID});
  if (!rows) return rows.error();
  return !rows->rows.empty();
}

Result<std::vector<DictionaryJob>> DictionaryJobs(const Context& ctx, Store& s) {
  return queryMany(ctx, s, decodeJob, std::string("SELECT ") + kJobColumns + " FROM dictionary_job ORDER BY created_at,id");
}

Result<DictionaryJob> GetDictionaryJob(const Context& ctx, Store& s, const std::string& jobID) {
  return queryOne(ctx, s, decodeJob, std::string("SELECT ") + kJobColumns + " FROM dictionary_job WHERE id=?", {jobID});
}

Error CreateDictionaryJob(const Context& ctx, Store& s, const DictionaryJob& job) {
  Statement st = insertJob(job);
  auto r = s.execute(ctx, st.sql, st.args);
  return r ? Error() : r.error();
}

// Does not write the kind, the dictionary and install ids or the creation time. `MAX` keeps a
// cancel request that arrived after the caller read the job: stored 1 and passed 0 gives 1. An
// unknown id changes nothing and still succeeds.
Error SaveDictionaryJob(const Context& ctx, Store& s, const DictionaryJob& j) {
  auto r = s.execute(ctx,
                     "UPDATE dictionary_job SET state=?,stage=?,completed_units=?,total_units=?,progress_unit=?,"
                     "cancel_requested=MAX(cancel_requested,?),cleanup_required=?,error_code=?,updated_at=?,"
                     "finished_at=? WHERE id=?",
                     {j.State, j.Stage, j.CompletedUnits, optional(j.TotalUnits), j.ProgressUnit, j.CancelRequested,
                      j.CleanupRequired, optional(j.ErrorCode), j.UpdatedAt, optional(j.FinishedAt), j.ID});
  return r ? Error() : r.error();
}

// Only raises the flag; the state is left for whoever runs the job. A job that is finished,
// unknown or not an import is left alone, and the call still succeeds.
Error RequestDictionaryCancel(const Context& ctx, Store& s, const std::string& jobID, int64_t now) {
  auto r = s.execute(ctx,
                     "UPDATE dictionary_job SET cancel_requested=1,updated_at=? WHERE id=? AND kind='import' AND "
                     "state IN ('queued','running')",
                     {now, jobID});
  return r ? Error() : r.error();
}

// Ends the job against an install that the caller names, without touching installs or
// registrations.
Error CompleteDictionaryDuplicate(const Context& ctx, Store& s, const std::string& jobID,
                                  const std::string& dictionaryID, const std::string& installID, int64_t now) {
  auto r = s.execute(ctx,
                     "UPDATE dictionary_job SET dictionary_id=?,install_id=?,state='completed',stage='cleaning',"
                     "cleanup_required=1,updated_at=?,finished_at=? WHERE id=?",
                     {dictionaryID, installID, now, now, jobID});
  return r ? Error() : r.error();
}

// A finished job that still needs cleanup is kept, so the record of that pending work is not lost.
Error PruneDictionaryJobs(const Context& ctx, Store& s) {
  auto r = s.execute(ctx,
                     "DELETE FROM dictionary_job WHERE state IN ('completed','failed','cancelled') AND "
                     "cleanup_required=0");
  return r ? Error() : r.error();
}

Error ActivateDictionary(const Context& ctx, Store& s, const std::string& jobID, const std::string& publisherID,
                         const std::string& packageID, const DictionaryInstall& in, int64_t now, bool enable) {
  json::Value langs = json::Value::array();
  for (const auto& l : in.TargetLanguages) langs.push_back(l);
  // A failed conversion returns here, before anything is written.
  DV_ASSIGN_OR_RETURN(Arg langsArg, jsonValue(langs));
  const std::string& dict = in.DictionaryID;
  // Matches an install of the same version and content whose payload was reported missing. It
  // takes four arguments in this order; the first statement using it has one more placeholder in
  // front, hence `dict` twice there.
  const std::string sameBroken =
      "dictionary_id=? AND version=? AND manifest_sha256=? AND payload_sha256=? AND availability='reimport_required'";
  // The order matters. The registration comes first; a new one is ranked last, so after ranks 0 to
  // 2 it gets 3, and 0 in an empty table. An existing one is kept, and must have the id `dict`, by
  // which later statements find it. A broken copy is unlinked before it is deleted, then the new
  // install is added. The old active install is retired before the link moves, because that
  // statement finds it through `active_install_id` and would otherwise retire the new one.
  std::vector<Statement> list = {
      {"INSERT INTO dictionary_registration(id,publisher_id,package_id,enabled,sort_rank,created_at) "
       "VALUES(?,?,?,0,(SELECT COALESCE(MAX(sort_rank)+1,0) FROM dictionary_registration),?) "
       "ON CONFLICT(publisher_id,package_id) DO NOTHING",
       {dict, publisherID, packageID, now}},
      {"UPDATE dictionary_registration SET active_install_id=NULL,enabled=0 WHERE id=? AND active_install_id IN "
       "(SELECT id FROM dictionary_install WHERE " + sameBroken + ")",
       {dict, dict, in.Version, in.ManifestSHA256, in.PayloadSHA256}},
      {"DELETE FROM dictionary_install WHERE " + sameBroken, {dict, in.Version, in.ManifestSHA256, in.PayloadSHA256}},
      {std::string("INSERT INTO dictionary_install(") + kInstallColumns +
           ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'available',?,?,?,?,?,?,?)",
       {in.ID, dict, in.Version, in.Release, in.ManifestSHA256, in.PayloadSHA256, in.InputSHA256, in.Format,
        in.ImportKind, in.Title, optional(in.PublisherLabel), in.SourceLanguage, langsArg, in.RightsStatus,
        optional(in.RightsEvidenceID), in.SignatureStatus, optional(in.SignatureKeyID),
        versionOrOne(in.ParserVersion), versionOrOne(in.NormalizationVersion), versionOrOne(in.IndexVersion),
        in.IndexSHA256.empty() ? Arg() : Arg(in.IndexSHA256), in.InstalledBytes, in.EntryCount, in.CreatedAt}},
      {"UPDATE dictionary_install SET availability='retired' WHERE id=(SELECT active_install_id FROM "
       "dictionary_registration WHERE id=?)",
       {dict}},
      {"UPDATE dictionary_registration SET active_install_id=? WHERE id=?", {in.ID, dict}},
      {"UPDATE dictionary_job SET dictionary_id=?,install_id=?,state='completed',stage='cleaning',cleanup_required=1,"
       "error_code=NULL,updated_at=?,finished_at=? WHERE id=?",
       {dict, in.ID, now, now, jobID}},
  };
  // After the new install is active, so that the registration may be enabled.
  // A dictionary the user switched off stays off.
  if (enable) {
    // Inserting before the last element keeps the job's completion as the final statement.
    list.insert(list.end() - 1, {"UPDATE dictionary_registration SET enabled=1 WHERE id=? AND switched_off=0", {dict}});
  }
  // If a statement fails, the previous install stays active and the job is not marked completed.
  return s.transaction(ctx, list);
}

// `switched_off` records the user's choice apart from `enabled`, which other steps also clear, so
// `ActivateDictionary` can tell the two cases apart. An unknown id gives `ErrNotFound`.
Error EnableDictionary(const Context& ctx, Store& s, const std::string& dictionaryID, bool enabled) {
  return s.changeOne(ctx, "UPDATE dictionary_registration SET enabled=?,switched_off=? WHERE id=?",
                     {enabled, !enabled, dictionaryID});
}

Error OrderDictionaries(const Context& ctx, Store& s, const std::vector<std::string>& dictionaryIDs) {
  std::vector<Statement> list;
  list.reserve(dictionaryIDs.size());
  for (size_t i = 0; i < dictionaryIDs.size(); ++i) {
    // The rank is the position in the list: {"b","a"} gives b 0 and a 1. Dictionaries left out
    // keep their old rank and may tie with a listed one, so callers should pass the full list. An
    // id given twice ends with its later position.
    list.push_back({"UPDATE dictionary_registration SET sort_rank=? WHERE id=?",
                    {static_cast<int64_t>(i), dictionaryIDs[i]}});
  }
  return s.transaction(ctx, list);
}

Error DetachDictionary(const Context& ctx, Store& s, const std::string& dictionaryID) {
  return s.transaction(ctx, detachStatements(dictionaryID));
}

Error BeginDictionaryUninstall(const Context& ctx, Store& s, const std::string& dictionaryID,
                               const DictionaryJob& job) {
  // The job is stored in the same transaction as the detaching, so a dictionary is not detached
  // without a job to finish its removal.
  std::vector<Statement> list = {insertJob(job)};
  for (auto& st : detachStatements(dictionaryID)) list.push_back(std::move(st));
  return s.transaction(ctx, list);
}

// Deleting an id that is already gone succeeds, so the call can be repeated.
Error DeleteDictionary(const Context& ctx, Store& s, const std::string& dictionaryID) {
  auto r = s.execute(ctx, "DELETE FROM dictionary_registration WHERE id=?", {dictionaryID});
  return r ? Error() : r.error();
}

Result<bool> MarkDictionaryMissing(const Context& ctx, Store& s, const std::string& dictionaryID,
                                   const std::string& installID, const std::string& payloadSHA256) {
  // Both statements require that this install is still the active one and has this payload hash,
  // so an outdated report changes nothing. The first leaves `active_install_id` set, because the
  // second checks it. The availability set here is what lets `ActivateDictionary` replace the row
  // on a new import.
  const std::vector<Statement> list = {
      {"UPDATE dictionary_registration SET enabled=0 WHERE id=? AND active_install_id=? AND EXISTS(SELECT 1 FROM "
       "dictionary_install WHERE id=? AND dictionary_id=? AND payload_sha256=?)",
       {dictionaryID, installID, installID, dictionaryID, payloadSHA256}},
      {"UPDATE dictionary_install SET availability='reimport_required' WHERE id=? AND dictionary_id=? AND "
       "payload_sha256=? AND EXISTS(SELECT 1 FROM dictionary_registration WHERE id=? AND active_install_id=?)",
       {installID, dictionaryID, payloadSHA256, dictionaryID, installID}},
  };
  // The per-statement change counts come from the connection itself, so the lock is taken here.
  std::shared_lock<RWLock> lock(databaseLock());
  sqlite::Connection* conn = s.connection();
  // The pointer is null in a `Store` that was moved from; a closed one still has its connection.
  if (!conn) return ErrDatabaseClosed;
  DV_ASSIGN_OR_RETURN(auto results, conn->transactionResults(ctx, list));
  // The first result belongs to the registration update, so true means that the report matched the
  // active install. SQLite counts matched rows even if their values stay the same, so a repeated
  // report gives true again.
  return !results.empty() && results[0].changes > 0;
}

}  // namespace dovira::store
