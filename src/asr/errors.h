// Errors of speech recognition with whisper-cli and of the speech-model checks: a dotted code
// ("asr.timed_out", "asr.model_corrupt", "audio.decode", ...) and a lower-case reason word.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace dovira::asr {

// Every failure of the component is one, so that callers classify it (retry or not) without
// reading text. "asr.io" and "asr.executable_missing" are not public codes: the service turns
// them into "store.io" and "toolchain.missing". Its text is "<Code>: <Reason>".
// A failed run of whisper-cli also keeps its exit code and its last error line (as the program
// wrote it: whoever stores or shows it scrubs it), so that the user learns what it could not do.
// A run ended by a signal has the reason `kSignalReason` and the signal's name ("SIGSEGV") in
// place of the line, followed, for an abort (which writes its error first), by a line feed and
// that last line.
inline constexpr std::string_view kSignalReason = "signal";

class Error final : public CodeReasonError {
 public:
  Error(std::string code, std::string reason, int exitCode = -1, std::string diagnostic = "")
      : CodeReasonError(std::move(code), std::move(reason)), ExitCode(exitCode), Diagnostic(std::move(diagnostic)) {}

  int ExitCode;
  std::string Diagnostic;
};

}  // namespace dovira::asr
