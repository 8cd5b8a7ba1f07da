/*
 * Runs a command-line agent as a child process for one prompt and turns its event stream into an
 * answer, or into an error that carries only a short reason. New checks the settings and fixes the
 * environment; Complete sets one deadline, makes a private run folder and hands over to run. There
 * the agent's version is probed first, then its folders, links and model catalogue are laid out,
 * then the prompt is sent and parseCodex judges the output. Locate sends the same version probe to
 * find an installed agent. A Provider is not changed by its calls; what belongs to one run lives
 * in the run folder, which is removed on every way out.
 */
#include "ai/cliprovider/cliprovider.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "settings/settings.h"

namespace dovira::cliprovider {

// Without a cause the list is empty, so a walk along the error chain ends here and does not meet
// an empty error.
std::vector<dovira::Error> Error::unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

dovira::Error fail(std::string reason, dovira::Error cause) {
  return dovira::Error(std::make_shared<Error>(std::move(reason), std::move(cause)));
}

std::string reasonOf(const dovira::Error& err) {
  if (const auto* e = as<Error>(err)) return e->Reason;
  return {};
}

namespace {

// Unset and empty look the same to the caller. New calls getenv itself for CODEX_HOME because it
// has to tell the two apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "/opt/x/codex" gives "/opt/x". A path without a parent part gives "/", so the child's PATH
// cannot begin with an empty entry.
std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "/" : dir;
}

std::string trim(std::string_view s) { return std::string(ai::trimSpace(s)); }

// stat follows links, so a link to a regular file counts. A path that cannot be examined is simply
// false, not an error.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The run folder: made private in the temporary area, removed with everything in it (links are
// removed, never followed: they point at the user's sign-in files).
class RunFolder {
 public:
  // A TMPDIR that is unset or relative is replaced by /tmp. Success moves the object into the
  // result; every failure after mkdtemp leaves it to the destructor, which removes the new folder.
  static dovira::Result<RunFolder> make() {
    std::string base = env("TMPDIR");
    if (base.empty() || base[0] != '/') base = "/tmp";
    std::string tmpl = base + "/dovira-ai-cli-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return fail("io");
    RunFolder f;
    // Set before realpath can fail, so that the destructor still knows which folder to remove.
    // mkdtemp has already put the real name in place of the X letters.
    f.made_ = tmpl;
    char real[PATH_MAX];
    if (!::realpath(tmpl.c_str(), real)) return fail("io");
    // The resolved path is the one used from here on, so a TMPDIR that is itself a link does not
    // show up in the agent's arguments or folder.
    f.path_ = real;
    if (::chmod(f.path_.c_str(), 0700) != 0) return fail("io");
    return f;
  }
  // The source must end up empty: a moved-from string may keep its text, and its destructor would
  // then remove the folder that the new owner still uses.
  RunFolder(RunFolder&& o) noexcept : made_(std::move(o.made_)), path_(std::move(o.path_)) {
    o.made_.clear();
    o.path_.clear();
  }
  RunFolder(const RunFolder&) = delete;
  ~RunFolder() {
    // path_ is still empty when realpath failed, so the name from mkdtemp stands in. Both are
    // empty only in a moved-from object, or before a folder was made.
    std::string target = path_.empty() ? made_ : path_;
    if (target.empty()) return;
    std::filesystem::path p(target);
    auto parent = fs::Dir::open(p.parent_path().string());
    if (parent) parent->removeAll(p.filename().string());
  }
  const std::string& path() const { return path_; }

