/*
 * Runs serveContent over a ten-byte string and checks the status, headers and body of its answers,
 * then checks the HTTP date functions against known instants. A table of request headers covers
 * single ranges, conditions and the fallbacks to the whole content; separate tests take HEAD, a
 * refused method, a short read and multipart bodies. A body is a reader rather than a string, so
 * it has to be drained before its bytes can be compared.
 */
#include "platform/bridge/scheme.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace dovira::platform {
namespace {

const std::string kData = "0123456789";
// As an HTTP date this is 14 Nov 2023 22:13:20 GMT. The table's RFC 850 date is the same instant,
// its asctime date ten seconds earlier.
const int64_t kModified = 1700000000;  // seconds

Content content() {
  Content c;
  c.size = kData.size();
  // HTTP dates carry whole seconds, so the 250 ms must be dropped before comparing; otherwise the
  // content would look newer than its own Last-Modified and the "not modified" row would give 200.
  c.modifiedUnixMs = kModified * 1000 + 250;
  c.contentType = "video/mp4";
  c.readAt = [](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
    // Needs off to be at most 10, since the unsigned subtraction would wrap beyond that. With off
    // 8 and cap 3 it gives 2.
    size_t n = std::min(cap, kData.size() - static_cast<size_t>(off));
    std::memcpy(buf, kData.data() + off, n);
    return n;
  };
  return c;
}

// A failed read fails the test and also ends the loop. A null body drains to "", so the table does
// not tell it from an empty one.
std::string drain(SchemeResponse& r) {
  std::string out;
  if (!r.body) return out;
  char buf[3];  // small on purpose: the body is read in pieces
  for (;;) {
    auto n = r.body(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A missing header gives "", which is what rows without a range expect for Content-Range.
std::string header(const SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// Ranges 0-8 and 1-9 ask for 9 + 9 = 18 bytes of 10, so the whole content is sent. Of 2-3 and
// 20-30 only the first can be met, and a lone survivor is answered as a plain single range.
TEST(ServeContent, RangesAndConditions) {
  const std::string date = httpDate(kModified);
  const std::string older = httpDate(kModified - 10);
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"whole", {}, 200, kData, ""},
      {"closed range", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
      {"open range", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"suffix longer than content", {{"Range", "bytes=-30"}}, 206, kData, "bytes 0-9/10"},
      {"end past content", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"start past content", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {"several, one satisfiable", {{"Range", "bytes=2-3,20-30"}}, 206, "23", "bytes 2-3/10"},
      {"several, none satisfiable", {{"Range", "bytes=10-11,-0"}}, 416, "", "bytes */10"},
      {"several, adding up past the content", {{"Range", "bytes=0-8,1-9"}}, 200, kData, ""},
      {"one bad spec spoils the header", {{"Range", "bytes=0-1,x-2"}}, 200, kData, ""},
      {"obsolete date form", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "", ""},
      {"asctime date form", {{"If-Unmodified-Since", "Tue Nov 14 22:13:10 2023"}}, 412, "precondition failed", ""},
      {"other unit", {{"Range", "items=0-1"}}, 200, kData, ""},
      {"reversed", {{"Range", "bytes=5-2"}}, 200, kData, ""},
      {"if-range same date", {{"Range", "bytes=0-0"}, {"If-Range", date}}, 206, "0", "bytes 0-0/10"},
      {"if-range other date", {{"Range", "bytes=0-0"}, {"If-Range", older}}, 200, kData, ""},
      {"if-range etag", {{"Range", "bytes=0-0"}, {"If-Range", "\"abc\""}}, 200, kData, ""},
      {"not modified", {{"If-Modified-Since", date}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", older}}, 200, kData, ""},
      {"unmodified since older", {{"If-Unmodified-Since", older}}, 412, "precondition failed", ""},
      {"unmodified since same", {{"If-Unmodified-Since", date}, {"Range", "bytes=1-1"}}, 206, "1", "bytes 1-1/10"},
      {"bad date ignored", {{"If-Modified-Since", "yesterday"}}, 200, kData, ""},
  };
  for (const auto& c : cases) {
    SchemeRequest req{"GET", "video/x", "", c.headers};
    auto r = serveContent(req, content());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(drain(r), c.body) << c.name;
    EXPECT_EQ(header(r, "Content-Range"), c.contentRange) << c.name;
    if (c.status == 200 || c.status == 206) {
      // Comparing the optional with a number also fails when no length was set.
      EXPECT_EQ(r.contentLength, c.body.size()) << c.name;
      EXPECT_EQ(header(r, "Content-Type"), "video/mp4") << c.name;
      EXPECT_EQ(header(r, "Accept-Ranges"), "bytes") << c.name;
      EXPECT_EQ(header(r, "Last-Modified"), date) << c.name;
    }
  }
}

TEST(ServeContent, HeadHasLengthButNoBodyAndOtherMethodsAreRefused) {
  auto head = serveContent({"HEAD", "video/x", "", {{"Range", "bytes=1-2"}}}, content());
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.contentLength, 2u);
  // The length is still announced, 2 for bytes 1-2, although there is no reader.
  EXPECT_FALSE(head.body);
  auto post = serveContent({"POST", "video/x", "", {}}, content());
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
}

TEST(ServeContent, ReadFailuresAndShortContentSurfaceAsErrors) {
  Content c = content();
  // Zero bytes while size promises ten must become an error: passed on as 0, it would read as a
  // normal end and cut the body short of its announced length.
  c.readAt = [](uint64_t, char*, size_t) -> Result<size_t> { return size_t{0}; };
  auto r = serveContent({"GET", "video/x", "", {}}, c);
  char buf[4];
  EXPECT_FALSE(r.body(buf, sizeof buf));
}

TEST(ServeContent, SeveralRangesGiveMultipartByteranges) {
  for (const char* method : {"GET", "HEAD"}) {
    auto r = serveContent({method, "video/x", "", {{"Range", "bytes=0-1, 7-"}}}, content());
    EXPECT_EQ(r.status, 206);
    const std::string type = header(r, "Content-Type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    // The boundary is the server's choice, so the expected body is built from the one it
    // announced.
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_FALSE(boundary.empty());
    // Each part names its own range, so the response as a whole must not.
    EXPECT_EQ(header(r, "Content-Range"), "");
    const std::string want = "--" + boundary + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
                             "\r\n--" + boundary + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 7-9/10\r\n\r\n789" +
                             "\r\n--" + boundary + "--\r\n";
    // The length counts the delimiters and part headers too, and HEAD must announce the same
    // number as GET.
    EXPECT_EQ(r.contentLength, want.size());
    if (std::string(method) == "GET") {
      EXPECT_EQ(drain(r), want);
    } else {
      EXPECT_FALSE(r.body);
    }
  }
}

TEST(HttpDate, RoundTripsAndReadsTheObsoleteForms) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  // Two-digit years must land in different centuries: 94 above is 1994, 23 here is 2023.
  EXPECT_EQ(parseHttpDate("Tuesday, 14-Nov-23 22:13:20 GMT"), 1700000000);
  // Refused are other zones, unknown month or weekday names, trailing text, and an asctime day not
  // padded to two columns.
  for (const char* bad : {"Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Xyz 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sunday, 06-Nov-94 08:49:37 CET",
                          "Sundae, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994 x", "Sun Nov 6 08:49:37 1994",
                          ""}) {
    EXPECT_FALSE(parseHttpDate(bad)) << bad;
  }
}

}  // namespace
}  // namespace dovira::platform
