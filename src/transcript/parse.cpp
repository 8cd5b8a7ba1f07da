// The SubRip / WebVTT reader. Strict on purpose: a file either reads whole or fails with the
// line that broke the grammar, so a broken file never becomes a half transcript.

#include <limits>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include "base/utf8.h"
#include "transcript/text.h"
#include "transcript/transcript.h"

namespace dovira::transcript {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// A field of ASCII digits that fits int64; nullopt otherwise.
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// a * b + c without overflow, all operands non-negative.
bool mulAdd(int64_t a, int64_t b, int64_t c, int64_t* out) {
  if (b != 0 && a > (kMax - c) / b) return false;
  *out = a * b + c;
  return true;
}

// Removes every "{\...}" style override (a brace, a backslash, no braces, a closing brace).
// Returns `s` itself when there is none, else a view of `out`.
std::string_view stripStyleCodes(std::string_view s, std::string& out) {
  if (s.find("{\\") == std::string_view::npos) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find("{\\", i);
    if (open == std::string_view::npos) break;
    size_t brace = s.find_first_of("{}", open + 2);
    if (brace == std::string_view::npos) break;  // no closing brace anywhere after: no match
    if (s[brace] == '{') {                      // no match here; the next try starts at that brace
      out.append(s.substr(i, brace - i));
      i = brace;
      continue;
    }
    out.append(s.substr(i, open - i));
    i = brace + 1;
  }
  out.append(s.substr(i));
  return out;
}

// Lower-casing a tag (simple mapping) changes only its letters, and the only non-ASCII
// characters whose lower case is ASCII are U+0130 (to "i") and U+212A (to "k"). So a tag is a
// line break exactly when its ASCII letters lower-case to one, and it starts with a letter
// exactly when its first character's lower case is "a" to "z".
bool isLineBreak(std::string_view name) {
  if (name.size() < 2 || name.size() > 4) return false;
  char low[4];
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  std::string_view l(low, name.size());
  return l == "br" || l == "br/" || l == "br /";
}

