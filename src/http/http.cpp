/*
 * Sends HTTP requests through libcurl and returns the answer, with its body either collected or
 * passed in pieces to a sink. Client::Do validates the request and then loops over hops: check()
 * judges the URL, once() runs one transfer, and redirects are followed here rather than by
 * libcurl, so that each new URL goes through check() as well. The callbacks of a call share one
 * Transfer; one that aborts leaves its reason in `stop`, which once() returns instead of libcurl's
 * general code. Handles whose last transfer succeeded wait in a mutex-guarded list for reuse, and
 * the others are closed.
 */
#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include <string.h>

namespace dovira::http {

const Error ErrRefused = newError("http: destination refused");
const Error ErrTimeout = newError("http: time limit passed");
const Error ErrTooLarge = newError("http: answer too large");
const Error ErrConnect = newError("http: connection failed");

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A line break in a header would start another header line, and a NUL would cut the text where it
// is passed on as a C string. The NUL needs its own search because the literal "\r\n" ends before
// one.
bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// Shared by all clients of the process, since libcurl's global setup must run once before handles
// are used.
std::once_flag globalInit;

using Clock = std::chrono::steady_clock;

// What the callbacks of one transfer share.
struct Transfer {
  const Context* ctx = nullptr;
  const ClientOptions* opts = nullptr;
  // Set once per call of Do, not per hop, so the header and total limits count from the start of
  // the call.
  Clock::time_point start;
  Clock::time_point handshakeStart;  // of this request's TLS handshake, when `handshaking`
  bool handshaking = false;
  // The maximum stands for no limit: the clock never reaches it.
  Clock::time_point totalDeadline = Clock::time_point::max();
  bool sawHeader = false;
  // Not set back when a new status line arrives, so interim answers and the final one share one
  // limit within a hop.
  size_t headerBytes = 0;
  std::vector<Header> headers;
  std::string body;
  Error stop;  // why a callback aborted the transfer
  const BodySink* sink = nullptr;
  // Lets the callbacks ask libcurl for the status and the timings of the running transfer.
  CURL* handle = nullptr;
  bool lastHop = true;  // a redirect answer is the answer (no hop left)
};

// Header lines may carry keys: zero our copies before they are freed.
void wipeString(std::string& s) {
  // explicit_bzero is not optimized away as a plain memset before a free may be. It has to come
  // before clear(), which sets the size to zero.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}
// curl_slist_append copies each string, so the list holds its own copies of the header values, and
// curl_slist_free_all frees them without zeroing.
void freeWiped(curl_slist* list) {
  for (curl_slist* it = list; it; it = it->next) {
    if (it->data) explicit_bzero(it->data, strlen(it->data));
  }
  curl_slist_free_all(list);
}

// Runs when the connection stands but before the request is sent, and gets the numeric address
// really connected to, whatever the host name resolved to. With a filter set, a null address is
// refused as well.
int onPrereq(void* p, char* peer, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  if (!t->opts->allowPeer) return CURL_PREREQFUNC_OK;
  if (peer && t->opts->allowPeer(peer)) return CURL_PREREQFUNC_OK;
  t->stop = wrap(ErrConnect, "peer address refused");
  return CURL_PREREQFUNC_ABORT;
}

bool isRedirect(long status);

// libcurl passes one header line per call, without a terminating NUL. Returning anything but the
// full length aborts the transfer, which is how the size limit stops it.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  t->sawHeader = true;
  t->headerBytes += len;
  if (t->headerBytes > t->opts->maxHeaderBytes) {
    t->stop = ErrTooLarge;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx, or the one after a proxy-less CONNECT): start over.
    t->headers.clear();
    return len;
  }
  auto colon = line.find(':');
  // Also covers the empty line that ends the headers; it is accepted and stored nowhere.
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated headers stay as separate entries in the order received, and names keep their case.
  // "X-A:  b \r\n" is stored as "X-A" and "b".
  t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  // With a sink nothing is collected and maxBodyBytes is not applied; the sink ends the transfer
  // by returning an Error.
  if (t->sink && *t->sink) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status) && !t->lastHop) return len;  // the body of a redirect that is followed
    if (Error e = (*t->sink)(status, t->headers, std::string_view(data, len))) {
      t->stop = e;
      return 0;
    }
    return len;
  }
  // Tested before appending, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, 2 more pass and 3 more stop the transfer.
  if (t->body.size() + len > t->opts->maxBodyBytes) {
    t->stop = ErrTooLarge;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// libcurl sets up the TLS context once the TCP connection stands, just before the handshake:
// the start of the handshake's own time limit.
CURLcode onTlsContext(CURL*, void*, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->handshakeStart = Clock::now();
  t->handshaking = true;
  return CURLE_OK;
}

// Whether the TLS handshake has run longer than its own limit: it began, and neither the
// handshake nor the sending of the request has finished since.
bool handshakeOverdue(const Transfer& t, Clock::time_point now) {
  if (!t.handshaking || now - t.handshakeStart < t.opts->tlsHandshakeTimeout) return false;
  // libcurl reports zero for a phase that has not finished yet.
  curl_off_t handshake = 0, sending = 0;
  curl_easy_getinfo(t.handle, CURLINFO_APPCONNECT_TIME_T, &handshake);
  curl_easy_getinfo(t.handle, CURLINFO_PRETRANSFER_TIME_T, &sending);
  return handshake <= 0 && sending <= 0;
}

// Time limits live here: libcurl calls it at least once a second while a transfer waits.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  // Cancellation is tested before the clock, so a cancelled call reports the context's error even
  // when a limit has passed too. Returning nonzero makes libcurl abort.
  if (t->ctx->done()) {
    t->stop = t->ctx->err();
    return 1;
  }
  auto now = Clock::now();
  // The header and handshake limits end with the first header line; after that only the total
  // deadline and the context can stop a slow body here.
  if (now >= t->totalDeadline || (!t->sawHeader && now - t->start >= t->opts->headerTimeout) ||
      (!t->sawHeader && handshakeOverdue(*t, now))) {
    t->stop = ErrTimeout;
    return 1;
  }
  return 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resolves a Location value against the URL that gave it.
std::string resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  // Setting a URL on a handle that already holds one resolves it as a relative reference: "z"
  // against the path /x/y gives /x/z, while an absolute URL replaces the old one. If either step
  // fails the result is empty, and Do then stops following.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// Returns the first match, ignoring case. A missing header and one with an empty value both give
// an empty string.
std::string Response::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

Result<Url> ParseUrl(std::string_view text) {
  // Refused before parsing, also because c_str() below would let libcurl see only the part before
  // a NUL.
  if (text.empty() || hasLineBreak(text) || text.find(' ') != std::string_view::npos) {
    return wrap(ErrRefused, "malformed URL");
  }
  CURLU* u = curl_url();
  Url out;
  bool ok = curl_url_set(u, CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK;
  // Leaves `into` unchanged when the part is missing; the code returned tells a missing part from
  // a present one. The string from libcurl is freed here in both cases.
  auto part = [&](CURLUPart which, std::string& into) {
    char* s = nullptr;
    CURLUcode rc = curl_url_get(u, which, &s, 0);
    if (rc == CURLUE_OK) into = s;
    curl_free(s);
    return rc;
  };
  std::string port, user, password, path, query, fragment;
  if (ok) {
    ok = part(CURLUPART_SCHEME, out.scheme) == CURLUE_OK && part(CURLUPART_HOST, out.host) == CURLUE_OK;
  }
  if (ok) {
    out.scheme = lower(out.scheme);
    out.host = lower(out.host);
    // An IPv6 host comes with brackets; "[::1]" is stored as "::1", so that checks see the bare
    // address.
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
      out.host = out.host.substr(1, out.host.size() - 2);
    }
    out.portGiven = part(CURLUPART_PORT, port) == CURLUE_OK;
    if (out.portGiven) {
      // The number must use up the whole text and lie between 1 and 65535; from_chars reports an
      // overflow through ec.
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
      ok = ec == std::errc() && p == port.data() + port.size() && out.port > 0 && out.port < 65536;
    } else {
      // Zero marks a scheme without a default port here.
      out.port = out.scheme == "https" ? 443 : out.scheme == "http" ? 80 : 0;
    }
    out.hasUserInfo = part(CURLUPART_USER, user) == CURLUE_OK || part(CURLUPART_PASSWORD, password) == CURLUE_OK;
    part(CURLUPART_PATH, path);
    out.target = path.empty() ? "/" : path;
    // libcurl returns the query without its question mark: "/a" and "b=1" make "/a?b=1".
    if (part(CURLUPART_QUERY, query) == CURLUE_OK) out.target += "?" + query;
    if (part(CURLUPART_FRAGMENT, fragment) == CURLUE_OK) out.target += "#" + fragment;
  }
  curl_url_cleanup(u);
  if (!ok || out.host.empty()) return wrap(ErrRefused, "malformed URL");
  return out;
}

struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  // A handle in use is not in this list, so no two transfers share one. take() starts with the
  // newest, whose connection is the likeliest to be still open.
  std::vector<CURL*> idle;  // handles with their live connections, newest last

  CURL* take() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Also clears the callback pointers of the last call, which lead to a Transfer that no
        // longer exists.
        curl_easy_reset(h);  // keeps the handle's live connection
        return h;
      }
    }
    return curl_easy_init();
  }
  void giveBack(CURL* h) {
    std::lock_guard<std::mutex> g(mu);
    // With the list full, or a maximum of zero, the handle is closed together with its connection.
    if (static_cast<int>(idle.size()) < opts.maxIdleConnections) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  // The list is swapped out under the lock and closed after it, so other threads need not wait
  // while connections shut down.
  void closeAll() {
    std::vector<CURL*> old;
    {
      std::lock_guard<std::mutex> g(mu);
      old.swap(idle);
    }
    for (CURL* h : old) curl_easy_cleanup(h);
  }

  // Writes `parsed` only on success. The scheme is in lower case by now, so the entries of
  // opts.protocols must be too.
  Error check(const std::string& url, Url* parsed) {
    auto u = ParseUrl(url);
    if (!u) return u.error();
    if (std::find(opts.protocols.begin(), opts.protocols.end(), u->scheme) == opts.protocols.end()) {
      return wrap(ErrRefused, "scheme " + u->scheme + " not allowed");
    }
    if (opts.allow) {
      // Keeps the hook's own text but ties the error to ErrRefused.
      if (Error e = opts.allow(*u)) return wrapText(ErrRefused.text() + ": " + e.text(), ErrRefused);
    }
    *parsed = std::move(*u);
    return {};
  }

  // Sets up the handle in full, since it comes in either new or reset, then runs one request
  // without following redirects. The lists and the request must live until the transfer ends,
  // because libcurl keeps pointers to them.
  Result<Response> once(CURL* h, Transfer& t, const Request& req, const std::string& url, curl_slist* headers,
                        curl_slist* connectTo, curl_slist* resolveList) {
    std::string protocols;
    for (const auto& p : opts.protocols) protocols += (protocols.empty() ? "" : ",") + p;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string, unlike an unset option, makes libcurl ignore the proxy variables of the
    // environment.
    if (!opts.environmentProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its timeouts, which does not work with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate match the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    // This option takes seconds, the next one milliseconds.
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.maxConnectionAge.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
    if (opts.tlsHandshakeTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    }
    if (opts.keepAlive.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.keepAlive.count()));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.keepAlive.count()));
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, opts.userAgent.c_str());
    if (!opts.TEST_caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.TEST_caFile.c_str());
    if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
    if (resolveList) curl_easy_setopt(h, CURLOPT_RESOLVE, resolveList);
    if (opts.allowPeer) {
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body
    // that a HEAD answer does not have.
    if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!req.body.empty() || req.method == "POST") {
      // libcurl does not copy these bytes. The size is given explicitly so that a body may contain
      // NUL bytes, and so that an empty POST sends a length of zero.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    // The Transfer serves all hops of a call, so what the last answer left behind must go before
    // the next one. The start time and total deadline stay.
    t.sawHeader = false;
    t.headerBytes = 0;
    t.headers.clear();
    t.body.clear();
    t.stop = {};
    t.handshaking = false;
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // After an abort by a callback rc says only that one happened, so the stored reason goes
      // first.
      if (t.stop) return t.stop;
      if (t.ctx->done()) return t.ctx->err();
      if (rc == CURLE_OPERATION_TIMEDOUT) return ErrTimeout;
      if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) return wrap(ErrRefused, curl_easy_strerror(rc));
      return wrapText(ErrConnect.text() + ": " + curl_easy_strerror(rc), ErrConnect);
    }
    Response resp;
    // An error status such as 404 is still a successful transfer and returns as a Response.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    resp.url = url;
    return resp;
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->opts = std::move(options);
}

