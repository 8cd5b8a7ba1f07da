// Errors of audio decoding: a dotted code ("store.io", "audio.decode" or
// "audio.unsupported_format") and a lower-case reason word such as "empty" or "ogg_truncated".
#pragma once

#include "base/error.h"

namespace dovira::codec {

// The component's only error type; every refusal of `Open` is one. Its text is
// "<Code>: <Reason>"; callers match it by type (`as<codec::Error>`) and read both fields.
class Error final : public CodeReasonError {
 public:
  using CodeReasonError::CodeReasonError;
};

}  // namespace dovira::codec
