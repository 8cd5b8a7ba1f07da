#include "platform/pagehost/page_host.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "base/crypto.h"
#include "platform/page/page_files.h"

namespace dovira::platform {
namespace {

constexpr size_t kMaxCallBody = 16 << 20;
constexpr size_t kMaxQueuedEvents = 4096;
constexpr int kThreads = 64;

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

bool hostAllowed(const httplib::Request& req, int port) {
  if (req.get_header_value_count("Host") != 1) return false;
  std::string host = req.get_header_value("Host");
  std::string p = ":" + std::to_string(port);
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

// An Origin, when the request has one, must be the page's own.
bool originAllowed(const httplib::Request& req) {
  size_t n = req.get_header_value_count("Origin");
  if (n == 0) return true;
  if (n != 1) return false;
  return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

std::string cookieValue(const httplib::Request& req, std::string_view name) {
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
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

void refuse(httplib::Response& res, int status, const char* why) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(why, "text/plain; charset=utf-8");
}

// Hands a scheme answer to httplib, which must not cut ranges out of it again.
void writeScheme(const httplib::Request& req, httplib::Response& res, SchemeResponse sr) {
  // httplib applies a request's Range to any response it writes; the handler has already
  // answered the range, so the server must see none. `req` is the server's own non-const
  // object handed to us as const.
  const_cast<httplib::Request&>(req).ranges.clear();
  res.status = sr.status;
  std::string contentType = "application/octet-stream";
  for (auto& [k, v] : sr.headers) {
    if (iequals(k, "Content-Type")) {
      contentType = v;
    } else if (!iequals(k, "Content-Length")) {
      res.set_header(k, v);
    }
  }
  uint64_t length = sr.contentLength.value_or(0);
  if (req.method == "HEAD" || !sr.body) {
    if (length > 0 && req.method == "HEAD") {
      // Only the length is sent; httplib never pulls the body of a HEAD answer.
      res.set_content_provider(static_cast<size_t>(length), contentType,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    } else {
      res.set_header("Content-Type", contentType);
    }
    return;
  }
  auto reader = std::make_shared<BodyReader>(std::move(sr.body));
  auto buf = std::make_shared<std::vector<char>>(64 * 1024);
  if (sr.contentLength) {
    res.set_content_provider(static_cast<size_t>(length), contentType,
                             [reader, buf](size_t, size_t want, httplib::DataSink& sink) {
                               auto n = (*reader)(buf->data(), std::min(want, buf->size()));
                               if (!n || *n == 0) return false;
                               return sink.write(buf->data(), *n);
                             });
  } else {
    res.set_chunked_content_provider(contentType, [reader, buf](size_t, httplib::DataSink& sink) {
      auto n = (*reader)(buf->data(), buf->size());
      if (!n) return false;
      if (*n == 0) {
        sink.done();
        return true;
      }
      return sink.write(buf->data(), *n);
    });
  }
}

SchemeRequest schemeRequest(const httplib::Request& req, std::string path) {
  SchemeRequest sr;
  sr.method = req.method;
  sr.path = std::move(path);
  size_t q = req.target.find('?');
  if (q != std::string::npos) sr.query = req.target.substr(q + 1);
  for (const char* h : {"Range", "If-Modified-Since", "If-Unmodified-Since", "If-Range"}) {
    if (req.has_header(h)) sr.headers[h] = req.get_header_value(h);
  }
  return sr;
}

// The raw path of a request target, without the query.
std::string rawPath(const httplib::Request& req) { return req.target.substr(0, req.target.find('?')); }

std::string jsonString(std::string_view s) { return jsonQuote(s); }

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

class LoopbackServer {
 public:
  LoopbackServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_.set_keep_alive_timeout(1);
    server_.set_payload_max_length(kMaxCallBody);
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      refuse(res, 500, "internal error");
    });
  }

  Error bind() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return newError("page host: cannot listen on 127.0.0.1");
    return {};
  }

  // The socket already listens: connections made before the thread accepts them wait. What the
  // handlers read must be set before this.
  void run() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void stopServer() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

std::string hostScript(std::string_view kind, std::string_view mediaBase, std::string_view locale,
                       int titleBarHeight) {
  return "window.__doviraHost={\"kind\":" + jsonString(kind) + ",\"mediaBase\":" + jsonString(mediaBase) +
         ",\"locale\":" + jsonString(locale) + ",\"titleBarHeight\":" + std::to_string(titleBarHeight) + "};\n";
}

struct PageHost::Impl : LoopbackServer {
  PageHostOptions opts;
  std::string token;
  std::string cookieName;
  int listenerId = 0;
  std::mutex streamsMu;
  std::set<std::shared_ptr<EventStream>> streams;
  std::atomic<bool> stopping{false};

