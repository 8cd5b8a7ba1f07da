/*
 * Sends one prompt to an Anthropic or OpenAI-compatible HTTP endpoint and turns the reply into
 * answer text or an error carrying a short reason word. New validates and normalizes the settings
 * and builds an HTTP client pinned to that one origin. Complete then reads the key, builds the
 * JSON body, posts it, wipes the key's header value and hands a 2xx reply to the parser for its
 * kind. The key is read afresh for each call and not kept in the provider. Transport errors,
 * statuses and odd replies are all reduced to reason words, so no server text reaches the caller
 * through an error.
 */
#include "ai/apiprovider/apiprovider.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <charconv>

#include "base/context.h"
#include "base/json.h"
#include "base/utf8.h"
#include "http/http.h"
#include "platform/credentials/credentials.h"
#include "settings/errors.h"

namespace dovira::apiprovider {

// Lets a provider error with one of these two reasons also match the context's own deadline or
// cancel error; other reasons wrap nothing.
std::vector<dovira::Error> Error::unwrap() const {
  if (Reason == "timeout") return {ErrDeadlineExceeded};
  if (Reason == "cancelled") return {ErrCanceled};
  return {};
}

dovira::Error fail(std::string reason) { return dovira::Error(std::make_shared<Error>(std::move(reason))); }

// Empty when the error is not one of this provider's, so callers can compare the result without a
// type check first.
std::string reasonOf(const dovira::Error& err) {
  if (const auto* e = as<Error>(err)) return e->Reason;
  return {};
}

namespace {

// Adapts the settings reader to the KeyReader interface that Complete calls, holding its own
// reader object.
class AIReaderKeys final : public KeyReader {
 public:
  explicit AIReaderKeys(settings::AIReader r) : r_(std::move(r)) {}
  dovira::Result<settings::Secret> ReadForAI(std::string_view name) const override { return r_.ReadForAI(name); }

