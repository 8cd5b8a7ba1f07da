// What `Dictionary.Lookup` answers: the transfer records, the request check, the result built
// from the cross-dictionary lookup (stable entry ids, plain-text documents, images, related
// headwords within one text budget), the HTML switch, and the last check of every answer
// before it leaves the back end. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dictlookup/lookup.h"

namespace dovira::service {

inline constexpr size_t kDictQueryBytes = 8192;
inline constexpr size_t kDictHeadwordBytes = 8192;
inline constexpr size_t kDictMaxIds = 5;
inline constexpr int64_t kDictContentBytes = 1048576;
inline constexpr int64_t kDictTextBytes = 8388608;
inline constexpr int64_t kDictJSONBytes = 67108864;

struct DictLookupInput {
  std::string query;
  std::string sourceLang;
  std::string targetLang;                  // empty: left out
  std::vector<std::string> dictionaryIds;  // empty: left out
  int64_t limit = 0;                       // 0: left out (the setting)
};

struct DictFailure {
  std::string code;
  std::string message;
};

struct DictDocument {
  int64_t sanitizationVersion = 0;
  std::string documentType;  // "plain-text" or "sandboxed-html"
  std::string content;
};

struct DictResource {
  std::string id;
  std::string mime;
  std::optional<std::string> dataBase64;
  int64_t width = 0;
  int64_t height = 0;
};

struct DictEntry {
  std::optional<DictDocument> html;
  std::string entryId;
  std::string headword;
  std::optional<DictDocument> document;
  std::vector<DictResource> resources;
  std::vector<std::string> relatedHeadwords;
  std::string attribution;
  bool truncated = false;
};

struct DictLookupGroup {
  std::string dictionaryId;
  std::string installId;
  std::string dictionaryVersion;
  std::string title;
  std::string rightsStatus;
  std::string signatureStatus;
  std::vector<DictEntry> entries;
  bool truncated = false;
  std::optional<DictFailure> error;
};

struct DictSuggestion {
  std::string dictionaryId, installId, headword, reason;
};

struct DictLookupResult {
  std::string query;
  std::string normalizedQuery;
  int64_t lookupNormalizationVersion = 1;
  std::vector<DictLookupGroup> groups;
  std::vector<DictSuggestion> suggestions;
  bool truncated = false;
};

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool validDictID(std::string_view id);

// The page's failure record: a public code with its catalog message, else "dict.io".
DictFailure dictFailure(std::string_view code);

// The request rules in order: "dict.invalid" for a blank or non-UTF-8 query, a bad language or
// a limit outside 0 to 10; "dict.limit" for a query over 8192 bytes or more than 5 ids;
// "dict.invalid" for a malformed or repeated id.
Error validateDictLookup(std::string_view query, std::string_view sourceLang, std::string_view targetLang,
                         const std::vector<std::string>& ids, int64_t limit);

// The longest prefix of at most `limit` bytes that is valid UTF-8, and whether it was cut.
std::pair<std::string, bool> boundedDictText(std::string_view text, int64_t limit);

// The page's result from the cross-dictionary lookup's answer (the input already completed).
DictLookupResult buildDictResult(const DictLookupInput& in, const dictlookup::LookupAnswer& answer);

// Drops every entry's HTML unless allowed; when allowed keeps each while the 8 MiB room left
// by the texts lasts.
void applyDictionaryHTML(DictLookupResult& result, bool allowed);
// HTML never reaches the page in this build.
bool dictionaryHTMLAllowed();

// The last check of an answer against the completed input: "dict.invalid", "dict.limit" or
// "dict.version" for the first broken rule.
Error validateDictResult(const DictLookupInput& in, const DictLookupResult& result);

json::Value toJSON(const DictLookupResult& r);

}  // namespace dovira::service