 private:
  RunFolder() = default;
  std::string made_, path_;
};

// Shared by run and Locate, so both judge an agent by the same question. Five seconds and 4096
// bytes for each stream are enough for one version line; run also sets the folder.
toolchain::Request probeRequest(const std::string& path, const std::map<std::string, std::string>& envs) {
  toolchain::Request req;
  req.Path = path;
  req.Args = {"--version"};
  req.Env = envs;
  req.Timeout = ProbeTimeout;
  req.MaxStdout = ProbeMaxOutput;
  req.MaxStderr = ProbeMaxOutput;
  return req;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which bytes from 0x80 up have where char is signed;
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The result has no slash at its end, so callers can append "/auth.json". Normalizing "/a/b//"
// gives "/a/b/", and the loop then makes it "/a/b"; the size test keeps a plain "/" whole.
dovira::Result<std::string> hostAuthHome() {
  std::string home = env("CODEX_HOME");
  if (home.empty()) {
    std::string user = env("HOME");
    if (user.empty()) return newError("invalid argument: no home folder");
    home = (std::filesystem::path(user) / ".codex").string();
  }
  std::filesystem::path p(home);
  if (!p.is_absolute()) return newError("invalid argument: the agent home is not absolute");
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The whole trimmed text has to match: "codex-cli 0.167.1" gives "0.167.1", while a suffix or a
// second line gives nothing. The pattern is compiled once, on first use.
std::optional<std::string> versionOf(std::string_view stdoutText) {
  static const RE2 pattern(R"(^codex-cli ([0-9]+\.[0-9]+\.[0-9]+)$)");
  std::string version;
  if (!RE2::FullMatch(trim(stdoutText), pattern, &version)) return std::nullopt;
  return version;
}

// Borrows the JSON writer, because its quoting and backslash escapes are also valid in a TOML
// basic string. Only DEL needs a further step.
std::string tomlString(std::string_view text) {
  auto w = json::write(json::Value(std::string(text)));
  std::string s = w ? *w : "\"\"";
  // TOML refuses a raw DEL; JSON leaves it as it is.
  std::string out;
  for (char c : s) {
    // Replacing single bytes is possible because UTF-8 uses only bytes from 0x80 up for its longer
    // characters, so 0x7f is never part of one.
    if (c == 0x7f) {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

// Describes exactly one model, whose slug is the name that codexArgs passes with --model. Shell
// and tool entries are disabled or empty here as well as in the arguments.
std::string modelCatalog(std::string_view model) {
  json::Value m = json::Value::object();
  m["apply_patch_tool_type"] = nullptr;
  m["default_verbosity"] = nullptr;
  m["description"] = nullptr;
  m["display_name"] = std::string(model);
  m["experimental_supported_tools"] = json::Value::array();
  m["model_messages"] = {{"instructions_template", "Answer a single text request using the supplied developer instructions."}};
  m["priority"] = 1;
  m["shell_type"] = "disabled";
  m["slug"] = std::string(model);
  m["support_verbosity"] = false;
  m["supported_in_api"] = true;
  m["supported_reasoning_levels"] = json::Value::array();
  m["tool_mode"] = "direct";
  json::Value trunc = json::Value::object();
  trunc["limit"] = 10000;
  trunc["mode"] = "bytes";
  m["truncation_policy"] = std::move(trunc);
  m["visibility"] = "list";
  json::Value v = json::Value::object();
  v["models"] = json::Value::array({std::move(m)});
  auto w = json::write(v);
  return w ? *w : std::string();
}

// Builds 12 fixed arguments, then a "-c" pair for each override and each disabled feature, then
// the closing "-". The tests address entries by position, so adding or moving one means changing
// the indexes there.
std::vector<std::string> codexArgs(const std::string& workDir, std::string_view model, std::string_view instructions) {
  std::vector<std::string> a = {"exec",           "--ignore-user-config", "--ignore-rules",
                                "--strict-config", "--ephemeral",          "--skip-git-repo-check",
                                "--sandbox",      "read-only",            "-C",
                                workDir,          "--json",               "--model=" + std::string(model)};
  // Must name the same file that run writes before it starts the agent.
  std::string catalog = workDir + "/model-catalog.json";
  // The right-hand sides are TOML text: strings have to pass through tomlString, while false, 0
  // and {} stand bare.
  const std::pair<std::string, std::string> overrides[] = {
      {"approval_policy", tomlString("never")},
      {"web_search", tomlString("disabled")},
      {"mcp_servers", "{}"},
      {"plugins._default.enabled", "false"},
      {"tools.update_plan.enabled", "false"},
      {"tools.experimental_request_user_input.enabled", "false"},
      {"analytics.enabled", "false"},
      {"project_doc_max_bytes", "0"},
      {"skills.include_instructions", "false"},
      {"skills.bundled.enabled", "false"},
      {"features.skip_host_skill_discovery", "true"},
      {"model_catalog_json", tomlString(catalog)},
      {"developer_instructions", tomlString(instructions)},
  };
  for (const auto& [k, v] : overrides) {
    a.push_back("-c");
    a.push_back(k + "=" + v);
  }
  for (const char* f : {"shell_tool", "apply_patch_freeform", "view_image", "code_mode", "code_mode_only", "js_repl",
                        "multi_agent", "multi_agent_v2", "apps", "hooks", "plugin_hooks", "plugins", "remote_plugin",
                        "browser_use", "computer_use", "image_generation", "request_permissions_tool",
                        "exec_permission_approvals", "token_budget", "current_time_reminder", "sleep_tool",
                        "tool_suggest", "tool_search", "search_tool", "deferred_executor", "send_message_to_user_async",
                        "memories", "goals", "standalone_web_search", "remote_models"}) {
    a.push_back("-c");
    a.push_back(std::string("features.") + f + "=false");
  }
  // Tells the agent to read its prompt from standard input, where run puts the data.
  a.push_back("-");
  return a;
}

// Judges only how the process ended. An exited process gives no error whatever its exit code, so
// callers must look at ExitCode themselves. Cancellation and timeout keep their cause for callers
// that test with is(); a kind without a branch here becomes "io".
dovira::Error runError(const toolchain::Result& r) {
  namespace k = toolchain::kind;
  if (r.Kind == k::Exited) return {};
  if (r.Kind == k::Cancelled) return fail("cancelled", ErrCanceled);
  if (r.Kind == k::TimedOut) return fail("timeout", ErrDeadlineExceeded);
  if (r.Kind == k::OutputLimit) return fail("output_limit");
  if (r.Kind == k::StartFailed) return fail("missing");
  if (r.Kind == k::RegistryFailed) return fail("registry_io");
  return fail("io");
}

// The text is only searched, never copied into the error. The first group with a match wins, so
// order matters: "401 Unauthorized: Not Logged In" fits two groups and gives "not_logged_in", not
// "auth".
dovira::Error diagnosticIssue(std::string_view text, std::string fallback) {
  std::string t = lower(text);
  struct Group {
    std::vector<std::string_view> phrases;
    std::string_view reason;
  };
  // Phrases must be in lower case, because they are compared with lowered text.
  static const std::vector<Group> groups = {
      {{"not logged in", "login required", "missing bearer or basic authentication"}, "not_logged_in"},
      {{"rate limit", "usage limit", "quota", "credit balance"}, "rate_limited"},
      {{"unauthorized", "authentication", "invalid api key", "401", "403"}, "auth"},
      {{"error sending request", "connection refused", "network error", "failed to connect"}, "network"},
  };
  for (const auto& g : groups) {
    for (auto p : g.phrases) {
      if (t.find(p) != std::string::npos) return fail(std::string(g.reason));
    }
  }
  return fail(std::move(fallback));
}

// Expects a process that exited, so runError comes first. Each line must be a JSON object with a
// non-empty type; unknown event types are passed over. Messages "A" and "B" followed by one
// "turn.completed" and exit code 0 give "B".
dovira::Result<std::string> parseCodex(const toolchain::Result& r) {
  std::string out = trim(r.Stdout);
  dovira::Error remembered;
  std::string answer;
  int turns = 0;
  size_t start = 0;
  // Runs at least once, so empty output is read as one empty line and refused as undecodable. The
  // trim above removed the last newline; a blank line in the middle is still refused.
  while (true) {
    size_t end = out.find('\n', start);
    std::string_view line(out.data() + start, (end == std::string::npos ? out.size() : end) - start);
    // Known phrases on standard error explain more than the broken line does, so they come first.
    // Without one, the reason is "exit" for a non-zero code, else "bad_response".
    auto undecodable = [&] { return diagnosticIssue(r.Stderr, r.ExitCode != 0 ? "exit" : "bad_response"); };
    auto v = json::read(line);
    if (!v || !v->is_object()) return undecodable();
    // A missing or null field is accepted and leaves the target empty; a field of another type
    // makes the whole line undecodable.
    auto text = [](const json::Value& o, std::string_view name, std::string* into) {
      const json::Value* f = json::field(o, name);
      if (!f || f->is_null()) return true;
      if (!f->is_string()) return false;
      *into = f->get<std::string>();
      return true;
    };
    std::string type, message, itemType, itemText;
    if (!text(*v, "type", &type) || !text(*v, "message", &message)) return undecodable();
    const json::Value* item = json::field(*v, "item");
    if (item && !item->is_null()) {
      if (!item->is_object() || !text(*item, "type", &itemType) || !text(*item, "text", &itemText)) {
        return undecodable();
      }
    }
    if (type.empty()) return undecodable();
    if (type == "error") {
      // Kept, not returned: the agent may go on after an error event. It counts only if the exit
      // code is non-zero, and a later one replaces it.
      remembered = diagnosticIssue(message, "exit");
    } else if (type == "turn.failed") {
      const json::Value* raw = json::field(*v, "error");
      // The error value is searched as raw JSON, so its shape does not matter.
      std::string rawText = raw ? raw->dump() : "";
      return diagnosticIssue(rawText + "\n" + r.Stderr, "exit");
    } else if (type == "item.started" || type == "item.completed") {
      if (itemType == "agent_message") {
        // The last completed message wins; a started one is only allowed, its text is not used.
        if (type == "item.completed") answer = itemText;
      } else if (itemType != "reasoning" && itemType != "error") {
        return fail("unexpected_tool");
      }
    } else if (type == "turn.completed") {
      ++turns;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A non-zero exit code outweighs an answer that was already collected.
  if (r.ExitCode != 0) return remembered ? remembered : diagnosticIssue(r.Stderr, "exit");
  // Exactly one finished turn and a non-blank answer are required. The answer keeps its outer
  // spaces; only the test trims.
  if (turns == 1 && !ai::trimSpace(answer).empty()) return answer;
  return fail("bad_response");
}

dovira::Result<std::shared_ptr<Provider>> New(std::string_view kind, std::string_view path, std::string_view model,
                                              std::chrono::milliseconds timeout, int64_t limit,
                                              std::shared_ptr<const toolchain::Executor> runner) {
  if (kind != KindCodex || path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
    return fail("invalid_config");
  }
  if (!model.empty() && !settings::ValidAIModel(model)) return fail("invalid_config");
  if (timeout.count() < 0 || limit < 0 || !runner) return fail("invalid_config");
  // Comes after the test for negative values and before the minimum: 0 becomes 1048576 and passes,
  // while 524287 is refused.
  if (limit == 0) limit = DefaultLimit;
  if (limit < MinLimit) return fail("invalid_config");
  auto home = hostAuthHome();
  if (!home) return fail("invalid_config");

  // The constructor is private and only this friend may call it, which rules out make_shared.
  std::shared_ptr<Provider> p(new Provider());
  p->path_ = std::string(path);
  p->model_ = model.empty() ? std::string(DefaultModel) : std::string(model);
  p->authHome_ = *home;
  p->timeout_ = timeout.count() == 0 ? std::chrono::milliseconds(DefaultTimeout) : timeout;
  p->limit_ = limit;
  // "/opt/a/codex" gives "/opt/a:/usr/bin:/bin", so programs beside the agent are found first.
  p->env_["PATH"] = folderOf(p->path_) + ":" + std::string(SystemPath);
  // Passed on as it was set, not cleaned. Only the version probe sees this value; run replaces it
  // for the prompt.
  if (const char* codexHome = std::getenv("CODEX_HOME")) p->env_["CODEX_HOME"] = codexHome;
  p->runner_ = std::move(runner);
  return p;
}

// Costs a full completion. Any non-blank answer passes; it is not compared with "OK".
dovira::Error Provider::Check(const Context& ctx) {
  auto r = Complete(ctx, ai::Prompt{"Reply with the single word OK.", "Connection check."});
  return r ? dovira::Error() : r.error();
}

// One deadline covers both the version probe and the prompt. A context that has already ended is
// answered before a folder is made or a process started.
dovira::Result<std::string> Provider::Complete(const Context& ctx, const ai::Prompt& p) {
  Context run = ctx.withTimeout(timeout_);
  if (run.done()) {
    return is(run.err(), ErrCanceled) ? fail("cancelled", ErrCanceled) : fail("timeout", ErrDeadlineExceeded);
  }
  auto folder = RunFolder::make();
  if (!folder) return folder.error();
  // The folder object outlives this call, so removal begins only after the agent's run has
  // returned.
  return this->run(run, folder->path(), p);
}

dovira::Result<std::string> Provider::run(const Context& ctx, const std::string& folder, const ai::Prompt& p) {
  // The version first: an agent we do not know is never given the prompt.
  toolchain::Request probe = probeRequest(path_, env_);
  probe.Dir = folder;
  toolchain::Result v = runner_->Run(ctx, probe);
  if (dovira::Error e = runError(v)) return e;
  if (v.ExitCode != 0) return diagnosticIssue(v.Stderr, "exit");
  // Compares the whole line, so "codex-cli 0.167.1 beta" is refused although its number is right.
  if (trim(v.Stdout) != SupportedVersionLine) return fail("unsupported_version");

  // invocation: the working folder and the agent home of this run.
  std::string work = folder + "/work", home = folder + "/codex-home";
  // Both names are new in a fresh folder, so a name that already exists counts as a failure too.
  if (::mkdir(work.c_str(), 0700) != 0 || ::mkdir(home.c_str(), 0700) != 0) return fail("io");
  std::string auth = authHome_ + "/auth.json";
  struct stat st {};
  // Follows links, so a sign-in file that is itself a link to a regular file is accepted.
  if (::stat(auth.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail("io");
    // A link needs no existing target, so the lock file is linked without looking for it first.
    if (::symlink(auth.c_str(), (home + "/auth.json").c_str()) != 0 ||
        ::symlink((authHome_ + "/auth.lock").c_str(), (home + "/auth.lock").c_str()) != 0) {
      return fail("io");
    }
  } else if (errno != ENOENT) {
    return fail("io");
  }
  // A copy, so the private home of this run does not leak into env_ and the next call.
  std::map<std::string, std::string> envs = env_;
  envs["CODEX_HOME"] = home;

  if (fs::writeFileAtomic(work + "/model-catalog.json", modelCatalog(model_), 0600)) return fail("io");
  toolchain::Request req;
  req.Path = path_;
  req.Args = codexArgs(work, model_, p.System);
  req.Stdin = p.Data;
  req.Dir = work;
  req.Env = std::move(envs);
  req.Timeout = timeout_;
  req.MaxStdout = limit_;
  req.MaxStderr = limit_;
  toolchain::Result r = runner_->Run(ctx, req);
  if (dovira::Error e = runError(r)) return e;
  return parseCodex(r);
}

std::pair<Location, dovira::Error> Locate(const Context& ctx, std::string_view kind,
                                          const std::vector<std::string>& folders,
                                          std::shared_ptr<const toolchain::Executor> runner) {
  // From here on kind is "codex", so it can also serve as the file name to look for.
  if (kind != KindCodex) return {{}, fail("invalid_config")};
  std::vector<std::string> dirs = folders;
  if (dirs.empty()) {
    std::string path = env("PATH");
    size_t start = 0;
    // The <= keeps the part after a last colon: "/a:" gives "/a" and "", and an empty PATH gives
    // one empty entry. The loop below skips such entries.
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      dirs.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    dirs.push_back("/usr/local/bin");
    dirs.push_back("/usr/bin");
    if (std::string home = env("HOME"); !home.empty()) dirs.push_back(home + "/.local/bin");
  }
  for (const auto& d : dirs) {
    if (d.empty() || d[0] != '/') continue;
    std::string candidate = (std::filesystem::path(d) / kind).string();
    if (!regularFile(candidate)) continue;
    // Supplies the same environment that a real run gives its probe. It also refuses a null
    // runner, so the runner is set when it is used below.
    auto p = New(KindCodex, candidate, "", std::chrono::milliseconds(0), 0, runner);
    if (!p) return {{}, p.error()};
    Location loc{candidate, "", false};
    toolchain::Result r = runner->Run(ctx, probeRequest(candidate, (*p)->env()));
    if (dovira::Error e = runError(r)) return {loc, e};
    if (r.ExitCode != 0) return {loc, fail("exit")};
    auto version = versionOf(r.Stdout);
    if (!version) return {loc, fail("bad_response")};
    loc.Version = *version;
    // Another version is not an error here: "0.160.0" comes back with Supported false and an empty
    // error.
    loc.Supported = trim(r.Stdout) == SupportedVersionLine;
    return {loc, {}};
  }
  return {{}, fail("missing")};
}

}  // namespace dovira::cliprovider