 private:
  settings::AIReader r_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower on a negative char is undefined, and bytes from 0x80 up are negative
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool blank(std::string_view s) { return ai::trimSpace(s).empty(); }

dovira::Error invalidConfig() { return fail("invalid_config"); }

// The context's error when it has ended, else `err`, sorted into the three transport reasons
// (and "output_limit" for an answer over the cap, which is never a network failure).
dovira::Error transportError(const Context& ctx, const dovira::Error& err) {
  // An ended context wins over whatever the transport reported, since a cancelled exchange may
  // surface as an ordinary connection failure and would be misread as "network".
  dovira::Error e = ctx.done() ? ctx.err() : err;
  if (is(e, ErrCanceled)) return fail("cancelled");
  if (is(e, ErrDeadlineExceeded) || is(e, http::ErrTimeout)) return fail("timeout");
  if (const auto* t = as<ai::TimeoutReporter>(e); t && t->isTimeout()) return fail("timeout");
  if (is(e, http::ErrTooLarge)) return fail("output_limit");
  return fail("network");
}

// Takes numeric addresses only; a name such as "localhost" fails both inet_pton calls and gives
// false.
bool isLoopbackAddress(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, kLoop, 16) == 0) return true;
  // An IPv4-mapped loopback address.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
}

// Brings a host to one form for comparison: "[::1]" and "::1" both give "::1", and letter case is
// dropped.
std::string cleanHost(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return lower(h);
}

// Members read the way a lenient decoder reads them: names without regard to case, null the
// same as absent, a present member of another type a failure.
enum class Got { absent, ok, wrong };
// `out` is written only on Got::ok, so a caller's empty string stays empty for an absent or null
// member.
Got str(const json::Value& obj, std::string_view name, std::string* out) {
  const json::Value* v = json::field(obj, name);
  if (!v || v->is_null()) return Got::absent;
  if (!v->is_string()) return Got::wrong;
  *out = v->get<std::string>();
  return Got::ok;
}

dovira::Result<std::string> badResponse() { return fail("bad_response"); }

// Works in two passes: the first checks the shape of every block, the second collects text once
// the stop reason is known to be good. A malformed block is therefore "bad_response" even in a
// reply that also says it was refused or cut off.
dovira::Result<std::string> parseAnthropic(const json::Value& v) {
  if (!v.is_object()) return badResponse();
  std::string stopReason, stopType;
  if (str(v, "stop_reason", &stopReason) == Got::wrong) return badResponse();
  if (const json::Value* d = json::field(v, "stop_details"); d && !d->is_null()) {
    if (!d->is_object() || str(*d, "type", &stopType) == Got::wrong) return badResponse();
  }
  std::vector<const json::Value*> blocks;
  if (const json::Value* c = json::field(v, "content"); c && !c->is_null()) {
    if (!c->is_array()) return badResponse();
    for (const auto& b : *c) {
      if (!b.is_object()) return badResponse();
      std::string type, text;
      if (str(b, "type", &type) == Got::wrong || str(b, "text", &text) == Got::wrong) return badResponse();
      blocks.push_back(&b);
    }
  }
  // A refusal is tested before truncation, and both before the text is read, so partial text is
  // never returned as a whole answer.
  if (stopReason == "refusal" || stopType == "refusal") return fail("refused");
  if (stopReason == "max_tokens" || stopReason == "model_context_window_exceeded") return fail("truncated");
  // Only these two reasons mean a finished answer; a missing or unknown one is rejected.
  if (stopReason != "end_turn" && stopReason != "stop_sequence") return badResponse();
  std::string answer;
  for (const json::Value* b : blocks) {
    std::string type, text;
    // The result can be ignored because the first pass has already rejected a type that is not a
    // string.
    str(*b, "type", &type);
    if (type == "text") {
      // Stricter than the first pass, which lets text be absent because other block types may lack
      // it. Text blocks are joined with no separator: "Hel" and "lo" give "Hello".
      if (str(*b, "text", &text) != Got::ok) return badResponse();
      answer += text;
    } else if (type == "refusal") {
      return fail("refused");
    } else if (type != "thinking" && type != "redacted_thinking") {
      // Thinking blocks are skipped and stay out of the answer; an unknown type fails the reply
      // rather than being dropped silently.
      return badResponse();
    }
  }
  if (blank(answer)) return badResponse();
  return answer;
}

// Checks every choice but answers from the first, so a malformed later choice still fails the
// reply.
dovira::Result<std::string> parseOpenAI(const json::Value& v) {
  if (!v.is_object()) return badResponse();
  const json::Value* choices = json::field(v, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return badResponse();
  struct Choice {
    std::string content, refusal, finish;
  };
  std::vector<Choice> read;
  for (const auto& c : *choices) {
    if (!c.is_object()) return badResponse();
    Choice out;
    if (str(c, "finish_reason", &out.finish) == Got::wrong) return badResponse();
    const json::Value* m = json::field(c, "message");
    if (m && !m->is_null()) {
      if (!m->is_object()) return badResponse();
      if (str(*m, "content", &out.content) == Got::wrong || str(*m, "refusal", &out.refusal) == Got::wrong) {
        return badResponse();
      }
      if (const json::Value* t = json::field(*m, "tool_calls"); t && !t->is_null()) {
        if (!t->is_array()) return badResponse();
        // Null or an empty list counts as no tool call. A real call is refused, since the caller
        // expects plain text.
        if (!t->empty()) return badResponse();
      }
      if (const json::Value* f = json::field(*m, "function_call"); f && !f->is_null()) return badResponse();
    }
    read.push_back(std::move(out));
  }
  const Choice& first = read.front();
  // Refusal text decides even when finish_reason is "stop", so it has to be tested before the
  // content is accepted.
  if (!blank(first.refusal)) return fail("refused");
  if (first.finish == "content_filter") return fail("refused");
  if (first.finish == "length") return fail("truncated");
  // Blankness is judged on trimmed text, but the content is returned untrimmed.
  if (first.finish == "stop" && !blank(first.content)) return first.content;
  return badResponse();
}

}  // namespace

std::shared_ptr<KeyReader> keysFrom(settings::AIReader reader) {
  return std::make_shared<AIReaderKeys>(std::move(reader));
}

// Form-style escaping, byte by byte: "a/b c" becomes "a%2Fb+c", where '/' is 0x2F and its two
// halves index the hex digits. A UTF-8 character yields one escape per byte.
std::string queryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Gives equal origins one spelling, which both the request URL and ID() rely on. The text is first
// split by hand for strict checks, then parsed by libcurl, and the two must agree on the host.
// Under https, port text "0443" reads as 443 and is dropped, and a path "/v1/" becomes "/v1".
dovira::Result<std::string> normalizeBaseURL(std::string_view baseURL, std::string_view kind) {
  if (baseURL.empty()) return std::string(kind == KindAnthropic ? DefaultAnthropicURL : DefaultOpenAIURL);
  for (unsigned char c : baseURL) {
    // A '?' or '#' must not get through: Complete appends its path to this string, and the
    // addition would land in the query or fragment.
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#') return invalidConfig();
  }
  // The authority as written: libcurl forgives an empty port and leading zeros, we do not.
  auto sep = baseURL.find("://");
  if (sep == std::string_view::npos) return invalidConfig();
  std::string_view authority = baseURL.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) return invalidConfig();
  std::string_view hostPart = authority, portText;
  bool hasPort = false;
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalidConfig();
    hostPart = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalidConfig();
      hasPort = true;
      portText = rest.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    hasPort = true;
    portText = authority.substr(colon + 1);
  }
  if (hasPort && portText.empty()) return invalidConfig();
  long port = 0;
  if (hasPort) {
    for (char c : portText) {
      if (c < '0' || c > '9') return invalidConfig();
    }
    while (portText.size() > 1 && portText.front() == '0') portText.remove_prefix(1);
    // With at most five digits left the value is at most 99999, so the conversion cannot overflow
    // and the range check sees the true number. "000" shrinks to "0" and fails that check.
    if (portText.size() > 5) return invalidConfig();
    std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (port < 1 || port > 65535) return invalidConfig();
  }

  CURLU* u = curl_url();
  std::string scheme, host, path;
  bool ok = curl_url_set(u, CURLUPART_URL, std::string(baseURL).c_str(), 0) == CURLUE_OK;
  // Copies one URL part out and frees libcurl's string. False means the part is missing, and
  // `into` is then unchanged.
  auto part = [&](CURLUPart which, std::string& into) {
    char* s = nullptr;
    CURLUcode rc = curl_url_get(u, which, &s, 0);
    if (rc == CURLUE_OK && s) into = s;
    curl_free(s);
    return rc == CURLUE_OK;
  };
  std::string ignored;
  if (ok) ok = part(CURLUPART_SCHEME, scheme) && part(CURLUPART_HOST, host);
  // Here success is the failure case: a user or password that libcurl finds makes the URL invalid.
  if (ok && (part(CURLUPART_USER, ignored) || part(CURLUPART_PASSWORD, ignored))) ok = false;
  if (ok) part(CURLUPART_PATH, path);
  curl_url_cleanup(u);
  if (!ok) return invalidConfig();
  scheme = lower(scheme);
  host = cleanHost(host);
  // Refuses any host the two parsers read differently, including spellings libcurl rewrites, so
  // the host checked is the host connected to.
  if (host.empty() || cleanHost(std::string(hostPart)) != host) return invalidConfig();
  if (scheme == "http") {
    if (host != "127.0.0.1" && host != "::1" && host != "localhost") return invalidConfig();
  } else if (scheme != "https") {
    return invalidConfig();
  }
  // cleanHost removed the brackets, and an IPv6 host needs them back to keep its colons apart from
  // the port.
  std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (hasPort && !((scheme == "https" && port == 443) || (scheme == "http" && port == 80))) {
    out += ":" + std::to_string(port);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so appending a path that starts with '/' gives no double
  // slash.
  out += path;
  return out;
}

