/*
 * Derives the strings by which vocabulary text is identified and pages are continued: a hash of
 * the exact text, a folded lookup key, tokens tied to byte ranges of the source, and cursors. A
 * cursor is JSON in base64url, a dot, and the SHA-256 of that JSON. Its scope is a hash of the
 * list kind and its parameters, which the caller computes again and passes in when decoding, so a
 * cursor works only for the list it was made for. Encoding and decoding share one JSON writer,
 * which lets the decoder insist on a single accepted form.
 */
#include "vocab/identity.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <limits>

#include "base/crypto.h"
#include "base/json.h"
#include "practice/normalize.h"

namespace dovira::vocab {

namespace {

constexpr std::string_view kTextHashPrefix = "dovira-segment-text-v1\n";
constexpr size_t kMaxCursorBytes = 2048;
constexpr size_t kMaxIDBytes = 128;

// Fetched once and then shared. ICU owns the instance, so it must not be deleted.
const icu::Normalizer2& nfc() {
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* inst = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || inst == nullptr) std::abort();  // ICU's data is linked in
    return inst;
  }();
  return *n;
}

// The length of the code point at s[i] when it is valid UTF-8, else 0.
size_t validLength(std::string_view s, size_t i, UChar32& c) {
  int32_t k = static_cast<int32_t>(i);
  // U8_NEXT moves k past the sequence it reads and sets c to a negative value when the bytes are
  // ill-formed.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, static_cast<int32_t>(s.size()), c);
  return c < 0 ? 0 : static_cast<size_t>(k) - i;
}

