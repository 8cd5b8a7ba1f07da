/*
 * Joins the install manager to the page's dictionary calls and to the cross-dictionary lookup. A
 * catalog hands the lookup the manager's gates, lock, registrations and leases, while the backend
 * passes imports, ordering and removal to the manager and converts its records on the way out. A
 * lookup runs from the backend through the catalog into dictlookup and comes back through
 * buildDictResult. installedPart owns the manager together with the backend that refers to it, and
 * OpenDictionaries builds that pair. The catalog methods ending in Locked take no lock themselves,
 * so the caller holds mu() around them.
 */
#include "service/dictionary_backend.h"

#include "datapack/datapack.h"
#include "dictinstall/files.h"
#include "locales/locales.h"
#include "platform/dialogs/dialogs.h"
#include "service/errors.h"
#include "version.h"

namespace dovira::service {

namespace {

// One leased version as the lookup reads it; keeps the version for the release.
struct leasedReaders final : dictlookup::Readers {
  std::shared_ptr<dictinstall::version> v;
};

// Holds nothing but a reference, so two catalogs over one manager share its tickets, slots, lock
// and leases. Taking and giving back are separate calls, and the caller must pair every successful
// take with its release.
class catalog final : public dictlookup::Catalog {
 public:
  explicit catalog(dictinstall::Manager& m) : m_(m) {}

  const Context& token() const override { return m_.context(); }
  bool tryTicket() override { return m_.tickets.tryAcquire(); }
  void releaseTicket() override { m_.tickets.release(); }
  Error acquireSlot(const Context& ctx) override {
    // The slot gate says no more than false, so the reason is read from ctx. ErrCanceled fills in
    // when ctx carries no error, because an empty Error here would tell the lookup that it holds a
    // slot.
    if (!m_.slots.acquire(ctx)) return ctx.err() ? ctx.err() : ErrCanceled;
    return {};
  }
  void releaseSlot() override { m_.slots.release(); }
  std::mutex& mu() override { return m_.mu; }
  Error addReaderLocked() override {
    if (!m_.enterReader()) return datapack::ErrUnavailable;
    return {};
  }
  void doneReader() override { m_.exitReader(); }
  Result<std::vector<store::DictionaryRegistration>> registrationsLocked(const Context& ctx) override {
    return store::Dictionaries(ctx, m_.db());
  }
  bool uninstallingLocked(const std::string& dictionaryId) override { return m_.uninstallingLocked(dictionaryId); }
  // Null when the manager grants no lease. The caller holds mu() during the call and later hands
  // the readers to release; leasedReaders has no destructor of its own that would end the lease.
  std::shared_ptr<const dictlookup::Readers> leaseLocked(const std::string& installId) override {
    std::shared_ptr<dictinstall::version> v = m_.leaseLocked(installId);
    if (!v) return nullptr;
    auto r = std::make_shared<leasedReaders>();
    r->v = v;
    r->format = v->install.Format;
    r->installId = v->install.ID;
    r->manifest = v->manifest;
    r->mdx = v->mdx;
    r->resources = v->resources;
    r->star = v->star;
    r->index = v->index;
    // The closure below keeps its own reference to the directory and a fixed prefix, so the lookup
    // passes paths relative to the install: for install abc, "index/1/entries.idx" is opened as
    // "installed/abc/index/1/entries.idx".
    std::shared_ptr<const fs::Dir> root = m_.files();
    std::string dir = "installed/" + v->install.ID + "/";
    r->openFile = [root, dir](const std::string& path) { return dictinstall::regular(*root, dir + path); };
    // The closure borrows the version by plain pointer. r->v, set above, keeps it alive, so a copy
    // of failures must not outlive these readers.
    dictinstall::version* raw = v.get();
    r->failures = [raw] {
      // A version may have no io, which then counts as 0. One failure in io and two in a single
      // input give 3.
      uint64_t n = raw->io ? raw->io->failures() : 0;
      for (const auto& in : raw->inputs) n += in->failures();
      return n;
    };
    r->formatError = dictinstall::formatError;
    return r;
  }
  // The downcast is unchecked and the pointer is dereferenced, so each lease must be non-null and
  // come from leaseLocked of this class.
  void release(const std::vector<std::shared_ptr<const dictlookup::Readers>>& leases) override {
    std::vector<std::shared_ptr<dictinstall::version>> vs;
    vs.reserve(leases.size());
    for (const auto& l : leases) vs.push_back(static_cast<const leasedReaders&>(*l).v);
    m_.release(vs);
  }

