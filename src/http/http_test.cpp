/*
 * Drives the HTTP client against real sockets on the loopback interface, so the limits, redirects
 * and refusals are seen as a server sees them. A small server runs on its own thread for the
 * length of a test; handlers record what reached them, and the test compares that with the
 * client's result. Handlers capture the test's locals by reference. Where a request must not
 * arrive, a hit counter that stays at zero is the proof, beside the kind of error. The handshake
 * test uses a bare listening socket instead, because its peer must stay silent.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dovira::http {
namespace {

// A loopback server on a free port, stopped when the test ends.
class Loopback {
 public:
  // The port is bound before the thread starts, so `url` can be used as soon as the constructor
  // returns. It also waits until the server runs, so a first request or an early `stop` does not
  // meet a server that is still starting.
  Loopback() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: a handler still waiting in `hang` would keep the server's thread from
  // finishing, and `join` would block forever. So the handlers are let go first, then the server
  // is stopped, then its thread is joined.
  ~Loopback() {
    release();
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Handlers that must hang wait here until the test lets them go.
  void hang() {
    // The flag is tested under the lock, so a release that came before the wait is not lost and a
    // spurious wake-up does not end it.
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return released; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// The client's default is https only, and the loopback server speaks plain http.
ClientOptions plainHttp() {
  ClientOptions o;
  o.protocols = {"http"};
  return o;
}

// `remote_port` is the client's own port on the connection, so equal numbers mean the same
// connection was used again and a different one means a new connection.
TEST(HttpClient, SendsRequestAndReadsAnswerOverOneKeptConnection) {
  Loopback srv;
  std::vector<int> remotePorts;
  srv.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    remotePorts.push_back(req.remote_port);
    res.set_header("X-Seen", req.get_header_value("X-Token"));
    res.set_content("got:" + req.body, "text/plain");
    res.status = 201;
  });
  Client c(plainHttp());
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do(Context::background(), {"POST", srv.url("/echo"), {{"X-Token", "abc"}}, "hello"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "got:hello");
    EXPECT_EQ(r->header("x-seen"), "abc");
  }
  // The handler must have run exactly twice before the two entries are indexed.
  ASSERT_EQ(remotePorts.size(), 2u);
  EXPECT_EQ(remotePorts[0], remotePorts[1]) << "the second exchange opened a new connection";
  // With the idle connection dropped, the third request has to come from another port.
  c.Close();
  ASSERT_TRUE(c.Do(Context::background(), {"POST", srv.url("/echo"), {}, "x"}));
  EXPECT_NE(remotePorts[2], remotePorts[0]) << "Close kept the idle connection";
}

// The cap is inclusive: with 100 allowed, a body of 100 bytes passes and one of 101 fails. The
// 100000-byte case goes far past the cap rather than just over it.
TEST(HttpClient, BodyCapCountsEveryByte) {
  Loopback srv;
  srv.server.Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("len")), 'a'), "text/plain");
  });
  struct Case {
    size_t len;
    bool ok;
  };
  for (Case k : {Case{100, true}, Case{101, false}, Case{100000, false}}) {
    ClientOptions o = plainHttp();
    o.maxBodyBytes = 100;
    Client c(o);
    auto r = c.Do(Context::background(), {"GET", srv.url("/n?len=" + std::to_string(k.len)), {}, ""});
    EXPECT_EQ(r.ok(), k.ok) << k.len;
    if (!r) {
      EXPECT_TRUE(is(r.error(), ErrTooLarge)) << r.error().text();
    }
  }
}

TEST(HttpClient, HeaderCapRefusesHugeHeaders) {
  Loopback srv;
  srv.server.Get("/h", [](const httplib::Request&, httplib::Response& res) {
    // One value of 4000 bytes is enough to pass the cap of 1024 set below, while the body stays at
    // one byte, so only the headers can cause the error.
    res.set_header("X-Big", std::string(4000, 'b'));
    res.set_content("x", "text/plain");
  });
  ClientOptions o = plainHttp();
  o.maxHeaderBytes = 1024;
  auto r = Client(o).Do(Context::background(), {"GET", srv.url("/h"), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrTooLarge)) << r.error().text();
}

// Covers both modes: with no redirects allowed the 302 comes back as an ordinary success, and with
// three allowed the client goes on to the target after `allow` has accepted it.
TEST(HttpClient, RedirectsAreFollowedByHandAndChecked) {
  Loopback srv;
  std::atomic<int> finalHits{0};
  srv.server.Get("/start", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
  srv.server.Get("/final", [&](const httplib::Request&, httplib::Response& res) {
    ++finalHits;
    res.set_content("end", "text/plain");
  });
  srv.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    // The name `localhost` normally leads to this same server, so a client that skipped the check
    // would reach `/final` and raise the counter.
    res.set_redirect("http://localhost:" + std::to_string(srv.port) + "/final");
  });

  // Without redirects the answer is the redirect itself.
  auto r0 = Client(plainHttp()).Do(Context::background(), {"GET", srv.url("/start"), {}, ""});
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->status, 302);
  EXPECT_EQ(finalHits, 0);

  ClientOptions o = plainHttp();
  o.maxRedirects = 3;
  // A default-constructed `Error` means no error, which accepts the URL.
  o.allow = [](const Url& u) { return u.host == "127.0.0.1" ? Error() : newError("host " + u.host); };
  Client c(o);
  auto r1 = c.Do(Context::background(), {"GET", srv.url("/start"), {}, ""});
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->body, "end");
  // The answer carries the URL that was reached, made absolute from the relative "/final".
  EXPECT_EQ(r1->url, srv.url("/final"));
  EXPECT_EQ(finalHits, 1);

  // A redirect to a host the check refuses is never connected to.
  auto r2 = c.Do(Context::background(), {"GET", srv.url("/away"), {}, ""});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is(r2.error(), ErrRefused)) << r2.error().text();
  // Still the one hit from the exchange before, so the refused target was not requested.
  EXPECT_EQ(finalHits, 1);
}

// Four separate causes give the same `ErrRefused`: a scheme that is not enabled, the caller's own
// check, text that does not parse, and a line break inside a header value, which would otherwise
// add a second header to the request.
TEST(HttpClient, RefusesBeforeConnecting) {
  Loopback srv;
  std::atomic<int> hits{0};
  srv.server.Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  ClientOptions httpsOnly;  // protocols default to https
  struct Case {
    ClientOptions opts;
    Request req;
  };
  ClientOptions refusing = plainHttp();
  refusing.allow = [](const Url&) { return newError("no"); };
  std::vector<Case> cases = {
      {httpsOnly, {"GET", srv.url("/x"), {}, ""}},
      {refusing, {"GET", srv.url("/x"), {}, ""}},
      {plainHttp(), {"GET", "not a url", {}, ""}},
      {plainHttp(), {"GET", srv.url("/x"), {{"X-A", "v\r\nX-Injected: 1"}}, ""}},
  };
  for (auto& k : cases) {
    auto r = Client(k.opts).Do(Context::background(), k.req);
    ASSERT_FALSE(r) << k.req.url;
    EXPECT_TRUE(is(r.error(), ErrRefused)) << r.error().text();
  }
  EXPECT_EQ(hits, 0);
}

// Covers IPv6 brackets being removed, scheme and host turned to lower case, and port 443 filled in
// for https while `portGiven` stays false. Port 99999 is above the largest port, 65535, and a
// space cannot stand in a host.
TEST(HttpClient, ParseUrl) {
  auto a = ParseUrl("http://[::1]:11434/api/tags");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "::1");
  EXPECT_EQ(a->port, 11434);
  EXPECT_EQ(a->target, "/api/tags");
  auto b = ParseUrl("HTTPS://API.Example.com/v2");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->scheme, "https");
  EXPECT_EQ(b->host, "api.example.com");
  EXPECT_EQ(b->port, 443);
  EXPECT_FALSE(b->portGiven);
  auto c = ParseUrl("https://user:pw@example.com/");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->hasUserInfo);
  EXPECT_FALSE(ParseUrl("http://example.com:99999/"));
  EXPECT_FALSE(ParseUrl("http://exa mple.com/"));
}

// The handler hangs until `srv` is destroyed at the end of the test, so each exchange can end only
// from the client's side: first by its 200 ms header limit, then by the caller's cancel after
// about 100 ms, well before the default header limit of 30 seconds.
TEST(HttpClient, TimeLimitsAndCancellation) {
  Loopback srv;
  srv.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    srv.hang();
    res.set_content("late", "text/plain");
  });
  {
    ClientOptions o = plainHttp();
    o.headerTimeout = std::chrono::milliseconds(200);
    auto r = Client(o).Do(Context::background(), {"GET", srv.url("/slow"), {}, ""});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrTimeout)) << r.error().text();
  }
  {
    Context ctx = Context::background().withCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ctx.cancel();
    });
    auto r = Client(plainHttp()).Do(ctx, {"GET", srv.url("/slow"), {}, ""});
    // Joined before the assertions, because a failed `ASSERT` returns from the test and destroying
    // a thread that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  }
}

// A TLS peer that takes the TCP connection and never answers the handshake is given up after
// the handshake's own limit, long before the connect and header limits.
TEST(HttpClient, SilentTlsPeerEndsAtTheHandshakeLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port is left at zero, so the kernel picks a free one; `getsockname` below reads it back
  // for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel completes the TCP handshake; nobody reads
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ClientOptions o;
  // These two limits are far beyond the context's 60 seconds, so an `ErrTimeout` can come only
  // from the 300 ms handshake limit. A context deadline would give a different error.
  o.connectTimeout = std::chrono::minutes(10);
  o.headerTimeout = std::chrono::minutes(10);
  o.tlsHandshakeTimeout = std::chrono::milliseconds(300);
  o.keepAlive = std::chrono::seconds(30);
  // Without the limit the context's deadline ends the exchange instead.
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  auto r = Client(o).Do(ctx, {"GET", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, ""});
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrTimeout)) << r.error().text();
}

// The socket goes to the loopback server, yet both `allow` and the Host header see the name from
// the URL. Names under `.invalid` are reserved and do not resolve, so success depends on the
// connect-to entry.
TEST(HttpClient, ConnectToSeamKeepsTheWrittenHost) {
  Loopback srv;
  std::string host;
  srv.server.Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    host = req.get_header_value("Host");
    res.set_content("ok", "text/plain");
  });
  ClientOptions o = plainHttp();
  o.allow = [](const Url& u) { return u.host == "vendor.invalid" ? Error() : newError("host"); };
  o.TEST_connectTo = {"vendor.invalid:80:127.0.0.1:" + std::to_string(srv.port)};
  auto r = Client(o).Do(Context::background(), {"GET", "http://vendor.invalid/x", {}, ""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(host, "vendor.invalid");
}

TEST(HttpClient, UnreachableServerIsAConnectError) {
  // The port comes from a server that is already stopped when the inner block ends, so it was free
  // a moment ago and nothing is expected to listen on it.
  int port;
  {
    Loopback srv;
    port = srv.port;
  }
  auto r = Client(plainHttp()).Do(Context::background(),
                                  {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrConnect)) << r.error().text();
}

}  // namespace
}  // namespace dovira::http

namespace dovira::http {
namespace {

// Runs the same request twice with a pinned name. First the peer check says no: the client reports
// `ErrConnect` and the handler is not reached. Then it accepts the address and the request goes
// through.
TEST(HttpClient, PeerCheckRunsBeforeAnythingIsSentAndPinnedNamesSkipTheResolver) {
  Loopback srv;
  int hits = 0;
  srv.server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  std::string pinned = "pinned.invalid:" + std::to_string(srv.port) + ":127.0.0.1";
  std::vector<std::string> peers;
  ClientOptions o = plainHttp();
  o.resolve = {pinned};
  // The address is copied into a string because the view is only lent for the call.
  o.allowPeer = [&](std::string_view peer) {
    peers.emplace_back(peer);
    return false;
  };
  {
    Client c(o);
    auto r = c.Do(Context::background(), {"GET", "http://pinned.invalid:" + std::to_string(srv.port) + "/x", {}, ""});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrConnect)) << r.error().text();
  }
  EXPECT_EQ(hits, 0);
  ASSERT_FALSE(peers.empty());
  // The check sees the numeric address from the pin, not the host name in the URL.
  EXPECT_EQ(peers[0], "127.0.0.1");

  o.allowPeer = [](std::string_view peer) { return peer == "127.0.0.1"; };
  Client c(o);
  auto r = c.Do(Context::background(), {"GET", "http://pinned.invalid:" + std::to_string(srv.port) + "/x", {}, ""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  // One hit in total, which belongs to the accepted exchange.
  EXPECT_EQ(hits, 1);
}

}  // namespace
}  // namespace dovira::http
