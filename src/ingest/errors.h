// Errors of the import subsystem: the coded `Error` every import failure is stored as, and the
// `TranscriptionFailure` shape that a speech-recognition step reports its failures in.
#pragma once

#include <string>
#include <utility>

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
};

}  // namespace dovira::ingest
