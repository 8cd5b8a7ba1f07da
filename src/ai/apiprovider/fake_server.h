// Tests only: a loopback HTTP server scripted per case that records every request it gets.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovira::apiprovider::testing {

// A copy of one request as it arrived, readable after the request itself is gone.
struct Seen {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Serves on a thread of its own and returns only once the server is running, so port and base()
  // can be used at once.
  explicit FakeServer(const std::string& host = "127.0.0.1") {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) {
        std::string name = k;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header sent twice keeps just its last value.
        s.headers[name] = v;
      }
      // The handler is copied under the lock but run outside it: hang locks the same mutex, which
      // would deadlock otherwise. The request is recorded first, so count includes one that still
      // hangs.
      Handler h;
      {
        std::lock_guard l(mu_);
        seen_.push_back(std::move(s));
        h = handler_;
      }
      if (h) h(req, res);
    };
    server_.Post(".*", record);
    server_.Get(".*", record);
    port = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: a handler still waiting in hang would keep the server thread from
  // finishing, and join would not return.
  ~FakeServer() {
    release();
    server_.stop();
    thread_.join();
  }

  // Applies to requests recorded from now on; one already running keeps its own copy.
  void onRequest(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }
  // Every request answered with this status and body.
  void reply(int status, std::string body, std::string type = "application/json") {
    onRequest([status, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t count() const {
    std::lock_guard l(mu_);
    return seen_.size();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // A handler that must hang calls `hang`; the test (or the destructor) lets it go.
  void hang() {
    std::unique_lock l(mu_);
    hanging_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, so waitHanging, seen and release can get in. After a release the
    // condition already holds and hang returns at once.
    cv_.wait(l, [&] { return released_; });
  }
  // False when the limit passes first. The flag is never cleared, so after one hang later calls
  // return true immediately.
  bool waitHanging(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return hanging_; });
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  int port = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<Seen> seen_;
  bool hanging_ = false;
  bool released_ = false;
};

// Replies in the two dialects.
inline std::string anthropicReply(const std::string& text, const std::string& stop = "end_turn") {
  // dump throws on text that is not valid UTF-8, so a reply with broken bytes has to be written by
  // hand.
  nlohmann::json v = {{"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}, {"stop_reason", stop}};
  return v.dump();
}
inline std::string openAIReply(const std::string& text, const std::string& finish = "stop") {
  nlohmann::json v = {{"choices", nlohmann::json::array({{{"message", {{"content", text}}}, {"finish_reason", finish}}})}};
  return v.dump();
}

}  // namespace dovira::apiprovider::testing
