#include "service/word_meaning.h"

#include <utility>

#include "apperr/apperr.h"
#include "base/crypto.h"
#include "service/errors.h"
#include "store/attempts.h"
#include "store/errors.h"
#include "store/sources.h"
#include "store/vocabulary.h"
#include "vocab/identity.h"

namespace dovira::service {

using wordmeaning::meaningCode;
using wordmeaning::meaningError;
using wordmeaning::MeaningInput;

namespace {

constexpr std::string_view kIdentityTag = "dovira-word-meaning-provider-v1";
// The API version date the HTTP provider sends, and the one agent version the command-line
// provider accepts: a change of either makes earlier word meanings stale.
constexpr std::string_view kAPIVersion = "2026-10-21";
constexpr std::string_view kAgentVersion = "0.167.1";

Error pub(std::string_view code) { return publicError(code); }

bool familyCode(std::string_view code) { return code.rfind("word_meaning.", 0) == 0 || code == "store.io"; }

class wordMeaningRuntime final : public WordMeaningPart, public WordMeaningBackend {
 public:
  explicit wordMeaningRuntime(WordMeaningDeps deps) : deps_(std::move(deps)) {
    wordmeaning::MeaningEngineConfig cfg = deps_.engineSeams;
    cfg.Complete = [this](const Context& ctx, const MeaningInput& in, const ai::Prompt& p) {
      return complete(ctx, in, p);
    };
    cfg.Guard = [this](const Context& ctx, const MeaningInput& in, const wordmeaning::MeaningCheck& check) {
      return guard(ctx, in, check);
    };
    cfg.Now = deps_.clock;
    engine_ = std::make_unique<wordmeaning::MeaningEngine>(deps_.app, std::move(cfg));
  }

  // The settings service holds the AI state mutex.
  void invalidate(const std::string&) override {
    ++generation_;
    engine_->Invalidate();
  }

  Error Cancel(const Context&, const std::string& requestID) override {
    engine_->Cancel(requestID);
    return {};
  }

  Result<WordMeaningResult> Explain(const Context& ctx, const MeaningInput& in) override {
    DV_ASSIGN_OR_RETURN(wordmeaning::MeaningResult r, engine_->Request(ctx, in));
    return fill(in, r);
  }

  Result<std::string> Identity(const Context& ctx) override {
    if (ctx.done()) return ctx.err();
    std::lock_guard ai(*deps_.aiMu);
    return identityLocked();
  }

  Result<WordMeaningJob> Status(const Context& ctx, const std::string& requestID) override {
    DV_ASSIGN_OR_RETURN(wordmeaning::MeaningJob job, engine_->Job(ctx, requestID));
    WordMeaningJob out;
    out.RequestID = requestID;
    out.State = job.State;
    if (job.Result) out.Result = fill(job.Input, *job.Result);
    if (job.State == "failed") {
      if (meaningCode(job.Err) == "store.io") return job.Err;
      out.Failure = wordMeaningError(job.Err);
    }
    return out;
  }

 private:
  std::string identityLocked() const { return providerIdentity(deps_.settings(), generation_); }

  static WordMeaningResult fill(const MeaningInput& in, const wordmeaning::MeaningResult& r) {
    WordMeaningResult out;
    out.VocabID = in.VocabID;
    out.OccurrenceID = in.OccurrenceID;
    out.RequestID = in.RequestID;
    out.SegmentID = in.SegmentID;
    out.CheckedAttemptID = in.CheckedAttemptID;
    out.SegmentTextHash = in.Selection.TextHash;
    out.SegmentTextHashVersion = in.Selection.HashVersion;
    out.TokenizationVersion = in.Selection.TokenVersion;
    out.TokenStart = in.Selection.TokenStart;
    out.TokenEnd = in.Selection.TokenEnd;
    out.Surface = in.Surface;
    out.SourceLang = in.Selection.SourceLang;
    out.TargetLang = in.Selection.TargetLang;
    out.ProviderIdentity = in.ProviderIdentity;
    out.Origin = "ai_generated";
    out.Content = r.Content;
    out.GeneratedAt = r.GeneratedAt;
    out.CacheHit = r.CacheHit;
    return out;
  }

  static WordMeaningInput requestOf(const MeaningInput& in) {
    WordMeaningInput q;
    q.VocabID = in.VocabID;
    q.OccurrenceID = in.OccurrenceID;
    q.SegmentID = in.SegmentID;
    q.CheckedAttemptID = in.CheckedAttemptID;
    q.SegmentTextHash = in.Selection.TextHash;
    q.SegmentTextHashVersion = in.Selection.HashVersion;
    q.TokenizationVersion = in.Selection.TokenVersion;
    q.TokenStart = in.Selection.TokenStart;
    q.TokenEnd = in.Selection.TokenEnd;
    q.TargetLang = in.Selection.TargetLang;
    q.RequestID = in.RequestID;
    return q;
  }

