// The program's one HTTP client, over libcurl. A `Client` is made once per outside service
// with options that fix where it may go and how much it may read; it keeps a few idle
// connections for reuse and is safe to use from many threads at once.
//
// What every client does, whatever its options:
// - proxies from the environment are ignored (no proxy at all);
// - redirects are never followed by libcurl: with `maxRedirects` > 0 the client follows them
//   itself, checking every new URL with `allow` before connecting; with 0 a redirect answer is
//   returned as it is;
// - TLS peer and host verification are always on;
// - no transfer encoding is negotiated: a caller that wants gzip sends "Accept-Encoding: gzip"
//   itself and decodes the body under its own cap.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace dovira::http {

// The client refused the URL (syntax, scheme, or the caller's `allow` check); no connection
// was made.
extern const Error ErrRefused;
// A time limit of the client passed (connecting, waiting for the first header, or the whole
// exchange). The caller's own context gives its own error (ErrCanceled, ErrDeadlineExceeded).
extern const Error ErrTimeout;
// The answer's headers or body went past the client's caps.
extern const Error ErrTooLarge;
// The server could not be reached or the exchange broke (DNS, refused, reset, TLS).
extern const Error ErrConnect;

// A URL taken apart; the host is without brackets, the port always set (80/443 by default).
struct Url {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 without brackets, lower case
  int port = 0;
  bool portGiven = false;
  bool hasUserInfo = false;
  std::string target;  // path, query and fragment as written ("/" when empty)
};
Result<Url> ParseUrl(std::string_view url);

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given; names and values must hold no CR or LF. The client's own copies of the
  // header lines are overwritten with zeros before they are freed (they may carry a key).
  std::vector<Header> headers;
  std::string body;             // sent when not empty (or when the method is POST)
};

// Receives the final answer's body chunk by chunk, with that answer's status and headers; an
// error stops the exchange and is what `Do` returns.
using BodySink = std::function<Error(long status, const std::vector<Header>& headers, std::string_view chunk)>;

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final answer, names as sent by the server
  std::string body;             // as received (not decoded)
  std::string url;              // the URL that gave this answer (after redirects)
  // The first value of a header, names compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

struct ClientOptions {
  // Schemes the client may use, lower case ("http", "https").
  std::vector<std::string> protocols = {"https"};
  // Checked on every URL (the first and each redirect target) before any connection; a
  // non-empty error refuses the URL and is returned wrapped in ErrRefused.
  std::function<Error(const Url&)> allow;
  int maxRedirects = 0;
  std::chrono::milliseconds connectTimeout{10000};
  // From the end of the TCP connect until the TLS handshake is done; zero: only
  // `connectTimeout` bounds the handshake (libcurl counts it as part of connecting).
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  // TCP keep-alive probes on every new connection, first after this much silence and then at
  // this interval; zero: none.
  std::chrono::seconds keepAlive{0};
  // From the start of the exchange until the first header line of the answer.
  std::chrono::milliseconds headerTimeout{30000};
  // The whole exchange, redirects included; zero = only the caller's context limits it.
  std::chrono::milliseconds totalTimeout{0};
  size_t maxHeaderBytes = 64 * 1024;
  // The body as received; one byte more fails the exchange with ErrTooLarge.
  size_t maxBodyBytes = 1 << 20;
  // Idle connections kept for reuse, and how old a connection may be to be reused.
  int maxIdleConnections = 4;
  std::chrono::seconds maxConnectionAge{30};
  std::string userAgent = "Dovira";
  // Host names answered without asking the resolver, in libcurl's form
  // ("HOST:PORT:ADDRESS[,ADDRESS]...").
  std::vector<std::string> resolve;
  // Called with the connected peer's numeric address once a connection is made or reused and
  // before anything is sent; false ends the exchange with ErrConnect and nothing sent.
  std::function<bool(std::string_view peerAddress)> allowPeer;
  // Use the proxy the environment names (http_proxy, https_proxy, no_proxy); off: no proxy.
  bool environmentProxy = false;

  // Tests only; never set from settings or the environment.
  // libcurl "connect to" entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"): the URL,
  // its checks and TLS names stay as written while the socket goes elsewhere.
  std::vector<std::string> TEST_connectTo;
  // A CA bundle file trusted instead of the system's.
  std::string TEST_caFile;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. Any status is a success; errors are the ones above or the context's.
  Result<Response> Do(const Context& ctx, const Request& request);
  // The same, streaming the body into `sink` (not kept in the answer; `maxBodyBytes` does not
  // apply).
  Result<Response> Do(const Context& ctx, const Request& request, const BodySink& sink);
  // Drops the idle connections; later calls open new ones.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovira::http
