/*
 * Turns text into comparable tokens that still point at their source bytes. normalizedRunes maps
 * the text to code points, each with the byte range it came from; NormalizeTokens groups them into
 * words, numbers and single symbols; emitToken swaps a group for its contraction, number or
 * American form and splits the result at spaces. Since the ranges come from the runes and not from
 * the final words, replacements of any length leave the spans correct. The lookup tables are
 * static, filled once and only read afterwards.
 */
#include "base/utf8.h"
#include "practice/normalize.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "practice/normalize_tables.h"

namespace dovira::practice {

namespace {

// A code point and the byte range of the normalization unit that produced it.
struct Rune {
  char32_t cp;
  // Half-open byte range in the source. Several runes can share it: NFKC turns the ligature U+FB01
  // into f and i, and both carry its three bytes.
  int start;
  int end;
};

struct Decoded {
  char32_t cp;
  // At least 1 even when valid is false, so a caller that adds it keeps moving forward.
  int len;
  bool valid;
};

// One code point of strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF). A
// byte that starts no valid sequence is reported alone, so that each such byte becomes its own
// U+FFFD.
Decoded decodeUtf8(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // Read without a bounds test: the caller must pass an i inside the text.
  const uint8_t b0 = b(i);
  const size_t left = s.size() - i;
  if (b0 < 0x80) return {b0, 1, true};
  const Decoded bad{0xFFFD, 1, false};
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return k < left && b(i + k) >= lo && b(i + k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F)), 3,
            true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                                  (b(i + 3) & 0x3F)),
            4, true};
  }
  return bad;
}


const icu::Normalizer2& nfkcInstance() {
  // ICU owns the instance, so it is never deleted here. The static is initialized on the first
  // call, once even with several threads.
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* inst = icu::Normalizer2::getNFKCInstance(status);
    // ICU's data is linked in; without it no text can be compared at all.
    if (U_FAILURE(status) || inst == nullptr) std::abort();
    return inst;
  }();
  return *n;
}

// Curly quotes, the modifier apostrophe and the dashes read as their ASCII forms.
char32_t typographic(char32_t c) {
  // NFKC leaves curly quotes and most dashes as they are, so they need this mapping of their own.
  // It applies only when NFKC is on.
  switch (c) {
    case 0x02BC:
    case 0x2018:
    case 0x2019:
      return '\'';
    case 0x201C:
    case 0x201D:
      return '"';
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2212:
      return '-';
    default:
      return c;
  }
}

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isLetter(char32_t c) {
  if (c < 0x80) return isAsciiLetter(c);
  // The mask has one bit for the general category, so a single AND tests all kinds of letter at
  // once.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

// Letters, decimal digits and marks.
bool isWordRune(char32_t c) {
  if (c < 0x80) return isAsciiLetter(c) || isAsciiDigit(c);
  // Marks count as part of a word; otherwise a decomposed accent would split it when NFKC is off.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_ND_MASK | U_GC_M_MASK)) != 0;
}

// Symbols such as $ and + belong to other categories, so they survive as tokens even when
// punctuation is dropped.
bool isPunctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

bool isWhiteSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// The curly forms are listed because they reach this test unmapped when NFKC is off.
bool isApostrophe(char32_t c) { return c == '\'' || c == 0x02BC || c == 0x2018 || c == 0x2019; }

bool isNumberSeparator(char32_t c) { return c == '.' || c == ',' || c == '/' || c == '-' || c == '+'; }

// A sign is judged by the source bytes, before any mapping.
bool isSign(std::string_view text, const Rune& r) {
  // An en dash that was mapped to "-" is therefore no sign: "-5" starts a number, while "–5" gives
  // the dash on its own, or nothing if punctuation is dropped, and then 5.
  std::string_view src = text.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.end - r.start));
  return src == "-" || src == "+" || src == "\u2212" || src == "\uFF0D" || src == "\uFF0B";
}

void emitUnicode(const icu::UnicodeString& u, bool mapTypographic, int start, int end, std::vector<Rune>& out) {
  for (int32_t k = 0; k < u.length();) {
    UChar32 c = u.char32At(k);
    // ICU strings are UTF-16, so a code point above U+FFFF takes two units and must be stepped
    // over as one.
    k += U16_LENGTH(c);
    char32_t cp = static_cast<char32_t>(c);
    out.push_back({mapTypographic ? typographic(cp) : cp, start, end});
  }
}