// Meant for statuses outside 2xx. Those without a case of their own, such as 402 or 409, end as
// "bad_response".
std::string statusReason(long status) {
  if (status >= 300 && status <= 399) return "redirect";
  if (status == 401 || status == 403) return "auth";
  if (status == 429) return "rate_limited";
  if (status == 400 || status == 404 || status == 422) return "bad_request";
  if (status >= 500 && status <= 599) return "server";
  return "bad_response";
}

dovira::Result<std::string> parseResponse(std::string_view kind, std::string_view reply) {
  if (!validUtf8(reply)) return badResponse();
  auto v = json::read(reply);
  if (!v) return badResponse();
  if (kind == KindOpenAICompatible) return parseOpenAI(*v);
  // Any other kind is parsed as Anthropic; New admits only the two kinds, so a provider never gets
  // here with a third.
  return parseAnthropic(*v);
}

// Runs the same URL checks as New without needing a key or a model; an empty error means the URL
// is usable.
dovira::Error CheckBaseURL(std::string_view kind, std::string_view baseURL) {
  auto base = normalizeBaseURL(baseURL, kind);
  if (!base) return base.error();
  if (!http::ParseUrl(*base)) return invalidConfig();
  return {};
}

// Either returns a fully set up provider or fails with "invalid_config", before any key is read or
// connection made. Zero `maxTokens` picks the default, a negative one is refused.
dovira::Result<std::shared_ptr<Provider>> New(std::string_view kind, std::string_view baseURL, std::string_view model,
                                              std::shared_ptr<KeyReader> keys, int maxTokens, bool legacyMaxTokens,
                                              const TestSeam* seam) {
  if (kind != KindAnthropic && kind != KindOpenAICompatible) return invalidConfig();
  if (blank(model) || !keys || maxTokens < 0) return invalidConfig();
  // The legacy flag only renames the token limit in the OpenAI-style body, so it is refused for
  // Anthropic.
  if (kind == KindAnthropic && legacyMaxTokens) return invalidConfig();
  DV_ASSIGN_OR_RETURN(std::string base, normalizeBaseURL(baseURL, kind));
  // Parsed again by the HTTP layer's own parser, because the origin check below compares against
  // the host and port that parser produces.
  auto parsed = http::ParseUrl(base);
  if (!parsed) return invalidConfig();

  std::shared_ptr<Provider> p(new Provider());
  p->kind_ = std::string(kind);
  p->baseURL_ = base;
  p->model_ = std::string(model);
  p->keys_ = std::move(keys);
  p->maxTokens_ = maxTokens == 0 ? DefaultMaxTokens : maxTokens;
  p->legacy_ = legacyMaxTokens;

  http::ClientOptions o;
  o.protocols = {parsed->scheme};
  std::string host = parsed->host;
  int port = parsed->port;
  // Only the configured origin: the client never follows a redirect, and this keeps it so.
  o.allow = [host, port](const http::Url& u) -> dovira::Error {
    if (u.host != host || u.port != port) return newError("another origin");
    return {};
  };
  o.maxRedirects = 0;
  // The caller's context bounds the exchange; a model may think for minutes before its headers.
  o.headerTimeout = std::chrono::hours(24);
  // A longer reply ends as "output_limit" through transportError.
  o.maxBodyBytes = MaxReplyBytes;
  if (parsed->scheme == "http") {
    // Plain http carries the key, so it goes to this machine only: "localhost" never asks the
    // resolver, and the connected peer must be a loopback address before anything is sent.
    if (host == "localhost") o.resolve = {"localhost:" + std::to_string(port) + ":127.0.0.1,[::1]"};
    o.allowPeer = [](std::string_view peer) { return isLoopbackAddress(peer); };
  }
  if (seam) {
    // In curl's connect-to form the empty host and port match every request, so the connection
    // goes to the local port while the URL keeps its real host.
    o.TEST_connectTo = {"::127.0.0.1:" + std::to_string(seam->port)};
    o.TEST_caFile = seam->caFile;
  }
  p->client_ = std::make_unique<http::Client>(std::move(o));
  return p;
}

