/*
 * Sends a JSON probe request, collects the answer under a size cap and turns the outcome into a
 * short result code. probeGet drives it: it adds the key header, has sendForAnswer gather the body
 * chunk by chunk, then lets readAnswer undo gzip and parse the bytes strictly. Transport errors go
 * through probeFailure, while HTTP statuses are mapped in probeGet itself. The readers at the end
 * pull optional typed members out of a parsed object and report only a wrong type or range.
 */
#include "translate/answer.h"

#include <cctype>

#include "base/inflate.h"
#include "translate/contract.h"

namespace dovira::translate {

// Keeps only the verdict of the strict parse and drops the value. The limit is the same as in
// readAnswer, so both accept the same JSON.
bool uniqueJSON(std::string_view bytes) { return json::readStrict(bytes, json::StrictLimits{32}).ok(); }

AnswerRead gunzip(std::string_view in, size_t max, std::string& out) {
  // The helper stops one byte past the cap, so a gzip bomb costs at most max + 1 bytes.
  auto r = inflateCapped(InflateMode::Gzip, in, max);
  if (!r) return AnswerRead::invalid;
  // Size is tested before completeness: output that was stopped past the cap has not reached the
  // end of its stream either, and would otherwise be reported as invalid instead of too large.
  if (r->data.size() > max) return AnswerRead::tooLarge;
  if (!r->ended) return AnswerRead::invalid;
  out = std::move(r->data);
  return AnswerRead::ok;
}

// The cap applies twice, to the body as received and again to the unpacked bytes. `out` is
// assigned only when the result is ok.
AnswerRead readAnswer(const http::Response& resp, bool allowGzip, json::Value& out) {
  if (resp.body.size() > kMaxAnswerBytes) return AnswerRead::tooLarge;
  // The header value is trimmed and lower-cased before comparing, so " GZIP " counts as "gzip". An
  // empty value or "identity" means the body is used as it is; anything else, including gzip when
  // `allowGzip` is false, is invalid.
  std::string enc = resp.header("Content-Encoding");
  while (!enc.empty() && std::isspace(static_cast<unsigned char>(enc.back()))) enc.pop_back();
  size_t start = 0;
  while (start < enc.size() && std::isspace(static_cast<unsigned char>(enc[start]))) ++start;
  enc = enc.substr(start);
  for (char& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string decoded;
  std::string_view body = resp.body;
  if (enc == "gzip" && allowGzip) {
    AnswerRead r = gunzip(resp.body, kMaxAnswerBytes, decoded);
    if (r != AnswerRead::ok) return r;
    // `body` now views `decoded`, which is declared outside this block so that it outlives the
    // parse below.
    body = decoded;
  } else if (!enc.empty() && enc != "identity") {
    return AnswerRead::invalid;
  }
  if (!Text(body, body.size() + 1)) return AnswerRead::invalid;
  auto v = json::readStrict(body, json::StrictLimits{32});
  if (!v) return AnswerRead::invalid;
  out = std::move(*v);
  return AnswerRead::ok;
}

void addKeyHeader(http::Request& req, std::string_view key) {
  // Built in one buffer of its final size and moved into a list with room for it: no other
  // copy is made (an initializer list or a concatenation would copy it and free the copy).
  static constexpr std::string_view prefix = "DeepL-Auth-Key ";
  std::string value;
  value.reserve(prefix.size() + key.size());
  value.append(prefix).append(key);
  req.headers.reserve(req.headers.size() + 1);
  req.headers.emplace_back("Authorization", std::move(value));
}

// Returns the response with its collected body, or an error. An answer past the cap is ErrTooLarge
// only for a 2xx status; for other statuses the response comes back with an empty body, so the
// caller can still act on, say, a 429.
Result<http::Response> sendForAnswer(const Context& ctx, http::Client& client, const http::Request& req) {
  static const Error stopped = newError("translate: answer past the cap");
  std::string body;
  long status = 0;
  std::vector<http::Header> headers;
  bool over = false;
  auto sink = [&](long st, const std::vector<http::Header>& hs, std::string_view chunk) -> Error {
    // Status 0 marks that no chunk has been seen yet, so status and headers are copied once, from
    // the first chunk.
    if (status == 0) {
      status = st;
      headers = hs;
    }
    // Checked before appending, so the buffer never grows past the cap; a body of exactly
    // kMaxAnswerBytes still passes.
    if (body.size() + chunk.size() > kMaxAnswerBytes) {
      over = true;
      return stopped;
    }
    body.append(chunk);
    return {};
  };
  auto resp = client.Do(ctx, req, sink);
  if (!resp) {
    // `over` tells the sink's own stop from a real transport error. A context that is done wins
    // over both, so cancellation is not reported as an oversized answer.
    if (!over || ctx.done()) return resp.error();
    if (status >= 200 && status < 300) return http::ErrTooLarge;
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.url = req.url;
    return r;
  }
  resp->body = std::move(body);
  return resp;
}

ProbeCode probeFailure(const Context& ctx, const Error& err) {
  // The context's own error takes precedence, because the client's error may only be a consequence
  // of the cancellation or deadline.
  const Error& e = ctx.done() ? ctx.err() : err;
  if (is(e, ErrCanceled)) return "cancelled";
  if (is(e, ErrDeadlineExceeded) || is(e, http::ErrTimeout)) return "timed_out";
  return "unreachable";
}

ProbeCode probeGet(const Context& ctx, http::Client& client, const std::string& url, std::string_view key,
                   json::Value& out) {
  if (ctx.done()) return probeFailure(ctx, ctx.err());
  // The request asks for gzip itself, which is why readAnswer is called below with gzip allowed.
  http::Request req{"GET", url, {{"Accept", "application/json"}, {"Accept-Encoding", "gzip"}}, ""};
  if (!key.empty()) addKeyHeader(req, key);
  auto resp = sendForAnswer(ctx, client, req);
  // The request's copy of the key goes away with `req`; clear it first.
  for (auto& [k, v] : req.headers) std::fill(v.begin(), v.end(), '\0');
  if (!resp) {
    // These two are picked out first because probeFailure would report them as "unreachable" while
    // the context is still live.
    if (is(resp.error(), http::ErrRefused)) return "failed";
    if (is(resp.error(), http::ErrTooLarge)) return "limit_exceeded";
    return probeFailure(ctx, resp.error());
  }
  // Only 200 has its body read; other 2xx statuses, such as 204, end up as "failed".
  switch (resp->status) {
    case 200:
      switch (readAnswer(*resp, true, out)) {
        case AnswerRead::ok:
          return out.is_object() ? "ok" : "invalid_response";
        case AnswerRead::tooLarge:
          return "limit_exceeded";
        case AnswerRead::invalid:
          return "invalid_response";
      }
      return "invalid_response";
    case 401:
    case 403:
      return "auth_failed";
    case 413:
    case 414:
      return "limit_exceeded";
    case 429:
      return "rate_limited";
    default:
      return "failed";
  }
}

bool readString(const json::Value& obj, std::string_view name, std::string& out) {
  const json::Value* v = json::field(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// An absent or null member leaves `out` as it was, so a caller that passes an empty optional can
// tell a missing number from 0. Unsigned values are handled first, since the integer test further
// down is true for them as well; those above INT64_MAX are refused before the cast.
bool readInt(const json::Value& obj, std::string_view name, std::optional<int64_t>& out) {
  const json::Value* v = json::field(obj, name);
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

bool readBool(const json::Value& obj, std::string_view name, bool& out) {
  const json::Value* v = json::field(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// Has three outcomes: the member itself, `&empty` when it is absent or null, and nullptr when it
// has another type. The pointer refers into `obj` or to the caller's `empty`, so both must outlive
// its use.
const json::Value* readObject(const json::Value& obj, std::string_view name, const json::Value& empty) {
  const json::Value* v = json::field(obj, name);
  if (!v || v->is_null()) return &empty;
  return v->is_object() ? v : nullptr;
}

}  // namespace dovira::translate