 private:
  dictinstall::Manager& m_;
};

class backend final : public DictionaryBackend {
 public:
  backend(Runtime& r, dictinstall::Manager& m) : r_(r), m_(m), catalog_(m) {}

  Result<std::string> BeginImport(const Context& ctx, const DictImportInput& in) override {
    return m_.Begin(ctx, in.selectionToken, in.formatHint);
  }
  Error CancelImport(const Context& ctx, const std::string& jobId) override { return m_.Cancel(ctx, jobId); }
  Error Enable(const Context& ctx, const std::string& id, bool on) override { return m_.Enable(ctx, id, on); }
  Result<DictJob> ImportStatus(const Context& ctx, const std::string& jobId) override {
    DV_ASSIGN_OR_RETURN(auto job, m_.Status(ctx, jobId));
    return dictJob(job);
  }
  Result<std::vector<DictionaryInfo>> List(const Context& ctx) override {
    DV_ASSIGN_OR_RETURN(auto all, m_.List(ctx));
    std::vector<DictionaryInfo> out;
    out.reserve(all.size());
    for (const auto& d : all) out.push_back(dictionaryInfo(d));
    return out;
  }
  Result<DictLookupResult> Lookup(const Context& ctx, const DictLookupInput& in) override {
    dictlookup::Query q;
    q.Text = in.query;
    q.SourceLang = in.sourceLang;
    q.TargetLang = in.targetLang;
    q.IDs = in.dictionaryIds;
    // Loses nothing for the limits validateDictLookup accepts, 0 to 10; this method checks no
    // range itself.
    q.Limit = static_cast<int>(in.limit);
    DV_ASSIGN_OR_RETURN(auto answer, dictlookup::Lookup(ctx, catalog_, q));
    // Entries may still carry their HTML at this point: applyDictionaryHTML and validateDictResult
    // are separate steps that this call does not run.
    return buildDictResult(in, answer);
  }
  // Has three outcomes: an error when the dialog or the manager fails, an empty optional when the
  // manager returns no selection, and otherwise a token with file names and sizes. BeginImport
  // takes that token, so the page names no paths.
  Result<std::optional<DictFileSelection>> SelectFiles(const Context& ctx) override {
    platform::OpenFileOptions opts;
    opts.title = locales::Message("dialogAddDictionary");
    opts.multiple = true;
    platform::FileFilter f;
    f.name = "Dictionary / data package";
    // The patterns look at the last extension, so "gz" and "dz" are what let star.idx.gz and
    // star.dict.dz be picked.
    for (const char* ext : {"dovira-data", "csv", "mdx", "mdd", "ifo", "idx", "gz", "dict", "dz", "syn"}) {
      f.patterns.push_back(std::string("*.") + ext);
    }
    opts.filters.push_back(std::move(f));
    auto chosen = r_.dialogs().openFiles(platform::CallContext{}, opts);
    if (!chosen) return datapack::ErrIO;
    DV_ASSIGN_OR_RETURN(auto sel, m_.Select(ctx, *chosen));
    if (!sel) return std::optional<DictFileSelection>();
    DictFileSelection out;
    out.token = sel->Token;
    for (const auto& file : sel->Files) out.files.push_back({file.Name, file.SizeBytes});
    out.expiresAt = sel->ExpiresAt;
    return std::optional<DictFileSelection>(std::move(out));
  }
  Error SetOrder(const Context& ctx, const std::vector<std::string>& ids) override { return m_.SetOrder(ctx, ids); }
  Result<std::string> Uninstall(const Context& ctx, const std::string& id) override { return m_.Uninstall(ctx, id); }

 private:
  Runtime& r_;
  dictinstall::Manager& m_;
  catalog catalog_;
};

// Owns both halves. backend_ refers to *m_, so m_ is declared first: it is built before the
// backend and destroyed after it.
class installedPart final : public DictionaryPart {
 public:
  // The backend must be made from *m_, not from m, which is already empty once the first
  // initializer has moved it.
  installedPart(Runtime& r, std::unique_ptr<dictinstall::Manager> m)
      : m_(std::move(m)), backend_(installedDictionary(r, *m_)) {}
  Error close() override { return m_->Close(); }
  DictionaryBackend* backend() override { return backend_.get(); }
  dictinstall::Manager* manager() override { return m_.get(); }

