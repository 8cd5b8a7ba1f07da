/*
 * Runs ModelStore downloads against a loopback HTTPS server with its own certificate authority.
 * The fixture gives each test a fresh folder, a server and a catalogue of two rows; open() builds
 * a store whose connections to the test host names are led to that server, and `mode` chooses how
 * serve() answers. finish() polls until the background download has ended. Tests then compare the
 * final record, the part file and the Range headers the server saw. Opening a second store on the
 * same folder stands for a restart of the program.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "asr/asr_testutil.h"
#include "asr/models.h"

namespace dovira::asr {
namespace {

using testing::Scratch;
using testing::writeAll;

// Forty lower-case hex digits, the only form validModelDownload accepts as a revision.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

// A certificate authority and a server certificate for the model host names, made once.
struct Certs {
  std::string dir, ca, cert, key;
  Certs() {
    // The process id keeps test programs that run side by side out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("asr-certs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ca = dir + "/ca.pem";
    cert = dir + "/srv.pem";
    key = dir + "/srv.key";
    // Makes the authority, then a server key and request, then signs it. The host names must stand
    // in subjectAltName, where TLS clients look for them; huggingface.co is there for the test of
    // the built-in rows. The steps are chained with &&, so one failure shows in the exit status.
    const std::string cmd =
        "cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj '/CN=Dovira Test CA' 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr"
        " -subj '/CN=models.test' 2>/dev/null"
        " && printf 'subjectAltName=DNS:models.test,DNS:cdn.models.test,DNS:mdl.test,DNS:other.test,DNS:huggingface.co' > ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile ext 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~Certs() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
// Made at first use and shared by all tests of the process, since running openssl for each server
// would be slow.
const Certs& certs() {
  static Certs c;
  return c;
}

// An HTTPS server on its own thread, with a gate that lets a test hold answers back while it makes
// other calls.
class Server {
 public:
  Server() : srv(certs().cert.c_str(), certs().key.c_str()) {
    // Bound before the thread starts, so the port is known when connectTo() is called.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // A handler still waiting at the gate would keep the server from stopping and the join from
    // returning.
    release();
    srv.stop();
    thread.join();
  }
  // Each entry sends a host's port 443 to the server's real port. The URLs can thus stay without a
  // port, which the address rules need.
  std::vector<std::string> connectTo() const {
    std::vector<std::string> out;
    for (const char* h : {"models.test", "cdn.models.test", "other.test"})
      out.push_back(std::string(h) + ":443:127.0.0.1:" + std::to_string(port));
    return out;
  }
  void hold() {
    std::unique_lock l(mu);
    held = true;
  }
  void waitReleased() {
    std::unique_lock l(mu);
    // The condition also covers a release that came before the wait.
    cv.wait(l, [&] { return !held; });
  }
  void release() {
    std::lock_guard l(mu);
    held = false;
    cv.notify_all();
  }
  httplib::SSLServer srv;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

// The path shape validModelDownload asks for: owner, "whisper.cpp", "resolve", revision, file.
std::string modelPath(const std::string& file) { return "/owner/whisper.cpp/resolve/" + kRev + "/" + file; }

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes = testing::modelBytes(300000, 'a');
    // Puts a running number at every 97th byte, so bytes[970] is 10 and a piece written 1000 bytes
    // off changes the content. It has to come before testModel, which takes the digest.
    for (size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>(i / 97);
    model = testing::testModel("a", "ggml-a.bin", bytes);
    model.URL = "https://models.test" + modelPath("ggml-a.bin");
    other = testing::testModel("b", "ggml-b.bin", testing::modelBytes(5000, 'b'));
    other.URL = "https://models.test" + modelPath("ggml-b.bin");
    mode = "normal";
    server.srv.Get(R"(/owner/whisper\.cpp/resolve/[0-9a-f]+/(.*))", [this](const httplib::Request& req,
                                                                         httplib::Response& res) { serve(req, res); });
    // A chain of redirects: /hop/3 leads over /hop/2 and /hop/1 to the model. With the first
    // redirect from serve() that makes four, and /hop/4 makes five.
    server.srv.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      res.status = 302;
      res.set_header("Location", n > 1 ? "/hop/" + std::to_string(n - 1) : modelPath("ggml-a.bin"));
    });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    ++requests;
    {
      // Handlers run on the server's threads, not on the test's.
      std::lock_guard l(seenMu);
      // A request without the header is recorded as "".
      ranges.push_back(req.get_header_value("Range"));
    }
    if (server.held) server.waitReleased();
    const std::string m = mode;
    if (m.starts_with("redirect:")) {
      res.status = 302;
      res.set_header("Location", m.substr(9));
      // Only the first request is redirected; when the redirect leads back here, the file itself
      // is served.
      mode = "normal";
      return;
    }
    int64_t from = 0;
    const std::string range = req.get_header_value("Range");
    // "bytes=1000-" gives 1000, as stoll stops at the dash.
    if (range.starts_with("bytes=")) from = std::stoll(range.substr(6));
    if (m == "ignore-range") {
      // A server that knows no ranges: keep the library from answering the range itself.
      const_cast<httplib::Request&>(req).ranges.clear();
    }
    if (m == "ignore-range" || m == "one-too-many" || from == 0) {
      // Whole file (chunked, so that the server adds no range handling of its own).
      std::string body = m == "one-too-many" ? bytes + "x" : bytes;
      if (m == "gzip") res.set_header("Content-Encoding", "gzip");
      res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
        if (off >= body.size()) {
          sink.done();
          return true;
        }
        // Small pieces give the store many chances to cancel or be killed in the middle of the
        // body.
        sink.write(body.data() + off, std::min<size_t>(16384, body.size() - off));
        return true;
      });
      return;
    }
    if (m == "normal") {
      // The server library answers the range itself (206 with its Content-Range).
      res.set_content(bytes, "application/octet-stream");
      return;
    }
    // Reached by "bad-range" and "gzip" when a range was asked for; the 206 is built by hand so
    // that exactly one header is wrong.
    res.status = 206;
    // For a start at 1000, "bad-range" sends "bytes 1000-1/2" where the store wants "bytes
    // 1000-299999/300000".
    res.set_header("Content-Range", m == "bad-range" ? "bytes " + std::to_string(from) + "-1/2"
                                                     : "bytes " + std::to_string(from) + "-" +
                                                           std::to_string(bytes.size() - 1) + "/" +
                                                           std::to_string(bytes.size()));
    if (m == "gzip") res.set_header("Content-Encoding", "gzip");
    const std::string body = bytes.substr(static_cast<size_t>(from));
    res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
      if (off >= body.size()) {
        sink.done();
        return true;
      }
      sink.write(body.data() + off, std::min<size_t>(16384, body.size() - off));
      return true;
    });
  }

  // Each call opens a new store on the same folder, so model and part files of an earlier one are
  // found again.
  std::unique_ptr<ModelStore> open() {
    StoreOptions o;
    o.dataDir = scratch.path();
    o.catalog = {model, other};
    o.host = ModelHost{"models.test", "mdl.test", "owner"};
    o.TEST_connectTo = server.connectTo();
    o.TEST_caFile = certs().ca;
    auto s = ModelStore::Open(o);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return std::move(*s);
  }
  // Named through downloadPartName, so a test can plant or inspect the very file the store uses.
  std::string part() { return dir() + "/" + downloadPartName(model); }
  std::string dir() { return scratch.path() + "/models/whisper"; }

  // The model's record once its download ended.
  DownloadProgress finish(ModelStore& s, const std::string& id = "a") {
    // Waits at most about 30 seconds: 6000 rounds of 5 ms.
    for (int i = 0; i < 6000; ++i) {
      for (const auto& r : s.list("")) {
        // A record alone is not enough, because it exists from the start on; the download must
        // also have stopped running.
        if (r.ID == id && r.Download && !r.Downloading) return *r.Download;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the download did not end";
    return {};
  }
  std::string state(ModelStore& s) { return s.list("")[0].State; }

  Scratch scratch;
  Server server;
  std::string bytes;
  Model model, other;
  std::atomic<int> requests{0};
  std::mutex seenMu;
  std::vector<std::string> ranges;
  std::string mode;
};

TEST_F(Download, FromTheStartThenResumeFromAPartFile) {
  {
    auto s = open();
    auto p = s->startDownload(Context::background(), "a");
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->State, "queued");
    EXPECT_EQ(p->TotalBytes, 300000);
    auto end = finish(*s);
    EXPECT_EQ(end.State, "done") << end.ErrorCode;
    EXPECT_EQ(end.DownloadedBytes, 300000);
    EXPECT_EQ(state(*s), "verified");
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_TRUE(testing::readAll(dir() + "/ggml-a.bin") == bytes);
  }
  // With the model still in place the next start would answer "done" at once and ask for nothing.
  std::filesystem::remove(dir() + "/ggml-a.bin");
  writeAll(part(), bytes.substr(0, 1000));
  auto s = open();
  ASSERT_TRUE(s->startDownload(Context::background(), "a").ok());
  auto resumed = finish(*s);
  EXPECT_EQ(resumed.State, "done") << resumed.ErrorCode;
  // The 1000 planted bytes are not requested again.
  EXPECT_EQ(ranges.back(), "bytes=1000-");
  EXPECT_TRUE(testing::readAll(dir() + "/ggml-a.bin") == bytes);
}

TEST_F(Download, VerifiedModelIsDoneWithoutAnyRequest) {
  auto s = open();
  ASSERT_TRUE(s->startDownload(Context::background(), "a").ok());
  finish(*s);
  // Both later starts must return the record of the finished download, so the count of requests
  // stays as it is here.
  const int before = requests;
  auto first = s->startDownload(Context::background(), "a");
  ASSERT_TRUE(first.ok());
  auto second = s->startDownload(Context::background(), "a");
  EXPECT_EQ(first->State, "done");
  EXPECT_EQ(first->ID, second->ID);
  EXPECT_EQ(requests, before);
}

TEST_F(Download, ServerAnswersTable) {
  struct Case {
    std::string mode;
    std::string prefix;  // bytes in the part file before the start
    std::string state, errorCode;
    // Whether a part file must still exist after the end: yes after a fetch failure, no after
    // success or corrupt content.
    bool partKept;
  };
  // The row with "zz" plants 300002 bytes for a model of 300000 and fails before any request. The
  // refused redirects differ from the allowed one in host, scheme or port; the two /hop rows lie
  // on either side of the redirect limit.
  const std::vector<Case> cases = {
      {"bad-range", bytes.substr(0, 1000), "failed", "fetch.failed", true},
      {"gzip", bytes.substr(0, 1000), "failed", "fetch.failed", true},
      {"ignore-range", bytes.substr(0, 1000), "done", "", false},
      {"one-too-many", "", "failed", "asr.model_corrupt", false},
      {"normal", bytes + "zz", "failed", "asr.model_corrupt", false},
      {"normal", bytes, "done", "", false},
      {"redirect:https://cdn.models.test" + modelPath("ggml-a.bin"), "", "done", "", false},
      {"redirect:https://other.test" + modelPath("ggml-a.bin"), "", "failed", "fetch.failed", true},
      {"redirect:http://models.test" + modelPath("ggml-a.bin"), "", "failed", "fetch.failed", true},
      {"redirect:https://models.test:8443" + modelPath("ggml-a.bin"), "", "failed", "fetch.failed", true},
      {"redirect:/hop/4", "", "failed", "fetch.failed", true},
      {"redirect:/hop/3", "", "done", "", false},
  };
  for (const auto& c : cases) {
    // Each case starts without the model and part file of the one before, which would otherwise
    // count as verified or be resumed.
    std::filesystem::remove(dir() + "/ggml-a.bin");
    std::filesystem::remove(part());
    if (!c.prefix.empty() || c.partKept) {
      std::filesystem::create_directories(dir());
      writeAll(part(), c.prefix);
    }
    mode = c.mode;
    const int before = requests;
    auto s = open();
    ASSERT_TRUE(s->startDownload(Context::background(), "a").ok()) << c.mode;
    auto end = finish(*s);
    EXPECT_EQ(end.State, c.state) << c.mode;
    EXPECT_EQ(end.ErrorCode, c.errorCode) << c.mode;
    EXPECT_EQ(std::filesystem::exists(part()), c.partKept) << c.mode;
    // Only the row whose part file is exactly the model has this size; it is verified from disk
    // alone.
    if (c.prefix.size() == bytes.size()) EXPECT_EQ(requests, before) << "a whole part file needs no request";
  }
}

TEST_F(Download, OneAtATimeCancelAndResume) {
  auto s = open();
  // With answers held back, the download of "a" is surely still running during the calls below.
  server.hold();
  auto first = s->startDownload(Context::background(), "a");
  ASSERT_TRUE(first.ok());
  auto again = s->startDownload(Context::background(), "a");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, first->ID);
  auto b = s->startDownload(Context::background(), "b");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(as<asr::Error>(b.error())->Code, "asr.model_in_use");
  EXPECT_EQ(as<asr::Error>(s->cancelDownload("zz"))->Code, "invalid.argument");
  // "b" is a known model without a download, so cancelling it does nothing and succeeds, unlike
  // the unknown "zz" above.
  EXPECT_TRUE(s->cancelDownload("b").ok());
  // Cancel once some bytes are in the part file.
  s->TEST_onChunk = [&](int64_t d) {
    // Runs inside the download, after the piece was written. The next piece is refused before its
    // write, so the file keeps what it had.
    if (d > 50000) s->cancelDownload("a");
  };
  // Opened only now, so the hook is in place before the first byte arrives.
  server.release();
  auto end = finish(*s);
  EXPECT_EQ(end.State, "cancelled");
  EXPECT_EQ(end.ErrorCode, "");
  ASSERT_TRUE(std::filesystem::exists(part()));
  const auto kept = std::filesystem::file_size(part());
  EXPECT_GT(kept, 50000u);
  // The resumed download also passes 50000 bytes and would be cancelled again.
  s->TEST_onChunk = nullptr;
  ASSERT_TRUE(s->startDownload(Context::background(), "a").ok());
  EXPECT_EQ(finish(*s).State, "done");
  // The request starts exactly at the length of the kept file, without a gap or overlap.
  EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(testing::readAll(dir() + "/ggml-a.bin") == bytes);
}

TEST_F(Download, KilledProcessResumesFromItsPartFile) {
  // Only the calling thread lives on in the child, so the server keeps running in the parent and
  // the child reaches it over loopback.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The downloading process, killed half-way through the body.
    auto s = open();
    s->TEST_onChunk = [](int64_t d) {
      // SIGKILL runs no destructors and leaves no time to flush or record anything; the part
      // file's length is all the next run has to go by.
      if (d > 150000) ::raise(SIGKILL);
    };
    // _exit keeps the child out of the rest of the test program and from deleting the folders the
    // parent still uses. The codes 3 and 4 tell a refused start from a kill that never came.
    if (!s->startDownload(Context::background(), "a").ok()) ::_exit(3);
    // Keeps the child alive while its download runs in the background.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(std::filesystem::exists(part()));
  const auto kept = std::filesystem::file_size(part());
  EXPECT_GT(kept, 150000u);
  // Something must be missing, or the second run would send no request and the Range check below
  // would prove nothing.
  EXPECT_LT(kept, bytes.size());
  auto s = open();
  ASSERT_TRUE(s->startDownload(Context::background(), "a").ok());
  auto end = finish(*s);
  EXPECT_EQ(end.State, "done");
  EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(testing::readAll(dir() + "/ggml-a.bin") == bytes);
}

TEST_F(Download, AddressRules) {
  // Opens a store with `m` as its only row and tells whether the start was refused for its
  // argument. An accepted row has its download queued, and how that ends does not matter here.
  auto refused = [&](Model m) {
    StoreOptions o;
    o.dataDir = scratch.path();
    o.catalog = {m};
    o.host = ModelHost{"models.test", "mdl.test", "owner"};
    auto s = ModelStore::Open(o);
    auto got = (*s)->startDownload(Context::background(), m.ID);
    return !got.ok() && as<asr::Error>(got.error())->Code == "invalid.argument";
  };
  // The unchanged row is accepted, so the refusals below come from what each case changes.
  EXPECT_FALSE(refused(model));
  const std::vector<std::string> badUrls = {
      "https://cdn.models.test" + modelPath("ggml-a.bin"),  // a subdomain is not the catalogue host
      "https://mdl.test" + modelPath("ggml-a.bin"),
      "http://models.test" + modelPath("ggml-a.bin"),
      "https://models.test" + modelPath("ggml-a.bin") + "?x=1",
      "https://models.test/owner/whisper.cpp/resolve/" + kRev + "/other.bin",
      "https://models.test/someone/whisper.cpp/resolve/" + kRev + "/ggml-a.bin",
      "https://models.test/owner/whisper.cpp/resolve/ABCDEF/ggml-a.bin",
      "https://models.test/owner/whisper.cpp/resolve/" + kRev + "/sub/ggml-a.bin",
      "https://u@models.test" + modelPath("ggml-a.bin"),
  };
  for (const auto& u : badUrls) {
    Model m = model;
    m.URL = u;
    EXPECT_TRUE(refused(m)) << u;
  }
  Model noDigest = model;
  // An empty digest fails the length check of 64, as the content could not be verified against it.
  noDigest.SHA256.clear();
  EXPECT_TRUE(refused(noDigest));
}

// Every built-in row passes the address rules, and its download asks the model host for the
// pinned file (here a loopback server under that name, which has no such file).
TEST_F(Download, BuiltInRowsAskTheModelHostForThePinnedFile) {
  std::vector<std::string> asked;
  std::mutex askedMu;
  // Records the path and answers 404, which the store turns into "fetch.failed".
  server.srv.Get(R"(/ggerganov/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(askedMu);
    asked.push_back(req.path);
    res.status = 404;
  });
  // Neither catalogue nor host is set, so the store works with its built-in ones.
  StoreOptions o;
  o.dataDir = scratch.path();
  o.TEST_connectTo = {"huggingface.co:443:127.0.0.1:" + std::to_string(server.port)};
  o.TEST_caFile = certs().ca;
  auto s = ModelStore::Open(o);
  ASSERT_TRUE(s.ok());
  std::vector<std::string> want;
  for (const auto& m : RecommendedModels()) {
    auto got = (*s)->startDownload(Context::background(), m.ID);
    ASSERT_TRUE(got.ok()) << m.ID << ": " << got.error().text();
    EXPECT_EQ(got->State, "queued");
    // Each download must end before the next start, which would otherwise be refused as busy.
    auto end = finish(**s, m.ID);
    EXPECT_EQ(end.State, "failed") << m.ID;
    EXPECT_EQ(end.ErrorCode, "fetch.failed") << m.ID;
    // Cuts scheme and host off, leaving the path as the server sees it.
    want.push_back(m.URL.substr(std::string("https://huggingface.co").size()));
  }
  std::lock_guard l(askedMu);
  // Compares the order too: one request for each row, in catalogue order.
  EXPECT_EQ(asked, want);
}

}  // namespace
}  // namespace dovira::asr
