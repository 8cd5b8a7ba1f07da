// The answer check reads the top-level object token by token rather than through a tree reader:
// the tree reader keeps the last of two equal member names, and a repeated or unknown member must
// be refused with its own reason before anything else is read.
#include <map>
#include <set>
#include <string>

#include "ai/explain.h"
#include "base/json.h"

namespace dovira::ai {
namespace {

// Refusals from this check share one code; the reason tells which rule failed.
dovira::Error invalid(std::string reason) {
  return dovira::Error(std::make_shared<Error>("ai.invalid_output", std::move(reason)));
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The lead byte gives the length and its payload bits: 0xC3 0xA9 starts with 3, then (3 << 6)
    // | 0x29 makes 0xE9. A stray continuation byte matches no branch and is refused.
    if ((b >> 5) == 6) n = 2, cp = b & 0x1F;
    else if ((b >> 4) == 14) n = 3, cp = b & 0x0F;
    else if ((b >> 3) == 30) n = 4, cp = b & 0x07;
    else return false;
    // Checked before the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses code points written longer than needed, surrogates, and values beyond the Unicode
    // range. For example, 0xC0 0x80 decodes to 0, which belongs in one byte.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// Length of a Unicode white-space character at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  // substr stops at the end of the text, so a sequence that does not fit compares unequal instead
  // of reading beyond it.
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (at("\xC2\x85") || at("\xC2\xA0")) return 2;
  if (at("\xE1\x9A\x80") || at("\xE2\x80\xA8") || at("\xE2\x80\xA9") || at("\xE2\x80\xAF") ||
      at("\xE2\x81\x9F") || at("\xE3\x80\x80"))
    return 3;
  // Covers U+2000 to U+200A, whose third byte runs from 0x80 to 0x8A.
  if (i + 2 < s.size() && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x80 && c <= 0x8A) return 3;
  }
  return 0;
}

// JSON allows only these four between tokens, so the wider set in spaceAt must not be used while
// scanning.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over JSON text that finds the extent of one value without building it.
struct Scanner {
  // A view: the text has to outlive the scanner and the pieces that value() returns.
  std::string_view s;
  size_t i = 0;

  void skipSpace() {
    while (i < s.size() && jsonSpace(s[i])) ++i;
  }
  bool atEnd() const { return i >= s.size(); }
  // Needs atEnd() to be false.
  char peek() const { return s[i]; }