 private:
  std::unique_ptr<dictinstall::Manager> m_;
  std::unique_ptr<DictionaryBackend> backend_;
};

}  // namespace

dictinstall::Manager* managerOf(DictionaryPart& part) { return part.manager(); }

std::unique_ptr<dictlookup::Catalog> managerCatalog(dictinstall::Manager& m) { return std::make_unique<catalog>(m); }

std::unique_ptr<DictionaryBackend> installedDictionary(Runtime& r, dictinstall::Manager& m) {
  return std::make_unique<backend>(r, m);
}

// The part keeps references into r, so the runtime must outlive it.
Result<std::unique_ptr<DictionaryPart>> OpenDictionaries(Runtime& r) {
  std::string version = DOVIRA_VERSION_STRING;
  // An empty build version is replaced, so the manager is opened with a non-empty version string.
  if (version.empty()) version = "0.1.0";
  auto m = dictinstall::Manager::Open(r.context(), r.root(), &r.store(), version, {}, &r.clock());
  if (!m) return dictError(m.error());
  return std::unique_ptr<DictionaryPart>(std::make_unique<installedPart>(r, std::move(*m)));
}

DictJob dictJob(const store::DictionaryJob& j) {
  DictJob out;
  out.id = j.ID;
  out.dictionaryId = j.DictionaryID;
  out.installId = j.InstallID;
  out.kind = j.Kind;
  out.state = j.State;
  out.stage = j.Stage;
  out.completedUnits = j.CompletedUnits;
  out.totalUnits = j.TotalUnits;
  out.progressUnit = j.ProgressUnit;
  out.cancelRequested = j.CancelRequested;
  out.cleanupRequired = j.CleanupRequired;
  // Goes through dictFailure, so a stored code that is not public reaches the page as "dict.io"
  // with that code's message.
  if (j.ErrorCode) out.error = dictFailure(*j.ErrorCode);
  out.createdAt = j.CreatedAt;
  out.updatedAt = j.UpdatedAt;
  out.finishedAt = j.FinishedAt;
  return out;
}

DictionaryInfo dictionaryInfo(const dictinstall::Installed& d) {
  const auto& reg = d.Registration;
  // Filled by position, so the order must follow the struct's fields. The last one, active, stays
  // empty for a dictionary that is registered without an active install.
  DictionaryInfo out{reg.ID, reg.PublisherID, reg.PackageID, reg.Enabled, reg.Priority, std::nullopt};
  if (!reg.Active) return out;
  const auto& a = *reg.Active;
  DictInstallInfo x;
  x.id = a.ID;
  x.version = a.Version;
  x.release = a.Release;
  x.title = a.Title;
  x.publisher = a.PublisherLabel;
  x.sourceLang = a.SourceLanguage;
  x.targetLangs = a.TargetLanguages;
  x.format = a.Format;
  x.importKind = a.ImportKind;
  x.availability = a.Availability;
  x.manifestSha256 = a.ManifestSHA256;
  x.payloadSha256 = a.PayloadSHA256;
  x.inputSha256 = a.InputSHA256;
  // The manifest is optional. Without it these four fields keep their defaults, while the rest
  // comes from the install record.
  if (d.Manifest) {
    x.sourceURL = d.Manifest->SourceURL;
    x.upstreamRevision = d.Manifest->UpstreamRevision;
    x.licenseExpression = d.Manifest->LicenseExpression;
    x.attribution = d.Manifest->Attribution;
  }
  x.rightsStatus = a.RightsStatus;
  x.signatureStatus = a.SignatureStatus;
  x.signatureKeyId = a.SignatureKeyID;
  x.parserVersion = a.ParserVersion;
  x.normalizationVersion = a.NormalizationVersion;
  x.indexVersion = a.IndexVersion;
  x.installedBytes = a.InstalledBytes;
  x.entryCount = a.EntryCount;
  x.installedAt = a.CreatedAt;
  out.active = std::move(x);
  return out;
}

}  // namespace dovira::service
