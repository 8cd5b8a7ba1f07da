/*
 * Answers requests for a piece of content the way an HTTP file server does, with dates, conditions
 * and byte ranges. `serveContent()` checks the method, then the date conditions, then the ranges,
 * and the first check that settles the answer returns. What is left becomes a list of pieces,
 * literal text or spans of the content, whose lengths give the content length before anything is
 * read. The body is a pull reader over that list, so content is fetched only as the body is read.
 * Dates are compared in whole seconds, the finest step an HTTP date can carry.
 */
#include "platform/bridge/scheme.h"

#include <charconv>
#include <ctime>
#include <memory>
#include <vector>

#include "base/crypto.h"

namespace dovira::platform {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<uint64_t> parseDigits(std::string_view s) {
  // Nineteen digits cannot overflow: 9999999999999999999 is below the 64-bit limit of
  // 18446744073709551615. Signs are refused, because `from_chars` takes none for an unsigned
  // value.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// `None` means there was no Range header and `Ignored` that it is not honoured; both lead to the
// whole content. `Unsatisfiable` leads to status 416.
enum class RangeKind { None, Satisfiable, Unsatisfiable, Ignored };
struct ByteRange {
  // `parseRanges()` stores no range of length zero, and `contentRange()` relies on that when it
  // subtracts one.
  uint64_t start = 0, length = 0;
};
struct Ranges {
  RangeKind kind = RangeKind::None;
  std::vector<ByteRange> list;
};

// More ranges than this, or ranges adding up to more than the content, are answered with the
// whole content: a list of tiny or overlapping ranges would make a small request cost a large
// answer.
constexpr size_t kMaxRanges = 32;

// A Range header against content of `size` bytes. A header that does not parse is ignored
// as a whole; ranges that start past the end are dropped, and none left is unsatisfiable.
Ranges parseRanges(const std::string& header, uint64_t size) {
  std::string h = trim(header);
  if (h.rfind("bytes=", 0) != 0) return {RangeKind::Ignored, {}};
  std::string_view rest = std::string_view(h).substr(6);
  std::vector<ByteRange> out;
  size_t specs = 0;
  while (true) {
    size_t comma = rest.find(',');
    std::string spec = trim(rest.substr(0, comma));
    // Counts every entry, also those dropped later for starting past the end, so the 33rd ends the
    // parse.
    if (++specs > kMaxRanges) return {RangeKind::Ignored, {}};
    size_t dash = spec.find('-');
    // An empty entry, as in "bytes=0-1,,5-6", has no dash and so discards the whole header.
    if (dash == std::string::npos) return {RangeKind::Ignored, {}};
    std::string first = trim(std::string_view(spec).substr(0, dash));
    std::string last = trim(std::string_view(spec).substr(dash + 1));
    // The suffix form asks for the last bytes: "-500" of 2000 bytes gives start 1500, length 500.
    // A count above the size gives the whole content, and "-0" adds no range.
    if (first.empty()) {
      auto n = parseDigits(last);
      if (!n) return {RangeKind::Ignored, {}};
      if (*n > 0 && size > 0) {
        uint64_t len = std::min(*n, size);
        out.push_back({size - len, len});
      }
    } else {
      auto a = parseDigits(first);
      if (!a) return {RangeKind::Ignored, {}};
      // The last valid offset. The test for zero keeps `size - 1` from wrapping round; empty
      // content then adds no range, since no start is below zero.
      uint64_t end = size == 0 ? 0 : size - 1;
      if (!last.empty()) {
        auto b = parseDigits(last);
        if (!b || *b < *a) return {RangeKind::Ignored, {}};
        // An end past the content is cut back: "900-5000" of 1000 bytes ends at 999 and has length
        // 100.
        end = std::min(*b, end);
      }
      if (*a < size) out.push_back({*a, end - *a + 1});
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) return {RangeKind::Unsatisfiable, {}};
  uint64_t total = 0;
  for (const auto& r : out) total += r.length;
  // "0-599,400-999" of 1000 bytes adds up to 1200, so the whole content is cheaper. A single range
  // cannot exceed the size.
  if (out.size() > 1 && total > size) return {RangeKind::Ignored, {}};
  return {RangeKind::Satisfiable, std::move(out)};
}

// The end is inclusive: start 0 and length 500 of 2000 bytes give "bytes 0-499/2000".
std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// A body made of literal texts and pieces of the content, read in order.
struct Piece {
  // An empty text is what marks a piece of content, so a literal piece must not be empty.
  std::string text;
  uint64_t start = 0, length = 0;  // a piece of the content when `text` is empty
};

// Reads the pieces one after another. The position sits behind a shared pointer, so copies of the
// returned function continue from the same place instead of starting again.
BodyReader pieceReader(std::vector<Piece> pieces,
                       std::function<Result<size_t>(uint64_t, char*, size_t)> readAt) {
  struct State {
    std::vector<Piece> pieces;
    size_t index = 0;
    uint64_t offset = 0;  // inside the current piece
  };
  auto st = std::make_shared<State>(State{std::move(pieces), 0, 0});
  return [st, readAt = std::move(readAt)](char* buf, size_t cap) -> Result<size_t> {
    while (st->index < st->pieces.size()) {
      const Piece& p = st->pieces[st->index];
      const uint64_t len = p.text.empty() ? p.length : p.text.size();
      if (st->offset >= len) {
        st->index++;
        st->offset = 0;
        continue;
      }
      // One read never crosses into the next piece, so a short count is normal and the caller must
      // go on until it gets 0.
      size_t want = static_cast<size_t>(std::min<uint64_t>(cap, len - st->offset));
      if (!p.text.empty()) {
        p.text.copy(buf, want, static_cast<size_t>(st->offset));
        st->offset += want;
        return want;
      }
      auto n = readAt(p.start + st->offset, buf, want);
      if (!n) return n.error();
      // The content ran out before the announced length. Returning 0 here would look like a
      // regular end of the body.
      if (*n == 0) return newError("content: ended early");
      st->offset += *n;
      return *n;
    }
    return size_t{0};
  };
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// In the order of `tm_wday`, where 0 is Sunday; the months follow `tm_mon`, where 0 is January.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  // `toUnix()` refuses a negative month, so callers pass this on unchecked.
  return -1;
}

bool isDay(std::string_view d, bool longForm) {
  for (int i = 0; i < 7; ++i) {
    if (d == (longForm ? kLongDays[i] : kDays[i])) return true;
  }
  return false;
}

std::optional<int64_t> toUnix(int y, int month, int d, int hh, int mm, int ss) {
  // Second 60 is let through for leap seconds; `timegm` carries it into the next minute.
  if (month < 0 || d < 1 || d > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60 || y < 1970) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = month;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // `timegm` reads the fields as UTC, where `mktime` would shift them by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

std::string httpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // The names come from the tables above because those of `strftime` follow the locale, while HTTP
  // dates are always English.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Length and fixed separators choose one of three date forms. Once a form is chosen, a mismatch
// gives no date; the other forms are not tried.
std::optional<int64_t> parseHttpDate(const std::string& s) {
  char day[10] = {}, mon[4] = {}, zone[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0, used = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (s.size() == 29 && s[3] == ',') {
    // `%n` stores how far the scan came but is not counted, hence 8 for nine arguments. Comparing
    // it with the size refuses trailing text.
    if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", day, &d, mon, &y, &hh, &mm, &ss, zone, &used) !=
            8 ||
        static_cast<size_t>(used) != s.size() || std::string_view(zone) != "GMT" || !isDay(day, false)) {
      return std::nullopt;
    }
    return toUnix(y, monthIndex(mon), d, hh, mm, ss);
  }
  // Obsolete RFC 850 form: "Sunday, 06-Nov-94 08:49:37 GMT".
  size_t comma = s.find(',');
  // The comma's position is the length of the day name, from 6 for "Sunday" to 9 for "Wednesday".
  if (comma != std::string::npos && comma >= 6 && comma <= 9) {
    std::string rest = s.substr(comma + 1);
    if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-') return std::nullopt;
    std::string m = rest.substr(4, 3);
    int yy = 0;
    // In " 06-Nov-94 08:49:37 GMT" the month starts at 4 and the year at 8, where the second scan
    // begins.
    if (std::sscanf(rest.c_str(), " %2d-%3s", &d, mon) != 2 ||
        std::sscanf(rest.c_str() + 8, "%2d %2d:%2d:%2d %3s%n", &yy, &hh, &mm, &ss, zone, &used) != 5 ||
        static_cast<size_t>(used) != rest.size() - 8 || std::string_view(zone) != "GMT" ||
        !isDay(std::string_view(s).substr(0, comma), true)) {
      return std::nullopt;
    }
    // A two-digit year more than 50 years ahead means the most recent past year with those digits.
    std::time_t now = std::time(nullptr);
    std::tm nowTm{};
    gmtime_r(&now, &nowTm);
    int year = 2000 + yy;
    // If the current year is 2030, "94" becomes 2094, which is past 2080, and so 1994; "50" stays
    // 2050.
    if (year > nowTm.tm_year + 1900 + 50) year -= 100;
    return toUnix(year, monthIndex(m), d, hh, mm, ss);
  }
  // Obsolete asctime form: "Sun Nov  6 08:49:37 1994".
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ') {
    // `%2d` skips leading blanks, so a day padded with a space, as in "Nov  6", is read too.
    if (std::sscanf(s.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", day, mon, &d, &hh, &mm, &ss, &y, &used) != 7 ||
        static_cast<size_t>(used) != s.size() || !isDay(day, false) || s[10] != ' ' || s[13] != ':') {
      return std::nullopt;
    }
    return toUnix(y, monthIndex(mon), d, hh, mm, ss);
  }
  return std::nullopt;
}

SchemeResponse textResponse(int status, std::string text) {
  SchemeResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  // Taken before the text is moved away on the next line.
  r.contentLength = text.size();
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  r.body = [data, pos](char* buf, size_t cap) -> Result<size_t> {
    // Once everything is read this is 0, which ends the body.
    size_t n = std::min(cap, data->size() - *pos);
    data->copy(buf, n, *pos);
    *pos += n;
    return n;
  };
  return r;
}

SchemeResponse serveContent(const SchemeRequest& req, Content content) {
  if (req.method != "GET" && req.method != "HEAD") {
    auto r = textResponse(405, "method not allowed");
    r.headers.push_back({"Allow", "GET, HEAD"});
    return r;
  }
  // Cut to whole seconds to match the Last-Modified sent. With 1500 ms kept, the content would
  // look newer than the date the client got from us, second 1.
  const int64_t modSec = content.modifiedUnixMs / 1000;
  // Without a time no Last-Modified is sent, the date conditions are skipped, and If-Range cannot
  // match.
  const bool haveTime = content.modifiedUnixMs > 0;
  std::vector<std::pair<std::string, std::string>> common = {{"Accept-Ranges", "bytes"}};
  if (haveTime) common.push_back({"Last-Modified", httpDate(modSec)});

  if (haveTime) {
    // Tested first, so a failed precondition gives 412 even when If-Modified-Since would give 304.
    // A date that does not parse is passed over.
    if (const auto* h = req.header("If-Unmodified-Since")) {
      if (auto t = parseHttpDate(*h); t && modSec > *t) {
        auto r = textResponse(412, "precondition failed");
        return r;
      }
    }
    if (const auto* h = req.header("If-Modified-Since")) {
      // An equal second counts as unchanged, because clients send back the Last-Modified they were
      // given.
      if (auto t = parseHttpDate(*h); t && modSec <= *t) {
        SchemeResponse r;
        r.status = 304;
        r.headers = common;
        return r;
      }
    }
  }

  Ranges ranges;
  if (const auto* h = req.header("Range")) {
    ranges = parseRanges(*h, content.size);
    // This overrides an unsatisfiable result as well: a client with an old version gets the whole
    // new content instead of a 416.
    if (const auto* ifRange = req.header("If-Range")) {
      auto t = parseHttpDate(*ifRange);
      // A range is only valid against the version the client holds: a date that is not
      // exactly ours, or any entity tag (we send none), asks for the whole content.
      if (!haveTime || !t || *t != modSec) ranges = {RangeKind::Ignored, {}};
    }
  }

  SchemeResponse r;
  r.headers = common;
  const std::string type = content.contentType.empty() ? "application/octet-stream" : content.contentType;
  if (ranges.kind == RangeKind::Unsatisfiable) {
    r.status = 416;
    r.headers.push_back({"Content-Type", type});
    // The star stands for no range, and the size lets the client ask again within bounds.
    r.headers.push_back({"Content-Range", "bytes */" + std::to_string(content.size)});
    r.contentLength = 0;
    return r;
  }
  std::vector<Piece> pieces;
  if (ranges.kind == RangeKind::Satisfiable && ranges.list.size() > 1) {
    uint8_t random[12];
    std::string boundary;
    // A true value means failure. The boundary is then built from size and time; otherwise the 12
    // bytes become 24 hex digits.
    if (randomBytes(random, sizeof random)) {
      boundary = "dovira-" + std::to_string(content.size) + "-" + std::to_string(modSec);
    } else {
      boundary = hexLower(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    }
    r.status = 206;
    r.headers.push_back({"Content-Type", "multipart/byteranges; boundary=" + boundary});
    for (size_t i = 0; i < ranges.list.size(); ++i) {
      const ByteRange& br = ranges.list[i];
      // The line break before a boundary belongs to the delimiter, not to the part before it, so
      // the first part goes without one.
      pieces.push_back({std::string(i == 0 ? "" : "\r\n") + "--" + boundary + "\r\nContent-Type: " + type +
                        "\r\nContent-Range: " + contentRange(br, content.size) + "\r\n\r\n"});
      pieces.push_back({"", br.start, br.length});
    }
    pieces.push_back({"\r\n--" + boundary + "--\r\n"});
  } else {
    r.headers.push_back({"Content-Type", type});
    if (ranges.kind == RangeKind::Satisfiable) {
      r.status = 206;
      r.headers.push_back({"Content-Range", contentRange(ranges.list[0], content.size)});
      pieces.push_back({"", ranges.list[0].start, ranges.list[0].length});
    } else if (content.size > 0) {
      // Empty content adds no piece, which gives length 0 and a body that ends at the first read.
      pieces.push_back({"", 0, content.size});
    }
  }
  uint64_t length = 0;
  // Counts the multipart delimiters and part headers too, since they are sent as body bytes.
  for (const auto& p : pieces) length += p.text.empty() ? p.length : p.text.size();
  r.contentLength = length;
  // HEAD gets the same headers and length as GET, but no body, and the content is not read.
  if (req.method == "HEAD") return r;
  r.body = pieceReader(std::move(pieces), std::move(content.readAt));
  return r;
}

}  // namespace dovira::platform
