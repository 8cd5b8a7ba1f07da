// File primitives of the dictionary install area: ids, the names shown for chosen files, error
// mapping, the bounded digesting copy and the area's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/result.h"

namespace dovira::dictinstall {

// The last element of a path; "/" and "\" both separate, and a drive prefix ("C:") is dropped.
std::string_view lastElement(std::string_view path);

// 32 lower-case hex digits from 16 secure random bytes.
Result<std::string> randomID();
// SHA-256 of publisher id, a line feed and package id, as 64 lower-case hex digits.
std::string dictionaryID(std::string_view publisher, std::string_view package);
// 1 to 128 ASCII letters, digits, "-" or "_": the ids that name folders of the area.
bool validAreaID(std::string_view id);

// The name shown for a chosen file: its last element as UTF-8 (invalid bytes become U+FFFD),
// without control and format characters or separators, at most 512 bytes; "selected file"
// when nothing is left.
std::string displayName(std::string_view path);
// The text decoded as UTF-8 (invalid bytes become U+FFFD) without control characters (Cc),
// format characters (Cf), "/" and "\\".
std::string stripControls(std::string_view text);
// Drops whole characters from the end until the UTF-8 text is at most `max` bytes.
void cutUTF8(std::string& s, size_t max);

// No error stays none; a "dict." code is kept; cancellation and deadlines become
// "dict.cancelled" and "dict.timed_out"; anything else "dict.io".
Error mapError(const Error& err);

struct CopyResult {
  int64_t copied = 0;
  std::string sha256;  // 64 lower-case hex digits, set on success
  Error err;
};
// Copies the source to the destination in 65,536-byte pieces with a running SHA-256, refusing
// more than `limit` bytes ("dict.limit"); the count copied so far comes with every error.
CopyResult copyBounded(const Context& ctx, io::Writer& dst, io::Reader& src, int64_t limit);

// The file's information can be read and it has exactly one link.
bool oneLink(int fd);
// An exclusive lock that fails at once when another open file holds it (flock, not fcntl:
// fcntl locks belong to the process, so a second manager in this process would get one too).
Error lockFile(int fd);
// Opens (creating it, mode 0600) and locks ".kernel.lock" in the area: a link, a non-regular
// file or a second link is "dict.path", a lock held elsewhere "dict.busy".
Result<fs::UniqueFd> openLock(const fs::Dir& area);

}  // namespace dovira::dictinstall
