// The page's built files, linked into the executable as one blob at build time, and the
// blob format they travel in. Nothing of the page is read from disk at run time.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/result.h"

namespace dovira::platform {

// Blob format: the 8 bytes "DVFILES1", then per file: path length (u32, little endian), the
// "/"-separated relative path, data length (u64, little endian), the bytes. Nothing after the
// last file. Paths are sorted and unique.
inline constexpr std::string_view kFileBlobMagic = "DVFILES1";

// Splits a blob into its files; the views point into `blob`. Refuses truncated records,
// empty, absolute or ".."-bearing paths.
Result<std::vector<EmbeddedFile>> parseFileBlob(std::string_view blob);

// The page's files (index.html at the top), parsed once; empty when the executable was built
// without the page (DOVIRA_BUILD_FRONTEND=OFF).
std::span<const EmbeddedFile> pageFiles();

// The file at `path` ("index.html", "assets/x.js"; no leading "/"), or null.
const EmbeddedFile* findPageFile(std::string_view path);

// The Content-Type to serve a page file with, from its extension.
std::string_view contentTypeFor(std::string_view path);

}  // namespace dovira::platform
