/*
 * Turns the settings document into checked values and back, and keeps a copy in memory in step
 * with the file. Reading goes from readBytes through decodeDocument, which splits the top level,
 * decodes member by member and ends in validate. Writing goes from encodeDocument to atomicWrite,
 * which swaps a complete temporary file into place. Both changing methods of Store hold the
 * exclusive lock while they read the file again, merge in their half and write; only then do they
 * assign config_ and profiles_, which the getters copy under a shared lock. An Error converts to
 * true on failure.
 */
#include "settings/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "datapack/datapack.h"

namespace dovira::settings {

namespace {

using Json = nlohmann::json;

// The document's top-level names: the profiles, the version and the options in file order.
constexpr std::string_view kProfilesKey = "translationProfiles";
constexpr std::string_view kVersionKey = "version";
// A new option needs an entry here, a branch in setOption and a line in configJSON. If it were
// written by configJSON but absent here, the store would refuse its own file with ErrUnknownField.
// The order in the file comes from configJSON, not from this list.
constexpr std::string_view kConfigKeys[] = {
    "translation", "dictionaryTargetLang", "dictionaryResultLimit", "reviewLimit", "newLimit",
    "dayStartHour", "contractions", "numberEquivalence", "britishAmericanEquivalence",
    "defaultMode", "padMs", "rate", "autoSlowDown", "downloadVideo", "maxHeight", "audioDecoder",
    "aiProvider", "aiModel", "aiBaseURL", "aiLegacyMaxTokens", "aiCodexPath", "asrModel",
    "asrUseGPU"};

// The match is exact, case included, so "Rate" is unknown although "rate" is an option.
bool knownKey(std::string_view name) {
  if (name == kProfilesKey || name == kVersionKey) return true;
  for (auto k : kConfigKeys) {
    if (k == name) return true;
  }
  return false;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (v == o) return true;
  }
  return false;
}

// Strips just the four characters JSON counts as white space, so decodeDocument can compare a
// member's raw text, such as " 3 " or "null", without parsing it.
std::string_view trimJSONSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// nlohmann reports bad input by throwing; every exception becomes an empty result here, so none
// leaves decodeDocument by this way.
std::optional<Json> parseRaw(std::string_view raw) {
  try {
    return Json::parse(raw.begin(), raw.end());
  } catch (...) {
    return std::nullopt;
  }
}

// nlohmann holds a non-negative integer literal as unsigned, and is_number_integer is true for
// that as well, so the unsigned case must come first. 9223372036854775807 passes;
// 9223372036854775808 is refused instead of wrapping to a negative number. A literal with a
// fraction, such as 4.0, is a float and fails both tests.
bool getInt(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

// Integers count as numbers too, so "rate":1 reads as 1.0. This matters because encodeDocument
// writes an integral rate without a fraction.
bool getDouble(const Json& v, double& out) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  if (!std::isfinite(d)) return false;  // beyond the range of a double
  out = d;
  return true;
}

bool getString(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool getBool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

enum class Kind { String, Int, Bool };
struct Field {
  std::string_view name;
  Kind kind;
};

// The type check of a plain decode of a nested object: members are matched to fields without
// regard to case, nulls and unknown members pass (the strict pass that follows refuses them);
// a value of the wrong type fails.
bool plainTypesMatch(const Json& obj, std::initializer_list<Field> fields) {
  if (!obj.is_object()) return false;
  for (const auto& [name, value] : obj.items()) {
    if (value.is_null()) continue;
    // The loop goes on after a match that passes, and a name that matches no field leaves it
    // without a verdict.
    for (const auto& f : fields) {
      if (!json::equalFold(name, f.name)) continue;
      int64_t i;
      // getInt is called for its verdict alone, type and range together; the number put in i is
      // dropped.
      bool ok = f.kind == Kind::String ? value.is_string()
                : f.kind == Kind::Bool ? value.is_boolean()
                                       : getInt(value, i);
      if (!ok) return false;
    }
  }
  return true;
}

// These tables only feed plainTypesMatch. A field missing from them would skip the type check, and
// a refusal by the strict decoder is reported as ErrInvalidArgument, not ErrCorrupt.
const std::initializer_list<Field> kOptionFields = {{"profileId", Kind::String},
                                                     {"targetLang", Kind::String},
                                                     {"autoAfterCheck", Kind::Bool},
                                                     {"sendContext", Kind::Bool}};
const std::initializer_list<Field> kProfileFields = {
    {"id", Kind::String},   {"revision", Kind::Int},       {"name", Kind::String},
    {"kind", Kind::String}, {"endpointPreset", Kind::String}, {"endpoint", Kind::String},
    {"model", Kind::String}};

// Sets the option `name` from its JSON value; false for a value of the wrong type.
bool setOption(Config& c, std::string_view name, const Json& v) {
  // Each getter writes to its field only when the type fits, so a refused value leaves the default
  // in place. Ranges are left to validate. "translation" has no branch because decodeDocument
  // handles it before calling here.
  if (name == "dictionaryTargetLang") return getString(v, c.dictionaryTargetLang);
  if (name == "dictionaryResultLimit") return getInt(v, c.dictionaryResultLimit);
  if (name == "reviewLimit") return getInt(v, c.reviewLimit);
  if (name == "newLimit") return getInt(v, c.newLimit);
  if (name == "dayStartHour") return getInt(v, c.dayStartHour);
  if (name == "contractions") return getBool(v, c.contractions);
  if (name == "numberEquivalence") return getBool(v, c.numberEquivalence);
  if (name == "britishAmericanEquivalence") return getBool(v, c.britishAmericanEquivalence);
  if (name == "defaultMode") return getString(v, c.defaultMode);
  if (name == "padMs") return getInt(v, c.padMs);
  if (name == "rate") return getDouble(v, c.rate);
  if (name == "autoSlowDown") return getBool(v, c.autoSlowDown);
  if (name == "downloadVideo") return getBool(v, c.downloadVideo);
  if (name == "maxHeight") return getInt(v, c.maxHeight);
  if (name == "audioDecoder") return getString(v, c.audioDecoder);
  if (name == "aiProvider") return getString(v, c.aiProvider);
  if (name == "aiModel") return getString(v, c.aiModel);
  if (name == "aiBaseURL") return getString(v, c.aiBaseURL);
  if (name == "aiLegacyMaxTokens") return getBool(v, c.aiLegacyMaxTokens);
  if (name == "aiCodexPath") return getString(v, c.aiCodexPath);
  if (name == "asrModel") return getString(v, c.asrModel);
  if (name == "asrUseGPU") return getBool(v, c.asrUseGPU);
  return false;
}

// ---- Files --------------------------------------------------------------------------------

std::string filePath(const std::string& dir) { return dir + "/" + std::string(kFileName); }

// The bytes of "config.json", nothing when it does not exist.
Result<std::optional<std::string>> readBytes(const std::string& dir) {
  std::string path = filePath(dir);
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link fails the regular-file test below instead
  // of being followed. Only ENOENT means "no file yet"; if the data directory is itself a plain
  // file, the errno is ENOTDIR and the result is ErrIO.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return ErrIO;
  }
  if (!S_ISREG(st.st_mode)) return ErrIO;
  // No blocking open even if the entry changed into a pipe since the check.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrIO;
  std::string data;
  Error err;
  // Checks again on the open descriptor, because the path may name a different entry than it did
  // at the lstat.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = ErrIO;
  } else {
    // Reads up to one byte past the limit rather than relying on the size from fstat. A file of
    // 1048576 bytes stops at got == 1048576 and is accepted; one byte more makes got equal limit,
    // which is ErrTooLarge.
    constexpr size_t limit = kMaxFileBytes + 1;
    data.resize(limit);
    size_t got = 0;
    while (got < limit) {
      ssize_t n = read(fd, data.data() + got, limit - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = ErrIO;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // Drops the part of the buffer that was not filled; without it the text would end in zero
    // bytes and fail to parse.
    data.resize(got);
    if (!err && got == limit) err = ErrTooLarge;
  }
  close(fd);
  if (err) return err;
  return std::optional<std::string>(std::move(data));
}

// Creates `dir` and its missing parents with mode 0700, and makes sure it is a real directory
// (not a link) that only its owner can enter.
Error ensureDir(const std::string& dir) {
  // Starts at 1 so that a leading slash does not yield an empty prefix. For "/a/b" the loop calls
  // mkdir on "/a" at pos 2 and on "/a/b" at pos 4.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    // EEXIST is also what mkdir gives for a plain file or a link of that name, so the last
    // component still needs the lstat below.
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return ErrIO;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ErrIO;
  // mkdir's mode applies only to directories created just now; this also tightens a data directory
  // that was there before. Existing parents keep their modes.
  if (chmod(dir.c_str(), 0700) != 0) return ErrIO;
  return {};
}

// The temporary file is made in the target directory because rename can replace a file atomically
// only within one file system. Until the rename, config.json is untouched, so a failure at any
// earlier step leaves the old document whole.
Error atomicWrite(FileOps& ops, const std::string& dir, std::string_view bytes) {
  DV_RETURN_IF_ERROR(ensureDir(dir));
  auto temp = ops.createTemp(dir, ".config-", ".tmp");
  if (!temp) return ErrIO;
  int fd = temp->fd;
  const std::string path = temp->path;
  // Shared exit for failures after the temporary file exists: it closes the descriptor if still
  // open and removes the file, so no ".config-" entry is left behind.
  auto fail = [&]() -> Error {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    return ErrIO;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure too; otherwise the loop could spin without
    // progress.
    if (n <= 0) return fail();
    done += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the rename does, or a crash could leave the final name
  // on an empty or partial file.
  if (fsync(fd) != 0) return fail();
  int closed = close(fd);
  // The number is given up whatever close returned. If fail closed it a second time, it could hit
  // a descriptor another thread has opened in the meantime.
  fd = -1;
  if (closed != 0) return fail();
  // Whatever error the rename operation returns, the caller sees ErrIO from fail.
  if (ops.rename(path, filePath(dir))) return fail();
  // The new file is in place; making its name durable is best effort, since reporting a
  // failure now would leave memory behind a file that has already changed.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

// The program's classic JSON settings escape these inside strings, and the settings document
// follows them apart from its indentation; outside strings they cannot occur, so replacing them
// in the whole text is safe.
std::string escapeLikeClassic(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8. Skipping two here plus the
      // loop's own step passes over the three bytes.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The document's layout: two-space indentation, one member or element a line, as nlohmann's
// indented dump; numbers as the classic writer writes them (an integral float as an integer).
// Strings that are not UTF-8 are refused rather than silently altered: false.
bool writeIndented(const json::Value& v, int depth, std::string& out) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  auto scalar = [&](const json::Value& x) {
    try {
      // Compact form with non-ASCII text left as it is; the strict handler throws on invalid
      // UTF-8, which becomes false below. Text already added to out stays there, so a caller must
      // discard it after a failure.
      out += x.dump(-1, ' ', false, json::Value::error_handler_t::strict);
      return true;
    } catch (...) {
      return false;
    }
  };
  if (v.is_object() || v.is_array()) {
    bool object = v.is_object();
    if (v.empty()) {
      out += object ? "{}" : "[]";
      return true;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      if (object) {
        // The key goes through the same scalar writer as a value, which gives it its quotes and
        // escapes.
        if (!scalar(json::Value(it.key()))) return false;
        out += ": ";
      }
      if (!writeIndented(*it, depth + 1, out)) return false;
    }
    newline(depth);
    out += object ? '}' : ']';
    return true;
  }
  if (v.is_number_float()) {
    // dump would write 1.0 as "1.0", while json::write gives "1"; 0.8 stays "0.8".
    auto classic = json::write(v);
    if (!classic) return false;
    out += *classic;
    return true;
  }
  return scalar(v);
}

// The order of assignment is the order of the keys in the file, and the names must match those in
// kProfileFields for the document to be read back.
json::Value profileJSON(const translate::Profile& p) {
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

}  // namespace

// ---- Options --------------------------------------------------------------------------------

Config Defaults() { return Config{}; }

bool ValidAIModel(std::string_view model) { return translate::validModel(model); }

// Stops at the first refusal and returns the same error for each. It sees the options alone:
// whether profileId names an existing profile is checked by ValidateConfig in the callers, which
// have the list.
Error validate(const Config& c, bool strict) {
  const auto& t = c.translation;
  if (translate::CheckOptions(t.profileId, t.targetLang, t.autoAfterCheck, t.sendContext)) {
    return ErrInvalidArgument;
  }
  if (c.dictionaryResultLimit < 1 || c.dictionaryResultLimit > 10) return ErrInvalidArgument;
  if (!c.dictionaryTargetLang.empty() && !datapack::ValidLanguage(c.dictionaryTargetLang)) {
    return ErrInvalidArgument;
  }
  if (!oneOf(c.aiProvider, {"", "anthropic", "openai-compatible", "codex-cli"})) {
    return ErrInvalidArgument;
  }
  if (!c.aiModel.empty() && !ValidAIModel(c.aiModel)) return ErrInvalidArgument;
  // Only these two providers need a model. An empty provider and "codex-cli" pass the strict form
  // without one.
  if (strict && c.aiModel.empty() && oneOf(c.aiProvider, {"anthropic", "openai-compatible"})) {
    return ErrInvalidArgument;
  }
  // An empty path means unset. A set one must be absolute and free of NUL, which would cut it
  // short as a C string; whether the file exists is not looked at.
  if (!c.aiCodexPath.empty() &&
      (c.aiCodexPath[0] != '/' || c.aiCodexPath.find('\0') != std::string::npos)) {
    return ErrInvalidArgument;
  }
  if (!oneOf(c.asrModel, {"base.en", "small.en", "large-v3-turbo"})) return ErrInvalidArgument;
  // The range of rate is written as a negated "inside" test because NaN makes each comparison
  // false and is thus refused. Asking rate < 0.5 || rate > 1.5 would let it through.
  if (c.reviewLimit < 0 || c.newLimit < 0 || c.dayStartHour < 0 || c.dayStartHour > 23 ||
      c.padMs < 0 || c.maxHeight <= 0 || !(c.rate >= 0.5 && c.rate <= 1.5)) {
    return ErrInvalidArgument;
  }
  if (!oneOf(c.defaultMode, {"full", "cloze", "progressive"})) return ErrInvalidArgument;
  if (!oneOf(c.audioDecoder, {"auto", "ffmpeg", "builtin"})) return ErrInvalidArgument;
  return {};
}

Error Validate(const Config& config) { return validate(config, true); }

json::Value configJSON(const Config& c) {
  json::Value t = json::Value::object();
  t["profileId"] = c.translation.profileId;
  t["targetLang"] = c.translation.targetLang;
  t["autoAfterCheck"] = c.translation.autoAfterCheck;
  t["sendContext"] = c.translation.sendContext;
  json::Value o = json::Value::object();
  o["translation"] = std::move(t);
  o["dictionaryTargetLang"] = c.dictionaryTargetLang;
  o["dictionaryResultLimit"] = c.dictionaryResultLimit;
  o["reviewLimit"] = c.reviewLimit;
  o["newLimit"] = c.newLimit;
  o["dayStartHour"] = c.dayStartHour;
  o["contractions"] = c.contractions;
  o["numberEquivalence"] = c.numberEquivalence;
  o["britishAmericanEquivalence"] = c.britishAmericanEquivalence;
  o["defaultMode"] = c.defaultMode;
  o["padMs"] = c.padMs;
  o["rate"] = c.rate;
  o["autoSlowDown"] = c.autoSlowDown;
  o["downloadVideo"] = c.downloadVideo;
  o["maxHeight"] = c.maxHeight;
  o["audioDecoder"] = c.audioDecoder;
  o["aiProvider"] = c.aiProvider;
  o["aiModel"] = c.aiModel;
  o["aiBaseURL"] = c.aiBaseURL;
  o["aiLegacyMaxTokens"] = c.aiLegacyMaxTokens;
  o["aiCodexPath"] = c.aiCodexPath;
  o["asrModel"] = c.asrModel;
  o["asrUseGPU"] = c.asrUseGPU;
  return o;
}

// ---- The document -------------------------------------------------------------------------

Result<std::pair<std::vector<translate::Profile>, Config>> decodeDocument(std::string_view bytes) {
  // The stages below run in a fixed order, and the first to fail decides the error: syntax,
  // version, unknown names and nulls, types, nested objects, then ranges.
  auto scanned = translate::ScanObject(bytes);
  if (!scanned) return ErrCorrupt;
  const auto& members = *scanned;

  // The version is judged before the names, so a newer file with new keys, such as
  // {"version":4,"unknown":1}, gives ErrFutureVersion and not ErrUnknownField. A document without
  // a version is accepted.
  for (const auto& m : members) {
    if (m.name != kVersionKey) continue;
    std::string_view v = trimJSONSpace(m.raw);
    // Works on the digits as text: 0, -3, 3.0 and "3" are all ErrCorrupt.
    if (v.empty() || v[0] < '1' || v[0] > '9') return ErrCorrupt;
    for (char c : v) {
      if (c < '0' || c > '9') return ErrCorrupt;
    }
    // Two or more digits without a leading zero are above 3 already, so a number of thirty digits
    // needs no conversion and cannot overflow. The literal '3' has to move together with kVersion,
    // or the store could not read what it writes.
    if (v.size() != 1 || v[0] > '3') return ErrFutureVersion;
  }
  for (const auto& m : members) {
    if (!knownKey(m.name)) return ErrUnknownField;
    if (trimJSONSpace(m.raw) == "null") return ErrCorrupt;
  }

  Config c = Defaults();
  std::optional<std::string_view> translationRaw, profilesRaw;
  for (const auto& m : members) {
    if (m.name == kVersionKey) continue;
    // Type errors are ErrCorrupt and are found for the whole document before the strict decoders
    // run. So {"translation":{"extra":1},"rate":"x"} is corrupt because of rate, although
    // translation comes first and would be refused as well.
    auto v = parseRaw(m.raw);
    if (!v) return ErrCorrupt;
    if (m.name == "translation") {
      if (!plainTypesMatch(*v, kOptionFields)) return ErrCorrupt;
      translationRaw = m.raw;
    } else if (m.name == kProfilesKey) {
      if (!v->is_array()) return ErrCorrupt;
      for (const auto& e : *v) {
        // A null element passes here and is left to DecodeProfiles.
        if (!e.is_null() && !plainTypesMatch(e, kProfileFields)) return ErrCorrupt;
      }
      profilesRaw = m.raw;
    } else if (!setOption(c, m.name, *v)) {
      return ErrCorrupt;
    }
  }

  if (translationRaw) {
    auto options = translate::DecodeOptions(*translationRaw);
    if (!options) return ErrInvalidArgument;
    c.translation = std::move(*options);
  }
  std::vector<translate::Profile> profiles;
  if (profilesRaw) {
    auto decoded = translate::DecodeProfiles(*profilesRaw);
    if (!decoded) return ErrInvalidArgument;
    profiles = std::move(*decoded);
  }
  // Needs both halves decoded: the selected profile must be in the list, and with no
  // "translationProfiles" member that list is empty.
  const auto& t = c.translation;
  if (translate::ValidateConfig(t.profileId, &profiles, t.targetLang, t.autoAfterCheck,
                                t.sendContext)) {
    return ErrInvalidArgument;
  }
  // Two choices fall back to their defaults instead of stopping the program, so a file that
  // names a speech model or AI provider this version does not know still opens.
  if (!oneOf(c.asrModel, {"base.en", "small.en", "large-v3-turbo"})) c.asrModel = "base.en";
  if (!oneOf(c.aiProvider, {"", "anthropic", "openai-compatible", "codex-cli"})) c.aiProvider = "";
  // Must follow the two fallbacks, since validate refuses unknown names. The non-strict form lets
  // a file open that names a provider but no model. A fallback reaches the file when
  // ReplaceTranslationProfiles next writes the decoded options.
  DV_RETURN_IF_ERROR(validate(c, false));
  return std::make_pair(std::move(profiles), std::move(c));
}

// Does not validate; callers do that first. The version written is kVersion, so a document of
// version 1 or 2 becomes version 3 at its first change.
Result<std::string> encodeDocument(const std::vector<translate::Profile>& profiles,
                                   const Config& config) {
  json::Value doc = json::Value::object();
  json::Value list = json::Value::array();
  for (const auto& p : profiles) list.push_back(profileJSON(p));
  doc[std::string(kProfilesKey)] = std::move(list);
  doc[std::string(kVersionKey)] = kVersion;
  json::Value options = configJSON(config);
  for (auto& [key, value] : options.items()) doc[key] = std::move(value);
  std::string text;
  if (!writeIndented(doc, 0, text)) return ErrInvalidArgument;
  // Escaping turns one or three bytes into six, so the size limit has to be applied afterwards, to
  // the bytes that reach the file.
  text = escapeLikeClassic(text);
  if (text.size() > kMaxFileBytes) return ErrTooLarge;
  return text;
}

// ---- File operations ------------------------------------------------------------------------

Result<FileOps::Temp> FileOps::createTemp(const std::string& dir, std::string_view prefix,
                                          std::string_view suffix) {
  // Only a name that is already taken leads to another try, with new digits; the bound keeps a
  // crowded directory from looping for ever.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t digits = 0;
    if (randomBytes(&digits, sizeof digits)) return ErrIO;
    std::string path = dir + "/" + std::string(prefix) + std::to_string(digits) + std::string(suffix);
    // O_EXCL makes creation fail when the name exists, even as a link, so the descriptor refers to
    // a file made by this call.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return ErrIO;
    }
    // The umask may have taken bits away, never added them; set the mode exactly all the same.
    if (fchmod(fd, 0600) != 0) {
      close(fd);
      unlink(path.c_str());
      return ErrIO;
    }
    // The caller takes over both the descriptor and the file, and must close the one and rename or
    // remove the other.
    return Temp{fd, std::move(path)};
  }
  return ErrIO;
}

Error FileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrIO;
  return {};
}

// ---- Store ----------------------------------------------------------------------------------

Result<std::unique_ptr<Store>> Store::Open(std::string_view dir, std::shared_ptr<FileOps> ops) {
  // A NUL inside the path would end it early in the system calls.
  if (translate::isBlank(dir) || dir.find('\0') != std::string_view::npos) return ErrInvalidArgument;
  std::error_code ec;
  // Fixes the directory now, so a later change of the working directory does not move the store.
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(dir), ec);
  if (ec || !abs.is_absolute()) return ErrInvalidArgument;
  // Resolves "." and ".." by text alone. The trailing slash is cut off next, because lstat on
  // "dir/" would follow a link and defeat the test in ensureDir.
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (!ops) ops = std::make_shared<FileOps>();
  std::unique_ptr<Store> s(new Store(std::move(clean), std::move(ops)));
  // No lock is needed, as no other thread can know the new store yet.
  DV_ASSIGN_OR_RETURN(auto doc, s->readDocument());
  s->config_ = std::move(doc.config);
  s->profiles_ = std::move(doc.profiles);
  return s;
}