Client::~Client() { impl_->closeAll(); }

void Client::Close() { impl_->closeAll(); }

Result<Response> Client::Do(const Context& ctx, const Request& request) { return Do(ctx, request, nullptr); }

Result<Response> Client::Do(const Context& ctx, const Request& request, const BodySink& sink) {
  if (ctx.done()) return ctx.err();
  for (const auto& [k, v] : request.headers) {
    // A colon inside a name would move the point where name and value are split.
    if (hasLineBreak(k) || hasLineBreak(v) || k.empty() || k.find(':') != std::string::npos) {
      return wrap(ErrRefused, "malformed header");
    }
  }
  if (hasLineBreak(request.method) || request.method.empty()) return wrap(ErrRefused, "malformed method");

  curl_slist* headers = nullptr;
  // libcurl adds "Expect: 100-continue" to larger bodies; we never want the extra round trip.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : request.headers) {
    // In libcurl's syntax "Name;" sends the header with an empty value, whereas "Name:" would
    // remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
    wipeString(line);
  }
  curl_slist* connectTo = nullptr;
  for (const auto& c : impl_->opts.TEST_connectTo) connectTo = curl_slist_append(connectTo, c.c_str());
  curl_slist* resolveList = nullptr;
  for (const auto& c : impl_->opts.resolve) resolveList = curl_slist_append(resolveList, c.c_str());

  Transfer t;
  t.ctx = &ctx;
  t.opts = &impl_->opts;
  t.start = Clock::now();
  if (impl_->opts.totalTimeout.count() > 0) t.totalDeadline = t.start + impl_->opts.totalTimeout;

  // A copy, because redirects change its URL and may change its method and body.
  Request current = request;
  Result<Response> out = ErrRefused;
  CURL* h = nullptr;
  // With maxRedirects at 2, hops 0, 1 and 2 may each send a request; a redirect in answer to the
  // third is returned as it is.
  for (int hop = 0;; ++hop) {
    Url parsed;
    if (Error e = impl_->check(current.url, &parsed)) {
      out = e;
      break;
    }
    if (!h) h = impl_->take();
    if (!h) {
      out = wrap(ErrConnect, "no transfer handle");
      break;
    }
    t.sink = &sink;
    t.handle = h;
    t.lastHop = hop >= impl_->opts.maxRedirects;
    out = impl_->once(h, t, current, current.url, headers, connectTo, resolveList);
    if (!out || !isRedirect(out->status) || hop >= impl_->opts.maxRedirects) break;
    std::string next = resolve(current.url, out->header("Location"));
    if (next.empty()) break;  // an unusable Location: the redirect answer is the answer
    // 307 and 308 keep method and body; 301 and 302 change only a POST.
    if (out->status == 303 || ((out->status == 301 || out->status == 302) && current.method == "POST")) {
      current.method = "GET";
      current.body.clear();
    }
    current.url = next;
    // Needed because once() sets the body and HEAD options only where they apply: a POST turned
    // into a GET would otherwise still send the old body.
    curl_easy_reset(h);
  }
  if (h) {
    // Also closes the handle when check() refuses the target of a redirect.
    if (out) {
      impl_->giveBack(h);
    } else {
      curl_easy_cleanup(h);  // a broken transfer's connection is not worth keeping
    }
  }
  // Freed only after the last hop, since each hop sends the same list.
  freeWiped(headers);
  // Zeroes the values in the local copy; the caller's request is const and stays as it was.
  for (auto& [k, v] : current.headers) wipeString(v);
  curl_slist_free_all(connectTo);
  curl_slist_free_all(resolveList);
  return out;
}

}  // namespace dovira::http
