// The `Dictionary` object: the page's calls for installing, listing, enabling, ordering and
// looking up dictionaries. Each method checks its arguments, calls the dictionary backend with
// the runtime's token and maps every error to a public "dict." code; without a backend every
// method answers "dict.not_implemented" before looking at its arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "service/dictionary_lookup.h"
#include "service/service_object.h"
#include "settings/settings.h"

namespace dovira::service {

class Runtime;

struct DictSelectedFile {
  std::string name;
  int64_t sizeBytes = 0;
};

struct DictFileSelection {
  std::string token;
  std::vector<DictSelectedFile> files;
  int64_t expiresAt = 0;
};

struct DictImportInput {
  std::string selectionToken;
  std::string formatHint;  // empty: left out
};

struct DictJob {
  std::string id;
  std::optional<std::string> dictionaryId;
  std::optional<std::string> installId;
  std::string kind, state, stage;
  int64_t completedUnits = 0;
  std::optional<int64_t> totalUnits;
  std::string progressUnit;
  bool cancelRequested = false;
  bool cleanupRequired = false;
  std::optional<DictFailure> error;
  int64_t createdAt = 0, updatedAt = 0;
  std::optional<int64_t> finishedAt;
};

struct DictInstallInfo {
  std::string id, version;
  int64_t release = 0;
  std::string title;
  std::optional<std::string> publisher;
  std::string sourceLang;
  std::vector<std::string> targetLangs;
  std::string format, importKind, availability, manifestSha256, payloadSha256, inputSha256;
  std::optional<std::string> sourceURL, upstreamRevision, licenseExpression;
  std::string attribution, rightsStatus, signatureStatus;
  std::optional<std::string> signatureKeyId;
  int64_t parserVersion = 0, normalizationVersion = 0, indexVersion = 0;
  int64_t installedBytes = 0, entryCount = 0, installedAt = 0;
};

struct DictionaryInfo {
  std::string id, publisherId, packageId;
  bool enabled = false;
  int64_t priority = 0;
  std::optional<DictInstallInfo> active;
};

// What the object calls; the runtime holds one (the install manager behind it).
class DictionaryBackend {
 public:
  virtual ~DictionaryBackend() = default;
  virtual Result<std::string> BeginImport(const Context& ctx, const DictImportInput& in) = 0;
  virtual Error CancelImport(const Context& ctx, const std::string& jobId) = 0;
  virtual Error Enable(const Context& ctx, const std::string& dictionaryId, bool on) = 0;
  virtual Result<DictJob> ImportStatus(const Context& ctx, const std::string& jobId) = 0;
  virtual Result<std::vector<DictionaryInfo>> List(const Context& ctx) = 0;
  virtual Result<DictLookupResult> Lookup(const Context& ctx, const DictLookupInput& in) = 0;
  // None when the user chose nothing.
  virtual Result<std::optional<DictFileSelection>> SelectFiles(const Context& ctx) = 0;
  virtual Error SetOrder(const Context& ctx, const std::vector<std::string>& dictionaryIds) = 0;
  virtual Result<std::string> Uninstall(const Context& ctx, const std::string& dictionaryId) = 0;
};

struct DictionaryDeps {
  DictionaryBackend* backend = nullptr;          // none: "dict.not_implemented"
  std::function<settings::Config()> settings;    // the current settings document
  std::function<bool()> htmlEnabled;             // none: dictionaryHTMLAllowed
};

ServiceObject NewDictionaryService(DictionaryDeps deps);
// Over the runtime's dictionary part and settings.
ServiceObject DictionaryObject(Runtime& r);

json::Value toJSON(const DictJob& j);
json::Value toJSON(const DictionaryInfo& d);
json::Value toJSON(const DictFileSelection& s);

namespace test_seam {
// The time limit `Lookup` derives from the runtime's token (zero: 2 s).
void setDictionaryLookupTime(std::chrono::milliseconds t);
}  // namespace test_seam

}  // namespace dovira::service
