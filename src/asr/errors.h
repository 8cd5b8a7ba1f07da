// Errors of speech recognition with whisper-cli and of the speech-model checks: a dotted code
// ("asr.timed_out", "asr.model_corrupt", "audio.decode", ...) and a lower-case reason word.
#pragma once

#include "base/error.h"

namespace dovira::asr {

// Every failure of the component is one, so that callers classify it (retry or not) without
// reading text. "asr.io" and "asr.executable_missing" are not public codes: the service turns
// them into "store.io" and "toolchain.missing". Its text is "<Code>: <Reason>".
class Error final : public CodeReasonError {
 public:
  using CodeReasonError::CodeReasonError;
};

}  // namespace dovira::asr
