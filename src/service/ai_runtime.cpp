/*
 * Builds and runs the AI side of a runtime. currentAI turns the settings into a state holding a
 * provider, an explainer and a codex search, and reuses it until those settings change. Calls go
 * through wrapping providers: the outermost holds the runtime and its work gate, an inner one
 * checks the key or resolves the agent. These objects keep weak references to the runtime and take
 * a strong one per call, so they never keep it alive while idle. mapAIError turns whatever fails
 * into a public error.
 */
#include "service/ai_runtime.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "apperr/apperr.h"
#include "locales/locales.h"
#include "service/errors.h"
#include "service/runtime.h"
#include "store/aicache.h"

namespace dovira::service {

namespace {

// Given to the explainer as its time limit.
constexpr std::chrono::seconds kExplainTimeout{60};

// The runtime as an engine thread may hold it. The engine's threads must never drop the last
// reference: the runtime's end ends the engine, which waits for those very threads. The
// reference is therefore let go on a short thread of its own.
class RuntimeRef {
 public:
  // The reference is empty once the runtime has ended, so callers test it before using it.
  explicit RuntimeRef(const std::weak_ptr<Runtime>& w) : r_(w.lock()) {}
  RuntimeRef(const RuntimeRef&) = delete;
  RuntimeRef& operator=(const RuntimeRef&) = delete;
  ~RuntimeRef() {
    if (r_) std::thread([r = std::move(r_)]() mutable { r.reset(); }).detach();
  }
  explicit operator bool() const { return r_ != nullptr; }
  Runtime& operator*() const { return *r_; }
  Runtime* operator->() const { return r_.get(); }

 private:
  std::shared_ptr<Runtime> r_;
};

// The agent's version check is a tool check: it takes the detector's limit for checks, which
// the tests and the test mode raise above what a script's start on a busy machine can need.
class agentRunner final : public toolchain::Executor {
 public:
  agentRunner(std::shared_ptr<toolchain::ProcessRegistry> registry, std::chrono::milliseconds checkLimit)
      : real_(std::move(registry)), checkLimit_(checkLimit) {}
  toolchain::Result Run(const Context& ctx, const toolchain::Request& req) const override {
    // Matches just the exact argument list; other requests, such as real prompts, keep their own
    // timeout.
    if (req.Args != std::vector<std::string>{"--version"}) return real_.Run(ctx, req);
    toolchain::Request check = req;
    check.Timeout = checkLimit_;
    return real_.Run(ctx, check);
  }

 private:
  toolchain::Runner real_;
  std::chrono::milliseconds checkLimit_;
};

// Each call makes a new executor, but all share the runtime's process registry, so their processes
// are tracked in one place.
std::shared_ptr<const toolchain::Executor> runnerOf(Runtime& r) {
  return std::make_shared<agentRunner>(r.processes(), r.tools().CheckLimit(cliprovider::ProbeTimeout));
}

// Takes the work gate for each call: shutdown waits for running calls, and none starts after it.
// A running call also ends when shutdown begins, so that quitting never waits for a slow model.
class lifetimeAIProvider final : public ai::AIProvider {
 public:
  lifetimeAIProvider(std::shared_ptr<ai::AIProvider> inner, std::weak_ptr<Runtime> r)
      : inner_(std::move(inner)), r_(std::move(r)) {}
  Result<std::string> Complete(const Context& ctx, const ai::Prompt& p) override {
    // Declared before the work on purpose: locals end in reverse order, so the gate, which belongs
    // to the runtime, is released while the runtime is still held.
    RuntimeRef r(r_);
    if (!r) return ErrCanceled;
    DV_ASSIGN_OR_RETURN(AIWork work, beginAIWork(*r, ctx));
    // A child context, so shutdown can cancel this call without cancelling the caller's own
    // context.
    Context call = ctx.withCancel();
    auto stop = r->context().onDone([call] { call.cancel(); });
    return inner_->Complete(call, p);
  }
  Error Check(const Context& ctx) override {
    RuntimeRef r(r_);
    if (!r) return ErrCanceled;
    auto work = beginAIWork(*r, ctx);
    if (!work) return work.error();
    Context call = ctx.withCancel();
    auto stop = r->context().onDone([call] { call.cancel(); });
    return inner_->Check(call);
  }
  std::string ID() const override { return inner_->ID(); }

