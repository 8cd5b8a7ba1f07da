// Errors of the player and its media registry: a dotted code ("invalid.argument", "store.io",
// "audio.decode", "audio.output" when no sound output opens, or a decoder code passed through by
// `Load`) and a lower-case reason word.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace dovira::player {

// Every refusal of a player command is one; a decoder's `codec::Error` becomes a player error
// with the same code and reason. Its text is "<Code>: <Reason>".
class Error final : public CodeReasonError {
 public:
  using CodeReasonError::CodeReasonError;
};

// A source's media file that cannot be used, named by where it is now: gone (missing), not the
// file that was imported (damaged or changed since), failing when read (the drive reports an
// error), or refused by its permissions. What the user can do differs for each, so the service
// tells them apart.
class MediaFileError final : public ErrorNode {
 public:
  enum class Kind { Missing, Changed, Unreadable, Denied };
  MediaFileError(Kind kind, std::string path) : What(kind), Path(std::move(path)) {}
  std::string text() const override {
    const char* what = What == Kind::Missing   ? "missing"
                       : What == Kind::Changed ? "changed"
                       : What == Kind::Denied  ? "refused by its permissions"
                                               : "unreadable";
    return std::string("media file ") + what + ": " + Path;
  }
  Kind What;
  std::string Path;
};

}  // namespace dovira::player
