#include "platform/pagehost/page_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <microhttpd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/html_entities.h"
#include "platform/page/page_files.h"

// The server is GNU libmicrohttpd, chosen over a thread-pool server for what every request to
// us is: possibly hostile. It keeps each connection's request line and headers within a fixed
// memory budget (and refuses what does not fit before we see it), hands bodies to us in pieces
// (so the body limit holds for chunked bodies too), caps connections, and gives each
// connection a thread of its own instead of a slot in a fixed pool, so event streams and slow
// senders cannot starve the page. What it lacks, a deadline for a whole request, is added here.

namespace dovira::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxCallBody = 16 << 20;
constexpr size_t kMaxQueuedEvents = 4096;
constexpr unsigned kMaxConnections = 128;
// Request line, headers and the connection's buffers; a request whose headers do not fit is
// refused (431) by the server.
constexpr size_t kConnectionMemory = 64 * 1024;
constexpr unsigned kIdleTimeoutSeconds = 30;
constexpr auto kKeepAliveEvery = std::chrono::seconds(10);
// Pages keep one stream each; past this many, the oldest is ended to make room.
constexpr size_t kMaxEventStreams = 16;

std::atomic<int64_t> requestDeadlineMs{20000};

// How long stopping lets the calls already running finish. A call whose outcome arrives in this time
// has done its work (an answer saved, an import started): the page must hear that, not
// "closing", or the learner does it again.
std::atomic<int64_t> runningCallsWaitMs{2000};

Result<std::string> newToken() {
  unsigned char raw[32];
  if (Error e = randomBytes(raw, sizeof raw)) return wrap(e, "page host: token");
  return hexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string jsonString(std::string_view s) { return jsonQuote(s); }

// The request as our checks and handlers see it: every header (names as sent, repeats kept),
// the raw path and the raw query.
struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::optional<std::string>>> args;

  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += iequals(k, name);
    return n;
  }
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (iequals(k, name)) return &v;
    }
    return nullptr;
  }
  std::string value(std::string_view name) const {
    const std::string* v = header(name);
    return v ? *v : "";
  }
};

Request readRequest(MHD_Connection* c, const char* url, const char* method) {
  Request r;
  r.method = method;
  r.path = url;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* k, const char* v) {
        static_cast<Request*>(cls)->headers.emplace_back(k, v ? v : "");
        return MHD_YES;
      },
      &r);
  MHD_get_connection_values(
      c, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* k, const char* v) {
        auto* req = static_cast<Request*>(cls);
        req->args.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        if (!req->query.empty()) req->query += '&';
        req->query += k;
        if (v) req->query += std::string("=") + v;
        return MHD_YES;
      },
      &r);
  return r;
}

bool hostAllowed(const Request& req, int port) {
  if (req.count("Host") != 1) return false;
  std::string host = req.value("Host");
  std::string p = ":" + std::to_string(port);
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

// An Origin, when the request has one, must be the page's own.
bool originAllowed(const Request& req) {
  size_t n = req.count("Origin");
  if (n == 0) return true;
  if (n != 1) return false;
  return req.value("Origin") == "http://" + req.value("Host");
}

std::string cookieValue(const Request& req, std::string_view name) {
  for (const auto& [k, header] : req.headers) {
    if (!iequals(k, "Cookie")) continue;
    std::string_view all = header;
    while (!all.empty()) {
      size_t semi = all.find(';');
      std::string_view part = all.substr(0, semi);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
        return std::string(part.substr(name.size() + 1));
      }
      if (semi == std::string_view::npos) break;
      all.remove_prefix(semi + 1);
    }
  }
  return "";
}

// An answer under construction; `queue` hands it to the connection.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  MHD_Response* response = nullptr;

  static Answer text(int status, std::string_view body, std::string_view type = "text/plain; charset=utf-8") {
    Answer a;
    a.status = status;
    a.response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    a.headers.emplace_back("Content-Type", type);
    return a;
  }
  Answer& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  MHD_Result queue(MHD_Connection* c) {
    if (!response) return MHD_NO;
    for (const auto& [k, v] : headers) MHD_add_response_header(response, k.c_str(), v.c_str());
    MHD_Result r = MHD_queue_response(c, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    response = nullptr;
    return r;
  }
};

