// Reading one word from one loaded dictionary: MDX with its MDD resources and StarDict through
// the definition path (case variants, synonyms, the result limit, sanitising within the
// lookup's HTML budget, images from MDD parts or the package's resource files), and the small
// text helpers it needs. CSV dictionaries are read through their index by the lookup itself.
//
// Everything here runs on the calling lookup's thread; the readers it is given are safe for
// concurrent use, and the HTML budget belongs to one lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/result.h"
#include "datapack/manifest.h"
#include "dictfmt/csvdict/csvdict.h"
#include "dictfmt/mdx/mdx.h"
#include "dictfmt/stardict/stardict.h"
#include "dictsanitize/sanitize.h"

namespace dovira::dictlookup {

inline constexpr int64_t kMiB = 1048576;
// Text of one entry handed to the sanitiser; longer text is cut.
inline constexpr int64_t kDefinitionBytes = kMiB;
// One image file read from the package (declared and read).
inline constexpr int64_t kPackageImageBytes = 8 * kMiB;

// One lookup request as the cross-dictionary lookup takes it.
struct Query {
  std::string Text;        // as the user gave it, not normalized
  std::string SourceLang;
  std::string TargetLang;  // empty: any
  std::vector<std::string> IDs;  // empty: every usable dictionary
  int Limit = 10;                // 1 to 10
};

struct Definition {
  std::string Headword;
  dictsanitize::Result Document;
};

struct Definitions {
  std::vector<Definition> list;
  bool more = false;
};

// What a lookup reads of one loaded install. The readers present follow the format.
struct Readers {
  std::string format;     // "ecdict-csv", "mdx" or "stardict"
  std::string installId;
  datapack::Manifest manifest;
  std::shared_ptr<mdx::Reader> mdx;
  std::shared_ptr<mdx::Resources> resources;
  std::shared_ptr<stardict::Reader> star;
  std::shared_ptr<csvdict::Index> index;
  // Opens a file of the install (path relative to the install's folder) as a regular file
  // with one link, never following a link. Absent: package images are never read.
  std::function<Result<fs::UniqueFd>(const std::string& path)> openFile;
  // Read failures counted so far by the checked readers of the files this dictionary reads
  // (the CSV index, or every MDX/StarDict input). Absent: always 0.
  std::function<uint64_t()> failures;
  // The readers' own errors as "dict." codes (anything else as `mapError`). Absent: `mapError`.
  std::function<Error(const Error&)> formatError;
};

// No error stays none; a "dict." code is kept; a cancelled token is "dict.cancelled", a passed
// deadline "dict.timed_out", anything else "dict.io".
Error mapError(const Error& err);

// The text itself, then its lower-case form when that differs, else (for an all lower-case
// text) the text with its first character upper-cased when that differs. Simple per-code-point
// case mapping: Apple → Apple, apple; apple → apple, Apple; APPLE → APPLE, apple; 42 → 42.
std::vector<std::string> caseKeys(std::string_view text);

// An MDX record's text as UTF-8: UTF-16LE data decoded (a byte-order mark is not interpreted),
// then required to be valid UTF-8 ("dict.unsupported_encoding"); one leading byte-order mark
// and one trailing NUL byte removed.
Result<std::string> textRecord(const mdx::Record& rec);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string boundedDefinition(std::string_view text, int64_t limit);

// An image for the sanitiser by its resource key: from the MDD parts, else from a "resource"
// file of the manifest under the entry point's folder declared at most 8 MiB.
Result<std::string> imageResource(const Context& ctx, const Readers& r, const std::string& key);

// The definitions of exactly `q.Text` (MDX tries its case keys itself), at most `q.Limit`,
// sanitised; HTML kept only while `htmlBudget` lasts (it is decremented).
Result<Definitions> lookupDefinitionsExact(const Context& ctx, const Readers& r, int64_t& htmlBudget,
                                           const Query& q);
// As above; StarDict is asked once per case key until one answers.
Result<Definitions> lookupDefinitions(const Context& ctx, const Readers& r, int64_t& htmlBudget, const Query& q);

}  // namespace dovira::dictlookup
