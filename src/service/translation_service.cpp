/*
 * Binds fourteen named calls to one shared Service that stands between JSON arguments and the
 * translation back end. A call first goes through enter(), which refuses a finished runtime and
 * creates the back end when its slot is empty, then decodes its arguments, calls the back end and
 * compares the answer with what was asked. For translations, the expected input is built from
 * stored data by translationInput, and translationResult holds the answer against it. Back-end
 * errors pass through translationError, while an answer that breaks a rule becomes
 * "translation.invalid_output". The Service keeps just the runtime reference and the time limits,
 * so profiles, keys, jobs and cached text live elsewhere.
 */
#include "service/translation_service.h"

#include <array>
#include <memory>
#include <mutex>
#include <set>

#include "apperr/apperr.h"
#include "datapack/datapack.h"
#include "platform/credentials/credentials.h"
#include "service/errors.h"
#include "service/runtime.h"
#include "service/translation_records.h"
#include "service/translation_runtime.h"

namespace dovira::service {

namespace {

constexpr std::string_view kOllamaDefaultEndpoint = "http://127.0.0.1:11434";
// Upper bound that Test puts on both the profile revision and the check time before they go out as
// JSON numbers.
constexpr int64_t kMaxSafeInteger = translate::kMaxRevision;
// Test compares the back end's code with these strings exactly; anything else, such as "maybe",
// makes the whole answer invalid output.
constexpr std::array<std::string_view, 13> kProbeCodes = {
    "ok",           "failed",         "cancelled",     "timed_out",      "unreachable",
    "auth_failed",  "missing_key",    "secret_unavailable", "rate_limited", "limit_exceeded",
    "invalid_response", "unsupported_model", "model_missing"};

Error invalid() { return publicError("translation.invalid"); }
Error invalidOutput() { return publicError("translation.invalid_output"); }

// Both halves matter: "store.io" can be a public code and still be refused here, because it lacks
// the translation prefix.
bool translationCode(std::string_view code) { return code.starts_with("translation.") && isPublicCode(code); }

// Positional arguments: exactly `n`, or the request is malformed.
Error expectArgs(const json::Value& args, size_t n) {
  if (!args.is_array() || args.size() != n) return invalid();
  return {};
}

// Indexes without a bounds check, so callers run expectArgs first.
Result<std::string> stringArg(const json::Value& args, size_t i) {
  if (!args[i].is_string()) return invalid();
  return args[i].get<std::string>();
}

Result<std::string> idArg(const json::Value& args) {
  DV_RETURN_IF_ERROR(expectArgs(args, 1));
  DV_ASSIGN_OR_RETURN(auto id, stringArg(args, 0));
  if (!translationID(id)) return invalid();
  return id;
}

// Holds the runtime by reference, so the runtime must outlive every call made through the bound
// methods.
class Service {
 public:
  Service(Runtime& r, TranslationLimits limits) : r_(r), limits_(limits) {}

  // The back end, made on the first call under the domain mutex so that exactly one exists.
  Result<std::shared_ptr<TranslationBackend>> enter() {
    // Every bound method calls this before it looks at its arguments, so after shutdown even a
    // malformed call answers "translation.unavailable" instead of "translation.invalid".
    if (r_.context().done()) return publicError("translation.unavailable");
    std::lock_guard domain(r_.domainMutex());
    if (!r_.translation()) r_.translation() = newTranslationRuntime(r_);
    // The slot can hold an object that is not a TranslationBackend; the cast then gives null and
    // the call is answered as not implemented. The returned shared pointer keeps the back end
    // alive for the call even if the slot is replaced meanwhile.
    auto b = std::dynamic_pointer_cast<TranslationBackend>(r_.translation());
    if (!b) return publicError("translation.not_implemented");
    return b;
  }