Answer refusal(int status, std::string_view why) { return Answer::text(status, why).header("Cache-Control", "no-store"); }

// The refusal of a page load whose token this run does not know: still a 403, but a page a person
// can read. It holds only the texts it was given, runs nothing and loads nothing.
Answer staleTokenPage(std::string_view locale, std::string_view title, std::string_view text) {
  std::string html = "<!doctype html>\n<html lang=\"" + html::escaped(locale) +
                     "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
                     "<meta name=\"color-scheme\" content=\"light dark\"><title>" +
                     html::escaped(title) +
                     "</title><style>body{font:16px/1.5 system-ui,sans-serif;margin:0;padding:12vh 24px;"
                     "background:#f4eee2;color:#172656}main{max-width:36em;margin:0 auto}h1{font-size:1.6em;"
                     "font-weight:500;margin:0 0 .5em}@media (prefers-color-scheme:dark){body{background:#0f1630;"
                     "color:#f4eee2}}</style></head><body><main><h1>" +
                     html::escaped(title) + "</h1><p>" + html::escaped(text) + "</p></main></body></html>\n";
  return Answer::text(403, html, "text/html; charset=utf-8")
      .header("Cache-Control", "no-store")
      .header("X-Content-Type-Options", "nosniff")
      .header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
}

// A scheme answer as the server sends it; the handler has already answered any range.
Answer schemeAnswer(const std::string& method, SchemeResponse sr) {
  Answer a;
  a.status = sr.status;
  std::string contentType = "application/octet-stream";
  for (auto& [k, v] : sr.headers) {
    if (iequals(k, "Content-Type")) {
      contentType = v;
    } else if (!iequals(k, "Content-Length")) {
      a.headers.emplace_back(k, v);
    }
  }
  a.headers.emplace_back("Content-Type", contentType);
  uint64_t length = sr.contentLength.value_or(0);
  if (method == "HEAD" || !sr.body) {
    if (method == "HEAD" && length > 0) {
      // Only the length is sent: the server never reads the body of a HEAD answer.
      a.response = MHD_create_response_from_callback(
          length, 4096, [](void*, uint64_t, char*, size_t) -> ssize_t { return MHD_CONTENT_READER_END_WITH_ERROR; },
          nullptr, nullptr);
    } else {
      a.response = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    }
    return a;
  }
  auto* reader = new BodyReader(std::move(sr.body));
  a.response = MHD_create_response_from_callback(
      sr.contentLength ? length : MHD_SIZE_UNKNOWN, 64 * 1024,
      [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
        auto n = (*static_cast<BodyReader*>(cls))(buf, max);
        if (!n) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (*n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
        return static_cast<ssize_t>(*n);
      },
      reader, [](void* cls) { delete static_cast<BodyReader*>(cls); });
  if (!a.response) delete reader;
  return a;
}

SchemeRequest schemeRequest(const Request& req, std::string path) {
  SchemeRequest sr;
  sr.method = req.method;
  sr.path = std::move(path);
  sr.query = req.query;
  for (const char* h : {"Range", "If-Modified-Since", "If-Unmodified-Since", "If-Range"}) {
    if (const std::string* v = req.header(h)) sr.headers[h] = *v;
  }
  return sr;
}

// A server-sent event stream of one page.
struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;

  void push(std::string msg) {
    std::lock_guard lock(mu);
    if (closed) return;
    if (queue.size() >= kMaxQueuedEvents) {
      // A page that reads nothing must not grow our memory; it reconnects and carries on.
      closed = true;
    } else {
      queue.push_back(std::move(msg));
    }
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

// One exchange on a connection: the request once its headers are in, and the call body read
// so far.
struct Exchange {
  Request req;
  std::string body;
  bool call = false;  // a bridge call, counted until its answer has gone out
};

// One connection, for the deadline: a request must arrive whole within it, however slowly its
// bytes trickle in. `fd` is a duplicate of the connection's socket, ours to shut down and close.
struct Tracked {
  int fd = -1;
  bool reading = true;
  Clock::time_point since = Clock::now();
};

class LoopbackServer {
 public:
  virtual ~LoopbackServer() { stopServer(); }

  // Listens on 127.0.0.1 at `port` when it is given and free, else at a free port; requests are
  // served once `run` is called.
  Error bind(int port = 0) {
    if (port > 0 && bindAt(port)) return {};
    return bindAt(0) ? Error{} : newError("page host: cannot listen on 127.0.0.1");
  }

  bool bindAt(int port) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    // Connections of the last run left in TIME_WAIT must not keep the next start off its port;
    // Linux lets that port be taken again only when both sockets asked for it.
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(listenFd_);
      listenFd_ = -1;
      return false;
    }
    port_ = ntohs(addr.sin_port);
    return true;
  }

  Error run() {
    daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr,
        &LoopbackServer::access, this, MHD_OPTION_LISTEN_SOCKET, listenFd_, MHD_OPTION_CONNECTION_LIMIT,
        kMaxConnections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleTimeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED, &LoopbackServer::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &LoopbackServer::connection, this, MHD_OPTION_UNESCAPE_CALLBACK,
        // Paths and queries stay as sent: only exact names match, nothing decodes into one.
        +[](void*, MHD_Connection*, char* s) { return std::strlen(s); }, nullptr, MHD_OPTION_END);
    if (!daemon_) {
      close(listenFd_);
      listenFd_ = -1;
      return newError("page host: the server did not start");
    }
    reaper_ = std::thread([this] { reap(); });
    return {};
  }

  void stopServer() {
    {
      std::lock_guard lock(trackMu_);
      if (stopped_) return;
      stopped_ = true;
    }
    trackCv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    // Closes every connection, slow senders included, and waits for their threads.
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }

  int port_ = 0;

 protected:
  // The first call of an exchange, with its headers: an answer ends it; none reads the body
  // (for calls) and then calls `finish`.
  virtual std::optional<Answer> begin(Exchange& ex) = 0;
  virtual Answer finish(Exchange& ex) = 0;
  virtual bool wantsBody(const Exchange&) const { return false; }
  // The exchange is over: its answer went out, or the connection ended.
  virtual void ended(Exchange&) {}

 private:
  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char* upload, size_t* uploadSize, void** reqCls) {
    auto* self = static_cast<LoopbackServer*>(cls);
    auto* ex = static_cast<Exchange*>(*reqCls);
    if (!ex) {
      ex = new Exchange{readRequest(c, url, method), {}};
      *reqCls = ex;
      std::optional<Answer> early = self->begin(*ex);
      if (early || !self->wantsBody(*ex)) {
        self->received(c);
        // An answer before the body: the server closes the connection rather than read it.
        return early ? early->queue(c) : self->finish(*ex).queue(c);
      }
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      if (ex->body.size() + *uploadSize > kMaxCallBody) {
        *uploadSize = 0;
        self->received(c);
        return refusal(413, "call too large").queue(c);
      }
      ex->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    self->received(c);
    return self->finish(*ex).queue(c);
  }

  static void completed(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
    auto* self = static_cast<LoopbackServer*>(cls);
    if (auto* ex = static_cast<Exchange*>(*reqCls)) self->ended(*ex);
    delete static_cast<Exchange*>(*reqCls);
    *reqCls = nullptr;
    // The connection waits for its next request: the deadline starts again.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return;
    std::lock_guard lock(self->trackMu_);
    auto* t = static_cast<Tracked*>(info->socket_context);
    t->reading = true;
    t->since = Clock::now();
  }

  static void connection(void* cls, MHD_Connection* c, void** socketCtx, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<LoopbackServer*>(cls);
    std::lock_guard lock(self->trackMu_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      auto t = std::make_unique<Tracked>();
      // A duplicate of our own: the number stays ours until we close it, so shutting it down
      // can never hit a socket that the number was reused for.
      if (info) t->fd = fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
      *socketCtx = t.get();
      self->tracked_.emplace(t.get(), std::move(t));
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto it = self->tracked_.find(static_cast<Tracked*>(*socketCtx));
      if (it != self->tracked_.end()) {
        if (it->second->fd >= 0) close(it->second->fd);
        self->tracked_.erase(it);
      }
      *socketCtx = nullptr;
    }
  }

  // The request is in whole: its deadline no longer runs.
  void received(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return;
    std::lock_guard lock(trackMu_);
    static_cast<Tracked*>(info->socket_context)->reading = false;
  }

  // Ends connections whose request has not arrived whole within the deadline (idle keep-alive
  // connections among them): a sender that trickles bytes is otherwise never idle long enough.
  void reap() {
    std::unique_lock lock(trackMu_);
    while (!stopped_) {
      trackCv_.wait_for(lock, std::chrono::milliseconds(250));
      auto deadline = std::chrono::milliseconds(requestDeadlineMs.load());
      auto now = Clock::now();
      for (auto& [key, t] : tracked_) {
        if (t->reading && t->fd >= 0 && now - t->since > deadline) {
          shutdown(t->fd, SHUT_RDWR);
          t->reading = false;
        }
      }
    }
  }

  int listenFd_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex trackMu_;
  std::condition_variable trackCv_;
  std::map<Tracked*, std::unique_ptr<Tracked>> tracked_;
  bool stopped_ = false;
  std::thread reaper_;
};

