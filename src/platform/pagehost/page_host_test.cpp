#include "platform/pagehost/page_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovira::platform {
namespace {

int status(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string body(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string headerOf(const std::string& response, const std::string& name) {
  size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

// A client connection with generous timeouts, for probes that must not hang the test.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed the connection (a send timing out is no refusal).
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        closedByServer_ = errno == EPIPE || errno == ECONNRESET;
        return false;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool closedByServer() const { return closedByServer_; }

  // Reads until `until` has arrived (after `from`), or to the end, an error or the timeout.
  std::string read(const std::string& until = "", size_t from = 0) {
    char buf[16384];
    while (until.empty() || got_.find(until, from) == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = n == 0 || errno == ECONNRESET;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Whether the server ended the connection (the last read saw its end).
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByServer_ = false;
  bool ended_ = false;
  std::string got_;
};

// One raw HTTP/1.1 exchange, so that tests can send any Host or Origin they like.
std::string roundTrip(int port, const std::string& request) {
  Conn c(port);
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.send(request));
  return c.read();
}

class PageHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_.bind("Toy.Record", [this](const CallContext& ctx, const JsonValue& args) -> Result<JsonValue> {
      EXPECT_EQ(ctx.window, nullptr);
      ++calls_;
      return args;
    });
    bridge_.bind("Toy.Fail", [](const CallContext&, const JsonValue&) -> Result<JsonValue> {
      return newError("toy.failed: The toy failed.");
    });
    static const EmbeddedFile files[] = {{"index.html", "<p>page</p>"}, {"assets/a.js", "let a;"}};
    auto host = PageHost::start({files, &bridge_,
                                 [](const SchemeRequest& req) {
                                   Content c;
                                   c.size = 10;
                                   c.contentType = "video/mp4";
                                   c.readAt = [](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
                                     size_t n = std::min<size_t>(cap, 10 - off);
                                     std::memcpy(buf, "0123456789" + off, n);
                                     return n;
                                   };
                                   if (req.path != "video/v1") return textResponse(404, "no such media");
                                   return serveContent(req, c);
                                 },
                                 "en-GB", false, false, "", "Dovira was restarted", "Open the <new> address & go on."});
    ASSERT_TRUE(host) << host.error().text();
    host_ = std::move(*host);
    port_ = host_->port();
    std::string addr = host_->address();
    token_ = addr.substr(addr.find("token=") + 6);
    cookie_ = "dovira_token_" + std::to_string(port_) + "=" + token_;
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string get(const std::string& target, const std::string& extra = "") {
    return roundTrip(port_, "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader() + "\r\nCookie: " + cookie_ +
                               "\r\nConnection: close\r\n" + extra + "\r\n");
  }

  // A request to the host's media endpoint, at the base the host script gives the page.
  std::string media(const std::string& path, const std::string& extra = "", const std::string& method = "GET") {
    const std::string base = host_->mediaBase();
    const std::string rest = base.substr(std::string("http://127.0.0.1:").size());
    const int port = std::stoi(rest);
    return roundTrip(port, method + " " + rest.substr(rest.find('/')) + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(port) + "\r\nConnection: close\r\n" + extra + "\r\n");
  }

  std::string post(const std::string& json, const std::string& headers) {
    return roundTrip(port_, "POST /bridge/call HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
  }

  Bridge bridge_;
  std::unique_ptr<PageHost> host_;
  int port_ = 0;
  std::string token_, cookie_;
  std::atomic<int> calls_{0};
};

TEST_F(PageHostTest, AddressSetsTheCookieAndRedirectsAway) {
  EXPECT_EQ(host_->address().rfind("http://127.0.0.1:" + std::to_string(port_) + "/?token=", 0), 0u);
  EXPECT_EQ(token_.size(), 64u);
  std::string r = roundTrip(port_, "GET /?token=" + token_ + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                                      "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status(r), 303);
  EXPECT_EQ(headerOf(r, "Location"), "/");
  EXPECT_EQ(headerOf(r, "Set-Cookie"), cookie_ + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST_F(PageHostTest, ServesThePageTheHostScriptAndCalls) {
  std::string index = get("/");
  EXPECT_EQ(status(index), 200);
  EXPECT_EQ(body(index), "<p>page</p>");
  EXPECT_EQ(headerOf(index, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(body(get("/assets/a.js")), "let a;");
  EXPECT_EQ(status(get("/assets/missing.js")), 404);
  // Only the embedded files exist: nothing resolves a path against a folder.
  for (const char* target : {"/../index.html", "/assets/../index.html", "/assets/%2e%2e/index.html", "/./index.html",
                             "//index.html", "/%69ndex.html", "/etc/passwd", "/../../../../etc/passwd"}) {
    EXPECT_EQ(status(get(target)), 404) << target;
  }
  // The media come from another origin of their own: the browser's few connections to the page's
  // origin stay for the calls and the events, however long a picture takes.
  const std::string base = host_->mediaBase();
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  EXPECT_NE(base.rfind("http://127.0.0.1:" + std::to_string(port_) + "/", 0), 0u) << base;
  EXPECT_EQ(body(get("/dovira-host.js")),
            "window.__doviraHost={\"kind\":\"http\",\"mediaBase\":\"" + base +
                "\",\"locale\":\"en-GB\",\"titleBarHeight\":0,"
                "\"fileDialogs\":false,\"fileDrops\":false};\n");
  EXPECT_EQ(body(media("video/v1")), "0123456789");
  EXPECT_EQ(status(get("/dovira/video/v1")), 404) << "media are not served on the page's origin";

  std::string h = "Host: " + hostHeader() + "\r\nCookie: " + cookie_ + "\r\nOrigin: http://" + hostHeader() + "\r\n";
  std::string ok = post(R"({"name":"Toy.Record","args":[1,"<b>"]})", h);
  EXPECT_EQ(status(ok), 200);
  EXPECT_EQ(body(ok), R"({"result":[1,"\u003cb\u003e"]})");
  EXPECT_EQ(body(post(R"({"name":"Toy.Fail","args":[]})", h)), R"({"error":"toy.failed: The toy failed."})");
  EXPECT_EQ(status(post(R"({"args":[]})", h)), 400);
  EXPECT_EQ(status(post("not json", h)), 400);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(PageHostTest, RefusesWithoutTokenOnWrongHostOrForeignOriginAndCallsNothing) {
  const std::string port = std::to_string(port_);
  const std::string good = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string call = R"({"name":"Toy.Record","args":[]})";
  const struct {
    const char* name;
    std::string headers;
  } refused[] = {
      {"no token", good},
      {"wrong token", good + "Cookie: dovira_token_" + port + "=" + std::string(64, 'a') + "\r\n"},
      {"token of another port", good + "Cookie: dovira_token_1=" + token_ + "\r\n"},
      {"wrong host", "Host: evil.example:" + port + "\r\nCookie: " + cookie_ + "\r\n"},
      {"wrong port", "Host: 127.0.0.1:1\r\nCookie: " + cookie_ + "\r\n"},
      {"no host", "Cookie: " + cookie_ + "\r\n"},
      {"host without port", "Host: 127.0.0.1\r\nCookie: " + cookie_ + "\r\n"},
      {"localhost without port", "Host: localhost\r\nCookie: " + cookie_ + "\r\n"},
      {"IPv6 loopback", "Host: [::1]:" + port + "\r\nCookie: " + cookie_ + "\r\n"},
      {"two hosts", good + "Host: 127.0.0.1:" + port + "\r\nCookie: " + cookie_ + "\r\n"},
      {"foreign origin", good + "Cookie: " + cookie_ + "\r\nOrigin: http://evil.example\r\n"},
      {"null origin", good + "Cookie: " + cookie_ + "\r\nOrigin: null\r\n"},
      {"other local origin", good + "Cookie: " + cookie_ + "\r\nOrigin: http://127.0.0.1:1\r\n"},
      {"localhost origin on the address host", good + "Cookie: " + cookie_ + "\r\nOrigin: http://localhost:" + port + "\r\n"},
      {"https origin", good + "Cookie: " + cookie_ + "\r\nOrigin: https://127.0.0.1:" + port + "\r\n"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(status(post(call, c.headers)), 403) << c.name;
    EXPECT_EQ(status(roundTrip(port_, "GET / HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n")), 403) << c.name;
    for (const char* target : {"/dovira/video/v1", "/bridge/events", "/assets/a.js", "/dovira-host.js", "/index.html"}) {
      EXPECT_EQ(status(roundTrip(port_, std::string("GET ") + target + " HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n")), 403)
          << c.name << " " << target;
    }
  }
  EXPECT_EQ(status(roundTrip(port_, "GET /?token=" + std::string(64, 'b') + " HTTP/1.1\r\n" + good + "Connection: close\r\n\r\n")),
            403);
  EXPECT_EQ(calls_.load(), 0);
}

// A tab of an earlier run holds that run's token. Loading the page is still refused, with a page
// that says so; every other request keeps the bare refusal, and nothing is called.
TEST_F(PageHostTest, APageLoadWithATokenOfAnotherRunIsToldWhatHappenedAndTheRestStaysRefused) {
  const std::string port = std::to_string(port_);
  const std::string good = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string stale = good + "Cookie: dovira_token_" + port + "=" + std::string(64, 'a') + "\r\n";
  const struct {
    const char* name;
    std::string request;
  } loads[] = {
      {"reload with the old cookie", "GET / HTTP/1.1\r\n" + stale},
      {"no cookie", "GET / HTTP/1.1\r\n" + good},
      {"old address", "GET /?token=" + std::string(64, 'b') + " HTTP/1.1\r\n" + good},
      {"old address and cookie", "GET /?token=" + std::string(64, 'b') + " HTTP/1.1\r\n" + stale},
  };
  for (const auto& c : loads) {
    std::string r = roundTrip(port_, c.request + "Connection: close\r\n\r\n");
    EXPECT_EQ(status(r), 403) << c.name;
    EXPECT_EQ(headerOf(r, "Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(headerOf(r, "Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'")
        << c.name;
    EXPECT_EQ(headerOf(r, "Set-Cookie"), "") << c.name;
    EXPECT_NE(body(r).find("<html lang=\"en-GB\">"), std::string::npos) << c.name;
    EXPECT_NE(body(r).find("<title>Dovira was restarted</title>"), std::string::npos) << c.name;
    EXPECT_NE(body(r).find("<h1>Dovira was restarted</h1><p>Open the &lt;new&gt; address &amp; go on.</p>"), std::string::npos)
        << c.name;
  }
  EXPECT_EQ(status(roundTrip(port_, "HEAD / HTTP/1.1\r\n" + stale + "Connection: close\r\n\r\n")), 403);

  // Calls, events, media, files and other ways in: the bare reason, as before.
  for (const char* target : {"/bridge/events", "/dovira/video/v1", "/assets/a.js", "/index.html", "/dovira-host.js"}) {
    std::string r = roundTrip(port_, std::string("GET ") + target + " HTTP/1.1\r\n" + stale + "Connection: close\r\n\r\n");
    EXPECT_EQ(status(r), 403) << target;
    EXPECT_EQ(body(r), "forbidden: token") << target;
  }
  std::string call = post(R"({"name":"Toy.Record","args":[]})", stale + "Origin: http://127.0.0.1:" + port + "\r\n");
  EXPECT_EQ(status(call), 403);
  EXPECT_EQ(body(call), "forbidden: token");
  std::string posted = roundTrip(port_, "POST /?token=" + std::string(64, 'b') + " HTTP/1.1\r\n" + good +
                                            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body(posted), "forbidden: token");
  // The page goes only to a request that passed the other checks.
  EXPECT_EQ(body(roundTrip(port_, "GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\nConnection: close\r\n\r\n")),
            "forbidden: host");
  EXPECT_EQ(body(roundTrip(port_, "GET / HTTP/1.1\r\n" + stale + "Origin: http://evil.example\r\nConnection: close\r\n\r\n")),
            "forbidden: origin");
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(PageHostTest, SchemeAnswersPassThroughUntouched) {
  std::string ranged = media("video/v1", "Range: bytes=2-4\r\n");
  EXPECT_EQ(status(ranged), 206);
  EXPECT_EQ(body(ranged), "234");
  EXPECT_EQ(headerOf(ranged, "Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(headerOf(ranged, "Content-Length"), "3");
  EXPECT_EQ(headerOf(ranged, "Content-Type"), "video/mp4");
  std::string whole = media("video/v1");
  EXPECT_EQ(status(whole), 200);
  EXPECT_EQ(body(whole), "0123456789");
  std::string head = media("video/v1", "Range: bytes=-4\r\n", "HEAD");
  EXPECT_EQ(status(head), 206);
  EXPECT_EQ(headerOf(head, "Content-Length"), "4");
  EXPECT_EQ(body(head), "");
  EXPECT_EQ(status(media("video/v2")), 404);
  EXPECT_EQ(status(media("video/v1", "Range: bytes=50-\r\n")), 416);
}

TEST_F(PageHostTest, EventsStreamToEveryPage) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /bridge/events HTTP/1.1\r\nHost: " + hostHeader() + "\r\nCookie: " + cookie_ + "\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // The stream is registered before its headers leave, so an event sent after them arrives.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(headerOf(got, "Content-Type"), "text/event-stream");
  bridge_.emit("PlayerPosition", JsonValue{{"positionMs", 7}});
  while (got.find("\n\n", got.find("\r\n\r\n") + 4) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find(R"(data: {"name":"PlayerPosition","payload":{"positionMs":7}})"), std::string::npos);
  host_->stop();  // ends the stream instead of hanging on it
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

// Sends `head`, then `piece` up to `times` times, and tells whether the server cut it off by
// closing the connection, and the status it answered, if any arrived.
struct Flood {
  bool cutOff = false;
  int status = 0;
};
Flood flood(int port, const std::string& head, const std::string& piece, size_t times) {
  Conn c(port);
  Flood f;
  bool sent = c.send(head);
  for (size_t i = 0; sent && i < times; ++i) sent = c.send(piece);
  f.cutOff = !sent && c.closedByServer();
  f.status = status(c.read());
  return f;
}

// Connections that send a request a byte at a time, as slowly as a peer may without ever
// being idle.
class Tricklers {
 public:
  Tricklers(int port, int count) {
    for (int i = 0; i < count; ++i) {
      conns_.push_back(std::make_unique<Conn>(port));
      conns_.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ");
    }
    thread_ = std::thread([this] {
      while (!done_) {
        int open = 0;
        for (auto& c : conns_) {
          if (!c->closedByServer() && c->send("a")) ++open;
        }
        open_ = open;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  ~Tricklers() {
    done_ = true;
    thread_.join();
  }
  // How many are still connected, once every one has sent a byte more.
  int open() const {
    for (int i = 0; i < 200 && open_ < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return open_;
  }

 private:
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<bool> done_{false};
  std::atomic<int> open_{-1};
  std::thread thread_;
};

// What a hostile local process was seen to send. Each probe must be refused or bounded, and
// the real page must still load and call while it runs (or right after it, for probes that
// end at once).
TEST_F(PageHostTest, HostileProbesAreRefusedOrBoundedWhileThePageStillWorks) {
  const std::string h = "Host: " + hostHeader() + "\r\n";
  const std::string auth = h + "Cookie: " + cookie_ + "\r\n";
  auto pageWorks = [&] {
    std::string index = get("/");
    EXPECT_EQ(status(index), 200);
    EXPECT_EQ(body(index), "<p>page</p>");
    std::string call = post(R"({"name":"Toy.Record","args":["still here"]})", auth);
    EXPECT_EQ(body(call), R"({"result":["still here"]})");
  };
  const struct {
    const char* name;
    std::function<void()> probe;
  } probes[] = {
      {"a call nested 50,000 deep",
       [&] {
         std::string deep = R"({"name":"Toy.Record","args":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
         EXPECT_EQ(status(post(deep, auth)), 400);
       }},
      {"a chunked call body past the limit, never ended",
       [&] {
         std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
         Flood f = flood(port_,
                         "POST /bridge/call HTTP/1.1\r\n" + auth +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                         chunk, 64);
         EXPECT_TRUE(f.cutOff);
         if (f.status != 0) EXPECT_EQ(f.status, 413);
       }},
      {"a declared call body past the limit",
       [&] {
         Flood f = flood(port_,
                         "POST /bridge/call HTTP/1.1\r\n" + auth + "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(64 << 20) + "\r\n\r\n",
                         std::string(1 << 20, ' '), 64);
         EXPECT_TRUE(f.cutOff);
         if (f.status != 0) EXPECT_EQ(f.status, 413);
       }},
      {"headers without end, and no cookie",
       [&] {
         Flood f = flood(port_, "GET / HTTP/1.1\r\n" + h, "X-Pad: " + std::string(8000, 'p') + "\r\n", 4096);
         EXPECT_TRUE(f.cutOff);
         if (f.status != 0) EXPECT_GE(f.status, 400);
       }},
      {"a malformed range, and no cookie",
       [&] {
         EXPECT_EQ(status(roundTrip(port_, "GET /dovira/video/v1 HTTP/1.1\r\n" + h +
                                               "Range: bytes=abc\r\nConnection: close\r\n\r\n")),
                   403);
       }},
      {"a range of an unknown unit, which is ignored",
       [&] {
         std::string r = media("video/v1", "Range: items=0-1\r\n");
         EXPECT_EQ(status(r), 200);
         EXPECT_EQ(body(r), "0123456789");
       }},
      {"70 senders trickling requests without a token",
       [&] {
         Tricklers slow(port_, 70);
         EXPECT_EQ(slow.open(), 70);
         pageWorks();
         // A request must arrive whole within the deadline, however it trickles.
         TEST_setRequestDeadline(std::chrono::milliseconds(500));
         for (int i = 0; i < 200 && slow.open() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_EQ(slow.open(), 0);
         TEST_setRequestDeadline(std::chrono::seconds(20));
       }},
      {"64 event streams",
       [&] {
         std::vector<std::unique_ptr<Conn>> streams;
         for (int i = 0; i < 64; ++i) {
           streams.push_back(std::make_unique<Conn>(port_));
           streams.back()->send("GET /bridge/events HTTP/1.1\r\n" + auth + "\r\n");
           EXPECT_EQ(status(streams.back()->read("\r\n\r\n")), 200) << i;
         }
         pageWorks();
         // The newest streams still hear events; the oldest were ended to make room.
         bridge_.emit("Probe", JsonValue(1));
         std::string newest = streams.back()->read("\"name\":\"Probe\"");
         EXPECT_NE(newest.find(R"("name":"Probe")"), std::string::npos);
         streams.front()->read("\"name\":\"Probe\"");
         EXPECT_TRUE(streams.front()->ended());
       }},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    p.probe();
    pageWorks();
  }

  // Stopping does not wait for senders that never finish a request.
  auto slow = std::make_unique<Tricklers>(port_, 8);
  auto stopped = std::async(std::launch::async, [&] { host_->stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  slow.reset();
}

// A call that never ends (a read on a stalled drive) does not hold up stopping: its page is
// told that Dovira is closing, and the call's late outcome, after the host is gone, goes nowhere.
TEST_F(PageHostTest, StoppingAnswersACallThatNeverEndsAndDoesNotWaitForIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  bridge_.bind("Toy.Hang", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return JsonValue("late");
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  const std::string json = R"({"name":"Toy.Hang","args":[]})";
  Conn c(port_);
  ASSERT_TRUE(c.send("POST /bridge/call HTTP/1.1\r\nHost: " + hostHeader() + "\r\nCookie: " + cookie_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                     "\r\nConnection: close\r\n\r\n" + json));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }

  auto stopped = std::async(std::launch::async, [&] { host_->stop(); });
  const bool prompt = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!prompt) release();  // only so that a failing run ends
  EXPECT_TRUE(prompt) << "stopping waited for the call";
  std::string answer = c.read();
  EXPECT_EQ(status(answer), 200);
  EXPECT_EQ(body(answer), R"({"error":"bridge.unreachable: Dovira is closing"})");
  stopped.wait();

  host_.reset();
  release();
  bridge_.waitIdle();
}

// Stopping lets a call already running finish: its work is done (an answer saved), so the page
// hears its outcome, not "closing", and the learner does not do it again. A call that arrives once
// stopping began is not run at all.
TEST_F(PageHostTest, StoppingLetsRunningCallsFinishAndRunsNoNewOnes) {
  // Long enough that the release below always falls within it; stopping ends as soon as the
  // call is answered.
  TEST_setRunningCallsWait(std::chrono::minutes(10));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::atomic<int> lateRuns{0};
  bridge_.bind("Toy.Save", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return JsonValue("saved");
  });
  bridge_.bind("Toy.Probe", [](const CallContext&, const JsonValue&) -> Result<JsonValue> { return JsonValue(1); });
  bridge_.bind("Toy.Late", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    ++lateRuns;
    return JsonValue(1);
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  auto post = [&](Conn& c, const std::string& name) {
    const std::string json = R"({"name":")" + name + R"(","args":[]})";
    return c.send("POST /bridge/call HTTP/1.1\r\nHost: " + hostHeader() + "\r\nCookie: " + cookie_ +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                  "\r\nConnection: close\r\n\r\n" + json);
  };
  const std::string closing = R"({"error":"bridge.unreachable: Dovira is closing"})";

  Conn saving(port_);
  ASSERT_TRUE(post(saving, "Toy.Save"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  auto stopped = std::async(std::launch::async, [&] { host_->stop(); });
  // However the test ends, the call is let go, so that the stop (and with it the test) ends.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } releaseAtEnd{[&] {
    release();
    TEST_setRunningCallsWait(std::chrono::seconds(2));
  }};
  // Stopping has begun once a new call is refused.
  bool refused = false;
  for (int i = 0; i < 600 && !refused; ++i) {
    Conn probe(port_);
    ASSERT_TRUE(post(probe, "Toy.Probe"));
    refused = body(probe.read()) == closing;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(refused);
  Conn late(port_);
  ASSERT_TRUE(post(late, "Toy.Late"));
  EXPECT_EQ(body(late.read()), closing);

  release();
  std::string answer = saving.read();
  EXPECT_EQ(status(answer), 200);
  EXPECT_EQ(body(answer), R"({"result":"saved"})");
  stopped.wait();
  host_.reset();
  bridge_.waitIdle();
  EXPECT_EQ(lateRuns.load(), 0) << "a call that arrived while stopping was run";
}

TEST(MediaEndpoint, ServesTheSchemeUnderItsTokenOnly) {
  auto ep = MediaEndpoint::start([](const SchemeRequest& req) {
    if (req.method != "GET" && req.method != "HEAD") {
      // As the media registry answers: 405 for a live file, 404 for anything else.
      auto r = textResponse(req.path == "thumb/live" ? 405 : 404, "");
      if (r.status == 405) r.headers.push_back({"Allow", "GET, HEAD"});
      return r;
    }
    return textResponse(200, req.method + " " + req.path + " ? " + req.query);
  });
  ASSERT_TRUE(ep) << ep.error().text();
  std::string base = (*ep)->base();
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);
  std::string rest = base.substr(17);
  int port = std::stoi(rest);
  std::string token = rest.substr(rest.find('/') + 1);
  token.pop_back();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::string ok = roundTrip(port, "GET /" + token + "/thumb/x?s=1 HTTP/1.1\r\n" + host);
  EXPECT_EQ(status(ok), 200);
  EXPECT_EQ(body(ok), "GET thumb/x ? s=1");
  EXPECT_EQ(status(roundTrip(port, "GET /" + std::string(64, 'c') + "/thumb/x HTTP/1.1\r\n" + host)), 403);
  EXPECT_EQ(status(roundTrip(port, "GET /thumb/x HTTP/1.1\r\n" + host)), 403);
  // Other methods reach the handler, whose answer stands: 404 for an unknown file, 405 with
  // "Allow" for a live one; without the token they are refused like any other request.
  EXPECT_EQ(status(roundTrip(port, "POST /" + token + "/thumb/x HTTP/1.1\r\nContent-Length: 0\r\n" + host)), 404);
  EXPECT_EQ(status(roundTrip(port, "DELETE /" + token + "/thumb/x HTTP/1.1\r\n" + host)), 404);
  std::string live = roundTrip(port, "PUT /" + token + "/thumb/live HTTP/1.1\r\nContent-Length: 5\r\n" + host + "hello");
  EXPECT_EQ(status(live), 405);
  EXPECT_EQ(headerOf(live, "Allow"), "GET, HEAD");
  EXPECT_EQ(status(roundTrip(port, "POST /thumb/live HTTP/1.1\r\nContent-Length: 0\r\n" + host)), 403);
  for (std::string badHost : {"evil:" + std::to_string(port), "[::1]:" + std::to_string(port), std::string("127.0.0.1"),
                              std::string("127.0.0.1:1")}) {
    EXPECT_EQ(status(roundTrip(port, "GET /" + token + "/thumb/x HTTP/1.1\r\nHost: " + badHost +
                                        "\r\nConnection: close\r\n\r\n")),
              403)
        << badHost;
  }
  EXPECT_EQ(status(roundTrip(port, "GET /" + token + "x/thumb/x HTTP/1.1\r\n" + host)), 403);
  // No answer of the server's own comes before the checks.
  EXPECT_EQ(status(roundTrip(port, "GET /thumb/x HTTP/1.1\r\nRange: bytes=abc\r\n" + host)), 403);
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A listening socket on 127.0.0.1 (a free port when 0), as another program would hold one.
struct Squatter {
  explicit Squatter(int port = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port may still be in TIME_WAIT from the host that just stopped.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0 &&
         getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    this->port = ntohs(addr.sin_port);
  }
  ~Squatter() { close(fd); }
  int fd = -1, port = 0;
  bool ok = false;
};

// The page's storage belongs to its origin, so each start of the same data folder must come
// back on the same port; a port another program holds is left to it for this start only.
TEST(PageHostPort, ComesBackOnTheRememberedPortAndFallsBackWhenItIsTaken) {
  std::string dir = (std::filesystem::temp_directory_path() / "pagehost-port-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/page-port";
  Bridge bridge;
  auto start = [&] { return PageHost::start({.bridge = &bridge, .portFile = file}); };

  int first = 0;
  {
    auto host = start();
    ASSERT_TRUE(host) << host.error().text();
    first = (*host)->port();
    EXPECT_EQ(readAll(file), std::to_string(first) + "\n");
    // A page that was open keeps a connection, which leaves the port in TIME_WAIT after the stop.
    EXPECT_EQ(status(roundTrip(first, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(first) +
                                          "\r\nConnection: close\r\n\r\n")),
              403);
  }
  {
    auto host = start();
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_EQ((*host)->port(), first);
    EXPECT_EQ((*host)->busyPort(), 0);
  }
  {
    Squatter other(first);
    ASSERT_TRUE(other.ok);
    auto host = start();
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_NE((*host)->port(), first);
    EXPECT_EQ((*host)->busyPort(), first);
    EXPECT_EQ(readAll(file), std::to_string(first) + "\n");
  }
  {
    auto host = start();
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_EQ((*host)->port(), first);
  }
  // What the file holds is only a wish: anything but a user port is ignored and replaced.
  for (const std::string& junk :
       std::vector<std::string>{"", "80\n", "65536", "12x34", "-1", "999999999999", std::string(64, '7')}) {
    SCOPED_TRACE(junk);
    std::ofstream(file, std::ios::trunc) << junk;
    auto host = start();
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_GE((*host)->port(), 1024);
    EXPECT_EQ((*host)->busyPort(), 0);
    EXPECT_EQ(readAll(file), std::to_string((*host)->port()) + "\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dovira::platform