  // Re-checks the input against the database and the settings, and runs `check` inside the
  // host's locks: AI work gate, domain mutex, AI state mutex.
  Error guard(const Context& ctx, const MeaningInput& in, const wordmeaning::MeaningCheck& check) {
    auto work = deps_.beginAIWork(ctx);
    if (!work) return work.error();
    std::lock_guard domain(*deps_.domain);
    auto fresh = wordMeaningSelectionLocked(deps_, requestOf(in));
    if (!fresh) return meaningHostError(fresh.error());
    std::lock_guard ai(*deps_.aiMu);
    if (!(fresh->Selection == in.Selection) || fresh->Surface != in.Surface ||
        identityLocked() != in.ProviderIdentity) {
      return meaningError("word_meaning.stale");
    }
    if (ctx.done()) return ctx.err();
    return check();
  }

  Result<std::string> complete(const Context& ctx, const MeaningInput& in, const ai::Prompt& prompt) {
    auto provider = deps_.currentProvider();
    if (!provider) return meaningProviderError(provider.error(), deps_.providerReason);
    // A freshness check before spending a provider call.
    if (Error e = guard(ctx, in, [] { return Error(); })) return e;
    if (!*provider) return meaningError("word_meaning.not_configured");
    auto text = (*provider)->Complete(ctx, prompt);
    if (!text) return meaningProviderError(text.error(), deps_.providerReason);
    return text;
  }