// The port in the file when it holds one a user program may bind (1024 to 65535), else 0.
int rememberedPort(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  auto text = fs::readFile(fd, 16);
  ::close(fd);
  if (!text) return 0;
  std::string t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.empty() || t.size() > 5) return 0;
  int port = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port >= 1024 && port <= 65535 ? port : 0;
}

}  // namespace

void TEST_setRequestDeadline(std::chrono::milliseconds deadline) { requestDeadlineMs = deadline.count(); }

void TEST_setRunningCallsWait(std::chrono::milliseconds wait) { runningCallsWaitMs = wait.count(); }

std::string hostScript(std::string_view kind, std::string_view mediaBase, std::string_view locale,
                       int titleBarHeight, bool fileDialogs, bool fileDrops) {
  return "window.__doviraHost={\"kind\":" + jsonString(kind) + ",\"mediaBase\":" + jsonString(mediaBase) +
         ",\"locale\":" + jsonString(locale) + ",\"titleBarHeight\":" + std::to_string(titleBarHeight) +
         ",\"fileDialogs\":" + (fileDialogs ? "true" : "false") + ",\"fileDrops\":" + (fileDrops ? "true" : "false") +
         "};\n";
}

// The calls whose answers connections are waiting for. It outlives the host: a call's task may
// hand its outcome over long after the host has stopped (a read on a stalled drive).
struct CallWaits {
  struct Slot {
    std::optional<CallOutcome> outcome;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;  // stopping began: calls that arrive now are not run
  bool cut = false;      // stopping waited long enough: calls still running are told it closes
  int answering = 0;     // calls received whose answer has not gone out yet
};

// Then how long it waits for the answers of the calls it cut short to go out before it closes
// their connections.
constexpr auto kClosingAnswersWait = std::chrono::seconds(1);

// What a call still waiting, or arriving, once the host stops answers: the page's own "no Dovira
// to answer" code, so it tells the user what it tells them when Dovira is gone.
constexpr std::string_view kClosingAnswer = "bridge.unreachable: Dovira is closing";

struct PageHost::Impl : LoopbackServer {
  PageHostOptions opts;
  // The media, on an origin of their own (see the header).
  std::unique_ptr<MediaEndpoint> media;
  std::shared_ptr<CallWaits> waits = std::make_shared<CallWaits>();
  std::string token;
  std::string cookieName;
  int busyPort = 0;
  int listenerId = 0;
  std::mutex streamsMu;
  std::list<std::shared_ptr<EventStream>> streams;  // oldest first
  std::condition_variable keepAliveCv;
  std::thread keepAlive;
  std::atomic<bool> stopping{false};

