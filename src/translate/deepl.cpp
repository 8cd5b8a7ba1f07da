/*
 * Sends one text to DeepL over HTTPS and turns each outcome into a translation or an error code.
 * `Translate` checks the input before it reads the key, then sends the request, judges the status,
 * and only after that reads the body. `Probe` handles the key in the same way but asks for the
 * account's usage and answers with probe codes. Both go through one client that admits just the
 * two vendor hosts, and both hold the key in a `KeyBytes` that is wiped on every return.
 */
#include "translate/deepl.h"

#include <array>
#include <cctype>

namespace dovira::translate {

namespace {

// Measured on the encoded JSON, so escapes and the context count towards it as well as the text.
constexpr size_t kMaxBody = 131072;
constexpr size_t kMaxKey = 4096;

// Empty when the endpoint does not parse.
std::string hostOf(std::string_view endpoint) {
  auto u = http::ParseUrl(endpoint);
  return u ? u->host : std::string();
}

http::ClientOptions clientOptions(const DeepLTestSeam& seam) {
  http::ClientOptions o;
  o.protocols = {"https"};
  std::string free = hostOf(kDeepLFreeEndpoint), pro = hostOf(kDeepLProEndpoint);
  // The hosts are captured by value because the check lives on in the client after this function
  // returns.
  o.allow = [free, pro](const http::Url& u) {
    if (u.scheme == "https" && u.port == 443 && (u.host == free || u.host == pro)) return Error();
    return newError("not a DeepL API address");
  };
  // A redirect is not followed: a 302 comes back as a plain status, which `Translate` reports as
  // "translation.failed".
  o.maxRedirects = 0;
  o.connectTimeout = std::chrono::seconds(5);
  o.headerTimeout = std::chrono::seconds(15);
  o.totalTimeout = std::chrono::seconds(15);
  o.maxBodyBytes = kMaxAnswerBytes;
  o.maxIdleConnections = 4;
  o.maxConnectionAge = std::chrono::seconds(30);
  if (seam.port > 0) {
    for (const auto& h : {free, pro}) o.TEST_connectTo.push_back(h + ":443:127.0.0.1:" + std::to_string(seam.port));
    o.TEST_caFile = seam.caFile;
  }
  return o;
}

// Wipes the key's bytes however the call ends.
struct KeyBytes {
  std::string bytes;
  ~KeyBytes() { std::fill(bytes.begin(), bytes.end(), '\0'); }
};

// Overwrites every header value, so the one with the key need not be picked out. The request
// cannot be sent again afterwards.
void wipeHeaders(http::Request& req) {
  for (auto& [k, v] : req.headers) std::fill(v.begin(), v.end(), '\0');
}

}  // namespace

::dovira::Result<std::string> deepLLanguage(std::string_view tag, bool target) {
  // Matching ignores case: "EN-gb" becomes "en-gb", which gives "EN" as a source and "EN-GB" as a
  // target.
  std::string t(tag);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Regional {
    std::string_view tag, source, target;
  };
  static constexpr std::array<Regional, 6> regional = {{{"pt-br", "PT", "PT-BR"},
                                                         {"pt-pt", "PT", "PT-PT"},
                                                         {"en-gb", "EN", "EN-GB"},
                                                         {"en-us", "EN", "EN-US"},
                                                         {"zh-hans", "ZH", "ZH-HANS"},
                                                         {"zh-hant", "ZH", "ZH-HANT"}}};
  for (const auto& r : regional) {
    if (t == r.tag) return std::string(target ? r.target : r.source);
  }
  static constexpr std::array<std::string_view, 30> plain = {"ar", "bg", "cs", "da", "de", "el", "en", "es", "et", "fi",
                                                             "fr", "hu", "id", "it", "ja", "ko", "lt", "lv", "nl", "pl",
                                                             "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "zh"};
  // Only whole tags match. "en-au" is not cut down to "en" but ends as unsupported.
  for (auto p : plain) {
    if (t == p) {
      for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return t;
    }
  }
  return codeError("translation.unsupported_language");
}

bool validDeepLKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The default seam has port 0, so `clientOptions` leaves out the test overrides.
DeepL::DeepL(KeyReader keyReader) : DeepL(std::move(keyReader), DeepLTestSeam{}) {}

DeepL::DeepL(KeyReader keyReader, const DeepLTestSeam& seam)
    : keyReader_(std::move(keyReader)), client_(clientOptions(seam)) {}

void DeepL::Close() { client_.Close(); }

::dovira::Result<Output> DeepL::Translate(const Context& parent, const Input& in) {
  const Profile& profile = in.Identity.Profile;
  if (ValidateProfile(profile)) return codeError("translation.invalid");
  if (profile.kind != "deepl") return codeError("translation.not_implemented");
  // Called for its checks alone; the cache key itself is not used here.
  if (auto key = CacheKey(in.Identity); !key) return key.error();
  if (in.Text.empty() || !Text(in.Text, 8192)) return codeError("translation.limit");
  auto source = deepLLanguage(in.Identity.SourceLang, false);
  if (!source) return source.error();
  auto target = deepLLanguage(in.Identity.TargetLang, true);
  if (!target) return target.error();
  // The 15 seconds cover reading the key as well as the exchange with the server.
  Context ctx = parent.withTimeout(std::chrono::seconds(15));
  if (ctx.done()) return safeError(ctx.err());
  if (!keyReader_) return codeError("translation.missing_key");
  KeyBytes key;
  {
    auto read = keyReader_(profile);
    // A reader error without a known code leaves here as "translation.failed".
    if (!read) return safeError(read.error());
    key.bytes = std::move(*read);
  }
  if (key.bytes.empty()) return codeError("translation.missing_key");
  if (!validDeepLKey(key.bytes)) return codeError("translation.invalid");

  json::Value body = json::Value::object();
  // One text goes in, so the answer must hold exactly one translation; the size check on `list`
  // below relies on this.
  body["text"] = json::Value::array({in.Text});
  body["source_lang"] = *source;
  body["target_lang"] = *target;
  // The separator is sent even when both neighbours are empty, which makes the context "\n".
  if (in.Identity.SendContext) body["context"] = in.Identity.Previous + "\n" + in.Identity.Next;
  auto encoded = json::write(body);
  if (!encoded || encoded->size() > kMaxBody) return codeError("translation.limit");

  http::Request req{"POST",
                    profile.endpoint,
                    {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Accept-Encoding", "gzip"}},
                    std::move(*encoded)};
  addKeyHeader(req, key.bytes);
  auto resp = sendForAnswer(ctx, client_, req);
  // Done before the result is looked at, so that all the returns below leave no key in `req`.
  wipeHeaders(req);
  if (!resp) {
    if (is(resp.error(), http::ErrRefused)) return codeError("translation.invalid");
    // Asked before the client's own errors, so that a cancelled call is reported as cancelled and
    // not as an unavailable service.
    if (ctx.done()) return safeError(ctx.err());
    if (is(resp.error(), http::ErrTooLarge)) return codeError("translation.limit");
    if (is(resp.error(), http::ErrTimeout)) return codeError("translation.timed_out");
    return codeError("translation.unavailable");
  }
  switch (resp->status) {
    case 200:
      break;
    case 400:
      return codeError("translation.invalid");
    case 401:
    case 403:
      return codeError("translation.auth");
    case 413:
    case 414:
    case 456:
      return codeError("translation.limit");
    case 429:
      return codeError("translation.rate_limited");
    default:
      return codeError("translation.failed");
  }
  const Error bad = codeError("translation.invalid_output");
  json::Value answer;
  switch (readAnswer(*resp, true, answer)) {
    case AnswerRead::ok:
      break;
    case AnswerRead::tooLarge:
      return codeError("translation.limit");
    case AnswerRead::invalid:
      return bad;
  }
  if (!answer.is_object()) return bad;
  const json::Value* list = json::field(answer, "translations");
  if (!list || !list->is_array() || list->size() != 1 || !(*list)[0].is_object()) return bad;
  std::string detected, text;
  if (!readString((*list)[0], "detected_source_language", detected) || !readString((*list)[0], "text", text)) return bad;
  // Case is ignored, so "en" answers a request for "EN", while "DE" is refused.
  if (!json::equalFold(detected, *source)) return bad;
  // The languages are the caller's own tags, not the vendor's codes, because `ValidOutput`
  // compares them with the input. Profile "d1" at revision 2 gives the identity "deepl:d1:2".
  Output out{text, in.Identity.SourceLang, in.Identity.TargetLang,
             profile.kind + ":" + profile.id + ":" + std::to_string(profile.revision)};
  if (!ValidOutput(out, in)) return bad;
  return out;
}

::dovira::Result<ProbeCode> DeepL::Probe(const Context& parent, const Profile& profile, const KeyReader& keyReader) {
  if (ValidateProfile(profile) || profile.kind != "deepl") return codeError("translation.invalid");
  Context ctx = parent.withTimeout(std::chrono::seconds(10));
  if (ctx.done()) return probeFailure(ctx, ctx.err());
  // The reader passed in is used, not `keyReader_`, so a translator built without a reader can
  // still probe.
  if (!keyReader) return ProbeCode("missing_key");
  KeyBytes key;
  {
    auto read = keyReader(profile);
    if (!read) {
      std::string c = errorCode(read.error());
      // The one reader error passed on as an error. Any other becomes a probe code, including one
      // without a code, for which `errorCode` gives an empty string.
      if (c == "translation.stale") return read.error();
      return ProbeCode(c == "translation.missing_key" ? "missing_key" : "secret_unavailable");
    }
    key.bytes = std::move(*read);
  }
  if (key.bytes.empty()) return ProbeCode("missing_key");
  if (!validDeepLKey(key.bytes)) return ProbeCode("auth_failed");
  // The host follows the preset, not `profile.endpoint`; anything but "pro" asks the free host.
  std::string host = hostOf(profile.endpointPreset == "pro" ? kDeepLProEndpoint : kDeepLFreeEndpoint);
  json::Value usage;
  ProbeCode c = probeGet(ctx, client_, "https://" + host + "/v2/usage", key.bytes, usage);
  if (c != "ok") return c;
  // Both numbers must be present and not negative: 0 of 0 passes, -1 of 9 does not.
  auto pair = [&](std::string_view count, std::string_view limit) {
    std::optional<int64_t> a, b;
    if (!readInt(usage, count, a) || !readInt(usage, limit, b)) return false;
    return a && b && *a >= 0 && *b >= 0;
  };
  // Either pair will do, but halves of different pairs do not add up to one.
  if (pair("character_count", "character_limit") || pair("api_key_character_count", "api_key_character_limit")) {
    return ProbeCode("ok");
  }
  return ProbeCode("invalid_response");
}

}  // namespace dovira::translate