 private:
  std::shared_ptr<ai::AIProvider> inner_;
  std::weak_ptr<Runtime> r_;
};

// Asks the credential store whether the key exists before the inner provider reads it, so that
// "no key" is told apart from everything the request could fail with.
class keyCheckedProvider final : public ai::AIProvider {
 public:
  keyCheckedProvider(std::shared_ptr<ai::AIProvider> inner, settings::Secrets secrets, std::string name)
      : inner_(std::move(inner)), secrets_(std::move(secrets)), name_(std::move(name)) {}
  Result<std::string> Complete(const Context& ctx, const ai::Prompt& p) override {
    if (Error e = ready(ctx)) return e;
    return inner_->Complete(ctx, p);
  }
  Error Check(const Context& ctx) override {
    if (Error e = ready(ctx)) return e;
    return inner_->Check(ctx);
  }
  std::string ID() const override { return inner_->ID(); }

 private:
  Error ready(const Context& ctx) const {
    if (ctx.done()) return ctx.err();
    auto has = secrets_.Has(name_);
    // Looked at again because the store may take time: a call cancelled meanwhile reports the
    // cancellation and not "key_read" or "not_configured".
    if (ctx.done()) return ctx.err();
    if (!has) return apiprovider::fail("key_read");
    if (!*has) return apiprovider::fail("not_configured");
    return {};
  }
  std::shared_ptr<ai::AIProvider> inner_;
  settings::Secrets secrets_;
  std::string name_;
};

}  // namespace

// The remembered result of looking for the codex program, shared by the state and its codex
// provider, so that a search made for one serves the other.
struct AIRuntimeState::Search {
  // Held during the whole search: callers that arrive meanwhile wait and then use its result
  // instead of starting their own.
  std::mutex mu;
  // Set after failed searches too, so "missing" is remembered as well until a caller asks for a
  // refresh.
  bool located = false;
  cliprovider::Location location;
  Error err;
  // Written once by currentAI, before the state is handed out; when set, that one path is probed
  // and no folders are searched.
  std::string codexPath;

  std::pair<cliprovider::Location, Error> locate(const Context& ctx, Runtime& r, bool refresh) {
    std::lock_guard lock(mu);
    if (ctx.done()) return {{}, ctx.err()};
    if (located && !refresh) return {location, err};
    std::pair<cliprovider::Location, Error> found =
        codexPath.empty() ? search(ctx, r) : probeCodexPath(r, ctx, codexPath);
    // A search cut short says nothing about the program, so it is returned but not remembered, and
    // the next call searches again.
    if (ctx.done()) return {found.first, ctx.err()};
    location = found.first;
    err = found.second;
    located = true;
    return found;
  }

  static std::pair<cliprovider::Location, Error> search(const Context& ctx, Runtime& r) {
    // No list at all means the default folders; a list that is present but empty has to mean
    // "nowhere".
    const auto& dirs = r.TEST_agentDirs();
    // An empty list means the default folders to `Locate`.
    if (dirs && dirs->empty()) return {{}, cliprovider::fail("missing")};
    return cliprovider::Locate(ctx, cliprovider::KindCodex, dirs ? *dirs : std::vector<std::string>{}, runnerOf(r));
  }
};

namespace {

// The agent is resolved per call: the configured path, or where the state's search found it.
class codexAIProvider final : public ai::AIProvider {
 public:
  codexAIProvider(std::weak_ptr<Runtime> r, std::shared_ptr<AIRuntimeState::Search> search, AISettings settings)
      : r_(std::move(r)), search_(std::move(search)), settings_(std::move(settings)) {}
  Result<std::string> Complete(const Context& ctx, const ai::Prompt& p) override {
    DV_ASSIGN_OR_RETURN(auto agent, resolve(ctx));
    return agent->Complete(ctx, p);
  }
  Error Check(const Context& ctx) override {
    auto agent = resolve(ctx);
    if (!agent) return agent.error();
    return (*agent)->Check(ctx);
  }
  // Built from the settings alone, without looking for the program, since currentAI reads it while
  // it builds the state.
  std::string ID() const override {
    return "codex-cli:" + (settings_.model.empty() ? std::string(cliprovider::DefaultModel) : settings_.model);
  }

