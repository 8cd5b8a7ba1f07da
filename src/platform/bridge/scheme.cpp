#include "platform/bridge/scheme.h"

#include <charconv>
#include <ctime>
#include <memory>

namespace dovira::platform {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class RangeKind { None, Single, Unsatisfiable, Ignored };
struct Range {
  RangeKind kind = RangeKind::None;
  uint64_t start = 0, length = 0;
};

// A Range header against content of `size` bytes.
Range parseRange(const std::string& header, uint64_t size) {
  std::string h = trim(header);
  if (h.rfind("bytes=", 0) != 0) return {RangeKind::Ignored};
  std::string_view rangeText = std::string_view(h).substr(6);
  if (rangeText.find(',') != std::string_view::npos) return {RangeKind::Ignored};
  std::string s = trim(rangeText);
  size_t dash = s.find('-');
  if (dash == std::string::npos) return {RangeKind::Ignored};
  std::string first = trim(std::string_view(s).substr(0, dash));
  std::string last = trim(std::string_view(s).substr(dash + 1));
  if (first.empty()) {
    auto n = parseDigits(last);
    if (!n) return {RangeKind::Ignored};
    if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable};
    uint64_t len = std::min(*n, size);
    return {RangeKind::Single, size - len, len};
  }
  auto a = parseDigits(first);
  if (!a) return {RangeKind::Ignored};
  uint64_t end;
  if (last.empty()) {
    end = size == 0 ? 0 : size - 1;
  } else {
    auto b = parseDigits(last);
    if (!b || *b < *a) return {RangeKind::Ignored};
    end = std::min(*b, size == 0 ? 0 : size - 1);
  }
  if (*a >= size) return {RangeKind::Unsatisfiable};
  return {RangeKind::Single, *a, end - *a + 1};
}

}  // namespace

std::string httpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> parseHttpDate(const std::string& s) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char day[4] = {}, mon[4] = {}, zone[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0, used = 0;
  if (s.size() < 29 || s[3] != ',' ||
      std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d %3s%n", day, &d, mon, &y, &hh, &mm, &ss, zone, &used) != 8 ||
      static_cast<size_t>(used) != s.size() || std::string_view(zone) != "GMT") {
    return std::nullopt;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) month = i;
  }
  if (month < 0 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60 || y < 1970) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = month;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return static_cast<int64_t>(timegm(&tm));
}

SchemeResponse textResponse(int status, std::string text) {
  SchemeResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.contentLength = text.size();
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  r.body = [data, pos](char* buf, size_t cap) -> Result<size_t> {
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
  const int64_t modSec = content.modifiedUnixMs / 1000;
  const bool haveTime = content.modifiedUnixMs > 0;
  std::vector<std::pair<std::string, std::string>> common = {{"Accept-Ranges", "bytes"}};
  if (haveTime) common.push_back({"Last-Modified", httpDate(modSec)});

  if (haveTime) {
    if (const auto* h = req.header("If-Unmodified-Since")) {
      if (auto t = parseHttpDate(*h); t && modSec > *t) {
        auto r = textResponse(412, "precondition failed");
        return r;
      }
    }
    if (const auto* h = req.header("If-Modified-Since")) {
      if (auto t = parseHttpDate(*h); t && modSec <= *t) {
        SchemeResponse r;
        r.status = 304;
        r.headers = common;
        return r;
      }
    }
  }

  Range range;
  if (const auto* h = req.header("Range")) {
    range = parseRange(*h, content.size);
    if (const auto* ifRange = req.header("If-Range")) {
      auto t = parseHttpDate(*ifRange);
      // A range is only valid against the version the client holds: a date that is not
      // exactly ours, or any entity tag (we send none), asks for the whole content.
      if (!haveTime || !t || *t != modSec) range = {RangeKind::Ignored};
    }
  }

  SchemeResponse r;
  r.headers = common;
  r.headers.push_back({"Content-Type", content.contentType.empty() ? "application/octet-stream" : content.contentType});
  uint64_t start = 0, length = content.size;
  if (range.kind == RangeKind::Unsatisfiable) {
    r.status = 416;
    r.headers.push_back({"Content-Range", "bytes */" + std::to_string(content.size)});
    r.contentLength = 0;
    return r;
  }
  if (range.kind == RangeKind::Single) {
    r.status = 206;
    start = range.start;
    length = range.length;
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                              "/" + std::to_string(content.size)});
  }
  r.contentLength = length;
  if (req.method == "HEAD") return r;
  auto pos = std::make_shared<uint64_t>(start);
  const uint64_t end = start + length;
  r.body = [readAt = std::move(content.readAt), pos, end](char* buf, size_t cap) -> Result<size_t> {
    if (*pos >= end) return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(cap, end - *pos));
    auto n = readAt(*pos, buf, want);
    if (!n) return n.error();
    if (*n == 0) return newError("content: ended early");
    *pos += *n;
    return *n;
  };
  return r;
}

}  // namespace dovira::platform