bool startsWithLetter(std::string_view name) {
  if (name.empty()) return false;
  if (static_cast<unsigned char>(name[0]) < 0x80) return (name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z';
  size_t len;
  char32_t cp = text::lowerCodePoint(text::decode(name, 0, &len));
  return cp >= 'a' && cp <= 'z';
}


// `data` converted from the ICU converter `name` to UTF-8 in `out`; false when a byte sequence
// is no character of that encoding.
bool convert(const char* name, std::string_view data, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(name, &status);
  UConverter* to = ucnv_open("UTF-8", &status);
  bool ok = U_SUCCESS(status);
  if (ok) {
    ucnv_setToUCallBack(from, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    out.resize(data.size() * 3 + 16);  // at most 3 bytes of UTF-8 for each byte read
    char* target = out.data();
    const char* source = data.data();
    ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, data.data() + data.size(), nullptr,
                   nullptr, nullptr, nullptr, true, true, &status);
    ok = U_SUCCESS(status);
    out.resize(ok ? static_cast<size_t>(target - out.data()) : 0);
  }
  if (from) ucnv_close(from);
  if (to) ucnv_close(to);
  return ok;
}

// The input as UTF-8. Files saved as "Unicode" are UTF-16 with a byte-order mark; a file that
// is not UTF-8 is taken to be Windows-1252, what older subtitle editors write. Returns `data`
// itself, or a view of `storage`.
Result<std::string_view> asUtf8(std::string_view data, std::string& storage) {
  const bool le = data.substr(0, 2) == "\xFF\xFE", be = data.substr(0, 2) == "\xFE\xFF";
  if (le || be) {
    if (!convert(le ? "UTF-16LE" : "UTF-16BE", data.substr(2), storage)) return parseError(1, "invalid_utf16");
    return std::string_view(storage);
  }
  // Text holds no NUL: such a file is UTF-16 without its mark, or no text at all.
  if (data.find('\0') != std::string_view::npos) return parseError(1, "unknown_encoding");
  if (validUtf8(data)) return data;
  // The five bytes Windows-1252 leaves undefined (the converter would pass them on as
  // control characters).
  if (data.find_first_of("\x81\x8D\x8F\x90\x9D") != std::string_view::npos ||
      !convert("windows-1252", data, storage)) {
    return parseError(1, "unknown_encoding");
  }
  return std::string_view(storage);
}

// Appends `piece` with character references decoded and format characters (Unicode category
// Cf: direction marks, zero-width spaces and joiners, a stray byte-order mark) left out: they
// are invisible, and as parts of words nobody could type them.
void appendText(std::string& out, std::string_view piece) {
  bool plain = true;
  for (char c : piece) {
    if (c == '&' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(piece);
    return;
  }
  std::string decoded;
  text::appendDecoded(decoded, piece);
  size_t i = 0;
  while (i < decoded.size()) {
    size_t len = 1;
    if (static_cast<unsigned char>(decoded[i]) >= 0x80 &&
        u_charType(static_cast<UChar32>(text::decode(decoded, i, &len))) == U_FORMAT_CHAR) {
      i += len;
      continue;
    }
    size_t start = i;
    i += len;
    while (i < decoded.size() && static_cast<unsigned char>(decoded[i]) < 0x80) ++i;
    out.append(decoded, start, i - start);
  }
}

// A line of nothing but format characters and white space (a lone "&lrm;") counts as blank:
// it is no markup that hid the text.
bool invisibleOnly(std::string_view raw) {
  if (raw.find_first_of("<{") != std::string_view::npos) return false;
  std::string visible;
  appendText(visible, raw);
  return text::isBlank(visible);
}

// The lines of the input after the byte-order mark is dropped and line ends are unified.
// `storage` holds a rewritten copy only when the input has carriage returns.
std::vector<std::string_view> splitLines(std::string_view data, std::string& storage) {
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  std::string_view s = data;
  if (data.find('\r') != std::string_view::npos) {
    storage.reserve(data.size());
    size_t i = 0;
    while (i < data.size()) {
      size_t cr = data.find('\r', i);
      if (cr == std::string_view::npos) cr = data.size();
      storage.append(data.substr(i, cr - i));
      if (cr == data.size()) break;
      storage.push_back('\n');
      i = cr + 1;
      if (i < data.size() && data[i] == '\n') ++i;
    }
    s = storage;
  }
  std::vector<std::string_view> lines;
  lines.reserve(s.size() / 24 + 1);
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool isSkippedBlock(std::string_view line) {
  std::string_view t = text::trim(line);
  return t == "STYLE" || t == "REGION" || t == "NOTE" || t.substr(0, 5) == "NOTE " ||
         t.substr(0, 5) == "NOTE\t";
}

bool isWebvttHeader(std::string_view line) {
  return line == "WEBVTT" || line.substr(0, 7) == "WEBVTT " || line.substr(0, 7) == "WEBVTT\t";
}

}  // namespace

std::optional<int64_t> timestamp(std::string_view s, bool webvtt) {
  const char sep = webvtt ? '.' : ',';
  // The form nearly every file uses, "hh:mm:ss.mmm" (or "mm:ss.mmm" in WebVTT), read at once;
  // anything else takes the general way below, which gives the same answer for these.
  if (s.size() == 12 || (webvtt && s.size() == 9)) {
    const size_t m = s.size() - 9;  // where the minutes start: 3 after hours, 0 without
    auto digit = [&s](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
    auto pair = [&s](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
    bool ok = s[m + 2] == ':' && s[m + 5] == sep && digit(m) && digit(m + 1) && digit(m + 3) && digit(m + 4) &&
              digit(m + 6) && digit(m + 7) && digit(m + 8);
    if (m == 3) ok = ok && s[2] == ':' && digit(0) && digit(1);
    if (ok) {
      const int minutes = pair(m), seconds = pair(m + 3);
      if (minutes >= 60 || seconds >= 60) return std::nullopt;
      const int64_t hours = m == 3 ? pair(0) : 0;
      return hours * 3600000 + minutes * 60000 + seconds * 1000 + pair(m + 6) * 10 + (s[m + 8] - '0');
    }
  }
  size_t dot = s.find(sep);
  if (dot == std::string_view::npos || s.find(sep, dot + 1) != std::string_view::npos) return std::nullopt;
  std::string_view frac = s.substr(dot + 1);
  if (frac.size() != 3) return std::nullopt;
  auto ms = digits(frac);
  if (!ms) return std::nullopt;

  // hours:minutes:seconds, or in WebVTT minutes:seconds.
  std::string_view head = s.substr(0, dot);
  std::string_view parts[3];
  size_t count = 0;
  for (size_t start = 0;;) {
    size_t colon = head.find(':', start);
    if (count == 3) return std::nullopt;
    if (colon == std::string_view::npos) {
      parts[count++] = head.substr(start);
      break;
    }
    parts[count++] = head.substr(start, colon - start);
    start = colon + 1;
  }
  if (count != 3 && !(webvtt && count == 2)) return std::nullopt;

  int64_t hours = 0;
  if (count == 3) {
    if (parts[0].size() < 2) return std::nullopt;
    auto h = digits(parts[0]);
    if (!h) return std::nullopt;
    hours = *h;
  }
  std::string_view minText = parts[count - 2], secText = parts[count - 1];
  if (minText.size() != 2 || secText.size() != 2) return std::nullopt;
  auto minutes = digits(minText), seconds = digits(secText);
  if (!minutes || !seconds || *minutes >= 60 || *seconds >= 60) return std::nullopt;

  int64_t rest = *minutes * 60000 + *seconds * 1000 + *ms;  // below 3,600,000
  int64_t value;
  if (!mulAdd(hours, 3600000, rest, &value)) return std::nullopt;
  return value;
}

std::optional<Timing> timing(std::string_view line, bool webvtt) {
  size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos || line.find("-->", arrow + 3) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view startText = text::trim(line.substr(0, arrow));
  // The end is the first white-space-separated field after the arrow; cue settings follow.
  std::string_view after = text::trim(line.substr(arrow + 3));
  size_t fieldEnd = 0;
  while (fieldEnd < after.size() && text::spaceAt(after, fieldEnd) == 0) {
    size_t len;
    text::decode(after, fieldEnd, &len);
    fieldEnd += len;
  }
  if (fieldEnd == 0) return std::nullopt;
  auto start = timestamp(startText, webvtt);
  auto end = timestamp(after.substr(0, fieldEnd), webvtt);
  if (!start || !end || *start >= *end) return std::nullopt;
  return Timing{*start, *end};
}

namespace {

// `cleanLines`, appending to the cue's lines.
Error cleanLinesInto(std::vector<cueLine>& lines, std::string_view raw, int64_t cueStart, int64_t cueEnd,
                     bool webvtt, int64_t lineNumber) {
  std::string stripped;
  const std::string_view s = stripStyleCodes(raw, stripped);
  cueLine cur;
  auto flush = [&] {
    size_t front = 0;
    const size_t length = text::trim(cur.text, &front).size();
    if (length > 0) {
      // The line's own buffer and anchors move on, cut to the trimmed text.
      cur.text.erase(front + length);
      cur.text.erase(0, front);
      for (anchor& a : cur.anchors) a.offset = std::min(a.offset > front ? a.offset - front : 0, length);
      lines.push_back(std::move(cur));
    }
    cur = cueLine{};
  };

  int64_t previous = cueStart;  // inline timestamps may not go back in time
  size_t pos = 0;
  while (pos < s.size()) {
    size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) {
      appendText(cur.text, s.substr(pos));
      break;
    }
    appendText(cur.text, s.substr(pos, lt - pos));
    size_t close = s.find_first_of("<>", lt + 1);
    if (close == std::string_view::npos) {
      appendText(cur.text, s.substr(lt));
      break;
    }
    if (s[close] == '<') {
      appendText(cur.text, s.substr(lt, close - lt));
      pos = close;
      continue;
    }
    std::string_view tag = s.substr(lt + 1, close - lt - 1);
    if (webvtt && !tag.empty() && tag[0] >= '0' && tag[0] <= '9') {
      auto ms = timestamp(tag, true);
      if (!ms || *ms < cueStart || *ms > cueEnd || *ms < previous) {
        return parseError(lineNumber, "invalid_inline_timestamp");
      }
      previous = *ms;
      cur.anchors.push_back({cur.text.size(), *ms});
      pos = close + 1;
      continue;
    }
    std::string_view name = tag;
    if (!name.empty() && name[0] == '/') name.remove_prefix(1);
    if (isLineBreak(name)) {
      flush();
      pos = close + 1;
      continue;
    }
    if (startsWithLetter(name) || name.substr(0, 3) == "!--") {
      pos = close + 1;  // formatting, voice, class and comment tags carry no text
      continue;
    }
    cur.text.push_back('<');  // not a tag: the rest, the ">" included, is ordinary text
    pos = lt + 1;
  }
  flush();
  return {};
}

}  // namespace

Result<std::vector<cueLine>> cleanLines(std::string_view raw, int64_t cueStart, int64_t cueEnd,
                                        bool webvtt, int64_t lineNumber) {
  std::vector<cueLine> lines;
  if (Error e = cleanLinesInto(lines, raw, cueStart, cueEnd, webvtt, lineNumber)) return e;
  return lines;
}

Result<std::vector<Cue>> parse(std::string_view data, bool webvtt) {
  if (data.size() > kMaxSubtitleBytes) return parseError(1, "input_too_large");
  std::string decoded;
  DV_ASSIGN_OR_RETURN(data, asUtf8(data, decoded));
  std::string storage;
  const std::vector<std::string_view> lines = splitLines(data, storage);
  const size_t n = lines.size();

  size_t i = 0;
  if (webvtt) {
    if (!isWebvttHeader(lines[0])) return parseError(1, "missing_webvtt_header");
    i = 1;
    while (i < n && !text::isBlank(lines[i]) && !contains(lines[i], "-->")) ++i;
  }

  std::vector<Cue> cues;
  while (true) {
    while (i < n && text::isBlank(lines[i])) ++i;
    if (i >= n) break;
    if (webvtt && isSkippedBlock(lines[i])) {
      while (i < n && !lines[i].empty()) ++i;
      continue;
    }
    if (!contains(lines[i], "-->")) {  // an identifier; the timing line follows
      if (i + 1 >= n) return parseError(static_cast<int64_t>(n), "missing_timing");
      ++i;
    }
    const auto timingLine = static_cast<int64_t>(i + 1);
    auto t = timing(lines[i], webvtt);
    if (!t) return parseError(timingLine, "invalid_timing");
    ++i;

    Cue cue;
    cue.StartMs = t->start;
    cue.EndMs = t->end;
    const size_t firstText = i;
    for (; i < n && !lines[i].empty(); ++i) {
      DV_RETURN_IF_ERROR(cleanLinesInto(cue.lines, lines[i], t->start, t->end, webvtt, static_cast<int64_t>(i + 1)));
    }
    for (size_t k = 0; k < cue.lines.size(); ++k) {
      if (k > 0) cue.Text.push_back('\n');
      cue.Text.append(cue.lines[k].text);
    }
    if (cue.Text.empty()) {
      for (size_t r = firstText; r < i; ++r) {
        if (!text::isBlank(lines[r]) && !invisibleOnly(lines[r])) return parseError(timingLine, "empty_cue");
      }
      continue;
    }
    cue.Words = wordsForLines(cue.lines, cue.StartMs, cue.EndMs);
    cues.push_back(std::move(cue));
  }
  return cues;
}

}  // namespace dovira::transcript