  Result<json::Value> Request(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_RETURN_IF_ERROR(expectArgs(args, 1));
    DV_ASSIGN_OR_RETURN(auto q, decodeRequestInput(args[0]));
    // GetCached decodes the same record and needs no request id, so the id is checked here and not
    // left to the decoder.
    if (!translationID(q.requestId)) return invalid();
    DV_ASSIGN_OR_RETURN(auto in, translationInput(r_, r_.context(), q.segmentId, q.checkedAttemptId, q.sourceTextHash,
                                                  q.targetLang, q.requestId));
    // The profile kind picks the limit, which is why the input has to be built first: with the
    // defaults an "ollama" profile gets 60 seconds and any other kind 15.
    Context ctx = r_.context().withTimeout(in.Identity.Profile.kind == "ollama" ? limits_.ollama : limits_.deepl);
    auto result = b->Request(ctx, in);
    // Looked at before the result, so an answer that arrives after the deadline or a cancel is
    // still reported as timed out or cancelled.
    if (ctx.done()) return translationError(ctx.err());
    if (!result) return translationError(result.error());
    // Uses the runtime's token and not ctx, so the time limit covers the back end's work but not
    // this final check.
    DV_ASSIGN_OR_RETURN(auto checked, translationResult(r_, r_.context(), in, *result));
    return toJSON(checked);
  }

  Result<json::Value> GetCached(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_RETURN_IF_ERROR(expectArgs(args, 1));
    DV_ASSIGN_OR_RETURN(auto q, decodeRequestInput(args[0]));
    // The empty request id marks an input that belongs to no job; the cached result is checked
    // against that same empty id.
    DV_ASSIGN_OR_RETURN(auto in, translationInput(r_, r_.context(), q.segmentId, q.checkedAttemptId, q.sourceTextHash,
                                                  q.targetLang, ""));
    auto cached = b->GetCached(r_.context(), in);
    if (!cached) return translationError(cached.error());
    if (cached->found && cached->result) {
      DV_ASSIGN_OR_RETURN(auto checked, translationResult(r_, r_.context(), in, *cached->result));
      // Set here after the check, whatever the back end put in the field.
      checked.cacheHit = true;
      return toJSON(TranslationCached{true, std::move(checked)});
    }
    // The flag and the result must agree: both present is a hit, both absent a miss, and one
    // without the other is invalid output.
    if (!cached->found && !cached->result) return toJSON(TranslationCached{});
    return invalidOutput();
  }

  Result<json::Value> RequestStatus(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_ASSIGN_OR_RETURN(auto id, idArg(args));
    auto job = b->RequestStatus(r_.context(), id);
    if (!job) return translationError(job.error());
    if (job->requestId != id) return invalidOutput();
    const std::string& state = job->state;
    // These states carry neither a result nor an error; a "queued" job with an error is refused.
    if (state == "queued" || state == "running" || state == "cancelled") {
      if (job->result || job->error) return invalidOutput();
      return toJSON(*job);
    }
    if (state == "failed") {
      if (job->result || !job->error || !translationCode(job->error->code)) return invalidOutput();
      // The back end's own wording is dropped and the message is rebuilt from the code, so the
      // page sees the catalog text.
      job->error->message = apperr::Parse(publicError(job->error->code)).Message;
      return toJSON(*job);
    }
    if (state == "completed") {
      if (!job->result || job->error) return invalidOutput();
      const TranslationResult& res = *job->result;
      // The input is rebuilt from the result's own ids, hash and language. A sentence edited since
      // the job finished therefore fails here as stale, although the job itself completed.
      DV_ASSIGN_OR_RETURN(auto in, translationInput(r_, r_.context(), res.segmentId, res.checkedAttemptId,
                                                    res.sourceTextHash, res.targetLang, id));
      DV_ASSIGN_OR_RETURN(auto checked, translationResult(r_, r_.context(), in, res));
      job->result = std::move(checked);
      return toJSON(*job);
    }
    return invalidOutput();
  }

  Result<json::Value> Cancel(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_ASSIGN_OR_RETURN(auto id, idArg(args));
    // Nothing is reported back, so an id that no job ever had gets the same null answer as a
    // running one.
    b->Cancel(r_.context(), id);
    return json::Value();
  }

