// Errors of the import subsystem: the coded `Error` every import failure is stored as, and the
// `TranscriptionFailure` shape that a speech-recognition step reports its failures in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dovira::ingest {

// The coded error of the whole import subsystem. `Code` is a public dotted code ("fetch.failed",
// "store.io", ...) that the service boundary maps; `Reason` a short snake-case detail, never
// shown as a message of its own; `ExitCode` the exit code of the external program whose run
// caused the error, -1 without a run; `Diagnostic` the scrubbed tail of that program's error
// output (empty without a run). Jobs and warnings hold it by value. Text: "<Code>: <Reason>".
class Error final : public ErrorNode {
 public:
  Error(std::string code, std::string reason, bool retryable = false, int exitCode = -1,
        std::string diagnostic = "")
      : Code(std::move(code)),
        Reason(std::move(reason)),
        Retryable(retryable),
        ExitCode(exitCode),
        Diagnostic(std::move(diagnostic)) {}
  std::string text() const override;

  friend bool operator==(const Error& a, const Error& b) {
    return a.Code == b.Code && a.Reason == b.Reason && a.Retryable == b.Retryable && a.ExitCode == b.ExitCode &&
           a.Diagnostic == b.Diagnostic;
  }

  std::string Code;
  std::string Reason;
  bool Retryable;
  int ExitCode;
  std::string Diagnostic;
};

// A typed speech-recognition failure, as the transcriber hands it to the import pipeline: the
// pipeline takes its code and retryability (`Error()` is the node's `text()`).
class TranscriptionFailure : public ErrorNode {
 public:
  virtual std::string Code() const = 0;
  virtual bool Retryable() const = 0;
  // The stored error's reason: a valid code naming what else stands in the way, or
  // "transcribe".
  virtual std::string Reason() const { return "transcribe"; }
  // The program's exit code (-1 without one) and what it said last, unscrubbed: the import
  // keeps them scrubbed with the stored error.
  virtual int ExitCode() const { return -1; }
  virtual std::string Diagnostic() const { return ""; }
};

// An import error value made from its fields (exit code -1, no diagnostic).
dovira::Error fail(std::string code, std::string reason, bool retryable = false);
dovira::Error fromValue(const Error& e);

// The import error in the chain of `err`, or null.
const Error* asIngest(const dovira::Error& err);

// Whether `text` is a valid code or reason ("^[a-z0-9_.-]+$").
bool validCode(std::string_view text);

// Replaces the given secrets by "[redacted]", then web addresses by "[url]", credential pairs by
// "[credential]" and file paths by "[path]", and keeps only the last 2048 bytes.
std::string scrub(std::string_view text, const std::vector<std::string>& secrets = {});

// The conversion every error goes through before a job stores it: an import error anywhere in
// the chain is copied with a valid code and reason and a scrubbed diagnostic; an expired
// deadline becomes "fetch.failed"/"timeout", a cancellation "fetch.cancelled"/"interrupted",
// anything else "store.io"/"operation" (all three retryable). No error stays no error.
dovira::Error sanitize(const dovira::Error& err);
// The same, as a value (callers that have an error).
Error sanitizeValue(const dovira::Error& err);

}  // namespace dovira::ingest
