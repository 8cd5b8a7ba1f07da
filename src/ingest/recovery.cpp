// Start-up recovery: rebuilds the job table from the job folders on disk. Nothing restarts; a
// job that was running is marked failed and retryable, a job whose files changed is marked
// failed, and a folder whose manifest cannot be trusted becomes a failed placeholder.
#include <sys/stat.h>

#include "base/fs.h"
#include "ingest/manager.h"

namespace dovira::ingest {

namespace {

bool consistent(const manifest& m, const std::string& folderName) {
  if (m.Job.ID != folderName || !validID(m.Job.SourceID)) return false;
  if (!m.Assets) return false;
  if (m.Source.ID != m.Job.SourceID) return false;
  if (!knownStage(m.Job.Stage)) return false;
  const std::string& s = m.Job.State;
  const bool ready = m.Job.Stage == stage::Ready;
  if (s == state::Done) return ready;
  if (s == state::Failed) return !ready && m.Job.Err.has_value();
  if (s == state::Running || s == state::Cancelled) return !ready;
  return false;
}

}  // namespace

Result<bool> readDismissal(const std::string& folder, const std::string& jobID) {
  auto bad = [] { return fail("store.io", "dismiss_record"); };
  auto dir = fs::Dir::open(folder);
  if (!dir) return bad();
  auto st = dir->stat(".dismissed.json");
  if (!st) {
    const fs::PathError* pe = as<fs::PathError>(st.error());
    if (pe && pe->errnum == ENOENT) return false;
    return bad();
  }
  if (!S_ISREG(st->st_mode) || st->st_size > 1024) return bad();
  auto text = dir->readFile(".dismissed.json", 1024);
  if (!text) return bad();
  auto v = json::read(*text);
  if (!v || !v->is_object()) return bad();
  const json::Value* version = json::field(*v, "Version");
  const json::Value* job = json::field(*v, "JobID");
  if (!version || !version->is_number_integer() || version->get<int64_t>() != 1) return bad();
  if (!job || !job->is_string() || job->get<std::string>() != jobID) return bad();
  return true;
}

Result<manifest> readManifest(const std::string& folder) {
  auto corrupt = [] { return fail("store.io", "manifest_corrupt"); };
  auto dir = fs::Dir::open(folder);
  if (!dir) return corrupt();
  auto st = dir->stat("job.json");
  if (!st || !S_ISREG(st->st_mode) || st->st_size > kMaxManifestBytes) return corrupt();
  auto text = dir->readFile("job.json", kMaxManifestBytes);
  if (!text) return corrupt();
  auto v = json::read(*text);
  if (!v) return corrupt();
  auto m = manifestFromJson(*v);
  if (!m) return corrupt();
  return m;
}

dovira::Error Manager::checkAssets(const std::string& jobID, const manifest& m) {
  if (!m.Assets) return {};
  for (const auto& [role, a] : *m.Assets) {
    auto got = inspect(ctx_, folderOf(jobID), a.Name, limitFor(a.Name));
    if (!got || got->Name != a.Name || got->Size != a.Size || got->SHA256 != a.SHA256) {
      return fail("store.io", "artifact_changed");
    }
  }
  return {};
}

dovira::Error Manager::recover() {
  auto root = fs::Dir::open(cfg_.Root);
  if (!root) return fail("store.io", "scan", true);
  auto names = root->list();
  if (!names) return fail("store.io", "scan", true);
  for (const auto& name : *names) {
    auto st = root->stat(name);
    if (!st || !S_ISDIR(st->st_mode) || !validID(name)) continue;
    auto w = std::make_shared<work>();
    w->m.Version = 1;
    w->m.Job.ID = name;
    w->m.Job.SourceID = name;
    w->m.Job.Stage = std::string(stage::Queued);
    w->m.Job.State = std::string(state::Failed);
    w->m.Job.Err = Error("store.io", "manifest_corrupt");
    w->m.Assets.reset();
    w->comp->done = true;
    const std::string folder = folderOf(name);

    auto dismissed = readDismissal(folder, name);
    if (!dismissed) return namingFolder(dismissed.error(), folder);
    w->dismissed = *dismissed;

    auto decoded = readManifest(folder);
    if (decoded && decoded->Version != 1) {
      w->m.Job.Err = Error("store.io", "manifest_version");
    } else if (decoded && consistent(*decoded, name)) {
      w->m = std::move(*decoded);
      w->recoveredManifest = true;
      manifest& m = w->m;
      if (m.Job.Retranscribing) {
        DV_RETURN_IF_ERROR(namingFolder(recoverRewrite(*w), folder));
      } else {
        if (m.Job.State == state::Running) {
          m.Job.State = std::string(state::Failed);
          m.Job.Err = Error("fetch.failed", "interrupted", true);
          m.Source.Status = std::string(state::Failed);
          DV_RETURN_IF_ERROR(namingFolder(failRecoveredSource(m), folder));
          DV_RETURN_IF_ERROR(namingFolder(persist(*w), folder));
        }
        if (checkAssets(name, m)) {
          m.Job.State = std::string(state::Failed);
          m.Job.Err = Error("store.io", "artifact_changed");
          if (m.Job.Stage == stage::Ready) m.Job.Stage = std::string(stage::Segmenting);
          DV_RETURN_IF_ERROR(namingFolder(failRecoveredSource(m), folder));
          DV_RETURN_IF_ERROR(namingFolder(persist(*w), folder));
        }
      }
    }
    w->pub = w->m.Job;
    w->comp->result = w->pub;
    w->publicExternalID = w->m.Metadata.ExternalID;
    jobs_[name] = w;
  }
  return {};
}

dovira::Error Manager::failRecoveredSource(manifest& m) {
  auto row = cfg_.Store->GetSource(Context::background(), m.Job.SourceID);
  if (!row) {
    if (is(row.error(), store::ErrNotFound)) return {};
    return fail("store.io", "recovery_source", true);
  }
  if (row->AudioPath != m.Source.AudioPath) return {};
  row->Status = std::string(state::Failed);
  m.Source.Status = std::string(state::Failed);
  if (cfg_.Store->PutSource(Context::background(), *row)) return fail("store.io", "recovery_source", true);
  return {};
}

}  // namespace dovira::ingest
