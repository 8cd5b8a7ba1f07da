// Errors of speech recognition with whisper-cli and of the speech-model checks: a dotted code
// ("asr.timed_out", "asr.model_corrupt", "audio.decode", ...) and a lower-case reason word.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace dovira::asr {

// Every failure of the component is one, so that callers classify it (retry or not) without
// reading text. "asr.io" and "asr.executable_missing" are not public codes: the service turns
// them into "store.io" and "toolchain.missing". Its text is "<Code>: <Reason>".
class Error final : public ErrorNode {
 public:
  Error(std::string code, std::string reason) : Code(std::move(code)), Reason(std::move(reason)) {}
  std::string text() const override;

  std::string Code;
  std::string Reason;
};

}  // namespace dovira::asr
