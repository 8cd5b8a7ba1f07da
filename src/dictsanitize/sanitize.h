// Definition sanitiser: reduces definition HTML written by strangers to an attribute-free
// fragment of 32 allow-listed elements inside a fixed standalone document whose
// Content-Security-Policy forbids scripts, connections, frames and every outside resource; with
// a plain-text rendering, the definition's "entry://" cross-references and its inline images,
// re-encoded as PNG and embedded as data. Input, tokens, nesting, output and images are bounded.
//
// `Sanitize` keeps its state on the caller's thread and may run on several threads at once;
// image decoding runs one at a time in the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace dovira::dictsanitize {

inline constexpr int kVersion = 2;

// An input or an image beyond its limit.
inline const Error ErrLimit = newError("sanitize.limit");

struct Image {
  std::string ID;          // "image0" to "image63", by position in `Images`
  std::string MIME;        // always "image/png"
  std::string DataBase64;  // standard base64 with padding of the PNG bytes
  int Width = 0;           // of the source image, in pixels
  int Height = 0;
};

struct Result {
  int Version = kVersion;
  std::string HTML;                  // the whole document, at most 1048576 bytes
  std::string Text;                  // plain text, white space trimmed at both ends
  std::vector<std::string> Related;  // "entry://" words, at most 32, each once
  std::vector<Image> Images;         // at most 64, in order of appearance
  bool Truncated = false;            // something was cut or left out for a limit or a bad image
};

// Reads an image resource by the key `ResourceKey` gave.
using FetchFunc = std::function<dovira::Result<std::string>(const Context& ctx, const std::string& key)>;

// Sanitises one definition. `fetch` may be empty (then no image is embedded). Errors: the
// context's when it ends, ErrLimit for input over 1048576 bytes, or the tokenizer's; every other
// limit or image failure shortens the output and sets `Truncated`.
dovira::Result<Result> Sanitize(const Context& ctx, std::string_view html, const FetchFunc& fetch);

// The resource key an img element's src names, or none: a relative "/"-separated path with no
// empty, "." or ".." segment (backslashes read as "/", one leading one dropped).
std::optional<std::string> ResourceKey(std::string_view src);

// The fixed start and end of every document (485 and 14 bytes).
extern const std::string_view kDocumentHead;
extern const std::string_view kDocumentTail;

}  // namespace dovira::dictsanitize