  ~Impl() override {
    stopServer();
    if (keepAlive.joinable()) keepAlive.join();
  }

  bool wantsBody(const Exchange& ex) const override { return ex.req.method == "POST"; }

  // The checks every request passes before anything else sees it: only a refusal or the
  // token's redirect can come before them.
  std::optional<Answer> begin(Exchange& ex) override {
    const Request& req = ex.req;
    if (!hostAllowed(req, port_)) return refusal(403, "forbidden: host");
    if (!originAllowed(req)) return refusal(403, "forbidden: origin");
    size_t tokens = 0;
    const std::optional<std::string>* given = nullptr;
    for (const auto& [k, v] : req.args) {
      if (k == "token") {
        ++tokens;
        given = &v;
      }
    }
    if (req.path == "/" && tokens > 0) {
      if (req.method != "GET" || tokens != 1 || !*given || !sameSecret(**given, token)) {
        return tokenRefusal(req);
      }
      // The token leaves the address bar at once; from now on the cookie carries it.
      return Answer::text(303, "")
          .header("Location", "/")
          .header("Cache-Control", "no-store")
          .header("Set-Cookie", cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    if (!sameSecret(cookieValue(req, cookieName), token)) return tokenRefusal(req);
    if (req.method == "POST") {
      if (req.path != "/bridge/call") return refusal(404, "not found");
      std::string type = req.value("Content-Type");
      if (type.substr(0, type.find(';')) != "application/json") return refusal(415, "calls are JSON");
      return std::nullopt;
    }
    if (req.method != "GET" && req.method != "HEAD") return refusal(405, "method not allowed");
    return std::nullopt;
  }

  // Calls, events, media and files get the bare reason; a load of the page itself, the address
  // a person opens or reloads, gets a page that says what happened.
  Answer tokenRefusal(const Request& req) const {
    bool pageLoad = req.path == "/" && (req.method == "GET" || req.method == "HEAD");
    if (!pageLoad || opts.staleTitle.empty()) return refusal(403, "forbidden: token");
    return staleTokenPage(opts.locale, opts.staleTitle, opts.staleText);
  }

  Answer finish(Exchange& ex) override {
    if (ex.req.method == "POST") {
      {
        std::lock_guard lock(waits->mu);
        ++waits->answering;
      }
      ex.call = true;
      return call(ex.body);
    }
    if (ex.req.path == "/bridge/events" && ex.req.method == "GET") return events();
    return get(ex.req);
  }

  Answer call(std::string_view body) {
    auto msg = readCall(body);
    if (!msg) return refusal(400, "a call is {\"name\":..., \"args\":[...]}");
    auto slot = std::make_shared<CallWaits::Slot>();
    {
      std::lock_guard lock(waits->mu);
      if (waits->closing) return closingAnswer();
    }
    opts.bridge->call(std::move(msg->name), std::move(msg->args), CallContext{},
                      [waits = waits, slot](CallOutcome o) {
                        std::lock_guard lock(waits->mu);
                        slot->outcome = std::move(o);
                        waits->cv.notify_all();
                      });
    // Stopping waits for this connection's thread; a call that never returns must not hold it.
    std::unique_lock lock(waits->mu);
    waits->cv.wait(lock, [&] { return slot->outcome || waits->cut; });
    if (!slot->outcome) return closingAnswer();
    CallOutcome o = std::move(*slot->outcome);
    lock.unlock();
    std::string reply = o.ok ? "{\"result\":" + o.resultJson + "}" : "{\"error\":" + jsonQuote(o.error) + "}";
    return Answer::text(200, reply, "application/json").header("Cache-Control", "no-store");
  }

  static Answer closingAnswer() {
    return Answer::text(200, "{\"error\":" + jsonQuote(kClosingAnswer) + "}", "application/json")
        .header("Cache-Control", "no-store");
  }

  void ended(Exchange& ex) override {
    if (!ex.call) return;
    std::lock_guard lock(waits->mu);
    --waits->answering;
    waits->cv.notify_all();
  }

  // Refuses every later call with the closing answer, lets the calls running finish for a while,
  // then answers those still waiting with the closing answer and gives those answers a moment to
  // go out: stopping the server cuts every connection at once.
  void closeCalls() {
    std::unique_lock lock(waits->mu);
    waits->closing = true;
    waits->cv.wait_for(lock, std::chrono::milliseconds(runningCallsWaitMs.load()),
                       [&] { return waits->answering == 0; });
    waits->cut = true;
    waits->cv.notify_all();
    waits->cv.wait_for(lock, kClosingAnswersWait, [&] { return waits->answering == 0; });
  }

  Answer events() {
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lock(streamsMu);
      if (stopping) return refusal(503, "stopping");
      if (streams.size() >= kMaxEventStreams) {
        streams.front()->push(": closed: too many event streams\n\n");
        streams.front()->close();
        streams.pop_front();
      }
      streams.push_back(stream);
    }
    struct Feed {
      Impl* host;
      std::shared_ptr<EventStream> stream;
    };
    Answer a;
    a.response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16 * 1024,
        [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
          // Each connection has a thread of its own: waiting here holds up no other page.
          EventStream& s = *static_cast<Feed*>(cls)->stream;
          std::unique_lock lock(s.mu);
          s.cv.wait(lock, [&] { return s.closed || !s.queue.empty(); });
          if (s.queue.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
          // Whole frames only, as many as fit; a frame larger than the buffer goes in parts.
          size_t n = 0;
          while (!s.queue.empty() && n < max) {
            std::string& front = s.queue.front();
            size_t take = std::min(front.size(), max - n);
            std::memcpy(buf + n, front.data(), take);
            n += take;
            if (take == front.size()) {
              s.queue.pop_front();
            } else {
              front.erase(0, take);
            }
          }
          return static_cast<ssize_t>(n);
        },
        new Feed{this, stream},
        [](void* cls) {
          auto* feed = static_cast<Feed*>(cls);
          feed->stream->close();
          {
            std::lock_guard lock(feed->host->streamsMu);
            feed->host->streams.remove(feed->stream);
          }
          delete feed;
        });
    a.header("Content-Type", "text/event-stream").header("Cache-Control", "no-store");
    return a;
  }

  // Comments on every stream now and then find pages that went away.
  void keepStreamsAlive() {
    std::unique_lock lock(streamsMu);
    while (!stopping) {
      keepAliveCv.wait_for(lock, kKeepAliveEvery);
      if (stopping) break;
      for (const auto& s : streams) s->push(": keep-alive\n\n");
    }
  }

  void broadcast(const std::string& name, const std::string& payloadJson) {
    std::string frame = "data: {\"name\":" + jsonQuote(name) + ",\"payload\":" + payloadJson + "}\n\n";
    std::lock_guard lock(streamsMu);
    for (const auto& s : streams) s->push(frame);
  }

  Answer get(const Request& req) {
    const std::string& path = req.path;
    if (path == "/dovira-host.js") {
      const std::string mediaBase = media ? media->base() : "";
      return Answer::text(200, hostScript("http", mediaBase, opts.locale, 0, opts.fileDialogs, opts.fileDrops),
                          "text/javascript; charset=utf-8")
          .header("Cache-Control", "no-store")
          .header("X-Content-Type-Options", "nosniff");
    }
    std::string file = path == "/" ? "index.html" : path.substr(1);
    const EmbeddedFile* found = nullptr;
    for (const auto& f : opts.files) {
      if (f.path == file) found = &f;
    }
    if (!found) return refusal(404, "not found").header("X-Content-Type-Options", "nosniff");
    return Answer::text(200, found->data, contentTypeFor(found->path))
        .header("Cache-Control", "no-cache")
        .header("X-Content-Type-Options", "nosniff");
  }
};

PageHost::PageHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageHost::~PageHost() { stop(); }

Result<std::unique_ptr<PageHost>> PageHost::start(PageHostOptions options) {
  if (!options.bridge) return newError("page host: no bridge");
  auto impl = std::make_unique<Impl>();
  DV_ASSIGN_OR_RETURN(impl->token, newToken());
  impl->opts = std::move(options);
  if (impl->opts.locale.empty()) impl->opts.locale = "en";
  if (impl->opts.scheme) {
    DV_ASSIGN_OR_RETURN(impl->media, MediaEndpoint::start(impl->opts.scheme));
  }
  const int remembered = impl->opts.portFile.empty() ? 0 : rememberedPort(impl->opts.portFile);
  DV_RETURN_IF_ERROR(impl->bind(remembered));
  if (remembered != 0 && impl->port_ != remembered) impl->busyPort = remembered;
  // Without a remembered port the page would get a new origin, and empty storage, at every start.
  if (!impl->opts.portFile.empty() && remembered == 0) {
    (void)fs::writeFileAtomic(impl->opts.portFile, std::to_string(impl->port_) + "\n");
  }
  // Cookies ignore ports: a name of its own keeps two hosts on this machine apart.
  impl->cookieName = "dovira_token_" + std::to_string(impl->port_);
  DV_RETURN_IF_ERROR(impl->run());
  Impl* raw = impl.get();
  impl->keepAlive = std::thread([raw] { raw->keepStreamsAlive(); });
  impl->listenerId = impl->opts.bridge->addListener(
      [raw](const std::string& name, const std::string& payload) { raw->broadcast(name, payload); });
  return std::unique_ptr<PageHost>(new PageHost(std::move(impl)));
}

std::string PageHost::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port_) + "/?token=" + impl_->token;
}

