// Error values of the StarDict reader, compared by identity (also when wrapped). The context's
// own errors pass through unchanged.
#pragma once

#include "base/error.h"

namespace dovira::stardict {

inline const Error ErrCorrupt = newError("stardict.corrupt");
inline const Error ErrChecksum = newError("stardict.checksum");
inline const Error ErrLimit = newError("stardict.limit");
inline const Error ErrIO = newError("stardict.io");
inline const Error ErrUnsupportedVersion = newError("stardict.unsupported_version");
inline const Error ErrUnsupportedType = newError("stardict.unsupported_type");
inline const Error ErrUnsupportedOffset = newError("stardict.unsupported_offset");
inline const Error ErrEncoding = newError("stardict.encoding");
inline const Error ErrInvalidArgument = newError("stardict.invalid_argument");
inline const Error ErrClosed = newError("stardict.closed");

}  // namespace dovira::stardict
