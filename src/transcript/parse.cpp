// The SubRip / WebVTT reader. Strict on purpose: a file either reads whole or fails with the
// line that broke the grammar, so a broken file never becomes a half transcript.

#include <limits>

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
std::string stripStyleCodes(std::string_view s) {
  std::string out;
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

// The lines of the input after the byte-order mark is dropped and line ends are unified.
std::vector<std::string_view> splitLines(std::string_view data, std::string& storage) {
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  storage.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r') {
      storage.push_back('\n');
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      storage.push_back(c);
    }
  }
  std::vector<std::string_view> lines;
  std::string_view s = storage;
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
  size_t dot = s.find(sep);
  if (dot == std::string_view::npos || s.find(sep, dot + 1) != std::string_view::npos) return std::nullopt;
  std::string_view frac = s.substr(dot + 1);
  if (frac.size() != 3) return std::nullopt;
  auto ms = digits(frac);
  if (!ms) return std::nullopt;

  std::vector<std::string_view> parts;
  std::string_view head = s.substr(0, dot);
  for (size_t start = 0;;) {
    size_t colon = head.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(head.substr(start));
      break;
    }
    parts.push_back(head.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() != 3 && !(webvtt && parts.size() == 2)) return std::nullopt;

  int64_t hours = 0;
  if (parts.size() == 3) {
    if (parts[0].size() < 2) return std::nullopt;
    auto h = digits(parts[0]);
    if (!h) return std::nullopt;
    hours = *h;
  }
  std::string_view minText = parts[parts.size() - 2], secText = parts[parts.size() - 1];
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
  auto after = text::fields(line.substr(arrow + 3));
  if (after.empty()) return std::nullopt;
  auto start = timestamp(startText, webvtt);
  auto end = timestamp(after[0], webvtt);
  if (!start || !end || *start >= *end) return std::nullopt;
  return Timing{*start, *end};
}

Result<std::vector<cueLine>> cleanLines(std::string_view raw, int64_t cueStart, int64_t cueEnd,
                                        bool webvtt, int64_t lineNumber) {
  const std::string s = stripStyleCodes(raw);
  std::vector<cueLine> lines;
  cueLine cur;
  auto flush = [&] {
    size_t front = 0;
    std::string_view t = text::trim(cur.text, &front);
    if (!t.empty()) {
      cueLine done;
      done.text = std::string(t);
      for (const anchor& a : cur.anchors) {
        size_t off = a.offset > front ? a.offset - front : 0;
        done.anchors.push_back({std::min(off, t.size()), a.ms});
      }
      lines.push_back(std::move(done));
    }
    cur = cueLine{};
  };

  int64_t previous = cueStart;  // inline timestamps may not go back in time
  size_t pos = 0;
  while (pos < s.size()) {
    size_t lt = s.find('<', pos);
    if (lt == std::string::npos) {
      text::appendDecoded(cur.text, std::string_view(s).substr(pos));
      break;
    }
    text::appendDecoded(cur.text, std::string_view(s).substr(pos, lt - pos));
    size_t close = s.find_first_of("<>", lt + 1);
    if (close == std::string::npos) {
      text::appendDecoded(cur.text, std::string_view(s).substr(lt));
      break;
    }
    if (s[close] == '<') {
      text::appendDecoded(cur.text, std::string_view(s).substr(lt, close - lt));
      pos = close;
      continue;
    }
    std::string_view tag = std::string_view(s).substr(lt + 1, close - lt - 1);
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
    std::string name = text::lower(tag);
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    if (name == "br" || name == "br/" || name == "br /") {
      flush();
      pos = close + 1;
      continue;
    }
    if (!name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || name.compare(0, 3, "!--") == 0)) {
      pos = close + 1;  // formatting, voice, class and comment tags carry no text
      continue;
    }
    cur.text.push_back('<');  // not a tag: the rest, the ">" included, is ordinary text
    pos = lt + 1;
  }
  flush();
  return lines;
}

Result<std::vector<Cue>> parse(std::string_view data, bool webvtt) {
  if (data.size() > kMaxSubtitleBytes) return parseError(1, "input_too_large");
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
    bool anyText = false;
    for (; i < n && !lines[i].empty(); ++i) {
      if (!text::isBlank(lines[i])) anyText = true;
      DV_ASSIGN_OR_RETURN(auto cleaned, cleanLines(lines[i], t->start, t->end, webvtt, static_cast<int64_t>(i + 1)));
      for (auto& l : cleaned) cue.lines.push_back(std::move(l));
    }
    for (size_t k = 0; k < cue.lines.size(); ++k) {
      if (k > 0) cue.Text.push_back('\n');
      cue.Text.append(cue.lines[k].text);
    }
    if (cue.Text.empty()) {
      if (anyText) return parseError(timingLine, "empty_cue");
      continue;
    }
    cue.Words = wordsForLines(cue.lines, cue.StartMs, cue.EndMs);
    cues.push_back(std::move(cue));
  }
  return cues;
}

}  // namespace dovira::transcript
