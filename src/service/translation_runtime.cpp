/*
 * Carries out the page's translation calls and manages profiles with their keys. Requests go to
 * the engine, which is given this object as its translator and a callback that rechecks inputs;
 * the DeepL translator in turn asks this object for the key. Profiles and their selection live in
 * the settings, and each change to them is a read, an edit and a full replacement under the domain
 * mutex. A key change raises the profile's revision, and work holding an older copy is then
 * refused as stale. Connection tests release that mutex while they talk to the provider.
 */
#include "service/translation_runtime.h"

#include <mutex>

#include "apperr/apperr.h"
#include "base/id.h"
#include "service/errors.h"
#include "service/runtime.h"
#include "settings/secrets.h"

namespace dovira::service {

namespace {

using translate::codeError;
using translate::Profile;

// Has to list the same kinds as Translate: one accepted here without a branch there could be added
// and selected but would fail on each request.
bool runnable(std::string_view kind) { return kind == "ollama" || kind == "deepl"; }

// The pointer leads into `list` and is valid only while that vector lives and is not resized; null
// means no such id.
const Profile* findProfile(const std::vector<Profile>& list, std::string_view id) {
  for (const auto& p : list) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

translate::DeepL makeDeepL(translate::KeyReader reader, const TranslationRuntimeOptions& o) {
  if (o.TEST_deepl) return translate::DeepL(std::move(reader), *o.TEST_deepl);
  return translate::DeepL(std::move(reader));
}

}  // namespace

// The key reader captures `this` and passes true, so a translation gets a key only while its
// profile is the selected one.
TranslationRuntime::TranslationRuntime(Runtime& r, const TranslationRuntimeOptions& options)
    : r_(r),
      deepl_(makeDeepL([this](const Profile& p) { return keyForProfile(true, p); }, options)) {
  // Made in the body, once both translators exist, because the engine receives *this and reaches
  // them through Translate.
  engine_ = std::make_unique<translate::Engine>(
      r.context(), *this, [this](const translate::Input& in) { return validate(in); }, r.clock());
  closeIdle_ = r.context().onDone([this] {
    ollama_.Close();
    deepl_.Close();
  });
}

// Releases the hook and then the engine while the translators and the other members are still
// alive, since both refer back to this object.
TranslationRuntime::~TranslationRuntime() {
  closeIdle_.reset();
  engine_.reset();
}

std::shared_ptr<TranslationRuntime> newTranslationRuntime(Runtime& r, const TranslationRuntimeOptions& options) {
  return std::make_shared<TranslationRuntime>(r, options);
}

Result<translate::Output> TranslationRuntime::Translate(const Context& ctx, const translate::Input& in) {
  const std::string& kind = in.Identity.Profile.kind;
  if (kind == "deepl") return deepl_.Translate(ctx, in);
  if (kind == "ollama") return ollama_.Translate(ctx, in);
  return codeError("translation.not_implemented");
}

// Every failure of the rebuild is folded into "translation.stale", whatever its own code. It uses
// the runtime's context, not that of the call that started the request.
Error TranslationRuntime::validate(const translate::Input& in) {
  // Runs on an engine work task, which may outlive every bound call: the gate keeps the
  // database open for the length of the check, and a closing runtime makes the result stale.
  auto pass = r_.enter();
  if (!pass) return codeError("translation.stale");
  auto fresh = translationInput(r_, r_.context(), in.SegmentID, in.AttemptID, in.Identity.SourceHash,
                                in.Identity.TargetLang, in.RequestID);
  if (!fresh) return codeError("translation.stale");
  auto before = translate::CacheKey(in.Identity);
  auto now = translate::CacheKey(fresh->Identity);
  if (!before || !now || *before != *now) return codeError("translation.stale");
  return {};
}

// Ids and profile come from the input, but text and languages come from the translator's output.
// The language comparison in translationResult is therefore a real test of what the translator
// reported.
TranslationResult TranslationRuntime::translated(const translate::Input& in,
                                                 const translate::TranslationResult& result) const {
  TranslationResult t;
  t.requestId = in.RequestID;
  t.segmentId = in.SegmentID;
  t.checkedAttemptId = in.AttemptID;
  t.sourceTextHash = in.Identity.SourceHash;
  t.profileId = in.Identity.Profile.id;
  t.profileRevision = in.Identity.Profile.revision;
  t.text = result.Output.Text;
  t.sourceLang = result.Output.SourceLang;
  t.targetLang = result.Output.TargetLang;
  t.providerIdentity = providerIdentity(in.Identity.Profile);
  t.generatedAt = result.GeneratedAt;
  t.cacheHit = result.CacheHit;
  return t;
}

Result<TranslationResult> TranslationRuntime::Request(const Context& ctx, const translate::Input& in) {
  DV_ASSIGN_OR_RETURN(auto result, engine_->Request(ctx, in));
  return translated(in, result);
}

// A miss is a normal answer with `found` false, not an error. The kind is tested first, so a
// profile without a translator is reported as such and not as a miss.
Result<TranslationCached> TranslationRuntime::GetCached(const Context&, const translate::Input& in) {
  if (!runnable(in.Identity.Profile.kind)) return codeError("translation.not_implemented");
  auto hit = engine_->GetCached(in);
  if (!hit) return TranslationCached{};
  return TranslationCached{true, translated(in, *hit)};
}

Result<TranslationJob> TranslationRuntime::RequestStatus(const Context& ctx, const std::string& requestId) {
  DV_ASSIGN_OR_RETURN(auto job, engine_->GetJob(requestId));
  TranslationJob out;
  out.requestId = requestId;
  out.state = job.State;
  // A finished result is checked again on each status call. If the sentence was edited after
  // completion, the whole call returns "translation.stale" and no job record.
  if (job.State == "completed" && job.Result) {
    DV_ASSIGN_OR_RETURN(auto checked, translationResult(r_, ctx, job.Input, translated(job.Input, *job.Result)));
    out.result = std::move(checked);
  }
  // The stored inner error is mapped first, so the page receives a public code and its message. A
  // cancelled job carries neither result nor error.
  if (job.State == "failed") {
    Error e = translationError(job.Err);
    auto parsed = apperr::Parse(e);
    out.error = TranslationFailure{parsed.Code, parsed.Message};
  }
  return out;
}

void TranslationRuntime::Cancel(const Context&, const std::string& requestId) { engine_->Cancel(requestId); }

void TranslationRuntime::ClearCache(const Context&) { engine_->Clear(); }

Result<TranslationStatus> TranslationRuntime::Status(const Context& ctx) {
  std::unique_lock domain(r_.domainMutex());
  settings::Config config = r_.settings().Get();
  TranslationStatus s;
  // These values describe the case with no usable selection, returned as they are when the
  // selected id is empty or matches no profile.
  s.configured = false;
  s.implemented = true;
  s.reasonCode = "translation.not_configured";
  s.targetLang = config.translation.targetLang;
  s.autoAfterCheck = config.translation.autoAfterCheck;
  s.sendContext = config.translation.sendContext;
  s.cacheScope = "session";
  auto profiles = r_.settings().TranslationProfiles();
  const Profile* p = config.translation.profileId.empty() ? nullptr : findProfile(profiles, config.translation.profileId);
  if (!p) return s;
  s.profile = *p;
  // For ollama, being selected is enough. For deepl this is provisional and is replaced below by
  // whether a key is stored.
  s.configured = s.implemented = runnable(p->kind);
  s.reasonCode = s.implemented ? "" : "translation.not_implemented";
  if (p->kind == "deepl") {
    // The lambda gives DV_ASSIGN_OR_RETURN something to return from: a credential store failure
    // ends up in `has` and becomes a reason code, and Status itself still succeeds.
    Result<bool> has = [&]() -> Result<bool> {
      DV_ASSIGN_OR_RETURN(auto handle, r_.secrets().ForTranslation(*p));
      return handle.Has();
    }();
    s.configured = has.ok() && *has;
    if (!has) {
      s.reasonCode = apperr::Parse(translationError(has.error())).Code;
    } else if (!*has) {
      s.reasonCode = "translation.missing_key";
    }
  }
  (void)ctx;
  return s;
}

Result<std::vector<Profile>> TranslationRuntime::Profiles(const Context&) {
  return r_.settings().TranslationProfiles();
}

// The mutex spans reading the list through replacing it, so two additions cannot overwrite each
// other or both take the last free place.
Result<Profile> TranslationRuntime::AddProfile(const Context&, const TranslationProfileInput& in) {
  if (!runnable(in.kind)) return codeError("translation.not_implemented");
  std::lock_guard domain(r_.domainMutex());
  auto profiles = r_.settings().TranslationProfiles();
  if (profiles.size() >= translate::kMaxProfiles) return codeError("translation.limit");
  DV_ASSIGN_OR_RETURN(auto id, newID(r_.clock()));
  // Revisions start at 1; changeKey raises them.
  Profile p{std::move(id), 1, in.name, in.kind, in.endpointPreset, in.endpoint, in.model};
  DV_RETURN_IF_ERROR(translate::ValidateProfile(p));
  profiles.push_back(p);
  // The replacement writes list and selection together, so the current selection is passed back to
  // keep it. Adding a profile does not select it.
  DV_RETURN_IF_ERROR(r_.settings().ReplaceTranslationProfiles(profiles, r_.settings().Get().translation.profileId));
  return p;
}

Error TranslationRuntime::SelectProfile(const Context&, const std::string& id) {
  std::lock_guard domain(r_.domainMutex());
  auto profiles = r_.settings().TranslationProfiles();
  // An empty id skips the lookup and clears the selection.
  if (!id.empty()) {
    const Profile* p = findProfile(profiles, id);
    if (!p) return codeError("translation.not_found");
    if (!runnable(p->kind)) return codeError("translation.not_implemented");
  }
  std::string previous = r_.settings().Get().translation.profileId;
  DV_RETURN_IF_ERROR(r_.settings().ReplaceTranslationProfiles(profiles, id));
  // Runs only after the settings were replaced, and only when the selection really moved: choosing
  // the selected profile again leaves the engine's state alone.
  if (previous != id && !previous.empty()) engine_->InvalidateProfile(previous);
  return {};
}

Error TranslationRuntime::RemoveProfile(const Context&, const std::string& id) {
  std::lock_guard domain(r_.domainMutex());
  auto profiles = r_.settings().TranslationProfiles();
  const Profile* found = findProfile(profiles, id);
  if (!found) return codeError("translation.not_found");
  if (!runnable(found->kind)) return codeError("translation.not_implemented");
  Profile p = *found;
  std::string selected = r_.settings().Get().translation.profileId;
  if (selected == id) selected.clear();
  // First step of the removal: the profile is deselected but stays listed. If clearing the key
  // then fails, the profile can still be found by id and the removal repeated; only after the key
  // is gone is the entry erased and the list replaced again.
  DV_RETURN_IF_ERROR(r_.settings().ReplaceTranslationProfiles(profiles, selected));
  engine_->InvalidateProfile(id);
  if (p.kind == "deepl") {
    DV_ASSIGN_OR_RETURN(auto handle, r_.secrets().ForTranslation(p));
    DV_RETURN_IF_ERROR(handle.Clear());
  }
  std::erase_if(profiles, [&](const Profile& q) { return q.id == id; });
  return r_.settings().ReplaceTranslationProfiles(profiles, selected);
}

Error TranslationRuntime::SetKey(const Context& ctx, const std::string& id, const std::string& key) {
  return changeKey(ctx, id, key, false);
}

Error TranslationRuntime::ClearKey(const Context& ctx, const std::string& id) { return changeKey(ctx, id, "", true); }

// Shared by SetKey and ClearKey. `clear` matters only for ollama, which has no key: clearing
// succeeds with nothing to do, setting one is refused.
Error TranslationRuntime::changeKey(const Context&, const std::string& id, const std::string& value, bool clear) {
  std::lock_guard domain(r_.domainMutex());
  auto profiles = r_.settings().TranslationProfiles();
  Profile* p = nullptr;
  for (auto& q : profiles) {
    if (q.id == id) p = &q;
  }
  if (!p) return codeError("translation.not_found");
  if (p->kind == "ollama") return clear ? Error() : codeError("translation.invalid");
  if (p->kind != "deepl") return codeError("translation.not_implemented");
  if (!value.empty() && !translate::validDeepLKey(value)) return codeError("translation.invalid");
  if (p->revision >= translate::kMaxRevision) return codeError("translation.limit");
  // The new revision is stored before the key is written. A request made at revision 3 finds 4 in
  // the settings and keyForProfile refuses it, so it cannot go out with the new key. If writing
  // the key fails, the revision stays raised.
  ++p->revision;
  DV_RETURN_IF_ERROR(r_.settings().ReplaceTranslationProfiles(profiles, r_.settings().Get().translation.profileId));
  engine_->InvalidateProfile(id);
  DV_ASSIGN_OR_RETURN(auto handle, r_.secrets().ForTranslation(*p));
  return handle.Set(value);
}

Result<bool> TranslationRuntime::HasKey(const Context&, const std::string& id) {
  std::lock_guard domain(r_.domainMutex());
  auto profiles = r_.settings().TranslationProfiles();
  const Profile* p = findProfile(profiles, id);
  if (!p) return codeError("translation.not_found");
  if (p->kind == "ollama") return false;
  DV_ASSIGN_OR_RETURN(auto handle, r_.secrets().ForTranslation(*p));
  return handle.Has();
}

// Compares the caller's copy with the stored profile before reading the key. The endpoint is part
// of that, so a key is not handed out for an address the stored profile no longer has; name and
// model are not compared.
Result<std::string> TranslationRuntime::keyForProfile(bool mustBeSelected, const Profile& profile) {
  std::lock_guard domain(r_.domainMutex());
  auto profiles = r_.settings().TranslationProfiles();
  const Profile* p = findProfile(profiles, profile.id);
  if (!p || p->revision != profile.revision || p->endpoint != profile.endpoint || p->kind != profile.kind ||
      (mustBeSelected && r_.settings().Get().translation.profileId != profile.id)) {
    return codeError("translation.stale");
  }
  auto reader = r_.aiKeys().ForTranslation(*p);
  if (!reader) return codeError("translation.secret_unavailable");
  auto secret = reader->Read();
  // Only the public code survives: a key that is not found becomes "translation.missing_key".
  if (!secret) return codeError(apperr::Parse(translationError(secret.error())).Code);
  auto bytes = secret->BytesForTranslation();
  return std::string(bytes.view());
}

Result<TranslationTestResult> TranslationRuntime::Test(const Context& ctx, const std::string& id) {
  // try_to_lock refuses a second test at once instead of queueing it. The slot is held until the
  // function returns, the provider call included.
  std::unique_lock slot(probe_, std::try_to_lock);
  if (!slot.owns_lock()) return codeError("translation.busy");
  // A copy, so the domain mutex can be released before the probe. keyForProfile takes that mutex
  // itself, and other calls are not held up by a slow provider.
  Profile tested;
  {
    std::lock_guard domain(r_.domainMutex());
    auto profiles = r_.settings().TranslationProfiles();
    const Profile* p = findProfile(profiles, id);
    if (!p) return codeError("translation.not_found");
    tested = *p;
  }
  // Stays in place for a kind that neither branch handles.
  Result<translate::ProbeCode> code = codeError("translation.invalid");
  if (tested.kind == "deepl") {
    // Passes false, so a profile can be tested before it is selected.
    code = deepl_.Probe(ctx, tested, [this](const Profile& p) { return keyForProfile(false, p); });
  } else if (tested.kind == "ollama") {
    code = ollama_.Probe(ctx, tested);
  }
  if (!code) return code.error();
  {
    // The answer counts only for the profile that was tested. Setting a key during the probe moves
    // revision 2 to 3, and the outcome is dropped as stale. The model is compared here too, unlike
    // in keyForProfile.
    std::lock_guard domain(r_.domainMutex());
    auto profiles = r_.settings().TranslationProfiles();
    const Profile* p = findProfile(profiles, id);
    if (!p || p->revision != tested.revision || p->kind != tested.kind || p->endpoint != tested.endpoint ||
        p->model != tested.model) {
      return codeError("translation.stale");
    }
  }
  return TranslationTestResult{id, tested.revision, *code, r_.clock().nowMs()};
}

}  // namespace dovira::service
