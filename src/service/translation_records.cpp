/*
 * Turns the page's arguments into records, records into JSON, and inner errors into public codes,
 * and decides whether a checked sentence may be translated. What the page sends goes through
 * translationInput, which reads the attempt, segment, source and selected profile and fixes them
 * in one engine input. A finished result goes through translationResult, which builds that input a
 * second time and compares cache keys, so a change made in between is reported as stale.
 * translationInput takes the domain mutex itself; translationResult relies on that and takes no
 * lock of its own.
 */
#include "service/translation_records.h"

#include <cstdio>
#include <mutex>

#include "apperr/apperr.h"
#include "locales/locales.h"
#include "service/errors.h"
#include "service/runtime.h"
#include "settings/errors.h"
#include "store/attempts.h"
#include "store/errors.h"
#include "store/sources.h"
#include "vocab/identity.h"

namespace dovira::service {

namespace {

constexpr size_t kMaxSourceText = 8192;
constexpr size_t kMaxContext = 8192;
constexpr size_t kMaxOutputText = 16384;

// Capital hex digits are refused because hashes are later compared as plain strings: the same
// digest in capitals would not equal the stored one.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Both halves are needed: "store.io" fails the prefix, and a "translation." code outside the
// public table fails the second test.
bool translationCode(std::string_view code) { return code.starts_with("translation.") && isPublicCode(code); }

Error invalid() { return publicError("translation.invalid"); }

// An absent member leaves `out` as it was, which is empty for a fresh record. A member that is
// present but null is not a string and is refused.
Error readMember(const json::Value& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return {};
  if (!it->is_string()) return invalid();
  out = it->get<std::string>();
  return {};
}

json::Value orNull(const std::optional<TranslationResult>& r) { return r ? toJSON(*r) : json::Value(nullptr); }

}  // namespace

// Compares explicit ASCII ranges, so the answer does not depend on the locale and a byte of a
// multi-byte UTF-8 character fails.
bool translationID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Only the JSON types are checked here, and the first bad member ends decoding. The values are
// judged later, by AddProfile through translate::ValidateProfile.
Result<TranslationProfileInput> decodeProfileInput(const json::Value& v) {
  if (!v.is_object()) return invalid();
  TranslationProfileInput in;
  DV_RETURN_IF_ERROR(readMember(v, "name", in.name));
  DV_RETURN_IF_ERROR(readMember(v, "kind", in.kind));
  DV_RETURN_IF_ERROR(readMember(v, "endpointPreset", in.endpointPreset));
  DV_RETURN_IF_ERROR(readMember(v, "endpoint", in.endpoint));
  DV_RETURN_IF_ERROR(readMember(v, "model", in.model));
  return in;
}

// Ids and hash are taken as they come; translationInput checks the form of the segment id, attempt
// id and hash. Without "requestId" the field simply stays empty.
Result<TranslationRequestInput> decodeRequestInput(const json::Value& v) {
  if (!v.is_object()) return invalid();
  TranslationRequestInput in;
  DV_RETURN_IF_ERROR(readMember(v, "segmentId", in.segmentId));
  DV_RETURN_IF_ERROR(readMember(v, "checkedAttemptId", in.checkedAttemptId));
  DV_RETURN_IF_ERROR(readMember(v, "sourceTextHash", in.sourceTextHash));
  DV_RETURN_IF_ERROR(readMember(v, "targetLang", in.targetLang));
  DV_RETURN_IF_ERROR(readMember(v, "requestId", in.requestId));
  return in;
}

json::Value toJSON(const translate::Profile& p) {
  json::Value o = json::Value::object();
  o["id"] = p.id;
  o["revision"] = p.revision;
  o["name"] = p.name;
  o["kind"] = p.kind;
  o["endpointPreset"] = p.endpointPreset;
  o["endpoint"] = p.endpoint;
  o["model"] = p.model;
  return o;
}

json::Value toJSON(const TranslationResult& r) {
  json::Value o = json::Value::object();
  o["requestId"] = r.requestId;
  o["segmentId"] = r.segmentId;
  o["checkedAttemptId"] = r.checkedAttemptId;
  o["sourceTextHash"] = r.sourceTextHash;
  o["profileId"] = r.profileId;
  o["profileRevision"] = r.profileRevision;
  o["text"] = r.text;
  o["sourceLang"] = r.sourceLang;
  o["targetLang"] = r.targetLang;
  o["providerIdentity"] = r.providerIdentity;
  o["generatedAt"] = r.generatedAt;
  o["cacheHit"] = r.cacheHit;
  return o;
}

json::Value toJSON(const TranslationCached& c) {
  json::Value o = json::Value::object();
  o["found"] = c.found;
  o["result"] = orNull(c.result);
  return o;
}

json::Value toJSON(const TranslationJob& j) {
  json::Value o = json::Value::object();
  o["requestId"] = j.requestId;
  o["state"] = j.state;
  o["result"] = orNull(j.result);
  // "error" and "result" are written as null when unset, so the page finds the same members in
  // every state of a job.
  if (j.error) {
    json::Value e = json::Value::object();
    e["code"] = j.error->code;
    e["message"] = j.error->message;
    o["error"] = std::move(e);
  } else {
    o["error"] = nullptr;
  }
  return o;
}

json::Value toJSON(const TranslationStatus& s) {
  json::Value o = json::Value::object();
  o["configured"] = s.configured;
  o["implemented"] = s.implemented;
  o["reasonCode"] = s.reasonCode;
  o["profile"] = s.profile ? toJSON(*s.profile) : json::Value(nullptr);
  o["targetLang"] = s.targetLang;
  o["autoAfterCheck"] = s.autoAfterCheck;
  o["sendContext"] = s.sendContext;
  o["cacheScope"] = s.cacheScope;
  return o;
}

json::Value toJSON(const TranslationTestResult& t) {
  json::Value o = json::Value::object();
  o["profileId"] = t.profileId;
  o["profileRevision"] = t.profileRevision;
  o["code"] = t.code;
  o["checkedAt"] = t.checkedAt;
  return o;
}

// The revision is part of the identity: a profile going from revision 3 to 4 turns "deepl:abc:3"
// into "deepl:abc:4", so results of the two can be told apart.
std::string providerIdentity(const translate::Profile& p) {
  return p.kind + ":" + p.id + ":" + std::to_string(p.revision);
}

// The first match wins, so the order counts: credential store states, then coded errors, then
// cancellation and deadline. A code outside "translation.", such as the "store.io" that
// translationInput can return, falls through to "translation.failed".
Error translationError(const Error& err) {
  if (!err) return {};
  if (is(err, settings::ErrSecretUnsupported) || is(err, settings::ErrSecretStore)) {
    return publicError("translation.secret_unavailable");
  }
  // The user closed the desktop's keyring prompt: a cancellation of theirs, said as such.
  if (is(err, settings::ErrSecretDismissed)) {
    return apperr::New("translation.cancelled", locales::ErrorKeyringDismissed());
  }
  if (is(err, settings::ErrSecretNotFound)) return publicError("translation.missing_key");
  if (const auto* c = as<translate::CodeError>(err); c && translationCode(c->code)) return publicError(c->code);
  // A check of this layer already speaks the public table; keeping its code lets a finished job
  // whose sentence changed report "translation.stale" rather than a bare failure.
  if (const auto* c = as<apperr::Error>(err); c && translationCode(c->Code)) return publicError(c->Code);
  if (is(err, ErrCanceled)) return publicError("translation.cancelled");
  if (is(err, ErrDeadlineExceeded)) return publicError("translation.timed_out");
  return publicError("translation.failed");
}

Result<translate::Input> translationInput(Runtime& r, const Context& ctx, const std::string& segmentId,
                                          const std::string& attemptId, const std::string& hash,
                                          const std::string& targetLang, const std::string& requestId) {
  // Held to the end of the function, so the records and the settings are read under one lock.
  std::lock_guard domain(r.domainMutex());
  if (!translationID(segmentId)) return invalid();
  // An empty attempt id means the sentence has no check yet, which gets its own code; only a
  // malformed one is "translation.invalid".
  if (attemptId.empty()) return publicError("translation.not_checked");
  if (!translationID(attemptId)) return invalid();
  if (!lowerHex64(hash)) return publicError("translation.hash");

  auto attempt = store::GetAttempt(ctx, r.store(), attemptId);
  if (!attempt) {
    if (is(attempt.error(), store::ErrNotFound)) return publicError("translation.not_checked");
    return publicError("store.io");
  }
  // An attempt that belongs to another segment proves nothing about this one, so it counts as not
  // checked.
  if (attempt->SegmentID != segmentId) return publicError("translation.not_checked");
  // Without a stored hash and version there is no way to show which text the attempt covered. The
  // version is compared before the hash, because digests of different versions cannot be compared
  // and would look like a changed text.
  if (!attempt->SegmentTextHash || !attempt->SegmentTextHashVersion) return publicError("translation.legacy_attempt");
  if (*attempt->SegmentTextHashVersion != vocab::kTextHashVersion) return publicError("translation.version");
  if (*attempt->SegmentTextHash != hash) return publicError("translation.hash");

  auto segment = store::GetSegment(ctx, r.store(), segmentId);
  // The attempt matched the page's hash; now the stored text must match it too. An edit after the
  // check changes the computed hash and ends here, and so does a segment that cannot be loaded.
  if (!segment || vocab::TextHash(segment->Text) != hash) return publicError("translation.stale");
  auto source = store::GetSource(ctx, r.store(), segment->SourceID);
  if (!source || source->Status != "ready") return publicError("translation.stale");

  settings::Config config = r.settings().Get();
  std::optional<translate::Profile> profile;
  // A selected id that matches no stored profile leaves `profile` unset and is reported just like
  // no selection.
  if (!config.translation.profileId.empty()) {
    for (auto& p : r.settings().TranslationProfiles()) {
      if (p.id == config.translation.profileId) profile = std::move(p);
    }
  }
  if (!profile) return publicError("translation.not_configured");

  translate::Identity id;
  id.Profile = *profile;
  id.SourceLang = source->Language;
  // The default is resolved here. Rechecks pass the resolved language back in, so changing the
  // default setting later does not by itself alter a request already made.
  id.TargetLang = targetLang.empty() ? config.translation.targetLang : targetLang;
  id.SourceHash = hash;
  id.SendContext = config.translation.sendContext;
  id.PromptVersion = translate::kPromptVersion;
  // Neighbours are read only when the user's setting allows context. For a segment at index 7, a
  // row at 6 becomes Previous and one at 8 becomes Next; where there is no neighbour, that side is
  // left unset.
  if (id.SendContext) {
    auto near = store::TranslationNeighbours(ctx, r.store(), segment->SourceID, segment->Index);
    if (!near) return publicError("store.io");
    for (const auto& n : *near) {
      if (n.Index < segment->Index) id.Previous = n.Text;
      if (n.Index > segment->Index) id.Next = n.Text;
    }
  }
  if (!translate::Text(segment->Text, kMaxSourceText)) return publicError("translation.limit");
  // The limit is on both neighbours together, in bytes: 5000 before and 4000 after make 9000 and
  // are refused, though each alone would fit.
  if (id.Previous.size() + id.Next.size() > kMaxContext) return publicError("translation.limit");
  // The key itself is not kept; computing it here keeps an identity that cannot be keyed from
  // reaching the engine.
  if (!translate::CacheKey(id)) return invalid();

  translate::Input in;
  in.SegmentID = segmentId;
  in.AttemptID = attemptId;
  in.RequestID = requestId;
  in.Text = std::move(segment->Text);
  in.Identity = std::move(id);
  return in;
}

Result<TranslationResult> translationResult(Runtime& r, const Context& ctx, const translate::Input& in,
                                            const TranslationResult& result) {
  const translate::Identity& id = in.Identity;
  // Ties the result to this exact request, including the provider identity computed afresh from
  // the profile. `cacheHit` is left out, since a cached answer is as acceptable as a new one.
  bool echoes = result.segmentId == in.SegmentID && result.checkedAttemptId == in.AttemptID &&
                result.sourceTextHash == id.SourceHash && result.profileId == id.Profile.id &&
                result.profileRevision == id.Profile.revision && result.requestId == in.RequestID &&
                result.targetLang == id.TargetLang && result.sourceLang == id.SourceLang &&
                result.providerIdentity == providerIdentity(id.Profile) && result.generatedAt >= 0 &&
                result.generatedAt <= translate::kMaxRevision;
  if (!echoes) return publicError("translation.invalid_output");
  if (result.text.empty() || !translate::Text(result.text, kMaxOutputText)) {
    return publicError("translation.invalid_output");
  }
  // Errors of the rebuild keep their own code, so a profile deselected meanwhile gives
  // "translation.not_configured" instead of "translation.stale".
  DV_ASSIGN_OR_RETURN(auto fresh, translationInput(r, ctx, in.SegmentID, in.AttemptID, id.SourceHash, id.TargetLang,
                                                   in.RequestID));
  // The rebuild can succeed and still describe another request, for instance after a different
  // profile was selected. Comparing the keys tells the two inputs apart.
  auto before = translate::CacheKey(id);
  auto now = translate::CacheKey(fresh.Identity);
  if (!before || !now || *before != *now) return publicError("translation.stale");
  return result;
}

}  // namespace dovira::service