// Takes no lock itself: the changing methods already hold mu_, and locking a shared_mutex again on
// the same thread is not allowed.
Result<Store::Document> Store::readDocument() const {
  DV_ASSIGN_OR_RETURN(auto bytes, readBytes(dir_));
  if (!bytes) return Document{{}, Defaults()};
  DV_ASSIGN_OR_RETURN(auto decoded, decodeDocument(*bytes));
  return Document{std::move(decoded.first), std::move(decoded.second)};
}

// Encoding comes first, so a document that is too large or not UTF-8 fails before the directory or
// a file is touched.
Error Store::write(const Document& doc) const {
  DV_ASSIGN_OR_RETURN(auto bytes, encodeDocument(doc.profiles, doc.config));
  return atomicWrite(*ops_, dir_, bytes);
}

Config Store::Get() const {
  // The returned copy is made before the lock is released.
  std::shared_lock lock(mu_);
  return config_;
}

std::vector<translate::Profile> Store::TranslationProfiles() const {
  std::shared_lock lock(mu_);
  return profiles_;
}

Error Store::Update(const Config& config) {
  // Looks only at the argument, so it can run before the lock is taken.
  DV_RETURN_IF_ERROR(Validate(config));
  std::unique_lock lock(mu_);
  DV_ASSIGN_OR_RETURN(auto current, readDocument());
  const auto& t = config.translation;
  // Checks against the profiles just read, not those in memory, since the file may have been
  // changed from outside.
  if (translate::ValidateConfig(t.profileId, &current.profiles, t.targetLang, t.autoAfterCheck,
                                t.sendContext)) {
    return ErrInvalidArgument;
  }
  Document next{current.profiles, config};
  // An early return here leaves config_ and profiles_ as they were; they are assigned only once
  // the file has changed.
  DV_RETURN_IF_ERROR(write(next));
  config_ = std::move(next.config);
  profiles_ = std::move(next.profiles);
  return {};
}

Error Store::ReplaceTranslationProfiles(const std::vector<translate::Profile>& profiles,
                                        std::string_view selectedID) {
  // Copied before locking, so readers do not wait for it.
  std::vector<translate::Profile> copy = profiles;
  std::unique_lock lock(mu_);
  DV_ASSIGN_OR_RETURN(auto current, readDocument());
  Document next{std::move(copy), std::move(current.config)};
  next.config.translation.profileId = std::string(selectedID);
  const auto& t = next.config.translation;
  // The strict Validate is not called: the options come from the file, where a provider without a
  // model is allowed, and that must not block a change of profiles.
  if (translate::ValidateConfig(t.profileId, &next.profiles, t.targetLang, t.autoAfterCheck,
                                t.sendContext)) {
    return ErrInvalidArgument;
  }
  DV_RETURN_IF_ERROR(write(next));
  config_ = std::move(next.config);
  profiles_ = std::move(next.profiles);
  return {};
}

}  // namespace dovira::settings