  // Past a string starting at s[i] == '"'; false when it does not end.
  bool skipString() {
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '\\') {
        if (i >= s.size()) return false;
        ++i;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // The raw text of the value starting here (after white space); empty when it cannot end.
  std::string_view value() {
    skipSpace();
    if (atEnd()) return {};
    size_t start = i;
    char c = s[i];
    if (c == '"') {
      if (!skipString()) return {};
    } else if (c == '{' || c == '[') {
      // Both kinds of bracket share one counter, so "[}" counts as closed here; object() passes
      // the piece to json::read, which refuses it.
      int depth = 0;
      while (i < s.size()) {
        char d = s[i];
        // Strings are skipped whole, so brackets inside them do not change the depth.
        if (d == '"') {
          if (!skipString()) return {};
          continue;
        }
        ++i;
        if (d == '{' || d == '[') ++depth;
        else if ((d == '}' || d == ']') && --depth == 0) break;
      }
      if (depth != 0) return {};
    } else {
      // Takes a number, true, false, null or any other bare word up to the next delimiter, without
      // judging it.
      while (i < s.size() && !jsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':' &&
             s[i] != '{' && s[i] != '[' && s[i] != '"')
        ++i;
      if (i == start) return {};
    }
    return s.substr(start, i - start);
  }
};

using Members = std::map<std::string, std::string, std::less<>>;

// Splits one object into decoded member names and raw value texts, refusing unknown and repeated
// names. A missing member is no error at this level; the callers decide what it means.
dovira::Result<Members> object(std::string_view text, std::initializer_list<std::string_view> allowed) {
  Scanner sc{text};
  sc.skipSpace();
  if (sc.atEnd() || sc.peek() != '{') return invalid("object");
  ++sc.i;
  Members out;
  bool first = true;
  for (;;) {
    sc.skipSpace();
    if (sc.atEnd()) return invalid("object_end");
    // Only an object without members may close here. After a comma first is false, so the brace in
    // {"a":1,} fails the next test as object_field.
    if (first && sc.peek() == '}') break;
    if (sc.peek() != '"') return invalid("object_field");
    size_t start = sc.i;
    if (!sc.skipString()) return invalid("object_field");
    auto name = json::read(text.substr(start, sc.i - start));
    if (!name || !name->is_string()) return invalid("object_field");
    std::string key = name->get<std::string>();
    bool known = false;
    for (auto a : allowed) known = known || a == key;
    if (!known || out.count(key)) return invalid("object_field");
    sc.skipSpace();
    if (sc.atEnd() || sc.peek() != ':') return invalid("object_value");
    ++sc.i;
    std::string_view raw = sc.value();
    // The whole value must parse, but its nested members are not checked for names or repeats
    // until texts() runs object() on each item.
    if (raw.empty() || !json::read(raw)) return invalid("object_value");
    out.emplace(std::move(key), std::string(raw));
    first = false;
    sc.skipSpace();
    if (sc.atEnd()) return invalid("object_end");
    if (sc.peek() == '}') break;
    if (sc.peek() != ',') return invalid("object_end");
    ++sc.i;
  }
  ++sc.i;  // the closing brace
  sc.skipSpace();
  if (!sc.atEnd()) return invalid("extra_output");
  return out;
}

// An empty view means the member is missing, which is unambiguous because object() never stores an
// empty value. The view points into the map, so the map must outlive it.
std::string_view member(const Members& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

dovira::Result<std::string> text(std::string_view raw) {
  if (raw.empty() || raw[0] != '"') return invalid("string");
  auto v = json::read(raw);
  if (!v || !v->is_string()) return invalid("string");
  std::string s = v->get<std::string>();
  if (s.size() > static_cast<size_t>(kMaxLeafBytes)) return invalid("string");
  return s;
}

dovira::Result<std::vector<std::string>> texts(std::string_view raw, std::initializer_list<std::string_view> names) {
  DV_ASSIGN_OR_RETURN(Members m, object(raw, names));
  std::vector<std::string> out;
  // Results follow the order of names, not of the answer, so callers can pick them by index. A
  // missing member reaches text() as an empty view and is refused as "string".
  for (auto n : names) {
    DV_ASSIGN_OR_RETURN(std::string s, text(member(m, n)));
    out.push_back(std::move(s));
  }
  return out;
}

template <class T, class Item>
dovira::Result<std::vector<T>> array(std::string_view raw, size_t max, Item item) {
  std::vector<T> out;
  // A member left out gives an empty list, whereas null starts with 'n' and is refused just below.
  if (raw.empty()) return out;
  if (raw[0] != '[') return invalid("array");
  auto v = json::read(raw);
  if (!v || !v->is_array() || v->size() > max) return invalid("array");
  // Elements are taken again as raw text so that items are read by the same strict reader.
  Scanner sc{raw, 1};
  // The count comes from the parsed array, so the scan stops before the closing bracket, and
  // json::read has already vouched for the commas between elements.
  for (size_t k = 0; k < v->size(); ++k) {
    std::string_view el = sc.value();
    DV_ASSIGN_OR_RETURN(T t, item(el));
    out.push_back(std::move(t));
    sc.skipSpace();
    if (!sc.atEnd() && sc.peek() == ',') ++sc.i;
  }
  return out;
}

dovira::Result<Explanation> explanation(const Members& m) {
  Explanation e;
  auto summary = text(member(m, "summary"));
  // Trimming serves only this test; the summary is kept with its outer spaces. A missing, overlong
  // or non-string summary is also reported as "summary".
  if (!summary || trimSpace(*summary).empty()) return invalid("summary");
  e.Summary = std::move(*summary);
  {
    // The lists are read in a fixed order, so with several bad ones the reason comes from the
    // first: mistakes, then vocabulary, then grammar.
    auto r = array<ExplainedMistake>(member(m, "mistakes"), kMaxMistakes,
                                     [](std::string_view el) -> dovira::Result<ExplainedMistake> {
                                       DV_ASSIGN_OR_RETURN(auto t, texts(el, {"expected", "got", "type", "why", "tip"}));
                                       // The indexes follow the name list on the line above;
                                       // reordering one without the other would swap fields
                                       // silently.
                                       return ExplainedMistake{t[0], t[1], t[2], t[3], t[4]};
                                     });
    if (!r) return r.error();
    e.Mistakes = std::move(*r);
  }
  {
    auto r = array<VocabularyNote>(member(m, "vocabulary"), kMaxVocabulary,
                                   [](std::string_view el) -> dovira::Result<VocabularyNote> {
                                     DV_ASSIGN_OR_RETURN(auto t, texts(el, {"word", "meaning", "note"}));
                                     return VocabularyNote{t[0], t[1], t[2]};
                                   });
    if (!r) return r.error();
    e.Vocabulary = std::move(*r);
  }
  {
    auto r = array<GrammarNote>(member(m, "grammar"), kMaxGrammar,
                                [](std::string_view el) -> dovira::Result<GrammarNote> {
                                  DV_ASSIGN_OR_RETURN(auto t, texts(el, {"point", "note"}));
                                  return GrammarNote{t[0], t[1]};
                                });
    if (!r) return r.error();
    e.Grammar = std::move(*r);
  }
  return e;
}

}  // namespace

// Returns a part of the given view, so the caller's text must stay alive as long as the result.
std::string_view trimSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the back: step over trailing bytes of a possible space character.
  for (;;) {
    if (s.empty()) return s;
    bool cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // The space must end exactly at the end of the text. For " x", n = 2 finds a space of length
      // 1, which does not match, so nothing is cut; the bytes E3 80 80 match only at n = 3.
      if (spaceAt(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

dovira::Result<std::string> outputBody(std::string_view answer) {
  // Measured on the answer as received, so surrounding white space counts towards the limit. The
  // encoding is checked before anything looks for characters.
  if (answer.size() > static_cast<size_t>(kMaxAnswerBytes) || !validUTF8(answer)) {
    return invalid("output_size_or_encoding");
  }
  std::string_view t = trimSpace(answer);
  if (t.substr(0, 3) != "```") return std::string(t);
  size_t firstLF = t.find('\n');
  size_t lastLF = t.rfind('\n');
  // A fenced answer needs one line feed after the opening line and another before the closing one;
  // with fewer, there is no body between them.
  if (firstLF == std::string_view::npos || firstLF == lastLF) return invalid("fence");
  std::string_view line = t.substr(0, firstLF);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The text is already trimmed, so whatever follows the last line feed must be the closing fence
  // alone.
  if (line != "```json" || t.substr(lastLF + 1) != "```") return invalid("fence");
  return std::string(trimSpace(t.substr(firstLF + 1, lastLF - firstLF - 1)));
}

// Each stage runs only if the one before passed: size and encoding, fence, top-level members, then
// contents. That order decides which reason is reported for an answer with several faults.
dovira::Result<Explanation> Validate(std::string_view answer) {
  DV_ASSIGN_OR_RETURN(std::string body, outputBody(answer));
  DV_ASSIGN_OR_RETURN(Members m, object(body, {"summary", "mistakes", "vocabulary", "grammar"}));
  return explanation(m);
}

}  // namespace dovira::ai