Provider::~Provider() = default;

// Escaping the model keeps its own colons from looking like separators: "llama3:8b" becomes
// "llama3%3A8b". The token limit is not part of the identity.
std::string Provider::ID() const { return kind_ + ":" + baseURL_ + ":" + queryEscape(model_); }

// Sends a real completion, so it tests the key, the model and the reply format together. Any
// non-blank answer passes, not just "OK".
dovira::Error Provider::Check(const Context& ctx) {
  auto r = Complete(ctx, ai::Prompt{"Reply with OK.", "Connection check."});
  return r ? dovira::Error() : r.error();
}

// The two APIs differ in where the system text goes: a top-level field for Anthropic, the first
// message for the other kind.
dovira::Result<std::string> Provider::body(const ai::Prompt& p) const {
  json::Value v = json::Value::object();
  auto message = [](std::string_view content, std::string_view role) {
    json::Value m = json::Value::object();
    m["content"] = std::string(content);
    m["role"] = std::string(role);
    return m;
  };
  if (kind_ == KindAnthropic) {
    v["max_tokens"] = maxTokens_;
    v["messages"] = json::Value::array({message(p.Data, "user")});
    v["model"] = model_;
    v["system"] = p.System;
  } else {
    v[legacy_ ? "max_tokens" : "max_completion_tokens"] = maxTokens_;
    v["messages"] = json::Value::array({message(p.System, "system"), message(p.Data, "user")});
    v["model"] = model_;
  }
  return json::write(v);
}

