// The dictionary registry of the learning store: registrations (one per publisher and package,
// with the active installed version, the enabled switch and the consultation order), installed
// versions with their identity and facts, and the install, uninstall and reconcile jobs.
//
// The state machine lives in the schema: CHECK constraints and triggers refuse an enabled
// registration without an available active install ("dictionary_active_owner") and any change of
// an install's identity ("dictionary_immutable_identity"). Their failures come back as the
// database's errors; every multi-row change is one transaction, so a refused change changes
// nothing. The dictionary manager serialises its own job work; the store adds no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/rows.h"

namespace dovira::store {

struct DictionaryInstall {
  std::string ID;
  std::string DictionaryID;
  std::string Version;
  int64_t Release = 0;  // 1 to 2147483647
  std::string ManifestSHA256;
  std::string PayloadSHA256;
  std::string InputSHA256;
  std::string Format;      // "ecdict-csv", "stardict" or "mdx"
  std::string ImportKind;  // "package" or "native"
  std::string Title;
  std::optional<std::string> PublisherLabel;
  std::string SourceLanguage;
  std::vector<std::string> TargetLanguages;  // stored as a JSON array
  std::string RightsStatus;                  // "unknown", "unverified" or "reviewed"
  std::optional<std::string> RightsEvidenceID;
  std::string SignatureStatus;  // "unsigned" or "verified"
  std::optional<std::string> SignatureKeyID;
  std::string Availability;  // "prepared", "available", "reimport_required" or "retired"
  int64_t ParserVersion = 0;
  int64_t NormalizationVersion = 0;
  int64_t IndexVersion = 0;
  std::string IndexSHA256;  // empty when none (stored as NULL)
  int64_t InstalledBytes = 0;
  int64_t EntryCount = 0;
  int64_t CreatedAt = 0;

  friend bool operator==(const DictionaryInstall&, const DictionaryInstall&) = default;
};

struct DictionaryRegistration {
  std::string ID;
  std::string PublisherID;
  std::string PackageID;
  std::optional<DictionaryInstall> Active;  // the active install, joined
  bool Enabled = false;
  int64_t Priority = 0;  // sort_rank: lower is consulted first
  int64_t CreatedAt = 0;

  friend bool operator==(const DictionaryRegistration&, const DictionaryRegistration&) = default;
};

struct DictionaryJob {
  std::string ID;
  std::optional<std::string> DictionaryID;
  std::optional<std::string> InstallID;
  std::string Kind;   // "import", "uninstall" or "reconcile"
  std::string State;  // "queued", "running", "completed", "failed" or "cancelled"
  std::string Stage;  // "validating", "copying", "indexing", "activating", "retiring", "cleaning", "reconciling"
  int64_t CompletedUnits = 0;
  std::optional<int64_t> TotalUnits;
  std::string ProgressUnit;  // "none", "bytes" or "entries"
  bool CancelRequested = false;
  bool CleanupRequired = false;
  std::optional<std::string> ErrorCode;  // present exactly when failed
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<int64_t> FinishedAt;  // present exactly when ended

  friend bool operator==(const DictionaryJob&, const DictionaryJob&) = default;
};

// ---- readers ----------------------------------------------------------------------------------

// By sort_rank, then id, each with its active install (if any).
Result<std::vector<DictionaryRegistration>> Dictionaries(const Context& ctx, Store& s);
// By created_at, then id. A damaged target-language list fails the whole read.
Result<std::vector<DictionaryInstall>> DictionaryInstalls(const Context& ctx, Store& s);
Result<bool> DictionaryInstallExists(const Context& ctx, Store& s, const std::string& installID);
// By created_at, then id.
Result<std::vector<DictionaryJob>> DictionaryJobs(const Context& ctx, Store& s);
Result<DictionaryJob> GetDictionaryJob(const Context& ctx, Store& s, const std::string& jobID);

// ---- jobs -------------------------------------------------------------------------------------

// Inserts the job with every column as given.
Error CreateDictionaryJob(const Context& ctx, Store& s, const DictionaryJob& job);
// Writes progress and outcome (state, stage, units, unit, cleanup, error code, updated and
// finished times); a cancel request is never withdrawn. Dictionary, install, kind and creation
// time stay. A missing job is no error.
Error SaveDictionaryJob(const Context& ctx, Store& s, const DictionaryJob& job);
// Marks a queued or running import to be cancelled; any other job is left alone, without error.
Error RequestDictionaryCancel(const Context& ctx, Store& s, const std::string& jobID, int64_t now);
// Completes an import whose content is already installed as `installID` (clean-up required).
Error CompleteDictionaryDuplicate(const Context& ctx, Store& s, const std::string& jobID,
                                  const std::string& dictionaryID, const std::string& installID, int64_t now);
// Deletes ended jobs that need no clean-up.
Error PruneDictionaryJobs(const Context& ctx, Store& s);

// ---- registrations ------------------------------------------------------------------------------

// One transaction: registers the package (a new one last in the order, disabled) under
// `install.DictionaryID`; replaces a 'reimport_required' row of the same version and hashes;
// inserts the install as 'available' (versions 0 stored as 1); retires the previously active
// install; makes the new one active (the enabled switch is kept, or turned on with `enable`);
// completes the job in stage "cleaning" with clean-up required. `enable` leaves alone a
// dictionary the user switched off. An existing version or release fails it all.
Error ActivateDictionary(const Context& ctx, Store& s, const std::string& jobID, const std::string& publisherID,
                         const std::string& packageID, const DictionaryInstall& install, int64_t now,
                         bool enable = false);
// The user's switch: remembered, so that an import never turns on what the user turned off.
// Enabling needs an available active install ("dictionary_active_owner"); an unknown id is
// ErrNotFound.
Error EnableDictionary(const Context& ctx, Store& s, const std::string& dictionaryID, bool enabled);
// sort_rank = position in the list; unknown ids and registrations left out are unchanged.
Error OrderDictionaries(const Context& ctx, Store& s, const std::vector<std::string>& dictionaryIDs);
// Retires every install of the dictionary, then disables it and clears its active install.
Error DetachDictionary(const Context& ctx, Store& s, const std::string& dictionaryID);
// Records the uninstall job and detaches the dictionary, in one transaction.
Error BeginDictionaryUninstall(const Context& ctx, Store& s, const std::string& dictionaryID,
                               const DictionaryJob& job);
// Deletes the registration and its installs; jobs keep their rows with the references cleared.
// Deleting nothing is no error.
Error DeleteDictionary(const Context& ctx, Store& s, const std::string& dictionaryID);
// Disables a registration whose active install `installID` (with that payload hash) has broken
// files and marks that install 'reimport_required'. True when the registration matched; false,
// with nothing changed, when it has moved to another install or the hash differs.
Result<bool> MarkDictionaryMissing(const Context& ctx, Store& s, const std::string& dictionaryID,
                                   const std::string& installID, const std::string& payloadSHA256);

}  // namespace dovira::store
