// The `Settings` and `Toolchain` objects: the user's options, the AI keys, and the status of the
// external programs.
#include "service/settings_service.h"

#include <cctype>

#include "ai/apiprovider/apiprovider.h"
#include "service/errors.h"
#include "service/runtime.h"

namespace dovira::service {

namespace {

// The one answer to a bad argument in these objects; it does not tell the page which option or
// argument was refused.
Error invalid() { return publicError("invalid.argument"); }

// The options whose change counts as a change of the AI setup. settingsUpdate compares two of
// these, so an AI option missing here could change without the word meanings being invalidated or
// the AI state reset. Keys are not part of it; settingsSetSecret deals with those.
struct AISettings {
  std::string provider, model, baseURL, codexPath;
  bool legacy = false;
  bool operator==(const AISettings&) const = default;
};

AISettings aiSettings(const settings::Config& c) {
  return {c.aiProvider, c.aiModel, c.aiBaseURL, c.aiCodexPath, c.aiLegacyMaxTokens};
}

// Reads one option of the page's `Config`; false for an unknown name or a value of the wrong
// type. Integers must be written as integers.
bool setOption(settings::Config& c, const std::string& name, const json::Value& v) {
  auto str = [&](std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  // The number may already be written to `out` when the range test refuses it. That does no harm
  // because decodeConfig gives up the whole config on a false.
  auto integer = [&](int64_t& out) {
    if (v.is_number_integer()) {
      out = v.get<int64_t>();
      return !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX));
    }
    return false;
  };
  auto boolean = [&](bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  };
  // DecodeOptions takes JSON text, so the parsed value is written out again before it is handed
  // over.
  if (name == "translation") {
    auto opts = translate::DecodeOptions(v.dump());
    if (!opts) return false;
    c.translation = *opts;
    return true;
  }
  if (name == "dictionaryTargetLang") return str(c.dictionaryTargetLang);
  if (name == "dictionaryResultLimit") return integer(c.dictionaryResultLimit);
  if (name == "reviewLimit") return integer(c.reviewLimit);
  if (name == "newLimit") return integer(c.newLimit);
  if (name == "dayStartHour") return integer(c.dayStartHour);
  if (name == "contractions") return boolean(c.contractions);
  if (name == "numberEquivalence") return boolean(c.numberEquivalence);
  if (name == "britishAmericanEquivalence") return boolean(c.britishAmericanEquivalence);
  if (name == "defaultMode") return str(c.defaultMode);
  if (name == "padMs") return integer(c.padMs);
  // Takes whole numbers as well as fractions, so a page may send 1 for 1.0.
  if (name == "rate") {
    if (!v.is_number()) return false;
    c.rate = v.get<double>();
    return true;
  }
  if (name == "autoSlowDown") return boolean(c.autoSlowDown);
  if (name == "downloadVideo") return boolean(c.downloadVideo);
  if (name == "maxHeight") return integer(c.maxHeight);
  if (name == "audioDecoder") return str(c.audioDecoder);
  if (name == "aiProvider") return str(c.aiProvider);
  if (name == "aiModel") return str(c.aiModel);
  if (name == "aiBaseURL") return str(c.aiBaseURL);
  if (name == "aiLegacyMaxTokens") return boolean(c.aiLegacyMaxTokens);
  if (name == "aiCodexPath") return str(c.aiCodexPath);
  if (name == "asrModel") return str(c.asrModel);
  if (name == "asrUseGPU") return boolean(c.asrUseGPU);
  return false;
}

// Returns a view into the caller's text, which must outlive it; text of nothing but spaces gives
// an empty view. The casts matter because isspace is undefined for negative char values.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Lowers just `s`, so `prefix` must be given in lower case. "Translation.x" matches
// "translation.", which keeps a change of case from getting round the refusals below.
bool lowerStartsWith(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// A missing argument and one of the wrong type are refused alike; the size is tested before the
// element is touched.
Result<std::string> stringArg(const json::Value& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string()) return invalid();
  return args[i].get<std::string>();
}

// The codes that toolchainStatus may pass on to the page. A code the detector newly reports must
// be added here, or the status call fails.
const std::string_view kToolHints[] = {
    "",
    "toolchain.missing",
    "toolchain.outdated",
    "toolchain.unsupported",
    "toolchain.probe_failed",
    "toolchain.slow",
    "toolchain.not_executable",
    "toolchain.runtime_unknown",
    "toolchain.version_unknown",
    "toolchain.js_runtime_missing",
};

}  // namespace

// Starts from the defaults, not from the saved settings, so an option the page leaves out goes
// back to its default: {"rate": 1} alone would also reset reviewLimit. One unknown name or wrong
// type refuses everything. Ranges are not judged here; settingsUpdate calls Validate for that.
Result<settings::Config> decodeConfig(const json::Value& v) {
  if (!v.is_object()) return invalid();
  settings::Config c = settings::Defaults();
  for (const auto& [name, value] : v.items()) {
    if (!setOption(c, name, value)) return invalid();
  }
  return c;
}