// Trims Unicode white space at both ends. Ill-formed bytes end the trimming and stay in the
// result.
std::string_view trimWhiteSpace(std::string_view s) {
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    size_t len = validLength(s, i, c);
    if (len == 0 || !u_isUWhiteSpace(c)) break;
    i += len;
  }
  s.remove_prefix(i);
  // Trailing: step back over one code point at a time.
  while (!s.empty()) {
    // Steps back over continuation bytes to the lead byte, looking at no more than four bytes. For
    // U+3000, stored as E3 80 80, it goes from the last 80 to E3 and finds a length of 3.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    UChar32 c;
    size_t len = validLength(s, start, c);
    // The sequence must end exactly at the end of the text; otherwise the last bytes are stray and
    // nothing is removed.
    if (len == 0 || start + len != s.size() || !u_isUWhiteSpace(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

// A missing or null member reads as 0. Unsigned values are tested apart, because one above the
// int64 maximum would change its value in the cast; such values, fractions and other types give an
// error.
Result<int64_t> integerField(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::field(obj, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return ErrInvalidCursor;
}

Result<std::string> stringField(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::field(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return ErrInvalidCursor;
  return v->get<std::string>();
}

// Strings and integers only: the writer cannot fail on them.
std::string writeJSON(const json::Value& v) { return json::write(v).valueOr(std::string()); }

// Zero AsOf and Priority are left out, and the decoder reads a missing member as 0, so both
// directions agree on one form.
std::string encodeCursorJSON(const Cursor& c) {
  json::Value o = json::Value::object();
  o["v"] = c.Version;
  o["s"] = c.Scope;
  o["a"] = c.At;
  o["i"] = c.ID;
  if (c.AsOf != 0) o["n"] = c.AsOf;
  if (c.Priority != 0) o["p"] = c.Priority;
  return writeJSON(o);
}

std::string scopeOf(std::string_view kind, const json::Value& value) {
  Sha256 h;
  h.update(kind);
  h.update("\n");
  h.update(writeJSON(value));
  Sha256Digest d = h.finish();
  return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Checks run from cheap to specific: length, digest of the decoded bytes, JSON, field types and
// ranges, canonical form, then version, scope and ID. Every failure gives the same error.
Result<Cursor> decodeChecked(std::string_view cursor, std::string_view scope) {
  if (cursor.size() > kMaxCursorBytes) return ErrInvalidCursor;
  size_t dot = cursor.find('.');
  if (dot == std::string_view::npos) return ErrInvalidCursor;
  auto bytes = base64UrlDecode(cursor.substr(0, dot));
  if (!bytes) return ErrInvalidCursor;
  // Takes everything after the first dot, so a second dot or trailing text makes the comparison
  // fail.
  if (cursor.substr(dot + 1) != sha256Hex(*bytes)) return ErrInvalidCursor;
  auto doc = json::read(*bytes);
  if (!doc || !doc->is_object()) return ErrInvalidCursor;

  Cursor c;
  DV_ASSIGN_OR_RETURN(int64_t version, integerField(*doc, "v"));
  DV_ASSIGN_OR_RETURN(c.Scope, stringField(*doc, "s"));
  DV_ASSIGN_OR_RETURN(c.At, integerField(*doc, "a"));
  DV_ASSIGN_OR_RETURN(c.ID, stringField(*doc, "i"));
  DV_ASSIGN_OR_RETURN(c.AsOf, integerField(*doc, "n"));
  DV_ASSIGN_OR_RETURN(int64_t priority, integerField(*doc, "p"));
  // The range is checked before the casts below, which would otherwise turn a large number into a
  // different int.
  if (version < std::numeric_limits<int>::min() || version > std::numeric_limits<int>::max() ||
      priority < std::numeric_limits<int>::min() || priority > std::numeric_limits<int>::max()) {
    return ErrInvalidCursor;
  }
  c.Version = static_cast<int>(version);
  c.Priority = static_cast<int>(priority);

  // Only the canonical form is accepted: no other key order, case, spacing or number form.
  if (encodeCursorJSON(c) != *bytes) return ErrInvalidCursor;
  if (c.Version != 1 || c.Scope != scope) return ErrInvalidCursor;
  if (c.ID.empty() || c.ID.size() > kMaxIDBytes) return ErrInvalidCursor;
  return c;
}

}  // namespace

// Hashes the bytes as given, without trimming or normalizing, so "Hello" and "Hello " differ. The
// prefix is part of every hash; changing it would stop stored hashes from matching.
std::string TextHash(std::string_view text) {
  Sha256 h;
  h.update(kTextHashPrefix);
  h.update(text);
  Sha256Digest d = h.finish();
  return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string LookupKey(std::string_view text) {
  std::string_view trimmed = trimWhiteSpace(text);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  UErrorCode status = U_ZERO_ERROR;
  u = nfc().normalize(u, status);
  // The simple (one to one) lower-case mapping, not full case folding: "ß" stays "ß".
  icu::UnicodeString lower;
  // Steps by code point, as letters outside the basic plane take two UTF-16 units.
  for (int32_t k = 0; k < u.length();) {
    UChar32 c = u.char32At(k);
    k += U16_LENGTH(c);
    lower.append(u_tolower(c));
  }
  // Lower-casing can leave text that is no longer composed: "H" with U+0331 has no single code
  // point, but "h" with U+0331 composes to U+1E96.
  lower = nfc().normalize(lower, status);
  std::string out;
  // One status covers both normalizations, and a failure in either yields an empty key.
  if (U_FAILURE(status)) return out;
  lower.toUTF8String(out);
  return out;
}

// Uses the normalizer only to find word positions; the token text is cut from the source, so its
// spelling is kept. Joining Before and Text of the tokens in order and then Trailing gives back
// the input byte for byte.
Result<LexicalTokens> Lexical(std::string_view text) {
  const practice::NormalizeFlags flags{.foldCase = false,
                                       .dropPunctuation = true,
                                       .nfkc = true,
                                       .numbers = false,
                                       .british = false,
                                       .contractions = false};
  const std::vector<practice::Token> words = practice::NormalizeTokens(text, flags);
  LexicalTokens out;
  const int size = static_cast<int>(text.size());
  auto slice = [&](int from, int to) {
    return std::string(text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
  };
  // Every byte before this offset has already been placed in a token, so no byte is given out
  // twice.
  int covered = 0;
  size_t groupStart = 0;
  // Sets GroupEnd, one past the last index, on the tokens of the current group. Before the first
  // token the range is empty and nothing happens.
  auto closeGroup = [&] {
    for (size_t k = groupStart; k < out.Tokens.size(); ++k) out.Tokens[k].GroupEnd = static_cast<int>(out.Tokens.size());
  };
  for (const auto& w : words) {
    if (w.End > size || w.Start >= w.End || w.Start < 0) return ErrInvalidTokenRange;
    Token t;
    t.Start = w.Start;
    t.End = w.End;
    // A word that starts at or after the covered part opens a new group; one that overlaps it
    // joins the current group.
    if (w.Start >= covered) {
      closeGroup();
      groupStart = out.Tokens.size();
      t.Before = slice(covered, w.Start);
      t.Text = slice(w.Start, w.End);
      covered = w.End;
    } else if (w.End > covered) {
      // Only the new bytes are added, and Text stays empty. With spans 0 to 3 and 2 to 5, the
      // second token gets bytes 3 and 4 as Before. A span that is wholly covered adds nothing.
      t.Before = slice(covered, w.End);
      covered = w.End;
    }
    t.GroupStart = static_cast<int>(groupStart);
    out.Tokens.push_back(std::move(t));
  }
  // The loop closes a group only when the next one opens, so the last is closed here.
  closeGroup();
  out.Trailing = slice(covered, size);
  return out;
}

// The values are hashed as a JSON array, so the lists "a,b" and "a", "b" give different scopes,
// and so does their order.
std::string CursorScope(std::string_view kind, const std::vector<std::string>& values) {
  json::Value arr = json::Value::array();
  for (const auto& v : values) arr.push_back(v);
  return scopeOf(kind, arr);
}

std::string CursorScope(std::string_view kind, std::string_view value) {
  return scopeOf(kind, json::Value(std::string(value)));
}

std::string EncodeReviewCursor(std::string_view scope, int64_t at, std::string_view id, int64_t asOf,
                               int priority) {
  Cursor c;
  c.Version = 1;
  c.Scope = std::string(scope);
  c.At = at;
  c.ID = std::string(id);
  c.AsOf = asOf;
  c.Priority = priority;
  // The same bytes are encoded and hashed, which is what the decoder verifies.
  const std::string body = encodeCursorJSON(c);
  return base64UrlEncode(body) + "." + sha256Hex(body);
}

// An empty cursor is not an error: it gives a default Cursor, and the scope is not checked.
Result<Cursor> DecodeCursor(std::string_view cursor, std::string_view scope) {
  if (cursor.empty()) return Cursor{};
  return decodeChecked(cursor, scope);
}

}  // namespace dovira::vocab