  Result<json::Value> Status(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_RETURN_IF_ERROR(expectArgs(args, 0));
    auto s = b->Status(r_.context());
    if (!s) return translationError(s.error());
    // ValidateProfile returns an error, which is true when the profile is bad, hence the negation.
    // An absent profile and an empty reason code are both allowed, but configured without
    // implemented is a contradiction.
    bool ok = datapack::ValidLanguage(s->targetLang) && (s->cacheScope == "session" || s->cacheScope == "persistent") &&
              !(s->configured && !s->implemented) && (!s->profile || !translate::ValidateProfile(*s->profile)) &&
              (s->reasonCode.empty() || translationCode(s->reasonCode));
    if (!ok) return invalidOutput();
    return toJSON(*s);
  }

  Result<json::Value> Profiles(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_RETURN_IF_ERROR(expectArgs(args, 0));
    auto list = b->Profiles(r_.context());
    if (!list) return translationError(list.error());
    if (list->size() > translate::kMaxProfiles) return invalidOutput();
    std::set<std::string> ids;
    json::Value out = json::Value::array();
    for (const auto& p : *list) {
      // The insert fails on a repeated id, so two entries called "p1" spoil the whole list.
      if (translate::ValidateProfile(p) || !ids.insert(p.id).second) return invalidOutput();
      out.push_back(toJSON(p));
    }
    return out;
  }

  Result<json::Value> AddProfile(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_RETURN_IF_ERROR(expectArgs(args, 1));
    DV_ASSIGN_OR_RETURN(auto in, decodeProfileInput(args[0]));
    if (in.endpoint.empty()) {
      if (in.kind == "deepl") {
        // Any preset other than "pro" gets the free endpoint here, even an empty one; the
        // validation below then refuses a preset that is not acceptable.
        in.endpoint = in.endpointPreset == "pro" ? translate::kDeepLProEndpoint : translate::kDeepLFreeEndpoint;
      } else if (in.kind == "ollama") {
        in.endpoint = kOllamaDefaultEndpoint;
      }
    }
    // The id and revision 1 are fillers, since the back end assigns the real ones; they let the
    // full profile check run before anything is stored.
    translate::Profile wouldBe{"validation-only", 1, in.name, in.kind, in.endpointPreset, in.endpoint, in.model};
    if (translate::ValidateProfile(wouldBe)) return invalid();
    auto stored = b->AddProfile(r_.context(), in);
    if (!stored) return translationError(stored.error());
    // The stored profile must repeat the input as completed above, including a default endpoint
    // that was filled in.
    if (translate::ValidateProfile(*stored) || stored->kind != in.kind || stored->endpoint != in.endpoint ||
        stored->endpointPreset != in.endpointPreset || stored->model != in.model || stored->name != in.name) {
      return invalidOutput();
    }
    return toJSON(*stored);
  }

  Result<json::Value> RemoveProfile(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_ASSIGN_OR_RETURN(auto id, idArg(args));
    DV_RETURN_IF_ERROR(translationError(b->RemoveProfile(r_.context(), id)));
    return json::Value();
  }

  Result<json::Value> SelectProfile(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_RETURN_IF_ERROR(expectArgs(args, 1));
    DV_ASSIGN_OR_RETURN(auto id, stringArg(args, 0));
    // An empty id passes on purpose: it clears the selection.
    if (!id.empty() && !translationID(id)) return invalid();
    DV_RETURN_IF_ERROR(translationError(b->SelectProfile(r_.context(), id)));
    return json::Value();
  }

  Result<json::Value> ClearKey(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_ASSIGN_OR_RETURN(auto id, idArg(args));
    DV_RETURN_IF_ERROR(translationError(b->ClearKey(r_.context(), id)));
    return json::Value();
  }