 private:
  Result<std::shared_ptr<cliprovider::Provider>> resolve(const Context& ctx) {
    RuntimeRef r(r_);
    if (!r) return ErrCanceled;
    std::string path = settings_.codexPath;
    // A configured path goes straight to the provider without a probe here; otherwise the
    // remembered search result is used, and its error, if any, ends the call.
    if (path.empty()) {
      auto [loc, err] = search_->locate(ctx, *r, false);
      if (err) return err;
      path = loc.Path;
    }
    // An agent found but not supported is still used: its own version check refuses it.
    return cliprovider::New(cliprovider::KindCodex, path, settings_.model, std::chrono::milliseconds(0), 0,
                            runnerOf(*r));
  }
  std::weak_ptr<Runtime> r_;
  std::shared_ptr<AIRuntimeState::Search> search_;
  AISettings settings_;
};

// Each read and write takes the work gate for itself, so the runtime's store is not touched by a
// call that begins after shutdown, and a runtime that is gone gives ErrCanceled.
class lifetimeAICache final : public ai::Cache {
 public:
  explicit lifetimeAICache(std::weak_ptr<Runtime> r) : r_(std::move(r)) {}
  Result<store::AICache> GetAICache(const Context& ctx, const std::string& key) override {
    RuntimeRef r(r_);
    if (!r) return ErrCanceled;
    DV_ASSIGN_OR_RETURN(AIWork work, beginAIWork(*r, ctx));
    return store::GetAICache(ctx, r->store(), key);
  }
  Error PutAICache(const Context& ctx, const store::AICache& row) override {
    RuntimeRef r(r_);
    if (!r) return ErrCanceled;
    auto work = beginAIWork(*r, ctx);
    if (!work) return work.error();
    return store::PutAICache(ctx, r->store(), row);
  }