int PageHost::port() const { return impl_->port_; }

std::string PageHost::mediaBase() const { return impl_->media ? impl_->media->base() : ""; }

int PageHost::busyPort() const { return impl_->busyPort; }

void PageHost::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->closeCalls();
  impl_->opts.bridge->removeListener(impl_->listenerId);
  {
    std::lock_guard lock(impl_->streamsMu);
    for (const auto& s : impl_->streams) s->close();
  }
  impl_->keepAliveCv.notify_all();
  if (impl_->keepAlive.joinable()) impl_->keepAlive.join();
  impl_->stopServer();
}

struct MediaEndpoint::Impl : LoopbackServer {
  SchemeHandler scheme;
  std::string token;
  std::atomic<bool> stopped{false};

  ~Impl() override { stopServer(); }

  std::optional<Answer> begin(Exchange& ex) override {
    const Request& req = ex.req;
    if (!hostAllowed(req, port_)) return refusal(403, "forbidden: host");
    // Methods are the handler's to judge: another method on an unknown file is still "not
    // found", and only a live one answers 405 with its "Allow".
    std::string prefix = "/" + token + "/";
    if (req.path.size() <= prefix.size() || !sameSecret(req.path.substr(0, prefix.size()), prefix)) {
      return refusal(403, "forbidden: token");
    }
    return std::nullopt;
  }

  Answer finish(Exchange& ex) override {
    std::string prefix = "/" + token + "/";
    return schemeAnswer(ex.req.method, scheme(schemeRequest(ex.req, ex.req.path.substr(prefix.size()))));
  }
};

MediaEndpoint::MediaEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaEndpoint::~MediaEndpoint() { stop(); }

Result<std::unique_ptr<MediaEndpoint>> MediaEndpoint::start(SchemeHandler scheme) {
  if (!scheme) return newError("media endpoint: no handler");
  auto impl = std::make_unique<Impl>();
  impl->scheme = std::move(scheme);
  DV_ASSIGN_OR_RETURN(impl->token, newToken());
  DV_RETURN_IF_ERROR(impl->bind());
  DV_RETURN_IF_ERROR(impl->run());
  return std::unique_ptr<MediaEndpoint>(new MediaEndpoint(std::move(impl)));
}

std::string MediaEndpoint::base() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port_) + "/" + impl_->token + "/";
}

void MediaEndpoint::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->stopServer();
}

}  // namespace dovira::platform
