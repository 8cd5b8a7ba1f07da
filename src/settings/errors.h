// Error values of the settings document and of the secret store. Each is a sentinel whose text
// is its code; callers (the public error mapping among them) compare them by identity with `is`.
#pragma once

#include "base/error.h"

namespace dovira::settings {

// Inline so that a table built during static initialisation in another file that includes
// this header sees them already made.

// A blank or unresolvable directory, a failed check of the options, of "translation" or of the
// profiles, an encoding failure; a bad secret name or value; an empty translation handle.
inline const Error ErrInvalidArgument = newError("settings.invalid_argument");
// "config.json" cannot be inspected, opened, read or written, or is not a regular file.
inline const Error ErrIO = newError("settings.io");
// The file, or the new encoding, is larger than 1 MiB.
inline const Error ErrTooLarge = newError("settings.too_large");
// Not exactly one JSON object, a syntax error, a duplicate key, a null, a wrong type, a
// malformed "version".
inline const Error ErrCorrupt = newError("settings.corrupt");
// A top-level key outside the known names.
inline const Error ErrUnknownField = newError("settings.unknown_field");
// A well-formed "version" newer than this program writes.
inline const Error ErrFutureVersion = newError("settings.future_version");

// The credential store holds nothing under the name.
inline const Error ErrSecretNotFound = newError("settings.secret_not_found");
// The system offers no credential store.
inline const Error ErrSecretUnsupported = newError("settings.secret_unsupported");
// The desktop asked the user about its keyring (to create or unlock it) and the user dismissed
// the prompt: nothing was stored.
inline const Error ErrSecretDismissed = newError("settings.secret_dismissed");
// Any other failure of the credential store.
inline const Error ErrSecretStore = newError("settings.secret_store");

}  // namespace dovira::settings