  void routes() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
    });
    server_.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) { call(req, res); });
    server_.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
  }

  // The checks every request passes before anything else sees it.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req, port_)) {
      refuse(res, 403, "forbidden: host");
      return false;
    }
    if (!originAllowed(req)) {
      refuse(res, 403, "forbidden: origin");
      return false;
    }
    if (rawPath(req) == "/" && req.has_param("token")) {
      if (req.method != "GET" || req.get_param_value_count("token") != 1 ||
          !sameSecret(req.get_param_value("token"), token)) {
        refuse(res, 403, "forbidden: token");
        return false;
      }
      // The token leaves the address bar at once; from now on the cookie carries it.
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Cache-Control", "no-store");
      res.set_header("Set-Cookie", cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      return false;
    }
    if (!sameSecret(cookieValue(req, cookieName), token)) {
      refuse(res, 403, "forbidden: token");
      return false;
    }
    return true;
  }

  void call(const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_header_value("Content-Type");
    if (type.substr(0, type.find(';')) != "application/json") {
      refuse(res, 415, "calls are JSON");
      return;
    }
    JsonValue body = JsonValue::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      refuse(res, 400, "a call needs a name");
      return;
    }
    JsonValue args = body.contains("args") ? body["args"] : JsonValue::array();
    std::promise<CallOutcome> done;
    auto outcome = done.get_future();
    opts.bridge->call(body["name"].get<std::string>(), std::move(args), CallContext{},
                      [&done](CallOutcome o) { done.set_value(std::move(o)); });
    CallOutcome o = outcome.get();
    std::string reply = o.ok ? "{\"result\":" + o.resultJson + "}" : "{\"error\":" + jsonQuote(o.error) + "}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply, "application/json");
  }

  void events(httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lock(streamsMu);
      if (stopping) {
        refuse(res, 503, "stopping");
        return;
      }
      streams.insert(stream);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(stream->mu);
          stream->cv.wait_for(lock, std::chrono::seconds(15), [&] { return stream->closed || !stream->queue.empty(); });
          if (stream->closed) return false;
          std::string out;
          while (!stream->queue.empty()) {
            out += stream->queue.front();
            stream->queue.pop_front();
          }
          lock.unlock();
          if (out.empty()) out = ": keep-alive\n\n";  // finds pages that went away
          return sink.write(out.data(), out.size());
        },
        [this, stream](bool) {
          stream->close();
          std::lock_guard lock(streamsMu);
          streams.erase(stream);
        });
  }

  void broadcast(const std::string& name, const std::string& payloadJson) {
    std::string frame = "data: {\"name\":" + jsonQuote(name) + ",\"payload\":" + payloadJson + "}\n\n";
    std::lock_guard lock(streamsMu);
    for (const auto& s : streams) s->push(frame);
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    std::string path = rawPath(req);
    if (path.rfind("/dovira/", 0) == 0) {
      if (!opts.scheme) {
        refuse(res, 404, "not found");
        return;
      }
      writeScheme(req, res, opts.scheme(schemeRequest(req, path.substr(8))));
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    if (path == "/dovira-host.js") {
      res.set_header("Cache-Control", "no-store");
      res.set_content(hostScript("http", "/dovira/", opts.locale, 0), "text/javascript; charset=utf-8");
      return;
    }
    std::string file = path == "/" ? "index.html" : path.substr(1);
    const EmbeddedFile* found = nullptr;
    for (const auto& f : opts.files) {
      if (f.path == file) found = &f;
    }
    if (!found) {
      refuse(res, 404, "not found");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::string(found->data), std::string(contentTypeFor(found->path)));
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
  impl->routes();
  DV_RETURN_IF_ERROR(impl->bind());
  // Cookies ignore ports: a name of its own keeps two hosts on this machine apart.
  impl->cookieName = "dovira_token_" + std::to_string(impl->port_);
  impl->run();
  Impl* raw = impl.get();
  impl->listenerId = impl->opts.bridge->addListener(
      [raw](const std::string& name, const std::string& payload) { raw->broadcast(name, payload); });
  return std::unique_ptr<PageHost>(new PageHost(std::move(impl)));
}

std::string PageHost::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port_) + "/?token=" + impl_->token;
}

int PageHost::port() const { return impl_->port_; }

void PageHost::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->opts.bridge->removeListener(impl_->listenerId);
  {
    std::lock_guard lock(impl_->streamsMu);
    for (const auto& s : impl_->streams) s->close();
  }
  impl_->stopServer();
}

struct MediaEndpoint::Impl : LoopbackServer {
  SchemeHandler scheme;
  std::string token;
  std::atomic<bool> stopped{false};

  void routes() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!hostAllowed(req, port_)) {
        refuse(res, 403, "forbidden: host");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "GET" && req.method != "HEAD") {
        refuse(res, 405, "method not allowed");
        return httplib::Server::HandlerResponse::Handled;
      }
      std::string path = rawPath(req);
      std::string prefix = "/" + token + "/";
      if (path.size() <= prefix.size() || !sameSecret(path.substr(0, prefix.size()), prefix)) {
        refuse(res, 403, "forbidden: token");
        return httplib::Server::HandlerResponse::Handled;
      }
      writeScheme(req, res, scheme(schemeRequest(req, path.substr(prefix.size()))));
      return httplib::Server::HandlerResponse::Handled;
    });
  }
};

MediaEndpoint::MediaEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaEndpoint::~MediaEndpoint() { stop(); }

Result<std::unique_ptr<MediaEndpoint>> MediaEndpoint::start(SchemeHandler scheme) {
  if (!scheme) return newError("media endpoint: no handler");
  auto impl = std::make_unique<Impl>();
  impl->scheme = std::move(scheme);
  DV_ASSIGN_OR_RETURN(impl->token, newToken());
  impl->routes();
  DV_RETURN_IF_ERROR(impl->bind());
  impl->run();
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
