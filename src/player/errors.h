// Errors of the player and its media registry: a dotted code ("invalid.argument", "store.io",
// "audio.decode", "audio.output" when no sound output opens, or a decoder code passed through by
// `Load`) and a lower-case reason word.
#pragma once

#include "base/error.h"

namespace dovira::player {

// Every refusal of a player command is one; a decoder's `codec::Error` becomes a player error
// with the same code and reason. Its text is "<Code>: <Reason>".
class Error final : public CodeReasonError {
 public:
  using CodeReasonError::CodeReasonError;
};

}  // namespace dovira::player
