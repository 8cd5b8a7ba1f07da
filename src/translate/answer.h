// What the two translators share: reading a provider's answer (size caps, gzip, strict JSON),
// the probe's GET and its failure classifier.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "http/http.h"

namespace dovira::translate {

// The most a provider's answer may hold, before and after gzip decoding.
inline constexpr size_t kMaxAnswerBytes = 262144;

// Exactly one JSON value (white space around it aside), no repeated key in any object, at
// most 32 levels deep.
bool uniqueJSON(std::string_view bytes);

// Sends `req` and keeps at most kMaxAnswerBytes of the answer's body. The status decides before
// the size: an answer that is not 2xx comes back with its status and headers even when its body
// is larger (the body is then left out); only a 2xx answer past the cap fails, with
// http::ErrTooLarge. The client's own body limit must be above the cap.
Result<http::Response> sendForAnswer(const Context& ctx, http::Client& client, const http::Request& req);

enum class AnswerRead { ok, tooLarge, invalid };
// Decodes the body as the "Content-Encoding" says ("" / "identity", or "gzip" when
// `allowGzip`), then reads it as unique JSON into `out`.
AnswerRead readAnswer(const http::Response& resp, bool allowGzip, json::Value& out);

// Inflates a gzip stream; more than `max` decoded bytes gives tooLarge.
AnswerRead gunzip(std::string_view in, size_t max, std::string& out);

// Adds "Authorization: DeepL-Auth-Key <key>" to `req`, leaving no copy of the key behind but
// the header's own (which the caller wipes).
void addKeyHeader(http::Request& req, std::string_view key);

// A connection test's result: "ok", "failed", "cancelled", "timed_out", "unreachable", ...
using ProbeCode = std::string;

ProbeCode probeFailure(const Context& ctx, const Error& err);
// GET `url` with "Accept: application/json", "Accept-Encoding: gzip" and, with a key,
// "Authorization: DeepL-Auth-Key <key>"; the answer is read into `out`.
ProbeCode probeGet(const Context& ctx, http::Client& client, const std::string& url, std::string_view key,
                   json::Value& out);

// Member readers over a decoded answer: names matched without regard to case. Each returns
// false only for a present member of the wrong type; absent leaves `out` untouched.
bool readString(const json::Value& obj, std::string_view name, std::string& out);
bool readInt(const json::Value& obj, std::string_view name, std::optional<int64_t>& out);
bool readBool(const json::Value& obj, std::string_view name, bool& out);
// The member when it is an object (or absent: an empty object); null for the wrong type.
const json::Value* readObject(const json::Value& obj, std::string_view name, const json::Value& empty);

}  // namespace dovira::translate
