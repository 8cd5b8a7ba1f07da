/*
 * Answers the AI calls of the service: it explains an attempt, shows the prompt for it, reports
 * the AI status and tests the provider. `aiRequest` gathers an attempt's data from the store under
 * the domain mutex and lets go of it before `currentAI` supplies the provider and engine. Work
 * runs under the runtime's context, so closing the runtime cancels it, and provider failures pass
 * through `mapAIError` while store failures pass through `mapError`. `AIObject` checks the
 * arguments and binds these functions to their public names.
 */
#include "service/ai_service.h"

#include "service/ai_runtime.h"
#include "service/errors.h"
#include "service/method_args.h"
#include "service/runtime.h"
#include "settings/errors.h"
#include "store/attempts.h"
#include "store/sources.h"

namespace dovira::service {

namespace {

// Serves both as the size asked for and as the end test: a page shorter than this is the last.
constexpr int64_t kPage = 1000;

}  // namespace

// Holds the domain mutex for all reads, so they see one state of the data, and releases it on
// return. Callers must not hold it during a provider call: the AI work gate comes before this
// mutex in the lock order.
Result<ai::Request> aiRequest(Runtime& r, const std::string& attemptID) {
  std::lock_guard lock(r.domainMutex());
  const Context& ctx = r.context();
  auto attempt = store::GetAttempt(ctx, r.store(), attemptID);
  if (!attempt) return mapError(attempt.error());
  auto segment = store::GetSegment(ctx, r.store(), attempt->SegmentID);
  if (!segment) return mapError(segment.error());
  ai::Request req;
  req.SegmentText = segment->Text;
  req.UserInput = attempt->Input;
  req.UILang = "en";
  // With 2500 mistakes the pages hold 1000, 1000 and 500, and the short one ends the loop. With
  // exactly 2000, a third, empty page ends it.
  for (int64_t offset = 0;; offset += kPage) {
    auto page = store::ListMistakes(ctx, r.store(), attemptID, store::Page{kPage, offset});
    if (!page) return mapError(page.error());
    for (const auto& m : *page) {
      // A mistake may lack either side, as when a word is missing or extra; the absent side
      // becomes an empty string.
      req.Mistakes.push_back({m.Type, m.Pos, m.Expected.value_or(""), m.Got.value_or("")});
    }
    if (static_cast<int64_t>(page->size()) < kPage) break;
  }
  // Indexes are unique within a source: the two neighbours are one index lookup away.
  auto near = store::TranslationNeighbours(ctx, r.store(), segment->SourceID, segment->Index);
  if (!near) return mapError(near.error());
  for (const auto& s : *near) {
    // Matched by index, not by position in the result: for segment 5, index 4 is the previous and
    // 6 the next. At either end of a source the absent side keeps its default.
    if (s.Index == segment->Index - 1) req.Context.Prev = s.Text;
    if (s.Index == segment->Index + 1) req.Context.Next = s.Text;
  }
  return req;
}

// Each list starts as an array, so an explanation without entries gives `[]` and not null.
json::Value explanationJSON(const ai::Explanation& e) {
  json::Value v = json::Value::object();
  v["summary"] = e.Summary;
  json::Value mistakes = json::Value::array();
  for (const auto& m : e.Mistakes) {
    json::Value o = json::Value::object();
    o["expected"] = m.Expected;
    o["got"] = m.Got;
    o["type"] = m.Type;
    o["why"] = m.Why;
    o["tip"] = m.Tip;
    mistakes.push_back(std::move(o));
  }
  v["mistakes"] = std::move(mistakes);
  json::Value vocabulary = json::Value::array();
  for (const auto& n : e.Vocabulary) {
    json::Value o = json::Value::object();
    o["word"] = n.Word;
    o["meaning"] = n.Meaning;
    o["note"] = n.Note;
    vocabulary.push_back(std::move(o));
  }
  v["vocabulary"] = std::move(vocabulary);
  json::Value grammar = json::Value::array();
  for (const auto& g : e.Grammar) {
    json::Value o = json::Value::object();
    o["point"] = g.Point;
    o["note"] = g.Note;
    grammar.push_back(std::move(o));
  }
  v["grammar"] = std::move(grammar);
  return v;
}

// `state` keeps the engine alive even if the settings change during the call, and its own settings
// choose the error text, so the text fits the provider that was asked. No `AIWork` is held here,
// because the provider takes the gate itself.
Result<json::Value> aiExplain(Runtime& r, const std::string& attemptID) {
  DV_ASSIGN_OR_RETURN(ai::Request req, aiRequest(r, attemptID));
  auto state = currentAI(r);
  if (!state) return mapError(state.error());
  auto e = (*state)->explainer->Explain(r.context(), req);
  if (!e) return mapAIError(e.error(), (*state)->settings.provider);
  return explanationJSON(*e);
}

// Needs no AI state, so it works without a configured provider.
Result<std::string> aiPrompt(Runtime& r, const std::string& attemptID) {
  DV_ASSIGN_OR_RETURN(ai::Request req, aiRequest(r, attemptID));
  auto prompt = ai::BuildReadablePrompt(req);
  if (!prompt) return mapError(prompt.error());
  return *prompt;
}

Error aiTestProvider(Runtime& r, std::chrono::milliseconds limit) {
  // Started before `currentAI`, so the limit covers building the state as well as the check.
  Context ctx = r.context().withTimeout(limit);
  auto state = currentAI(r);
  if (!state) return mapError(state.error());
  if (!(*state)->provider) return publicError("ai.not_configured");
  return mapAIError((*state)->provider->Check(ctx), (*state)->settings.provider);
}

Result<json::Value> aiStatus(Runtime& r, bool refresh) {
  auto state = currentAI(r);
  if (!state) return mapAIError(state.error(), "");
  const AISettings& s = (*state)->settings;
  // Without a reachable keyring no key is stored: a state of this machine that the views show,
  // not a failure of the whole status (the AI settings explain the keyring).
  bool keyring = true;
  // An unreachable keyring counts as "no key" and clears `keyring`; other errors are passed on and
  // fail the status.
  const auto stored = [&](std::string_view name) -> Result<bool> {
    auto has = r.secrets().Has(name);
    if (has) return *has;
    if (is(has.error(), settings::ErrSecretStore) || is(has.error(), settings::ErrSecretUnsupported)) {
      keyring = false;
      return false;
    }
    return mapError(has.error());
  };
  auto anthropic = stored(settings::kAnthropicKeyName);
  if (!anthropic) return anthropic.error();
  // Relies on the lookup above having run first: once that one found no keyring, this one is
  // skipped.
  auto openai = keyring ? stored(settings::kOpenAICompatibleKeyName) : Result<bool>(false);
  if (!openai) return openai.error();
  auto [loc, err] = (*state)->locate(r.context(), r, refresh);
  // Only an interrupted search fails the status. Other errors, such as a missing agent, are part
  // of the answer and leave `supported` false.
  if (err && (is(err, ErrCanceled) || is(err, ErrDeadlineExceeded))) return mapAIError(err, s.provider);
  bool supported = !err && loc.Supported;
  // A model of spaces alone counts as none.
  bool hasModel = !ai::trimSpace(s.model).empty();
  // Stays false for an empty or unknown provider. The API providers need a key and a model; the
  // agent needs a supported executable, but no model.
  bool configured = false;
  if (s.provider == "anthropic") configured = *anthropic && hasModel;
  if (s.provider == "openai-compatible") configured = *openai && hasModel;
  if (s.provider == "codex-cli") configured = !loc.Path.empty() && supported;

  json::Value v = json::Value::object();
  v["provider"] = s.provider;
  v["configured"] = configured;
  json::Value codex = json::Value::object();
  codex["found"] = !loc.Path.empty();
  codex["path"] = loc.Path;
  codex["version"] = loc.Version;
  codex["supported"] = supported;
  v["codex"] = std::move(codex);
  json::Value keys = json::Value::object();
  keys["anthropic"] = *anthropic;
  keys["openaiCompatible"] = *openai;
  v["hasKey"] = std::move(keys);
  v["keyring"] = keyring ? "available" : "unavailable";
  json::Value sends = json::Value::array(), notes = json::Value::array();
  bool known = s.provider == "anthropic" || s.provider == "openai-compatible" || s.provider == "codex-cli";
  if (known) {
    sends = json::Value::array({"aiSendsOriginalSentence", "aiSendsYourInput", "aiSendsMistakes", "aiSendsContext"});
    notes.push_back("aiNoteQuota");
    notes.push_back(s.provider == "codex-cli" ? "aiNoteCodexVersion" : "aiNoteAPIEndpoint");
  }
  v["sends"] = std::move(sends);
  v["notes"] = std::move(notes);
  return v;
}

ServiceObject AIObject(Runtime& r, AIObjectOptions options) {
  // The handlers copy this pointer, so the runtime must outlive the returned object.
  Runtime* rt = &r;
  auto attemptArg = [](const json::Value& a) -> Result<std::string> {
    if (Error e = args::expect(a, 1)) return e;
    return args::string(a[0]);
  };
  return {"AI",
          {
              {"Explain",
               [rt, attemptArg](const Context&, const json::Value& a) -> Result<json::Value> {
                 DV_ASSIGN_OR_RETURN(std::string id, attemptArg(a));
                 return aiExplain(*rt, id);
               }},
              {"Prompt",
               [rt, attemptArg](const Context&, const json::Value& a) -> Result<json::Value> {
                 DV_ASSIGN_OR_RETURN(std::string id, attemptArg(a));
                 DV_ASSIGN_OR_RETURN(std::string prompt, aiPrompt(*rt, id));
                 return json::Value(prompt);
               }},
              {"Status",
               [rt](const Context&, const json::Value& a) -> Result<json::Value> {
                 if (Error e = args::expect(a, 1)) return e;
                 // Checked before `get<bool>()`, so a number or string gives a public error.
                 if (!a[0].is_boolean()) return publicError("invalid.argument");
                 return aiStatus(*rt, a[0].get<bool>());
               }},
              {"TestProvider",
               [rt, options](const Context&, const json::Value& a) -> Result<json::Value> {
                 if (!a.is_array() || !a.empty()) return publicError("invalid.argument");
                 if (Error e = aiTestProvider(*rt, options.testTimeout)) return e;
                 // Success has no data to return, so it is a JSON null.
                 return json::Value(nullptr);
               }},
          }};
}

}  // namespace dovira::service
