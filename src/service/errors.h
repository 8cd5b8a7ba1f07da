// The public error codes and the mapping of inner errors onto them: every error a bound method
// returns to the page is a coded error (`apperr::Error`) with one of these codes and its message.
//
// The table is built before the rest of the back end runs and is only read afterwards; every
// function here is safe from any thread and cannot fail.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ingest/errors.h"

namespace dovira::service {

// A speech-recognition failure as the import pipeline sees it: a public code and whether the
// job may be retried. Its text is the code alone.
// `reason`, when not empty, is the public code of a second missing piece (the speech model
// beside a missing whisper-cli), so that one failure can name both.
class asrFailure final : public ingest::TranscriptionFailure {
 public:
  asrFailure(std::string code_, bool retry_, std::string reason_ = "", int exitCode_ = -1,
             std::string diagnostic_ = "")
      : code(std::move(code_)),
        retry(retry_),
        reason(std::move(reason_)),
        exitCode(exitCode_),
        diagnostic(std::move(diagnostic_)) {}
  std::string text() const override { return code; }
  std::string Code() const override { return code; }
  bool Retryable() const override { return retry; }
  std::string Reason() const override { return reason.empty() ? "transcribe" : reason; }
  int ExitCode() const override { return exitCode; }
  std::string Diagnostic() const override { return diagnostic; }

  std::string code;
  bool retry;
  std::string reason;
  // A failed whisper-cli run's exit code and last error line (see `asr::Error`).
  int exitCode;
  std::string diagnostic;
};

// The 122 public codes, in the table's order.
std::span<const std::string_view> publicCodes();
bool isPublicCode(std::string_view code);

// The coded error for a public code, with the catalog message in the current interface language
// (looked up at every call). A code missing from the table gives "internal".
Error publicError(std::string_view code);

// The public coded error for any error; no error stays no error. The first matching rule wins:
// AI errors, speech-recognition failures, coded errors and the typed errors of speech
// recognition, import, player and decoder keep their code (an unknown one becomes "internal");
// store, settings, transcript, practice and process-registry errors, cancelled tokens and path
// errors have fixed public codes; anything else is "internal".
Error mapError(const Error& err);

// The public error for a failure of opening the installed dictionaries: a data-pack error keeps
// its "dict." code, a cancelled token gives "dict.cancelled", a passed deadline "dict.timed_out",
// anything else "dict.io". No error stays no error.
Error dictError(const Error& err);

}  // namespace dovira::service
