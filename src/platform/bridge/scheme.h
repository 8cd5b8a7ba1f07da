// The "dovira" URL scheme: how a handler sees a request for "dovira://<path>?<query>" and
// answers it, and `serveContent`, which answers GET and HEAD for one piece of content with byte
// ranges and conditional requests. Handlers run off the UI thread, several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace dovira::platform {

struct SchemeRequest {
  std::string method;  // "GET" or "HEAD"
  std::string path;    // after "dovira://", without the query: "video/<id>"
  std::string query;   // after "?", as sent
  // The conditional and range headers when present, under these names: "Range",
  // "If-Modified-Since", "If-Unmodified-Since", "If-Range".
  std::map<std::string, std::string> headers;

  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// Fills `buf` with up to `cap` next bytes of the body; 0 at the end.
using BodyReader = std::function<Result<size_t>(char* buf, size_t cap)>;

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<uint64_t> contentLength;  // sent as Content-Length when known
  BodyReader body;                        // null: no body
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// A text answer ("404 not found" and the like).
SchemeResponse textResponse(int status, std::string text);

// Random-access content to serve.
struct Content {
  uint64_t size = 0;
  int64_t modifiedUnixMs = 0;  // 0: unknown (no Last-Modified, conditions ignored)
  std::string contentType;
  // Reads up to `cap` bytes at `offset`; fewer only at the end.
  std::function<Result<size_t>(uint64_t offset, char* buf, size_t cap)> readAt;
};

// Answers GET and HEAD for `content`: a single byte range ("bytes=a-b", "bytes=a-",
// "bytes=-n") gives 206 with Content-Range, several a 206 multipart/byteranges body (more than
// 32 ranges, or ranges adding up to more than the content, get the whole content), and none
// satisfiable 416. If-Unmodified-Since (412), If-Modified-Since (304) and If-Range (a date; any
// entity tag fails it, since we send none) are honoured. Other methods get 405.
SchemeResponse serveContent(const SchemeRequest& req, Content content);

// HTTP dates, to and from Unix seconds: written as IMF-fixdate; read in that form and in the two
// obsolete forms (RFC 850 with a two-digit year, and asctime).
std::string httpDate(int64_t unixSeconds);
std::optional<int64_t> parseHttpDate(const std::string& s);

}  // namespace dovira::platform