// Checks come first, so a refused config changes nothing. The AI mutex is then held from the
// comparison to the reset, which keeps another update or a change of an AI key from coming in
// between.
Error settingsUpdate(Runtime& r, const settings::Config& next) {
  if (settings::Validate(next)) return invalid();
  if (next.aiProvider == "anthropic" || next.aiProvider == "openai-compatible") {
    // The provider's own rule: what it would refuse later must not be saved now.
    if (trimSpace(next.aiModel).empty() || apiprovider::CheckBaseURL(next.aiProvider, next.aiBaseURL)) return invalid();
  }
  std::lock_guard ai(r.aiMutex());
  bool aiChanged = !(aiSettings(r.settings().Get()) == aiSettings(next));
  // Done before the save, so results based on the old setup are already stale when the new one
  // takes effect. If the save then fails, the invalidation stands, but the AI state below is not
  // reset.
  if (aiChanged && r.wordMeaning()) r.wordMeaning()->invalidate("word_meaning.stale");
  if (Error e = r.settings().Update(next)) return mapError(e);
  if (aiChanged) r.aiState().reset();
  return {};
}

// Names starting with "translation." are refused in any mix of case. Of the others, just the two
// AI provider keys take the AI mutex and invalidate the word meanings.
Error settingsSetSecret(Runtime& r, const std::string& name, const std::string& value) {
  if (lowerStartsWith(name, "translation.")) return invalid();
  // Declared outside the branch and left empty, so that a lock taken inside it lasts until the
  // secret has been stored. A lock made within the branch would be released at its closing brace.
  std::unique_lock<std::mutex> ai;
  if (name == settings::kAnthropicKeyName || name == settings::kOpenAICompatibleKeyName) {
    ai = std::unique_lock(r.aiMutex());
    if (r.wordMeaning()) r.wordMeaning()->invalidate("word_meaning.stale");
  }
  return mapError(r.secrets().Set(name, value));
}

// Refuses the same names as settingsSetSecret. A failed lookup is returned as an error, so it
// cannot be mistaken for a key that is not set.
Result<bool> settingsHasSecret(Runtime& r, const std::string& name) {
  if (lowerStartsWith(name, "translation.")) return invalid();
  auto has = r.secrets().Has(name);
  if (!has) return mapError(has.error());
  return *has;
}

Result<json::Value> toolchainStatus(Runtime& r, const Context& ctx, bool refresh) {
  auto statuses = r.tools().Status(ctx, refresh);
  if (!statuses) return mapError(statuses.error());
  json::Value list = json::Value::array();
  for (const auto& s : *statuses) {
    bool known = false;
    // One unlisted code fails the whole call, not just the entry of that tool, so the page gets
    // either a complete list or an error.
    for (auto h : kToolHints) known = known || s.Code == h;
    if (!known) return invalid();
    json::Value o = json::Value::object();
    o["name"] = s.Name;
    o["found"] = s.Found;
    o["path"] = s.Path;
    o["version"] = s.Version;
    o["ok"] = s.OK;
    o["hint"] = s.Code;
    // The version an outdated tool must reach, so the page can say it.
    auto minimum = s.Params.find("minimum");
    // The member is written even when the status carries no minimum, as an empty string, so each
    // entry has the same members.
    o["minimum"] = minimum != s.Params.end() ? minimum->second : std::string();
    // A newer copy that the one found first hides, so the page can say why the version is old.
    o["newerPath"] = s.NewerPath;
    o["newerVersion"] = s.NewerVersion;
    list.push_back(std::move(o));
  }
  return list;
}

// The methods keep a plain pointer to the runtime, so the object and any copy of its functions
// must not be called after the runtime is gone.
ServiceObject SettingsObject(Runtime& r) {
  Runtime* rt = &r;
  return {"Settings",
          {
              {"Get",
               [rt](const Context&, const json::Value&) -> Result<json::Value> {
                 return settings::configJSON(rt->settings().Get());
               }},
              {"HasSecret",
               [rt](const Context&, const json::Value& args) -> Result<json::Value> {
                 DV_ASSIGN_OR_RETURN(auto name, stringArg(args, 0));
                 DV_ASSIGN_OR_RETURN(bool has, settingsHasSecret(*rt, name));
                 return json::Value(has);
               }},
              {"SetSecret",
               [rt](const Context&, const json::Value& args) -> Result<json::Value> {
                 DV_ASSIGN_OR_RETURN(auto name, stringArg(args, 0));
                 DV_ASSIGN_OR_RETURN(auto value, stringArg(args, 1));
                 // The error is kept aside so that `value` is wiped whether or not the store
                 // succeeded; returning it directly would skip the wipe.
                 Error e = settingsSetSecret(*rt, name, value);
                 credentials::wipe(value);
                 if (e) return e;
                 return json::Value();
               }},
              {"Update",
               [rt](const Context&, const json::Value& args) -> Result<json::Value> {
                 if (!args.is_array() || args.empty()) return invalid();
                 // Decoding checks names and types, and settingsUpdate then checks the values and
                 // saves. Arguments after the first are ignored.
                 DV_ASSIGN_OR_RETURN(auto config, decodeConfig(args[0]));
                 DV_RETURN_IF_ERROR(settingsUpdate(*rt, config));
                 return json::Value();
               }},
          }};
}

ServiceObject ToolchainObject(Runtime& r) {
  Runtime* rt = &r;
  return {"Toolchain",
          {{"Status", [rt](const Context& ctx, const json::Value& args) -> Result<json::Value> {
              // One optional argument: whether to probe again.
              bool refresh = false;
              // No argument and null both mean false, so [] and [null] act like [false]. Other
              // types are refused rather than converted: ["true"] is an invalid argument.
              if (args.is_array() && !args.empty() && !args[0].is_null()) {
                if (!args[0].is_boolean()) return invalid();
                refresh = args[0].get<bool>();
              }
              return toolchainStatus(*rt, ctx, refresh);
            }}}};
}

}  // namespace dovira::service