  WordMeaningDeps deps_;
  uint64_t generation_ = 1;  // guarded by the AI state mutex
  // Last, so that it ends (and waits for its works) before the rest goes.
  std::unique_ptr<wordmeaning::MeaningEngine> engine_;
};

}  // namespace

std::string providerIdentity(const settings::Config& cfg, uint64_t generation) {
  json::Value a = json::Value::array();
  a.push_back(std::string(kIdentityTag));
  a.push_back(cfg.aiProvider);
  a.push_back(cfg.aiModel);
  a.push_back(cfg.aiBaseURL);
  a.push_back(cfg.aiCodexPath);
  a.push_back(cfg.aiLegacyMaxTokens);
  a.push_back(std::string(kAPIVersion));
  a.push_back(std::string(kAgentVersion));
  a.push_back(generation);
  auto text = json::write(a);
  return sha256Hex(text ? *text : std::string());
}

Result<std::shared_ptr<WordMeaningBackend>> currentWordMeaning(const WordMeaningDeps& deps) {
  std::lock_guard ai(*deps.aiMu);
  if (!*deps.slot) *deps.slot = std::make_shared<wordMeaningRuntime>(deps);
  auto backend = std::dynamic_pointer_cast<WordMeaningBackend>(*deps.slot);
  if (!backend) return pub("word_meaning.unavailable");
  return backend;
}

Result<MeaningInput> wordMeaningSelectionLocked(const WordMeaningDeps& deps, const WordMeaningInput& req) {
  using wordmeaning::validID;
  const Context& ctx = deps.app;
  store::Store& db = *deps.db;
  if (!validID(req.SegmentID) || !validID(req.RequestID)) return pub("word_meaning.invalid");

  const bool saved = !req.VocabID.empty() || !req.OccurrenceID.empty();
  std::optional<vocab::Occurrence> occ;
  std::optional<vocab::Item> item;
  if (saved) {
    if (!req.CheckedAttemptID.empty() || !validID(req.VocabID) || !validID(req.OccurrenceID)) {
      return pub("word_meaning.invalid");
    }
    auto o = store::GetCheckedVocabularyOccurrence(ctx, db, req.VocabID, req.OccurrenceID);
    if (!o) return is(o.error(), store::ErrNotFound) ? pub("word_meaning.not_checked") : mapError(o.error());
    occ = std::move(*o);
    if (occ->Stale || !occ->SegmentID || !occ->SourceID) return pub("word_meaning.stale");
    if (*occ->SegmentID != req.SegmentID) return pub("word_meaning.not_checked");
    if (req.SegmentTextHashVersion != 1 || req.TokenizationVersion != occ->TokenizationVersion) {
      return pub("word_meaning.version");
    }
    if (req.SegmentTextHash != occ->SegmentTextHash) return pub("word_meaning.hash");
    if (req.TokenStart != occ->TokenStart || req.TokenEnd != occ->TokenEnd) return pub("word_meaning.range");
    auto it = store::GetVocabulary(ctx, db, req.VocabID);
    if (!it) return mapError(it.error());
    item = std::move(*it);
  } else {
    if (req.CheckedAttemptID.empty()) return pub("word_meaning.not_checked");
    if (!validID(req.CheckedAttemptID)) return pub("word_meaning.invalid");
    if (!wordmeaning::lowerHex64(req.SegmentTextHash)) return pub("word_meaning.hash");
    auto a = store::GetAttempt(ctx, db, req.CheckedAttemptID);
    if (!a) return is(a.error(), store::ErrNotFound) ? pub("word_meaning.not_checked") : mapError(a.error());
    if (a->SegmentID != req.SegmentID) return pub("word_meaning.not_checked");
    if (!a->SegmentTextHash || !a->SegmentTextHashVersion) return pub("word_meaning.legacy_attempt");
    if (*a->SegmentTextHashVersion != 1) return pub("word_meaning.version");
    if (*a->SegmentTextHash != req.SegmentTextHash) return pub("word_meaning.hash");
  }

  auto seg = store::GetSegment(ctx, db, req.SegmentID);
  if (!seg) return pub("word_meaning.stale");
  auto src = store::GetSource(ctx, db, seg->SourceID);
  if (!src || src->Status != "ready") return pub("word_meaning.stale");
  if (saved && (seg->SourceID != *occ->SourceID || seg->Text != occ->SentenceSnapshot ||
                src->Language != item->Language)) {
    return pub("word_meaning.stale");
  }

  MeaningInput in;
  in.Selection.Text = seg->Text;
  in.Selection.TextHash = req.SegmentTextHash;
  in.Selection.SourceLang = src->Language;
  in.Selection.TargetLang = req.TargetLang;
  in.Selection.HashVersion = req.SegmentTextHashVersion;
  in.Selection.TokenVersion = req.TokenizationVersion;
  in.Selection.TokenStart = req.TokenStart;
  in.Selection.TokenEnd = req.TokenEnd;
  auto surface = wordmeaning::ValidateMeaningSelection(in.Selection);
  if (!surface) return wordMeaningError(surface.error());
  if (saved && *surface != occ->Surface) return pub("word_meaning.stale");
  in.Surface = std::move(*surface);
  in.VocabID = req.VocabID;
  in.OccurrenceID = req.OccurrenceID;
  in.SegmentID = req.SegmentID;
  in.CheckedAttemptID = req.CheckedAttemptID;
  in.RequestID = req.RequestID;
  return in;
}

Result<MeaningInput> wordMeaningInput(const WordMeaningDeps& deps, WordMeaningBackend& backend,
                                      const WordMeaningInput& req) {
  Result<MeaningInput> in = [&] {
    std::lock_guard domain(*deps.domain);
    return wordMeaningSelectionLocked(deps, req);
  }();
  if (!in) return in.error();
  auto id = backend.Identity(deps.app);
  if (!id) return wordMeaningError(id.error());
  if (!wordmeaning::lowerHex64(*id)) return pub("word_meaning.invalid_output");
  in->ProviderIdentity = *id;
  return in;
}

Error wordMeaningResult(const WordMeaningDeps& deps, WordMeaningBackend& backend, const WordMeaningInput& req,
                        const MeaningInput& in, const WordMeaningResult& res) {
  const Error bad = pub("word_meaning.invalid_output");
  bool same = res.RequestID == in.RequestID && res.SegmentID == in.SegmentID &&
              res.CheckedAttemptID == in.CheckedAttemptID && res.VocabID == in.VocabID &&
              res.OccurrenceID == in.OccurrenceID && res.SegmentTextHash == in.Selection.TextHash &&
              res.SegmentTextHashVersion == in.Selection.HashVersion &&
              res.TokenizationVersion == in.Selection.TokenVersion && res.TokenStart == in.Selection.TokenStart &&
              res.TokenEnd == in.Selection.TokenEnd && res.Surface == in.Surface &&
              res.SourceLang == in.Selection.SourceLang && res.TargetLang == in.Selection.TargetLang &&
              res.ProviderIdentity == in.ProviderIdentity;
  if (!same || res.Origin != "ai_generated" || res.GeneratedAt < 0 || res.GeneratedAt > 9'007'199'254'740'991) {
    return bad;
  }
  json::Value content = json::Value::object();
  content["meaning"] = res.Content.Meaning;
  content["usage"] = res.Content.Usage;
  auto text = json::write(content);
  if (!text || !wordmeaning::ValidateMeaningOutput(*text)) return bad;
  auto fresh = wordMeaningInput(deps, backend, req);
  if (!fresh) return fresh.error();
  if (fresh->ProviderIdentity != res.ProviderIdentity) return pub("word_meaning.stale");
  return {};
}

Error wordMeaningError(const Error& err) {
  if (!err) return {};
  if (is(err, ErrCanceled)) return pub("word_meaning.cancelled");
  if (is(err, ErrDeadlineExceeded)) return pub("word_meaning.timed_out");
  if (std::string code = meaningCode(err); !code.empty() && familyCode(code) && isPublicCode(code)) {
    return pub(code);
  }
  return pub("word_meaning.failed");
}

Error meaningHostError(const Error& err) {
  if (!err) return {};
  std::string code = apperr::Parse(err).Code;
  return meaningError(familyCode(code) ? code : "word_meaning.failed");
}

Error meaningProviderError(const Error& err,
                           const std::function<std::optional<std::string>(const Error&)>& reason) {
  if (!err) return {};
  if (is(err, ErrCanceled) || is(err, ErrDeadlineExceeded)) return err;
  if (const auto* t = as<ai::TimeoutReporter>(err); t && t->isTimeout()) {
    return meaningError("word_meaning.timed_out");
  }
  std::optional<std::string> r = reason ? reason(err) : std::nullopt;
  if (!r) return meaningError("word_meaning.failed");
  const std::string& w = *r;
  if (w == "auth" || w == "not_logged_in") return meaningError("word_meaning.auth");
  if (w == "rate_limited") return meaningError("word_meaning.rate_limited");
  if (w == "missing" || w == "key_read" || w == "invalid_config" || w == "unsupported_version") {
    return meaningError("word_meaning.unavailable");
  }
  if (w == "not_configured") return meaningError("word_meaning.not_configured");
  if (w == "refused" || w == "truncated" || w == "bad_response" || w == "output_limit" || w == "unexpected_tool") {
    return meaningError("word_meaning.invalid_output");
  }
  if (w == "registry_io") return meaningError("store.io");
  return meaningError("word_meaning.failed");
}

json::Value toJson(const WordMeaningResult& r) {
  json::Value v = json::Value::object();
  if (!r.VocabID.empty()) v["vocabId"] = r.VocabID;
  if (!r.OccurrenceID.empty()) v["occurrenceId"] = r.OccurrenceID;
  v["requestId"] = r.RequestID;
  v["segmentId"] = r.SegmentID;
  v["checkedAttemptId"] = r.CheckedAttemptID;
  v["segmentTextHash"] = r.SegmentTextHash;
  v["segmentTextHashVersion"] = r.SegmentTextHashVersion;
  v["tokenizationVersion"] = r.TokenizationVersion;
  v["tokenStart"] = r.TokenStart;
  v["tokenEnd"] = r.TokenEnd;
  v["surface"] = r.Surface;
  v["sourceLang"] = r.SourceLang;
  v["targetLang"] = r.TargetLang;
  v["providerIdentity"] = r.ProviderIdentity;
  v["origin"] = r.Origin;
  json::Value content = json::Value::object();
  content["meaning"] = r.Content.Meaning;
  content["usage"] = r.Content.Usage;
  v["content"] = std::move(content);
  v["generatedAt"] = r.GeneratedAt;
  v["cacheHit"] = r.CacheHit;
  return v;
}

json::Value toJson(const WordMeaningJob& j) {
  json::Value v = json::Value::object();
  v["requestId"] = j.RequestID;
  v["state"] = j.State;
  v["result"] = j.Result ? toJson(*j.Result) : json::Value(nullptr);
  if (j.Failure) {
    auto p = apperr::Parse(j.Failure);
    v["error"] = json::Value{{"code", p.Code}, {"message", p.Message}};
  } else {
    v["error"] = nullptr;
  }
  return v;
}

Result<WordMeaningInput> decodeWordMeaningInput(const json::Value& v) {
  const Error bad = pub("word_meaning.invalid");
  if (!v.is_object()) return bad;
  WordMeaningInput in;
  auto str = [&](std::string_view key, std::string* out) {
    const json::Value* f = json::field(v, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    *out = f->get<std::string>();
    return true;
  };
  auto num = [&](std::string_view key, int64_t* out) {
    const json::Value* f = json::field(v, key);
    if (!f || f->is_null()) return true;
    if (!f->is_number_integer()) return false;
    if (f->is_number_unsigned() && f->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = f->get<int64_t>();
    return true;
  };
  bool ok = str("vocabId", &in.VocabID) && str("occurrenceId", &in.OccurrenceID) &&
            str("segmentId", &in.SegmentID) && str("checkedAttemptId", &in.CheckedAttemptID) &&
            str("segmentTextHash", &in.SegmentTextHash) && num("segmentTextHashVersion", &in.SegmentTextHashVersion) &&
            num("tokenizationVersion", &in.TokenizationVersion) && num("tokenStart", &in.TokenStart) &&
            num("tokenEnd", &in.TokenEnd) && str("targetLang", &in.TargetLang) && str("requestId", &in.RequestID);
  if (!ok) return bad;
  return in;
}

}  // namespace dovira::service