 private:
  std::weak_ptr<Runtime> r_;
};

// Searches the nodes of the error, not just the outermost, so a timeout still counts after other
// code has wrapped it.
bool reportsTimeout(const Error& err) {
  return detail::findNode(
             err,
             [](const ErrorNode* n, const void*) {
               auto* t = dynamic_cast<const ai::TimeoutReporter*>(n);
               return t != nullptr && t->isTimeout();
             },
             nullptr) != nullptr;
}

// stat follows symbolic links, so a link to a program counts, while a folder or a dangling link
// does not.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// currentAI compares this selection to decide whether to rebuild, so a setting that affects the
// provider must be part of it; otherwise a change would leave the old state in use.
AISettings aiSettingsOf(const settings::Config& c) {
  return {c.aiProvider, c.aiModel, c.aiBaseURL, c.aiCodexPath, c.aiLegacyMaxTokens};
}

AIWork::~AIWork() {
  if (gate_) gate_->unlock_shared();
}

// Takes the gate first and checks for shutdown afterwards; the other way round, shutdown could
// begin between the check and the lock. The AIWork owns the lock from the next line on, so the
// early returns release it too.
Result<AIWork> beginAIWork(Runtime& r, const Context& ctx) {
  r.aiWorkGate().lock_shared();
  AIWork work(&r.aiWorkGate());
  if (r.context().done()) return r.context().err();
  if (ctx.done()) return ctx.err();
  return work;
}

Result<std::shared_ptr<apiprovider::Provider>> apiProvider(Runtime& r, const settings::Config& c) {
  bool openai = c.aiProvider == apiprovider::KindOpenAICompatible;
  // The legacy token setting is passed on for the OpenAI-compatible kind alone; for other kinds it
  // is false whatever the settings say.
  return apiprovider::New(c.aiProvider, c.aiBaseURL, c.aiModel, apiprovider::keysFrom(r.aiKeys()), 0,
                          openai && c.aiLegacyMaxTokens);
}

Result<std::shared_ptr<AIRuntimeState>> currentAI(Runtime& r) {
  // Held until the new state is stored, so callers arriving together after a change get one state
  // and not one each.
  std::lock_guard lock(r.aiMutex());
  settings::Config config = r.settings().Get();
  AISettings s = aiSettingsOf(config);
  if (auto existing = std::static_pointer_cast<AIRuntimeState>(r.aiState()); existing && existing->settings == s) {
    return existing;
  }
  auto state = std::make_shared<AIRuntimeState>();
  state->settings = s;
  state->search_ = std::make_shared<AIRuntimeState::Search>();
  state->search_->codexPath = s.codexPath;
  bool http = s.provider == apiprovider::KindAnthropic || s.provider == apiprovider::KindOpenAICompatible;
  // The runtime stores the state, so a strong reference from the state back to it would form a
  // cycle and neither would be freed.
  std::weak_ptr<Runtime> weak = r.weak_from_this();
  std::shared_ptr<ai::AIProvider> provider;
  // Without a provider, or with an HTTP provider whose model is blank, the state is still built,
  // with a null provider and an empty ID. codex-cli may go without a model, as it has a default.
  if (!s.provider.empty() && !(http && ai::trimSpace(s.model).empty())) {
    if (s.provider == "codex-cli") {
      provider = std::make_shared<codexAIProvider>(weak, state->search_, s);
    } else {
      // A failure returns before the new state is stored, so the earlier one stays in place and
      // the next call tries again.
      DV_ASSIGN_OR_RETURN(auto api, apiProvider(r, config));
      provider = api;
      if (http) {
        std::string name(s.provider == apiprovider::KindAnthropic ? settings::kAnthropicKeyName
                                                                  : settings::kOpenAICompatibleKeyName);
        provider = std::make_shared<keyCheckedProvider>(provider, r.secrets(), name);
      }
    }
    // Wrapped last so that it is outermost: the key check and the search for the agent then also
    // run under the gate and end at shutdown.
    provider = std::make_shared<lifetimeAIProvider>(provider, weak);
  }
  state->provider = provider;
  state->providerID = provider ? provider->ID() : std::string();
  ai::Config cfg;
  cfg.provider = provider;
  cfg.ProviderID = state->providerID;
  cfg.cache = std::make_shared<lifetimeAICache>(weak);
  cfg.Timeout = kExplainTimeout;
  cfg.Now = &r.clock();
  state->explainer = std::make_shared<ai::Explainer>(std::move(cfg));
  // Replaces the old state; callers that still hold it by shared pointer can finish with it.
  r.aiState() = state;
  return state;
}

std::pair<cliprovider::Location, Error> AIRuntimeState::locate(const Context& ctx, Runtime& r, bool refresh) {
  return search_->locate(ctx, r, refresh);
}

// Runs the program with --version and reports its path, version and support. Once the file exists,
// the location carries its path even when the run fails, so a caller can still tell which program
// was tried.
std::pair<cliprovider::Location, Error> probeCodexPath(Runtime& r, const Context& ctx, const std::string& path) {
  // A configured path with no program behind it found nothing, as the search would say.
  if (path.empty() || path[0] != '/' || !regularFile(path)) return {{}, cliprovider::fail("missing")};
  cliprovider::Location loc{path, "", false};
  std::string folder = std::filesystem::path(path).parent_path().string();
  toolchain::Request req;
  req.Path = path;
  req.Args = {"--version"};
  // The program's own folder comes first: /opt/x/codex runs with /opt/x ahead of the system path,
  // so helpers beside it are found before others of the same name.
  req.Env = {{"PATH", (folder.empty() ? "/" : folder) + ":" + std::string(cliprovider::SystemPath)}};
  req.Timeout = cliprovider::ProbeTimeout;
  req.MaxStdout = cliprovider::ProbeMaxOutput;
  req.MaxStderr = cliprovider::ProbeMaxOutput;
  toolchain::Result res = runnerOf(r)->Run(ctx, req);
  // Cancellation and timeout keep their general errors, so mapAIError can report a slow probe as
  // "ai.timeout" and not as a bad response.
  if (res.Kind == toolchain::kind::Cancelled) return {loc, ErrCanceled};
  if (res.Kind == toolchain::kind::TimedOut) return {loc, ErrDeadlineExceeded};
  if (res.Kind == toolchain::kind::Exited && res.ExitCode == 0) {
    if (auto v = cliprovider::versionOf(res.Stdout)) {
      loc.Version = *v;
      // Another version is not an error here: Supported is false and the caller decides.
      loc.Supported = *v == cliprovider::SupportedVersion;
      return {loc, {}};
    }
  }
  // Reached by a non-zero exit, by output without a readable version and by the other ways a run
  // can end.
  return {loc, cliprovider::fail("bad_response")};
}

// The order matters: timeouts come first, whatever wraps them; then an ai::Error with a code of
// its own; and "ai.failed" falls through, since the reason below it may say more. The API
// provider's reason is tried before the command-line one.
Error mapAIError(const Error& err, std::string_view providerSetting) {
  if (!err) return {};
  if (is(err, ErrDeadlineExceeded) || reportsTimeout(err)) return publicError("ai.timeout");
  if (const auto* e = as<ai::Error>(err); e && e->Code != "ai.failed") return publicError(e->Code);
  std::string reason = apiprovider::reasonOf(err);
  if (reason.empty()) reason = cliprovider::reasonOf(err);
  // Kept out of the table because the message depends on the provider in the settings, though the
  // code "ai.auth" is the same.
  if (reason == "auth") {
    if (providerSetting == apiprovider::KindAnthropic) return apperr::New("ai.auth", locales::ErrorAiAuthAnthropic());
    return publicError("ai.auth");
  }
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"missing", "ai.cli_missing"},
      {"network", "ai.network"},
      {"refused", "ai.refused"},
      {"truncated", "ai.truncated"},
      {"rate_limited", "ai.rate_limited"},
      {"not_logged_in", "ai.not_logged_in"},
      {"not_configured", "ai.not_configured"},
      {"unsupported_version", "ai.cli_unsupported_version"},
  };
  for (const auto& [from, to] : kTable) {
    if (reason == from) return publicError(to);
  }
  // Reasons not in the table, such as "key_read" and "bad_response", end here.
  return publicError("ai.failed");
}

}  // namespace dovira::service