  Result<json::Value> SetKey(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_RETURN_IF_ERROR(expectArgs(args, 2));
    DV_ASSIGN_OR_RETURN(auto id, stringArg(args, 0));
    DV_ASSIGN_OR_RETURN(auto key, stringArg(args, 1));
    // The error is kept until the local key copy has been wiped; returning straight from a failed
    // setKey would skip the wipe.
    Error e = setKey(*b, id, key);
    credentials::wipe(key);
    DV_RETURN_IF_ERROR(e);
    return json::Value();
  }

  Result<json::Value> HasKey(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_ASSIGN_OR_RETURN(auto id, idArg(args));
    DV_ASSIGN_OR_RETURN(auto p, storedProfile(*b, id));
    // Profiles of this kind have no key, so the answer is given without asking the back end or its
    // credential store.
    if (p.kind == "ollama") return json::Value(false);
    auto has = b->HasKey(r_.context(), id);
    if (!has) return translationError(has.error());
    return json::Value(*has);
  }

  Result<json::Value> ClearCache(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_RETURN_IF_ERROR(expectArgs(args, 0));
    b->ClearCache(r_.context());
    return json::Value();
  }

  Result<json::Value> Test(const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto b, enter());
    DV_ASSIGN_OR_RETURN(auto id, idArg(args));
    Context ctx = r_.context().withTimeout(limits_.test);
    auto t = b->Test(ctx, id);
    if (!t) return translationError(t.error());
    bool known = false;
    for (auto c : kProbeCodes) known = known || t->code == c;
    if (t->profileId != id || t->profileRevision < 1 || t->profileRevision > kMaxSafeInteger || t->checkedAt < 0 ||
        t->checkedAt > kMaxSafeInteger || !known) {
      return invalidOutput();
    }
    return toJSON(*t);
  }

 private:
  Error setKey(TranslationBackend& b, const std::string& id, const std::string& key) {
    // An empty key is let through, because setting it removes the stored one.
    if (!translationID(id) || !translate::Text(key, 4096)) return invalid();
    // Looking the profile up first makes an unknown id "translation.invalid" here, where the back
    // end itself would answer "translation.not_found".
    DV_ASSIGN_OR_RETURN(auto p, storedProfile(b, id));
    if (p.kind != "deepl") return invalid();
    return translationError(b.SetKey(r_.context(), id, key));
  }

  // The stored profile with this id; not stored: "translation.invalid".
  Result<translate::Profile> storedProfile(TranslationBackend& b, const std::string& id) {
    auto list = b.Profiles(r_.context());
    if (!list) return translationError(list.error());
    for (auto& p : *list) {
      // Moving out is fine because the list is this call's own result and is dropped on return.
      if (p.id == id) return std::move(p);
    }
    return invalid();
  }

  Runtime& r_;
  TranslationLimits limits_;
};

}  // namespace

ServiceObject TranslationObject(Runtime& r, TranslationLimits limits) {
  auto s = std::make_shared<Service>(r, limits);
  // The lambda holds the shared pointer, so the Service lives as long as any bound method does.
  // The caller's Context is ignored; the methods work from the runtime's token.
  auto bind = [s](Result<json::Value> (Service::*fn)(const json::Value&)) -> MethodFn {
    return [s, fn](const Context&, const json::Value& args) { return ((*s).*fn)(args); };
  };
  return {"Translation",
          {
              {"AddProfile", bind(&Service::AddProfile)},
              {"Cancel", bind(&Service::Cancel)},
              {"ClearCache", bind(&Service::ClearCache)},
              {"ClearKey", bind(&Service::ClearKey)},
              {"GetCached", bind(&Service::GetCached)},
              {"HasKey", bind(&Service::HasKey)},
              {"Profiles", bind(&Service::Profiles)},
              {"RemoveProfile", bind(&Service::RemoveProfile)},
              {"Request", bind(&Service::Request)},
              {"RequestStatus", bind(&Service::RequestStatus)},
              {"SelectProfile", bind(&Service::SelectProfile)},
              {"SetKey", bind(&Service::SetKey)},
              {"Status", bind(&Service::Status)},
              {"Test", bind(&Service::Test)},
          }};
}

}  // namespace dovira::service
