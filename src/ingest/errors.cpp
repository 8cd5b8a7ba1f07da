/*
 * Builds the import's coded errors and cleans them before they are stored. `sanitize` passes a
 * real error to `sanitizeValue`, which checks the codes and sends the diagnostic through `scrub`.
 * The patterns are compiled once, on first use, and shared by later calls.
 */
#include "ingest/errors.h"

#include <re2/re2.h>

#include "base/context.h"

namespace dovira::ingest {

std::string Error::text() const { return Code + ": " + Reason; }

dovira::Error fail(std::string code, std::string reason, bool retryable) {
  return makeError<Error>(std::move(code), std::move(reason), retryable);
}

dovira::Error fromValue(const Error& e) { return makeError<Error>(e); }

const Error* asIngest(const dovira::Error& err) { return as<Error>(err); }

namespace {
const RE2& codePattern() {
  static const RE2 re("^[a-z0-9_.-]+$");
  return re;
}
const RE2& urlPattern() {
  static const RE2 re("https?://[^\\s<>\"']+");
  return re;
}
const RE2& credentialPattern() {
  static const RE2 re("(?i)(token|signature|sig|key|authorization|auth|password|credential)=[^\\s&]+");
  return re;
}
const RE2& pathPattern() {
  static const RE2 re("(?:[A-Za-z]:[/\\\\]|/)[^\\s<>\"']+");
  return re;
}
}  // namespace

bool validCode(std::string_view text) { return RE2::FullMatch(text, codePattern()); }

std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes after the 10 characters of "[redacted]"; otherwise a secret such as "red"
    // would match inside its own replacement without end.
    for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 10)) {
      s.replace(at, secret.size(), "[redacted]");
    }
  }
  RE2::GlobalReplace(&s, urlPattern(), "[url]");
  RE2::GlobalReplace(&s, credentialPattern(), "[credential]");
  RE2::GlobalReplace(&s, pathPattern(), "[path]");
  constexpr size_t kKeep = 2048;
  // Cut last, so a secret lying across the cut is replaced whole.
  if (s.size() > kKeep) s = s.substr(s.size() - kKeep);
  return s;
}

Error sanitizeValue(const dovira::Error& err) {
  // Checked first, so an import error keeps its own code even when a timeout is also in the chain.
  if (const Error* e = asIngest(err)) {
    Error out = *e;
    if (!validCode(out.Code)) out.Code = "internal";
    if (!validCode(out.Reason)) out.Reason = "operation";
    out.Diagnostic = scrub(out.Diagnostic);
    return out;
  }
  if (is(err, ErrDeadlineExceeded)) return Error("fetch.failed", "timeout", true);
  if (is(err, ErrCanceled)) return Error("fetch.cancelled", "interrupted", true);
  return Error("store.io", "operation", true);
}

dovira::Error sanitize(const dovira::Error& err) {
  if (!err) return {};
  return fromValue(sanitizeValue(err));
}

}  // namespace dovira::ingest