// The text as runes: one unit per code point, or per NFKC normalization segment with the NFKC
// flag; each unit normalised and case-folded on its own, every resulting code point carrying the
// unit's byte range.
std::vector<Rune> normalizedRunes(std::string_view text, const NormalizeFlags& flags) {
  std::vector<Rune> out;
  out.reserve(text.size());
  const icu::Normalizer2* nfkc = flags.nfkc ? &nfkcInstance() : nullptr;
  size_t i = 0;
  while (i < text.size()) {
    const int start = static_cast<int>(i);
    const uint8_t b = static_cast<uint8_t>(text[i]);
    // The common case: an ASCII character not followed by a mark that could join it.
    if (b < 0x80 && (!nfkc || i + 1 == text.size() || static_cast<uint8_t>(text[i + 1]) < 0x80)) {
      char32_t c = b;
      if (flags.foldCase && c >= 'A' && c <= 'Z') c += 'a' - 'A';
      out.push_back({c, start, start + 1});
      ++i;
      continue;
    }
    // With NFKC, an ASCII character followed by a non-ASCII byte comes here too, since a combining
    // mark may follow.
    Decoded d = decodeUtf8(text, i);
    if (!d.valid) {
      out.push_back({0xFFFD, start, start + 1});
      i += 1;
      continue;
    }
    size_t j = i + static_cast<size_t>(d.len);
    if (nfkc) {
      // Extends the unit up to the next NFKC boundary, so that combining code points are
      // normalized with their base: E and U+0301 form one unit of three bytes, become É, and that
      // rune keeps the range of all three.
      while (j < text.size()) {
        if (static_cast<uint8_t>(text[j]) < 0x80) break;  // ASCII always starts a unit
        Decoded e = decodeUtf8(text, j);
        if (!e.valid || nfkc->hasBoundaryBefore(static_cast<UChar32>(e.cp))) break;
        j += static_cast<size_t>(e.len);
      }
    }
    const int end = static_cast<int>(j);
    if (j - i == 1) {  // one ASCII character: its own NFKC form, folded by lower-casing
      char32_t c = d.cp;
      if (flags.foldCase && c >= 'A' && c <= 'Z') c += 'a' - 'A';
      out.push_back({c, start, end});
    } else if (!nfkc && !flags.foldCase) {
      out.push_back({d.cp, start, end});
    } else {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(
          icu::StringPiece(text.data() + i, static_cast<int32_t>(j - i)));
      if (nfkc) {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString n = nfkc->normalize(u, status);
        // If normalization fails, the unit keeps its code points as written and the text does not
        // lose them.
        if (U_SUCCESS(status)) u = std::move(n);
      }
      // Full folding can lengthen a unit: ß becomes two runes s, both with the range of the ß.
      if (flags.foldCase) u.foldCase(U_FOLD_CASE_DEFAULT);
      emitUnicode(u, nfkc != nullptr, start, end, out);
    }
    i = j;
  }
  return out;
}

