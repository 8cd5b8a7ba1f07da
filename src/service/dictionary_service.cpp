/*
 * Turns the page's positional JSON arguments into typed backend calls and the answers back into
 * JSON. `NewDictionaryService` binds the member functions of one shared `Methods` object into a
 * table of named functions. A call passes `enter`, then the argument checks, then the backend, and
 * a backend failure goes through `dictError` on its way out. `lookup` does more: it fills gaps
 * from the settings, sets a time limit, filters HTML and checks the answer before converting it.
 * The lookup time is the one piece of mutable state here, and the whole process shares it.
 */
#include "service/dictionary_service.h"

#include <atomic>
#include <set>

#include "service/errors.h"
#include "service/runtime.h"

namespace dovira::service {

namespace {

// Zero or less selects the 2000 ms default. It is read at the start of a lookup's backend call, so
// a change affects later lookups of all service objects, not one already running.
std::atomic<int64_t> lookupTimeMs{0};

Error invalid() { return publicError("dict.invalid"); }

// The positional argument `i`, or null when the call has fewer.
const json::Value* arg(const json::Value& args, size_t i) {
  // Arguments that are not an array count as no arguments, so a method that needs one answers
  // "dict.invalid" instead of indexing the wrong type. The pointer returned looks into `args` and
  // is good only as long as `args` is.
  if (!args.is_array() || args.size() <= i) return nullptr;
  return &args[i];
}

// A missing argument, a non-string and a malformed id all give the same "dict.invalid", and the
// backend is not reached.
Result<std::string> idArg(const json::Value& args, size_t i) {
  const json::Value* v = arg(args, i);
  if (!v || !v->is_string()) return invalid();
  std::string id = v->get<std::string>();
  if (!validDictID(id)) return invalid();
  return id;
}

// A text member of a record, "" when absent or null; wrong types are refused.
Result<std::string> textField(const json::Value& obj, std::string_view name) {
  const json::Value* v = json::field(obj, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return invalid();
  return v->get<std::string>();
}

// Checks JSON types and shape; most rules on the values are left to `validateDictLookup`. A
// missing query, for instance, comes out of here as "" without an error.
Result<DictLookupInput> lookupInput(const json::Value& args) {
  const json::Value* v = arg(args, 0);
  if (!v || !v->is_object()) return invalid();
  DictLookupInput in;
  DV_ASSIGN_OR_RETURN(in.query, textField(*v, "query"));
  DV_ASSIGN_OR_RETURN(in.sourceLang, textField(*v, "sourceLang"));
  DV_ASSIGN_OR_RETURN(in.targetLang, textField(*v, "targetLang"));
  // Absent or null leaves the list empty. A bare string such as "d1" is refused rather than taken
  // as a list of one.
  if (const json::Value* ids = json::field(*v, "dictionaryIds"); ids && !ids->is_null()) {
    if (!ids->is_array()) return invalid();
    for (const auto& id : *ids) {
      if (!id.is_string()) return invalid();
      in.dictionaryIds.push_back(id.get<std::string>());
    }
  }
  if (const json::Value* l = json::field(*v, "limit"); l && !l->is_null()) {
    if (!l->is_number_integer()) return invalid();
    // Large unsigned values must be stopped before the conversion to int64_t, where 2^63 would
    // turn negative. A negative number is not unsigned, so it passes here and is left to
    // `validateDictLookup`.
    if (l->is_number_unsigned() && l->get<uint64_t>() > 10) return invalid();
    in.limit = l->get<int64_t>();
  }
  return in;
}

// An absent optional becomes null, so its key stays in the object instead of disappearing.
json::Value optText(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }
json::Value optInt(const std::optional<int64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }

// Holds nothing but the dependencies, and its methods are const, so the bound functions can share
// one instance. A new method has to begin with `enter`, because the others use `d_.backend`
// without a null check of their own.
class Methods {
 public:
  explicit Methods(DictionaryDeps d) : d_(std::move(d)) {}

  // The object's entry: no backend, then a closing runtime.
  Error enter(const Context& ctx) const {
    // The order decides the code: with no backend and an ended context the answer is
    // "dict.not_implemented", not "dict.unavailable".
    if (!d_.backend) return publicError("dict.not_implemented");
    if (ctx.done()) return publicError("dict.unavailable");
    return {};
  }

  Result<json::Value> selectFiles(const Context& ctx, const json::Value&) const {
    DV_RETURN_IF_ERROR(enter(ctx));
    auto sel = d_.backend->SelectFiles(ctx);
    if (!sel) return dictError(sel.error());
    // Two layers are unwrapped: the outer result tells failure, the inner optional tells whether
    // something was chosen. Choosing nothing is a success that answers null.
    if (!*sel) return json::Value(nullptr);
    return toJSON(**sel);
  }

  Result<json::Value> beginImport(const Context& ctx, const json::Value& args) const {
    DV_RETURN_IF_ERROR(enter(ctx));
    const json::Value* v = arg(args, 0);
    if (!v || !v->is_object()) return invalid();
    DictImportInput in;
    DV_ASSIGN_OR_RETURN(in.selectionToken, textField(*v, "selectionToken"));
    DV_ASSIGN_OR_RETURN(in.formatHint, textField(*v, "formatHint"));
    static const std::set<std::string> hints{"", "dovira-data", "ecdict-csv", "stardict", "mdx"};
    // The two fields treat "" differently: a left-out hint is in the set and passes, while a
    // left-out token becomes "" and is refused as an id. Hints match exactly, so "MDX" is refused
    // where "mdx" passes.
    if (!validDictID(in.selectionToken) || hints.count(in.formatHint) == 0) return invalid();
    auto id = d_.backend->BeginImport(ctx, in);
    if (!id) return dictError(id.error());
    return json::Value(*id);
  }

  Result<json::Value> importStatus(const Context& ctx, const json::Value& args) const {
    DV_RETURN_IF_ERROR(enter(ctx));
    DV_ASSIGN_OR_RETURN(auto id, idArg(args, 0));
    auto job = d_.backend->ImportStatus(ctx, id);
    if (!job) return dictError(job.error());
    return toJSON(*job);
  }

  Result<json::Value> cancelImport(const Context& ctx, const json::Value& args) const {
    DV_RETURN_IF_ERROR(enter(ctx));
    DV_ASSIGN_OR_RETURN(auto id, idArg(args, 0));
    // An `Error` tests true when it holds a failure, so reaching the null answer means success.
    if (Error e = d_.backend->CancelImport(ctx, id)) return dictError(e);
    return json::Value(nullptr);
  }

  Result<json::Value> list(const Context& ctx, const json::Value&) const {
    DV_RETURN_IF_ERROR(enter(ctx));
    auto all = d_.backend->List(ctx);
    if (!all) return dictError(all.error());
    json::Value out = json::Value::array();
    for (const auto& d : *all) out.push_back(toJSON(d));
    return out;
  }

  Result<json::Value> enable(const Context& ctx, const json::Value& args) const {
    DV_RETURN_IF_ERROR(enter(ctx));
    DV_ASSIGN_OR_RETURN(auto id, idArg(args, 0));
    const json::Value* on = arg(args, 1);
    // Takes a JSON boolean and converts nothing else: "yes", 1 or a missing argument is refused
    // rather than read as on.
    if (!on || !on->is_boolean()) return invalid();
    if (Error e = d_.backend->Enable(ctx, id, on->get<bool>())) return dictError(e);
    return json::Value(nullptr);
  }

  Result<json::Value> setOrder(const Context& ctx, const json::Value& args) const {
    DV_RETURN_IF_ERROR(enter(ctx));
    const json::Value* v = arg(args, 0);
    // Accepts 1 to 200 ids; an empty list or 201 ids is refused.
    if (!v || !v->is_array() || v->empty() || v->size() > 200) return invalid();
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& x : *v) {
      if (!x.is_string()) return invalid();
      std::string id = x.get<std::string>();
      // `insert(...).second` is false for an id already seen, so ["a","a"] fails at its second
      // element. The set serves this test alone; the vector keeps the page's order. The backend is
      // called after the whole list has passed, so it does not see part of a bad one.
      if (!validDictID(id) || !seen.insert(id).second) return invalid();
      ids.push_back(std::move(id));
    }
    if (Error e = d_.backend->SetOrder(ctx, ids)) return dictError(e);
    return json::Value(nullptr);
  }

  Result<json::Value> uninstall(const Context& ctx, const json::Value& args) const {
    DV_RETURN_IF_ERROR(enter(ctx));
    DV_ASSIGN_OR_RETURN(auto id, idArg(args, 0));
    auto job = d_.backend->Uninstall(ctx, id);
    if (!job) return dictError(job.error());
    return json::Value(*job);
  }

  Result<json::Value> lookup(const Context& ctx, const json::Value& args) const {
    DV_RETURN_IF_ERROR(enter(ctx));
    DV_ASSIGN_OR_RETURN(auto in, lookupInput(args));
    // Runs on what the page sent, before the settings fill the gaps, so here a limit of 0 and an
    // empty target language still mean left out.
    if (Error e = validateDictLookup(in.query, in.sourceLang, in.targetLang, in.dictionaryIds, in.limit)) {
      return dictError(e);
    }
    settings::Config cfg = d_.settings ? d_.settings() : settings::Config{};
    // An explicit 0 is treated like a missing limit. With 7 in the settings, 0 becomes 7, while a
    // given 2 stays 2.
    if (in.limit == 0) in.limit = cfg.dictionaryResultLimit;
    if (in.targetLang.empty()) in.targetLang = cfg.dictionaryTargetLang;
    int64_t ms = lookupTimeMs.load();
    // Derived from the caller's context, so the lookup ends on the runtime's cancellation as well
    // as on its own time limit.
    Context lctx = ctx.withTimeout(ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(2000));
    auto result = d_.backend->Lookup(lctx, in);
    if (!result) return dictError(result.error());
    // A backend may still return a result after the time has run out. That late answer is dropped
    // and the context's error is reported instead.
    if (lctx.done()) return dictError(lctx.err());
    // Changes the result in place, so it has to come before the check and the conversion, which
    // then see what the page will get. The switch is asked again for each lookup.
    applyDictionaryHTML(*result, d_.htmlEnabled ? d_.htmlEnabled() : dictionaryHTMLAllowed());
    // `in` now holds the filled-in limit and language, so the answer is checked against the
    // request the backend received.
    if (Error e = validateDictResult(in, *result)) return dictError(e);
    return toJSON(*result);
  }

 private:
  DictionaryDeps d_;
};

}  // namespace

namespace test_seam {
void setDictionaryLookupTime(std::chrono::milliseconds t) { lookupTimeMs.store(t.count()); }
}  // namespace test_seam

ServiceObject NewDictionaryService(DictionaryDeps deps) {
  auto m = std::make_shared<Methods>(std::move(deps));
  // Each returned function holds its own copy of the shared pointer, so the `Methods` object lives
  // until the last of them is gone, even if the service object goes first.
  auto bind = [m](Result<json::Value> (Methods::*f)(const Context&, const json::Value&) const) -> MethodFn {
    return [m, f](const Context& ctx, const json::Value& args) { return ((*m).*f)(ctx, args); };
  };
  return ServiceObject{"Dictionary",
                       {{"BeginImport", bind(&Methods::beginImport)},
                        {"CancelImport", bind(&Methods::cancelImport)},
                        {"Enable", bind(&Methods::enable)},
                        {"ImportStatus", bind(&Methods::importStatus)},
                        {"List", bind(&Methods::list)},
                        {"Lookup", bind(&Methods::lookup)},
                        {"SelectFiles", bind(&Methods::selectFiles)},
                        {"SetOrder", bind(&Methods::setOrder)},
                        {"Uninstall", bind(&Methods::uninstall)}}};
}

ServiceObject DictionaryObject(Runtime& r) {
  // The lambda keeps a plain pointer to the store and the backend is a plain pointer too, so the
  // runtime must outlive the object. Settings are read when a lookup runs, so edits apply without
  // rebuilding the service. The empty third member leaves HTML to `dictionaryHTMLAllowed`.
  settings::Store* config = &r.settings();
  return NewDictionaryService({r.dictionary().backend(), [config] { return config->Get(); }, {}});
}

json::Value toJSON(const DictJob& j) {
  json::Value v = json::Value::object();
  v["id"] = j.id;
  v["dictionaryId"] = optText(j.dictionaryId);
  v["installId"] = optText(j.installId);
  v["kind"] = j.kind;
  v["state"] = j.state;
  v["stage"] = j.stage;
  v["completedUnits"] = j.completedUnits;
  v["totalUnits"] = optInt(j.totalUnits);
  v["progressUnit"] = j.progressUnit;
  v["cancelRequested"] = j.cancelRequested;
  v["cleanupRequired"] = j.cleanupRequired;
  if (j.error) {
    // A braced list of string-keyed pairs builds a JSON object, here one with a code and a
    // message.
    v["error"] = json::Value{{"code", j.error->code}, {"message", j.error->message}};
  } else {
    v["error"] = nullptr;
  }
  v["createdAt"] = j.createdAt;
  v["updatedAt"] = j.updatedAt;
  v["finishedAt"] = optInt(j.finishedAt);
  return v;
}

json::Value toJSON(const DictionaryInfo& d) {
  json::Value v = json::Value::object();
  v["id"] = d.id;
  v["publisherId"] = d.publisherId;
  v["packageId"] = d.packageId;
  v["enabled"] = d.enabled;
  v["priority"] = d.priority;
  // Without an active install the key is still written, as null, and the install fields below are
  // skipped.
  if (!d.active) {
    v["active"] = nullptr;
    return v;
  }
  const DictInstallInfo& a = *d.active;
  json::Value x = json::Value::object();
  x["id"] = a.id;
  x["version"] = a.version;
  x["release"] = a.release;
  x["title"] = a.title;
  x["publisher"] = optText(a.publisher);
  x["sourceLang"] = a.sourceLang;
  // No target languages goes out as an empty array, not null.
  x["targetLangs"] = a.targetLangs.empty() ? json::Value::array() : json::Value(a.targetLangs);
  x["format"] = a.format;
  x["importKind"] = a.importKind;
  x["availability"] = a.availability;
  x["manifestSha256"] = a.manifestSha256;
  x["payloadSha256"] = a.payloadSha256;
  x["inputSha256"] = a.inputSha256;
  x["sourceURL"] = optText(a.sourceURL);
  x["upstreamRevision"] = optText(a.upstreamRevision);
  x["licenseExpression"] = optText(a.licenseExpression);
  x["attribution"] = a.attribution;
  x["rightsStatus"] = a.rightsStatus;
  x["signatureStatus"] = a.signatureStatus;
  x["signatureKeyId"] = optText(a.signatureKeyId);
  x["parserVersion"] = a.parserVersion;
  x["normalizationVersion"] = a.normalizationVersion;
  x["indexVersion"] = a.indexVersion;
  x["installedBytes"] = a.installedBytes;
  x["entryCount"] = a.entryCount;
  x["installedAt"] = a.installedAt;
  v["active"] = std::move(x);
  return v;
}

json::Value toJSON(const DictFileSelection& s) {
  json::Value v = json::Value::object();
  v["token"] = s.token;
  // Created as an array up front, so a selection without files gives [] rather than null.
  json::Value files = json::Value::array();
  for (const auto& f : s.files) files.push_back(json::Value{{"name", f.name}, {"sizeBytes", f.sizeBytes}});
  v["files"] = std::move(files);
  v["expiresAt"] = s.expiresAt;
  return v;
}

}  // namespace dovira::service
