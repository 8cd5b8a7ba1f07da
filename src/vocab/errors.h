// The fixed errors of the vocabulary component. Each is a sentinel that callers compare by
// identity with `is`.
#pragma once

#include "base/error.h"

namespace dovira::vocab {

// A missing identifier, text that is not valid UTF-8, an unknown filter word, an empty key.
inline const Error ErrInvalidArgument = newError("vocab: invalid argument");
// A text-hash, tokenization or lookup-normalization version other than the current one.
inline const Error ErrUnsupportedVersion = newError("vocab: unsupported identity version");
// A text hash that is not 64 lower-case hexadecimal digits.
inline const Error ErrInvalidTextHash = newError("vocab: invalid text hash");
// The sentence is gone, its source is not ready, or its text no longer has the given hash.
inline const Error ErrSentenceChanged = newError("vocab: sentence changed or unavailable");
// A token range out of bounds or cutting a group; a token span outside the text.
inline const Error ErrInvalidTokenRange = newError("vocab: invalid token range");
// A text over its byte limit, a page limit out of range, a row larger than the page budget.
inline const Error ErrLimit = newError("vocab: byte or page limit");
// A page cursor that fails decoding or checking.
inline const Error ErrInvalidCursor = newError("vocab: invalid cursor");

}  // namespace dovira::vocab