template <class T>
std::string asciiUpper(T s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Simple (one to one) case mappings of each code point.
std::string mapCase(std::string_view word, bool upper) {
  std::string out;
  out.reserve(word.size());
  bool ascii = true;
  // Pure ASCII, the usual case, is changed in place without decoding or ICU calls.
  for (char c : word) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (ascii) {
    out = word;
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  for (size_t i = 0; i < word.size();) {
    Decoded d = decodeUtf8(word, i);
    i += static_cast<size_t>(d.len);
    if (!d.valid) {
      // An invalid byte is copied unchanged. i has already moved past it by the length 1, hence i
      // - 1.
      out += word[i - 1];
      continue;
    }
    UChar32 c = static_cast<UChar32>(d.cp);
    appendUtf8(out, static_cast<char32_t>(upper ? u_toupper(c) : u_tolower(c)));
  }
  return out;
}

using Table = std::unordered_map<std::string_view, std::string_view>;

template <size_t N>
Table buildTable(const std::array<tables::Pair, N>& pairs) {
  Table t;
  t.reserve(N);
  // The map holds views, not copies, so the text of the pairs must outlive it. On a duplicate key
  // emplace keeps the first pair.
  for (const auto& p : pairs) t.emplace(p.key, p.value);
  return t;
}

const Table& contractionTable() {
  static const Table t = buildTable(tables::kContractions);
  return t;
}

const Table& britishTable() {
  static const Table t = buildTable(tables::kBritishAmerican);
  return t;
}

const std::unordered_set<std::string_view>& functionWordSet() {
  static const std::unordered_set<std::string_view> s(tables::kFunctionWords.begin(),
                                                       tables::kFunctionWords.end());
  return s;
}

// The tables are built when the program starts, before any thread can race for them.
[[maybe_unused]] const bool kTablesBuilt = (contractionTable(), britishTable(), functionWordSet(), true);

void emitToken(const std::vector<Rune>& runes, size_t from, size_t to,
               const NormalizeFlags& flags, std::vector<Token>& out) {
  std::string word;
  for (size_t k = from; k < to; ++k) appendUtf8(word, runes[k].cp);
  // from must be less than to, as the span is taken from the first and the last rune of the group.
  const int start = runes[from].start;
  const int end = runes[to - 1].end;

  std::optional<std::string> swap;
  // The word is still whole here; a number found below takes precedence over a contraction.
  if (flags.contractions) swap = englishEquivalent(word, EquivalenceTable::Contractions);
  if (flags.numbers) {
    if (auto n = numberWords(word)) swap = std::move(n);
  }
  std::string replaced = swap ? std::move(*swap) : std::move(word);
  // A replacement without a space stays one token; otherwise each piece becomes a token with the
  // full span of the source word, so "21" at bytes 11 to 13 gives "twenty" and "one", both 11 to
  // 13.
  if (replaced.find(' ') == std::string::npos) {
    if (flags.british) {
      if (auto e = englishEquivalent(replaced, EquivalenceTable::BritishAmerican)) replaced = std::move(*e);
    }
    out.push_back({std::move(replaced), start, end});
    return;
  }
  size_t p = 0;
  while (p < replaced.size()) {
    size_t q = replaced.find(' ', p);
    if (q == std::string::npos) q = replaced.size();
    if (q > p) {
      std::string piece = replaced.substr(p, q - p);
      // The spelling is looked up after the swap and piece by piece, so words brought in by an
      // expansion are covered too.
      if (flags.british) {
        if (auto e = englishEquivalent(piece, EquivalenceTable::BritishAmerican)) piece = std::move(*e);
      }
      out.push_back({std::move(piece), start, end});
    }
    p = q + 1;
  }
}

}  // namespace

std::vector<Token> NormalizeTokens(std::string_view text, const NormalizeFlags& flags) {
  std::vector<Token> out;
  const std::vector<Rune> runes = normalizedRunes(text, flags);
  const size_t n = runes.size();
  size_t i = 0;
  while (i < n) {
    const char32_t c = runes[i].cp;
    if (isWhiteSpace(c)) {
      ++i;
      continue;
    }
    // A sign belongs to a number only directly before a digit. The token "-5" keeps its sign, and
    // numberWords then leaves it alone because it does not start with a digit.
    const bool numeric = isAsciiDigit(c) || (isSign(text, runes[i]) && i + 1 < n && isAsciiDigit(runes[i + 1].cp));
    size_t j = i + 1;
    if (numeric || isWordRune(c)) {
      // Extends the group while the next rune belongs to it. An apostrophe needs a letter on both
      // sides: "don't" stays whole, "dogs'" ends before the mark. A separator needs digits on both
      // sides and a group that began as a number: "1,000" and "3.14" stay whole, "21." ends before
      // the stop, and "a1.5" breaks after "a1".
      while (j < n) {
        const char32_t next = runes[j].cp;
        const char32_t prev = runes[j - 1].cp;
        if (isWordRune(next)) {
          ++j;
        } else if (isApostrophe(next) && isLetter(prev) && j + 1 < n && isLetter(runes[j + 1].cp)) {
          ++j;
        } else if (numeric && isNumberSeparator(next) && isAsciiDigit(prev) && j + 1 < n &&
                   isAsciiDigit(runes[j + 1].cp)) {
          ++j;
        } else {
          break;
        }
      }
    } else if (flags.dropPunctuation && isPunctuation(c)) {
      ++i;
      continue;
    }
    // Symbols, and punctuation that is kept, arrive with j = i + 1 and become tokens of a single
    // rune.
    emitToken(runes, i, j, flags, out);
    i = j;
  }
  return out;
}

std::vector<std::string> NormalizeWithOptions(std::string_view text, const NormalizeFlags& flags) {
  std::vector<std::string> out;
  // Moving the text out is fine because the temporary token list is discarded after the loop.
  for (auto& t : NormalizeTokens(text, flags)) out.push_back(std::move(t.Text));
  return out;
}

std::optional<std::string> englishEquivalent(std::string_view word, EquivalenceTable table) {
  const Table& t = table == EquivalenceTable::Contractions ? contractionTable() : britishTable();
  // Lower-casing one code point never shrinks its UTF-8 to less than a quarter.
  static const size_t longestKey = [] {
    size_t n = 0;
    for (const auto& p : tables::kContractions) n = std::max(n, p.key.size());
    for (const auto& p : tables::kBritishAmerican) n = std::max(n, p.key.size());
    return n;
  }();
  // A word too long to match any key returns before the lower-cased copy is made.
  if (word.empty() || word.size() > 4 * longestKey) return std::nullopt;
  const std::string lower = mapCase(word, false);
  auto it = t.find(lower);
  if (it == t.end()) return std::nullopt;
  // The table is searched in lower case and the result takes on the word's case pattern: "colour"
  // gives "color", "COLOUR" gives "COLOR", "Colour" gives "Color". A mixed pattern such as
  // "cOlour" gives no result although its key was found.
  if (word == lower) return std::string(it->second);
  if (word == mapCase(word, true)) return asciiUpper(it->second);
  std::string capitalised = lower;
  if (!capitalised.empty() && capitalised[0] >= 'a' && capitalised[0] <= 'z') capitalised[0] -= 'a' - 'A';
  if (word == capitalised) {
    std::string out(it->second);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] -= 'a' - 'A';
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> numberWords(std::string_view token) {
  // Signed numbers and plain words leave here, before any allocation.
  if (token.empty() || token[0] < '0' || token[0] > '9') return std::nullopt;
  std::string digits;
  size_t parts = 0;
  size_t p = 0;
  // Collects the digits between commas. "1,000" has the parts 1 and 000 and gives 1000; "12,34"
  // fails because its last part has two characters.
  while (true) {
    size_t q = token.find(',', p);
    size_t len = (q == std::string_view::npos ? token.size() : q) - p;
    // Thousands grouping: 1 to 3 characters first, exactly 3 after each comma.
    bool grouped = q != std::string_view::npos || parts > 0;
    if (grouped && (parts == 0 ? (len < 1 || len > 3) : len != 3)) return std::nullopt;
    digits.append(token.substr(p, len));
    ++parts;
    if (q == std::string_view::npos) break;
    p = q + 1;
  }
  // Nine digits are the most cardinal accepts, and they keep strtoll far from overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  // The parts were checked for length only, so "3.14" and "21st" are turned away here and stay as
  // written.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // "007" is refused because its zeros would vanish in words; a single 0 is accepted.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  return cardinal(std::strtoll(digits.c_str(), nullptr, 10));
}

// Spells n by recursion, with spaces and no "and" or hyphen, since emitToken splits at spaces.
// 21,121 divides into 21 and 121: "twenty one" plus "thousand", then "one hundred" plus "twenty
// one". Out of range gives an empty string.
std::string cardinal(int64_t n) {
  if (n < 0 || n > 999'999'999) return "";
  if (n < 20) return std::string(tables::kSmallNumbers[static_cast<size_t>(n)]);
  if (n < 100) {
    std::string out(tables::kTens[static_cast<size_t>(n / 10)]);
    if (n % 10 != 0) out += " " + std::string(tables::kSmallNumbers[static_cast<size_t>(n % 10)]);
    return out;
  }
  struct Scale {
    int64_t value;
    const char* word;
  };
  static constexpr Scale kScales[] = {{1'000'000, "million"}, {1'000, "thousand"}, {100, "hundred"}};
  // Largest scale first: the quotient then stays below 1,000 and the remainder below the scale, so
  // both recursive calls get smaller numbers and the recursion ends.
  for (const auto& s : kScales) {
    if (n < s.value) continue;
    std::string out = cardinal(n / s.value) + " " + s.word;
    if (n % s.value != 0) out += " " + cardinal(n % s.value);
    return out;
  }
  return "";  // not reached
}

std::span<const std::string_view> functionWords() { return tables::kFunctionWords; }

// Compares bytes exactly without folding, so the caller must pass the word in the form the table
// uses.
bool isFunctionWord(std::string_view word) { return functionWordSet().count(word) != 0; }

}  // namespace dovira::practice