// The context is tested before the key read, after it and after the exchange, so a cancelled call
// is reported as such whatever else went wrong.
dovira::Result<std::string> Provider::Complete(const Context& ctx, const ai::Prompt& p) {
  if (ctx.done()) return transportError(ctx, {});
  bool anthropic = kind_ == KindAnthropic;
  std::string_view secretName = anthropic ? settings::kAnthropicKeyName : settings::kOpenAICompatibleKeyName;
  auto secret = keys_->ReadForAI(secretName);
  if (ctx.done()) return transportError(ctx, {});
  // A key that was never stored is told apart from a store that failed to answer.
  if (!secret) return fail(is(secret.error(), settings::ErrSecretNotFound) ? "not_configured" : "key_read");
  settings::KeyBytes key = secret->BytesForAI();
  if (key.empty()) return fail("not_configured");
  // A control byte would break or split the header line; refuse it before any header exists.
  for (char c : key.view()) {
    // The cast keeps bytes from 0x80 up, negative where char is signed, from passing for control
    // bytes. The reason is "auth" although nothing was sent.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("auth");
  }

  auto payload = body(p);
  if (!payload) return invalidConfig();
  http::Request req;
  req.method = "POST";
  req.url = baseURL_ + (anthropic ? "/v1/messages" : "/chat/completions");
  req.body = std::move(*payload);
  // The key's header value is built in one buffer of its final size and the list never grows
  // after it, so the only copy of the key is the one wiped below.
  req.headers.reserve(3);
  req.headers.emplace_back("Content-Type", "application/json");
  if (anthropic) req.headers.emplace_back("Anthropic-Version", std::string(AnthropicVersion));
  std::string_view prefix = anthropic ? "" : "Bearer ";
  std::string value;
  value.reserve(prefix.size() + key.view().size());
  value.append(prefix).append(key.view());
  req.headers.emplace_back(anthropic ? "X-Api-Key" : "Authorization", std::move(value));
  // The header value now holds the key, so this buffer is cleared before the exchange, which may
  // last minutes.
  key.wipe();
  auto resp = client_->Do(ctx, req);
  // Must stay ahead of the returns below, so the header values are wiped on failure as well as on
  // success.
  for (auto& [name, value] : req.headers) credentials::wipe(value);
  // The URL was checked when the provider was made, so every failure here is the exchange's.
  if (!resp) return transportError(ctx, resp.error());
  // A reply that arrived after the context ended is dropped, even if it is complete.
  if (ctx.done()) return transportError(ctx, {});
  if (resp->status < 200 || resp->status > 299) return fail(statusReason(resp->status));
  return parseResponse(kind_, resp->body);
}

// Prints a fixed text, so logging a provider reveals neither its URL nor its model.
std::ostream& operator<<(std::ostream& os, const Provider&) { return os << "apiprovider.Provider[redacted]"; }

}  // namespace dovira::apiprovider
