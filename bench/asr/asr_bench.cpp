// Speech-model files beside their peers on the same bytes (read the ratios):
//   BM_ValidateModel / BM_Sha256sum   the full check of a 1.6 GB model file against `sha256sum`
//                                     of the same file (both from the page cache after set-up)
//   BM_Download / BM_CurlDownload     a 500 MB model fetched from a loopback HTTPS server by the
//                                     model store (streamed to its part file, digest checked,
//                                     published) against `curl -o` of the same address
//
//   asr_bench [--benchmark_...]
// DOVIRA_BENCH_DIR picks the folder (default /tmp); DOVIRA_BENCH_MODEL_MB and
// DOVIRA_BENCH_DOWNLOAD_MB change the sizes (defaults 1600 and 500).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "asr/models.h"
#include "base/crypto.h"

// Builds a large model file and a local HTTPS model server, then times the library and a
// command-line tool on each. The file and the server are function statics, made by the first
// benchmark that asks for them, before its timing loop starts. Each carries a catalogue row whose
// size and digest describe the generated bytes, and the library checks against that row.
// Everything on disk goes into one temporary folder, which main removes after the last benchmark.
extern char** environ;

namespace {

using namespace dovira;
namespace fsys = std::filesystem;

// Serves both as the server's route and as the path of the row's URL, so the two cannot drift
// apart.
const std::string kPath = "/owner/whisper.cpp/resolve/0123456789abcdef0123456789abcdef01234567/ggml-bench.bin";

// Sizes are decimal megabytes: the default 1600 gives 1,600,000,000 bytes. An unset or empty
// variable selects the default, while text that does not start with a number makes atoll return 0.
int64_t sizeFromEnv(const char* name, int64_t defMB) {
  const char* v = std::getenv(name);
  return (v && *v ? std::atoll(v) : defMB) * 1000 * 1000;
}

std::string benchDir() {
  static std::string dir = [] {
    const char* base = std::getenv("DOVIRA_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/asr-bench-XXXXXX";
    return std::string(mkdtemp(tmpl.data()) ? tmpl : "");
  }();
  return dir;
}

// Runs a program and waits; its exit status (or -1).
int run(const std::vector<std::string>& argv, const char* out = nullptr) {
  // The pointers refer to the caller's strings, which outlive the call. The const_cast only meets
  // the signature of posix_spawnp, which does not change the strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is redirected, to the given file or to /dev/null; error messages of the
  // tool still reach the terminal.
  posix_spawn_file_actions_addopen(&fa, 1, out ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bytes that begin like a whisper model (the "ggml" magic, 80 mel bands), then a varied fill.
std::string modelPiece(size_t size, size_t offset) {
  std::string b(size, '\0');
  // Sets one byte in each 4096, computed from the position in the whole file and not in the piece:
  // position 8192 gets 2. The value is cut to one byte, so the pattern repeats every 256 steps,
  // which is 1 MiB. The other bytes stay zero.
  for (size_t i = 0; i < size; i += 4096) b[i] = static_cast<char>((offset + i) / 4096);
  // Only the piece at the start of the file carries the 44-byte header, so later pieces must pass
  // their true offset. The min keeps the copy inside a piece shorter than that.
  if (offset == 0) {
    const uint32_t words[11] = {0x67676d6cU, 51864, 1500, 512, 8, 6, 448, 512, 8, 6, 80};
    std::memcpy(b.data(), words, std::min(sizeof(words), b.size()));
  }
  return b;
}

// Returns the digest as hex, or an empty string if the tool failed. sha256sum prints the digest
// before the file name, and >> stops at the first space.
std::string sha256sumOf(const std::string& path) {
  const std::string out = benchDir() + "/sum.txt";
  if (run({"sha256sum", path}, out.c_str()) != 0) return "";
  std::ifstream f(out);
  std::string hex;
  f >> hex;
  return hex;
}

struct BigModel {
  std::string path;
  asr::Model row;
  BigModel() {
    path = benchDir() + "/ggml-large.bin";
    const int64_t size = sizeFromEnv("DOVIRA_BENCH_MODEL_MB", 1600);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Writing in 64 MiB pieces keeps memory use far below the file size. The default size takes 24
    // pieces, the last one 56,496,128 bytes long.
    for (int64_t at = 0; at < size; at += 64 << 20) {
      std::string piece = modelPiece(static_cast<size_t>(std::min<int64_t>(64 << 20, size - at)), static_cast<size_t>(at));
      f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    // Closing flushes the buffered tail, without which sha256sum below could read a shorter file
    // than row.Size states.
    f.close();
    row.ID = "bench";
    row.Filename = "ggml-large.bin";
    row.Size = size;
    row.SHA256 = sha256sumOf(path);  // also brings the file into the page cache
    row.HintKey = "asr.model.test";
  }
  // Runs at process exit, after main has already deleted the folder; removing a path that no
  // longer exists is not an error.
  ~BigModel() { fsys::remove(path); }
};

BigModel& bigModel() {
  static BigModel m;
  return m;
}

void BM_ValidateModel(benchmark::State& state) {
  BigModel& m = bigModel();
  for (auto _ : state) {
    if (auto err = asr::ValidateModel(Context::background(), m.path, m.row)) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * m.row.Size);
}
BENCHMARK(BM_ValidateModel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  BigModel& m = bigModel();
  for (auto _ : state) {
    if (run({"sha256sum", m.path}) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * m.row.Size);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A loopback HTTPS server for the model host's names with a CA made for this run.
struct ModelServer {
  std::string ca, cert, key, body;
  asr::Model row;
  std::unique_ptr<httplib::SSLServer> srv;
  std::thread thread;
  int port = 0;
  bool ok = false;

  ModelServer() {
    const std::string dir = benchDir();
    ca = dir + "/ca.pem";
    cert = dir + "/srv.pem";
    key = dir + "/srv.key";
    // Makes a self-signed CA, then a server certificate signed by it for models.test. The
    // subjectAltName is needed because clients match the host name against it. The file names must
    // agree with ca, cert and key above.
    const std::string cmd =
        "cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj '/CN=Dovira Bench CA' 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr"
        " -subj '/CN=models.test' 2>/dev/null"
        " && printf 'subjectAltName=DNS:models.test' > ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile ext 2>/dev/null";
    // Leaves ok false, and the download benchmarks then skip with a message instead of connecting.
    if (std::system(cmd.c_str()) != 0) return;
    const int64_t size = sizeFromEnv("DOVIRA_BENCH_DOWNLOAD_MB", 500);
    body = modelPiece(static_cast<size_t>(size), 0);
    row.ID = "bench";
    row.Filename = "ggml-bench.bin";
    row.Size = size;
    row.SHA256 = sha256Hex(body);
    row.URL = "https://models.test" + kPath;
    row.HintKey = "asr.model.test";
    srv = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    srv->Get(kPath, [this](const httplib::Request&, httplib::Response& res) {
      // Served from memory in 64 KiB pieces, the same for both clients.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t off, size_t len, httplib::DataSink& sink) {
                                 // Sends at most 64 KiB per call; httplib calls again with a
                                 // higher offset until the whole length is sent. The first call
                                 // gets offset 0 and the second 65536. The bytes come straight
                                 // from body, so it must stay unchanged while the server runs.
                                 sink.write(body.data() + off, std::min<size_t>(len, 65536));
                                 return true;
                               });
    });
    // Binding before the thread starts means the port is known here and can be handed to clients.
    port = srv->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv->listen_after_bind(); });
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set only after the server reports that it is running, so a benchmark that sees ok can
    // connect at once.
    ok = true;
  }
  ~ModelServer() {
    // Stopping makes listen_after_bind return so that the join can finish; destroying a thread
    // that is still joinable would end the process. Both checks cover a constructor that returned
    // early.
    if (srv) srv->stop();
    if (thread.joinable()) thread.join();
  }
  // Uses curl's --connect-to form, host:port:host:port. The connection goes to the loopback port,
  // while the URL and the certificate check keep the name models.test.
  std::string connectTo() const { return "models.test:443:127.0.0.1:" + std::to_string(port); }
};

ModelServer& modelServer() {
  static ModelServer s;
  return s;
}

void BM_Download(benchmark::State& state) {
  ModelServer& s = modelServer();
  if (!s.ok) {
    state.SkipWithError("no test server (openssl?)");
    return;
  }
  for (auto _ : state) {
    const std::string data = benchDir() + "/data";
    // Each iteration starts from an empty data folder, so a model published by the previous one
    // cannot stand in for a download. This clean-up is part of the measured time.
    fsys::remove_all(data);
    fsys::create_directories(data);
    asr::StoreOptions o;
    o.dataDir = data;
    o.catalog = {s.row};
    o.host = asr::ModelHost{"models.test", "mdl.test", "owner"};
    o.TEST_connectTo = {s.connectTo()};
    o.TEST_caFile = s.ca;
    auto store = asr::ModelStore::Open(o);
    if (!store) {
      state.SkipWithError(store.error().text().c_str());
      return;
    }
    auto started = (*store)->startDownload(Context::background(), s.row.ID);
    if (!started) {
      state.SkipWithError(started.error().text().c_str());
      return;
    }
    std::optional<asr::DownloadProgress> done;
    // The download goes on after startDownload returns, so its end is found by polling the list.
    // The progress is copied out once the row is no longer downloading; the 2 ms sleep can add
    // about that much to the time.
    while (!done) {
      for (const auto& r : (*store)->list("")) {
        if (r.ID == s.row.ID && r.Download && !r.Downloading) done = *r.Download;
      }
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Having ended is not the same as having succeeded, so any other final state is reported with
    // its error code.
    if (done->State != "done") {
      state.SkipWithError(("download ended " + done->State + " " + done->ErrorCode).c_str());
      return;
    }
    (void)(*store)->close();
  }
  state.SetBytesProcessed(state.iterations() * s.row.Size);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlDownload(benchmark::State& state) {
  ModelServer& s = modelServer();
  if (!s.ok) {
    state.SkipWithError("no test server (openssl?)");
    return;
  }
  const std::string out = benchDir() + "/curl.bin";
  for (auto _ : state) {
    if (run({"curl", "-sSf", "--cacert", s.ca, "--connect-to", s.connectTo(), "-o", out, s.row.URL}) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  // Checks the file left by the last iteration, outside the timing. It compares the size only,
  // whereas the store also checks a digest.
  if (static_cast<int64_t>(fsys::file_size(out)) != s.row.Size) state.SkipWithError("curl fetched a wrong size");
  fsys::remove(out);
  state.SetBytesProcessed(state.iterations() * s.row.Size);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the folder can be removed once all benchmarks
// have run. The error_code overload keeps a failed removal from throwing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fsys::remove_all(benchDir(), ec);
  return 0;
}
