/*
 * Turns the JSON argument arrays of the bound object into typed store and word-meaning calls, and
 * their outcomes back into JSON or coded public errors. A vocabulary method checks the argument
 * count, decodes members, takes the domain mutex if it writes, and then calls the store, whose
 * failures pass through `vocabError`. The explanation methods take another road: they first obtain
 * a backend, then run under the application's context instead of the caller's. One shared instance
 * stands behind the whole method table.
 */
#include "service/vocabulary_service.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "apperr/apperr.h"
#include "base/id.h"
#include "base/utf8.h"
#include "service/errors.h"
#include "store/errors.h"
#include "store/sources.h"
#include "store/vocabulary.h"
#include "vocab/errors.h"
#include "vocab/identity.h"

namespace dovira::service {

namespace {

// Upper bound on one token window. A larger `tokenLimit` is refused, not cut down, so 201 fails
// where 200 works.
constexpr int64_t kMaxContextTokens = 200;
// Checked against the stored sentence before it is validated, hashed or tokenized, so oversized
// text costs none of that work.
constexpr size_t kMaxSentenceBytes = 8 * 1024 * 1024;
// Bounds the encoded reply, which can be far larger than the sentence: the text appears once whole
// and again token by token, each token with its own member names.
constexpr size_t kMaxContextBytes = 64 * 1024 * 1024;

Error invalid() { return publicError("vocab.invalid"); }

// Reads the members of an argument object the classic way: names without regard to case, the
// last repetition winning, unknown members ignored. A member of the wrong type is refused.
class Members {
 public:
  // Keeps a reference only, so the JSON value must outlive this reader. Building one over a value
  // of the wrong kind is harmless because nothing is read until a member is asked for.
  explicit Members(const json::Value& v) : v_(v) {}
  // Null counts as an object without members, which lets option arguments be passed as null. Add
  // and Update need real input and test `is_object()` themselves.
  bool object() const { return v_.is_object() || v_.is_null(); }
  // False means a member of the wrong type. A missing or null member returns true and leaves
  // `*out` as it was, so the default in the target struct stands.
  bool str(std::string_view key, std::string* out) const {
    const json::Value* f = json::field(v_, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    *out = f->get<std::string>();
    return true;
  }
  // The optional stays empty for a missing or null member, so a note that was not sent stays
  // distinct from a note sent as an empty string.
  bool optStr(std::string_view key, std::optional<std::string>* out) const {
    const json::Value* f = json::field(v_, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    *out = f->get<std::string>();
    return true;
  }
  bool optBool(std::string_view key, std::optional<bool>* out) const {
    const json::Value* f = json::field(v_, key);
    if (!f || f->is_null()) return true;
    if (!f->is_boolean()) return false;
    *out = f->get<bool>();
    return true;
  }
  // Takes integers only: 5 is accepted, while 5.0 is held as a floating-point number and refused,
  // as is "5".
  bool num(std::string_view key, int64_t* out) const {
    const json::Value* f = json::field(v_, key);
    if (!f || f->is_null()) return true;
    if (!f->is_number_integer()) return false;
    // An unsigned value above INT64_MAX would turn negative in the conversion below and then pass
    // for an ordinary signed number, so it is refused first.
    if (f->is_number_unsigned() && f->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = f->get<int64_t>();
    return true;
  }

 private:
  const json::Value& v_;
};

// Must come before any `args[0]` or `args[1]`, since it is what makes those indexes valid. A wrong
// count gives "invalid.argument", whereas a badly typed member gives "vocab.invalid".
Error expect(const json::Value& args, size_t n) {
  if (!args.is_array() || args.size() != n) return publicError("invalid.argument");
  return {};
}

// Checks the type only; whether the identifier exists is left to the store.
Result<std::string> idArg(const json::Value& v) {
  if (!v.is_string()) return invalid();
  return v.get<std::string>();
}

class Vocabulary {
 public:
  explicit Vocabulary(VocabularyDeps d) : d_(std::move(d)) {
    if (!d_.newID) {
      // The generator captures the address of the clock, not `this`, so it depends only on the
      // clock outliving the service.
      const Clock* clock = &d_.clock;
      d_.newID = [clock] { return dovira::newID(*clock); };
    }
  }

  // Two identifiers are drawn for each call, one for the item and one for the occurrence, before
  // the store is asked. When the word is already saved, the returned item keeps its earlier id and
  // the newly drawn item id does not appear in the reply.
  Result<json::Value> Add(const Context& ctx, const json::Value& args) {
    DV_RETURN_IF_ERROR(expect(args, 1));
    Members m(args[0]);
    vocab::AddInput in;
    if (!args[0].is_object() || !m.str("segmentId", &in.SegmentID) ||
        !m.str("segmentTextHash", &in.SegmentTextHash) ||
        !m.num("segmentTextHashVersion", &in.SegmentTextHashVersion) ||
        !m.num("tokenizationVersion", &in.TokenizationVersion) ||
        !m.num("lookupNormalizationVersion", &in.LookupNormalizationVersion) ||
        !m.num("tokenStart", &in.TokenStart) || !m.num("tokenEnd", &in.TokenEnd) || !m.str("note", &in.Note)) {
      return invalid();
    }
    // Taken after decoding, so a malformed call never waits for another writer, and held until the
    // result has been turned into JSON.
    std::lock_guard domain(d_.domain);
    auto itemID = d_.newID();
    if (!itemID) return mapError(itemID.error());
    auto occID = d_.newID();
    if (!occID) return mapError(occID.error());
    auto item = store::AddVocabulary(ctx, d_.db, in, *itemID, *occID, d_.clock.nowMs());
    if (!item) return vocabError(item.error());
    return vocab::toJson(*item);
  }

  Result<json::Value> Get(const Context& ctx, const json::Value& args) {
    DV_RETURN_IF_ERROR(expect(args, 1));
    DV_ASSIGN_OR_RETURN(std::string id, idArg(args[0]));
    auto item = store::GetVocabulary(ctx, d_.db, id);
    if (!item) return vocabError(item.error());
    return vocab::toJson(*item);
  }

  Result<json::Value> List(const Context& ctx, const json::Value& args) {
    DV_RETURN_IF_ERROR(expect(args, 1));
    Members m(args[0]);
    vocab::ListOptions o;
    if (!m.object() || !m.str("cursor", &o.Cursor) || !m.num("limit", &o.Limit) || !m.str("query", &o.Query) ||
        !m.str("language", &o.Language) || !m.str("archived", &o.Archived)) {
      return invalid();
    }
    auto page = store::ListVocabulary(ctx, d_.db, o);
    if (!page) return vocabError(page.error());
    return vocab::toJson(*page);
  }

  // A successful write without a result answers JSON null. Absent members reach the store as empty
  // optionals.
  Result<json::Value> Update(const Context& ctx, const json::Value& args) {
    DV_RETURN_IF_ERROR(expect(args, 1));
    Members m(args[0]);
    vocab::UpdateInput in;
    if (!args[0].is_object() || !m.str("id", &in.ID) || !m.optStr("note", &in.Note) ||
        !m.optBool("archived", &in.Archived)) {
      return invalid();
    }
    std::lock_guard domain(d_.domain);
    if (Error e = store::UpdateVocabulary(ctx, d_.db, in, d_.clock.nowMs())) return vocabError(e);
    return json::Value(nullptr);
  }

  Result<json::Value> Remove(const Context& ctx, const json::Value& args) {
    DV_RETURN_IF_ERROR(expect(args, 1));
    DV_ASSIGN_OR_RETURN(std::string id, idArg(args[0]));
    std::lock_guard domain(d_.domain);
    if (Error e = store::RemoveVocabulary(ctx, d_.db, id)) return vocabError(e);
    return json::Value(nullptr);
  }

  // Both identifiers go to the store together, so an occurrence is cleared only in combination
  // with its item.
  Result<json::Value> ClearOccurrence(const Context& ctx, const json::Value& args) {
    DV_RETURN_IF_ERROR(expect(args, 2));
    DV_ASSIGN_OR_RETURN(std::string item, idArg(args[0]));
    DV_ASSIGN_OR_RETURN(std::string occ, idArg(args[1]));
    std::lock_guard domain(d_.domain);
    if (Error e = store::ClearVocabularyOccurrence(ctx, d_.db, item, occ)) return vocabError(e);
    return json::Value(nullptr);
  }

  Result<json::Value> Sentences(const Context& ctx, const json::Value& args) {
    DV_RETURN_IF_ERROR(expect(args, 2));
    DV_ASSIGN_OR_RETURN(std::string item, idArg(args[0]));
    Members m(args[1]);
    vocab::SentenceOptions o;
    if (!m.object() || !m.str("cursor", &o.Cursor) || !m.num("limit", &o.Limit) || !m.str("filter", &o.Filter)) {
      return invalid();
    }
    auto page = store::VocabularyOccurrences(ctx, d_.db, item, o);
    if (!page) return vocabError(page.error());
    return vocab::toJson(*page);
  }

  // Unlike the other list reads, this one hands the current time to the store.
  Result<json::Value> ReviewCandidates(const Context& ctx, const json::Value& args) {
    DV_RETURN_IF_ERROR(expect(args, 2));
    DV_ASSIGN_OR_RETURN(std::string item, idArg(args[0]));
    Members m(args[1]);
    vocab::ReviewOptions o;
    if (!m.object() || !m.str("cursor", &o.Cursor) || !m.num("limit", &o.Limit)) return invalid();
    auto page = store::VocabularyReviewCandidates(ctx, d_.db, item, o, d_.clock.nowMs());
    if (!page) return vocabError(page.error());
    return vocab::toJson(*page);
  }

  // Bound under the name "Context". With `tokenLimit` 0 or absent it returns the sentence with its
  // hash and versions and skips tokenizing; a positive limit adds one window of tokens.
  Result<json::Value> SentenceContext(const Context& ctx, const json::Value& args) {
    DV_RETURN_IF_ERROR(expect(args, 2));
    DV_ASSIGN_OR_RETURN(std::string segmentID, idArg(args[0]));
    Members m(args[1]);
    int64_t limit = 0, start = 0;
    if (!m.object() || !m.num("tokenLimit", &limit) || !m.num("tokenStart", &start)) return invalid();
    // A start without a limit asks for a position in a window that will not be built, so it is
    // refused instead of ignored.
    if (start < 0 || limit < 0 || limit > kMaxContextTokens || (limit == 0 && start != 0)) return invalid();

    auto seg = store::GetSegment(ctx, d_.db, segmentID);
    if (!seg) return vocabError(seg.error());
    const std::string& text = seg->Text;
    if (text.size() > kMaxSentenceBytes) return publicError("vocab.limit");
    if (!validUtf8(text)) return invalid();

    json::Value out = json::Value::object();
    out["segmentId"] = seg->ID;
    out["text"] = text;
    // The hash and the three versions carry the same names that Add reads, so a page can send them
    // back unchanged with a selection made in this text.
    out["segmentTextHash"] = vocab::TextHash(text);
    out["segmentTextHashVersion"] = vocab::kTextHashVersion;
    out["tokenizationVersion"] = vocab::kTokenizationVersion;
    out["lookupNormalizationVersion"] = vocab::kLookupNormalizationVersion;
    // These three values are the answer when no window was asked for. A null `tokenCount` means
    // the tokens were not counted, which differs from a count of 0.
    out["tokens"] = json::Value::array();
    out["tokenCount"] = nullptr;
    out["nextToken"] = nullptr;
    if (limit > 0) {
      auto lex = vocab::Lexical(text);
      if (!lex) return vocabError(lex.error());
      const auto& toks = lex->Tokens;
      const int64_t count = static_cast<int64_t>(toks.size());
      // Equality is allowed: starting exactly at the end gives an empty list and a null
      // `nextToken`.
      if (start > count) return publicError("vocab.range");
      // The sum cannot overflow, because start is at most count and limit at most 200. With 250
      // tokens, start 200 and limit 200, end is min(400, 250) = 250, which gives 50 tokens and no
      // next position.
      const int64_t end = std::min(start + limit, count);
      json::Value list = json::Value::array();
      for (int64_t i = start; i < end; ++i) {
        list.push_back(json::Value{{"index", i},
                                   {"text", toks[i].Text},
                                   {"groupStart", toks[i].GroupStart},
                                   {"groupEnd", toks[i].GroupEnd}});
      }
      out["tokens"] = std::move(list);
      out["tokenCount"] = count;
      // The next start to ask for, null once the window reaches the last token. With 250 tokens,
      // start 0 and limit 200 it is 200.
      out["nextToken"] = end < count ? json::Value(end) : json::Value(nullptr);
    }
    // Encoded only to learn the size; the string is dropped and the JSON value returned.
    auto encoded = json::write(out);
    if (!encoded) return publicError("internal");
    if (encoded->size() > kMaxContextBytes) return publicError("vocab.limit");
    return out;
  }

  // ---- word meanings ----

  Result<std::shared_ptr<WordMeaningBackend>> meaningEnter() {
    // This gate runs before the arguments are looked at, so without a word-meaning setup even a
    // malformed call reports "word_meaning.not_implemented". The returned shared pointer keeps the
    // backend alive for the whole call.
    if (!d_.meaning) return publicError("word_meaning.not_implemented");
    if (d_.meaning->app.done()) return publicError("word_meaning.unavailable");
    return currentWordMeaning(*d_.meaning);
  }

  Result<json::Value> Explain(const Context&, const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto backend, meaningEnter());
    if (!args.is_array() || args.size() != 1) return publicError("word_meaning.invalid");
    DV_ASSIGN_OR_RETURN(WordMeaningInput req, decodeWordMeaningInput(args[0]));
    const WordMeaningDeps& deps = *d_.meaning;
    DV_ASSIGN_OR_RETURN(wordmeaning::MeaningInput in, wordMeaningInput(deps, *backend, req));
    // Derived from the application context, so the work ends after 60 seconds or at shutdown; the
    // caller's own context is not consulted.
    Context call = deps.app.withTimeout(std::chrono::seconds(60));
    auto res = backend->Explain(call, in);
    // Tested before the result, so an expired call reports the context's error even if the backend
    // came back with an answer.
    if (call.done()) return wordMeaningError(call.err());
    if (!res) return wordMeaningError(res.error());
    // Gets the same request and input the answer was made from. An error here withholds the
    // answer.
    DV_RETURN_IF_ERROR(wordMeaningResult(deps, *backend, req, in, *res));
    return toJson(*res);
  }

  Result<json::Value> ExplainStatus(const Context&, const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto backend, meaningEnter());
    // The order matters: the size guards the index, and the string test guards
    // `get<std::string>()`, which throws on other types.
    if (!args.is_array() || args.size() != 1 || !args[0].is_string() ||
        !wordmeaning::validID(args[0].get<std::string>())) {
      return publicError("word_meaning.invalid");
    }
    const std::string id = args[0].get<std::string>();
    const WordMeaningDeps& deps = *d_.meaning;
    auto job = backend->Status(deps.app, id);
    if (!job) return wordMeaningError(job.error());
    const Error bad = publicError("word_meaning.invalid_output");
    // From here the job's shape is verified against its state: waiting, running and cancelled jobs
    // carry neither result nor failure, a failed one only a failure, a completed one only a
    // result. Any other combination or state is "word_meaning.invalid_output".
    if (job->RequestID != id) return bad;
    const std::string& st = job->State;
    if (st == "queued" || st == "running" || st == "cancelled") {
      if (job->Result || job->Failure) return bad;
    } else if (st == "failed") {
      if (job->Result || !job->Failure) return bad;
      std::string code = apperrCode(job->Failure);
      // Searching backwards from position 0 makes this a prefix test. A code such as "store.io" is
      // rejected even though it may be public elsewhere.
      if (code.rfind("word_meaning.", 0) != 0 || !isPublicCode(code)) return bad;
      // Rebuilt from the code alone, so whatever other text the failure carried does not reach the
      // page.
      job->Failure = publicError(code);
    } else if (st == "completed") {
      if (!job->Result || job->Failure) return bad;
      const WordMeaningResult& r = *job->Result;
      // The stored answer is turned back into the request it belongs to and put through the same
      // two steps as in Explain. If either one fails now, that error is returned in place of the
      // job.
      WordMeaningInput req;
      req.VocabID = r.VocabID;
      req.OccurrenceID = r.OccurrenceID;
      req.SegmentID = r.SegmentID;
      req.CheckedAttemptID = r.CheckedAttemptID;
      req.SegmentTextHash = r.SegmentTextHash;
      req.SegmentTextHashVersion = r.SegmentTextHashVersion;
      req.TokenizationVersion = r.TokenizationVersion;
      req.TokenStart = r.TokenStart;
      req.TokenEnd = r.TokenEnd;
      req.TargetLang = r.TargetLang;
      req.RequestID = id;
      DV_ASSIGN_OR_RETURN(wordmeaning::MeaningInput in, wordMeaningInput(deps, *backend, req));
      DV_RETURN_IF_ERROR(wordMeaningResult(deps, *backend, req, in, r));
    } else {
      return bad;
    }
    return toJson(*job);
  }

  Result<json::Value> CancelExplain(const Context&, const json::Value& args) {
    DV_ASSIGN_OR_RETURN(auto backend, meaningEnter());
    if (!args.is_array() || args.size() != 1 || !args[0].is_string() ||
        !wordmeaning::validID(args[0].get<std::string>())) {
      return publicError("word_meaning.invalid");
    }
    if (Error e = backend->Cancel(d_.meaning->app, args[0].get<std::string>())) return wordMeaningError(e);
    return json::Value(nullptr);
  }

 private:
  static std::string apperrCode(const Error& e) { return apperr::Parse(e).Code; }

  VocabularyDeps d_;
};

}  // namespace

// Matching goes by sentinel through `is`, so a wrapped error is still recognised, while an
// unrelated error with the same wording is not.
Error vocabError(const Error& err) {
  if (!err) return {};
  static const std::pair<const Error*, std::string_view> kTable[] = {
      {&vocab::ErrInvalidArgument, "vocab.invalid"},  {&vocab::ErrInvalidTextHash, "vocab.hash"},
      {&vocab::ErrUnsupportedVersion, "vocab.version"}, {&vocab::ErrSentenceChanged, "vocab.stale"},
      {&vocab::ErrInvalidTokenRange, "vocab.range"},  {&vocab::ErrLimit, "vocab.limit"},
      {&vocab::ErrInvalidCursor, "vocab.cursor"},     {&store::ErrNotFound, "vocab.not_found"},
  };
  for (const auto& [sentinel, code] : kTable) {
    if (is(err, *sentinel)) return publicError(code);
  }
  return mapError(err);
}

ServiceObject NewVocabularyService(VocabularyDeps deps) {
  // Each bound function holds its own copy of this pointer, so the instance lives as long as any
  // of them does.
  auto v = std::make_shared<Vocabulary>(std::move(deps));
  using Fn = Result<json::Value> (Vocabulary::*)(const Context&, const json::Value&);
  // Binds a member function to the shared instance, giving all twelve methods the one callable
  // shape the table needs.
  auto m = [v](Fn fn) { return [v, fn](const Context& ctx, const json::Value& args) { return ((*v).*fn)(ctx, args); }; };
  ServiceObject o;
  o.name = "Vocabulary";
  o.methods = {
      {"Add", m(&Vocabulary::Add)},
      {"CancelExplain", m(&Vocabulary::CancelExplain)},
      {"ClearOccurrence", m(&Vocabulary::ClearOccurrence)},
      {"Context", m(&Vocabulary::SentenceContext)},
      {"Explain", m(&Vocabulary::Explain)},
      {"ExplainStatus", m(&Vocabulary::ExplainStatus)},
      {"Get", m(&Vocabulary::Get)},
      {"List", m(&Vocabulary::List)},
      {"Remove", m(&Vocabulary::Remove)},
      {"ReviewCandidates", m(&Vocabulary::ReviewCandidates)},
      {"Sentences", m(&Vocabulary::Sentences)},
      {"Update", m(&Vocabulary::Update)},
  };
  return o;
}

}  // namespace dovira::service
