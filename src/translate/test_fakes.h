// Loopback fakes of the two translation providers for tests: an Ollama server (cpp-httplib)
// and a DeepL server over TLS with a certificate for both vendor hosts from a CA made for the
// run. Answers are good by default; a case replaces one of them.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.h"
#include "translate/contract.h"
#include "translate/deepl.h"

namespace dovira::translate::testing {

namespace fs = std::filesystem;

// Compresses the whole input with a single deflate call. That is enough because the output buffer
// has the size given by deflateBound, so Z_FINISH can complete without more room.
inline std::string gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream settings, so it is asked for after deflateInit2.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The bound is usually larger than the result; this cuts the unused tail.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// 64 characters, the length of a SHA-256 digest in hexadecimal. Cases that need a bad digest use a
// shorter one.
inline const std::string kDigest(64, 'a');

// A loopback Ollama whose four answers are good by default; a case replaces one of them.
class FakeOllama {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Fills in the answers before the server thread starts and returns only once the server is
  // running, so a test can connect straight away.
  FakeOllama() {
    answers["/api/version"] = json(R"({"version":"0.5.7"})");
    answers["/api/tags"] = json(R"({"models":[{"name":"llama3:latest","model":"llama3:latest","digest":")" + kDigest +
                                R"(","size":4661224676,"details":{"format":"gguf"}}]})");
    answers["/api/show"] =
        json(R"({"details":{"format":"gguf"},"model_info":{"general.architecture":"llama"},"capabilities":["completion"]})");
    answers["/api/chat"] = chatAnswer(R"({"text":"你好","sourceLang":"en","targetLang":"zh-Hans"})");
    // Records the body and copies the handler under the lock, then runs the copy without it, so a
    // slow handler does not block `set` or `calls`. A path without an answer gets an empty
    // handler, and the response is left untouched.
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard<std::mutex> l(mu);
        bodies[req.path].push_back(req.body);
        h = answers[req.path];
      }
      if (h) h(req, res);
    };
    // Both methods share one catch-all handler, which picks the answer by path alone.
    server.Get(".*", serve);
    server.Post(".*", serve);
    // Idle kept-alive connections would hold up `stop` for the default five seconds.
    server.set_keep_alive_timeout(1);
    // Binding before the thread starts makes the port known to `profile` and lets the system
    // choose a free one.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeOllama() { stop(); }
  // May be called more than once: after the join the thread is no longer joinable, so the
  // destructor does nothing when a test has already stopped the server.
  void stop() {
    if (thread.joinable()) {
      server.stop();
      thread.join();
    }
  }
  static Handler json(std::string body, int status = 200, std::string encoding = "") {
    // Captures by value, because the handler outlives the arguments of this call.
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!encoding.empty()) res.set_header("Content-Encoding", encoding);
      // The server library would compress JSON a second time for a client that accepts gzip.
      res.set_content(encoding == "gzip" ? gzip(body) : body,
                      encoding == "gzip" ? "application/octet-stream" : "application/json");
    };
  }
  // Wraps the content in a finished chat reply from "llama3". The text in extra lands after the
  // message object, so it must begin with a comma when it is not empty.
  static Handler chatAnswer(const std::string& content, const std::string& extra = "") {
    // Makes a JSON string of the text and does not parse it; dump() then adds the quotes and
    // escapes, so {"a":1} is sent as "{\"a\":1}".
    nlohmann::json c = content;
    return json(R"({"model":"llama3","done":true,"done_reason":"stop","message":{"role":"assistant","content":)" +
                c.dump() + "}" + extra + "}");
  }
  void set(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> l(mu);
    answers[path] = std::move(h);
  }
  // Counts GET requests too, since an empty body is recorded for them. A path that was never asked
  // for gives 0.
  size_t calls(const std::string& path) {
    std::lock_guard<std::mutex> l(mu);
    return bodies[path].size();
  }
  std::string lastBody(const std::string& path) {
    std::lock_guard<std::mutex> l(mu);
    return bodies[path].empty() ? "" : bodies[path].back();
  }
  Profile profile(const std::string& model = "llama3") const {
    return {"o1", 3, "Local", "ollama", "", "http://127.0.0.1:" + std::to_string(port), model};
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Guards answers and bodies, which the test and the server's threads both use.
  std::mutex mu;
  std::map<std::string, Handler> answers;
  std::map<std::string, std::vector<std::string>> bodies;
};

// The endpoint must be a valid URL, as the parse result is used without a check.
inline std::string host(std::string_view endpoint) { return http::ParseUrl(endpoint)->host; }

// A CA made for this run and a server certificate it signed for both vendor hosts.
struct Certs {
  std::string dir, ca, cert, key;
};
// Creates the files on the first call and keeps them in a function-local static, so all fakes in
// the process share one CA and openssl runs once.
inline const Certs& certs() {
  static Certs c = [] {
    Certs k;
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    // The process id in the name keeps test processes that run side by side out of each other's
    // files.
    fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                   ("deepl-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    k.dir = dir.string();
    k.ca = (dir / "ca.pem").string();
    k.cert = (dir / "server.pem").string();
    k.key = (dir / "server.key").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. Clients check the host name against these alternative names, so both
    // vendor hosts must be listed.
    std::ofstream(dir / "ext") << "subjectAltName=DNS:" << host(kDeepLFreeEndpoint) << ",DNS:" << host(kDeepLProEndpoint)
                               << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    std::string d = "'" + k.dir + "'";
    // Each step uses files from the one before, and "&&" stops at the first failure and passes on
    // its status. The option -nodes leaves the keys unencrypted, so the server can load them
    // without a passphrase.
    std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=Dovira-Test-CA -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
        " -subj /CN=deepl-test"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    std::string cmd = "(" + script + ") >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make the test certificates";
    return k;
  }();
  return c;
}

// A loopback DeepL over TLS; answers are scripted per case.
class FakeDeepL {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakeDeepL() : server(certs().cert.c_str(), certs().key.c_str()) {
    translate = json(R"({"translations":[{"detected_source_language":"EN","text":"你好"}]})");
    usage = json(R"({"character_count":10,"character_limit":500000})");
    server.Post("/v2/translate", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard<std::mutex> l(mu);
        // Keeps the whole request, so a test can look at headers as well as the body.
        requests.push_back(req);
        h = translate;
      }
      h(req, res);
    });
    server.Get("/v2/usage", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard<std::mutex> l(mu);
        requests.push_back(req);
        h = usage;
      }
      h(req, res);
    });
    // Idle kept-alive connections would hold up `stop` for the default five seconds.
    server.set_keep_alive_timeout(1);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeDeepL() {
    server.stop();
    thread.join();
  }
  static Handler json(std::string body, int status = 200, bool gz = false) {
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (gz) {
        res.set_header("Content-Encoding", "gzip");
        // Not a type the server library would compress a second time.
        res.set_content(gzip(body), "application/octet-stream");
      } else {
        res.set_content(body, "application/json");
      }
    };
  }
  // Gives a client the port to connect to and the CA file that vouches for the server's
  // certificate.
  DeepLTestSeam seam() const { return {port, certs().ca}; }
  // Call this only after a request has arrived, because back() needs a vector that is not empty.
  httplib::Request last() {
    std::lock_guard<std::mutex> l(mu);
    return requests.back();
  }

  httplib::SSLServer server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  Handler translate, usage;
  std::vector<httplib::Request> requests;
};

}  // namespace dovira::translate::testing
