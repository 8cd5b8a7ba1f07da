// Identities of saved word selections: the text hash of a sentence, the lookup key of a word or
// phrase, the numbered lexical tokens a selection is made of, and the opaque page cursors.
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vocab/errors.h"

namespace dovira::vocab {

// The versions that travel and are stored beside each identity.
inline constexpr int kTextHashVersion = 1;
inline constexpr int kTokenizationVersion = 1;
inline constexpr int kLookupNormalizationVersion = 1;

// 64 lower-case hexadecimal digits naming this exact text (no trimming or normalization).
std::string TextHash(std::string_view text);

// The key under which a word or phrase is kept and looked up: trimmed of white space, NFC,
// simple lower-case mapping, NFC. Possibly empty.
std::string LookupKey(std::string_view text);

// A lexical token. `Before` and `Text` of all tokens, then the trailing text, rebuild the input
// byte for byte. Tokens that share source text form a group [GroupStart, GroupEnd) of token
// numbers; only the first member of a group has a `Text`.
struct Token {
  std::string Before;
  std::string Text;
  int Start = 0;  // half-open byte span that produced the token
  int End = 0;
  int GroupStart = 0;
  int GroupEnd = 0;

  friend bool operator==(const Token&, const Token&) = default;
};

struct LexicalTokens {
  std::vector<Token> Tokens;
  std::string Trailing;
};

// The lexical tokens of `text`; fails only with ErrInvalidTokenRange.
Result<LexicalTokens> Lexical(std::string_view text);

// A position in a vocabulary page listing.
struct Cursor {
  int Version = 0;
  std::string Scope;  // binds the cursor to one query
  int64_t At = 0;     // sort time of the last row delivered (Unix ms)
  std::string ID;     // identifier of that row
  int64_t AsOf = 0;   // time of the first page of a review-candidate listing
  int Priority = 0;   // priority class of the last review candidate

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The scope of a query: `kind` is "items", "sentences" or "review"; the value is a JSON array of
// strings or one JSON string.
std::string CursorScope(std::string_view kind, const std::vector<std::string>& values);
std::string CursorScope(std::string_view kind, std::string_view value);

// The cursor text for all three page kinds.
std::string EncodeReviewCursor(std::string_view scope, int64_t at, std::string_view id, int64_t asOf,
                               int priority);

// Checks and reads a cursor made for `scope`; an empty text is the first page (a zero Cursor).
// Every failure is ErrInvalidCursor.
Result<Cursor> DecodeCursor(std::string_view cursor, std::string_view scope);

}  // namespace dovira::vocab
