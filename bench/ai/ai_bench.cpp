// Two side-by-side measurements (read the ratio, not the absolute numbers):
// - `Validate` of valid answers of about 1, 16 and 64 KiB, against `jq -e .` parsing the same
//   file (a process per parse, as a page-side check would run it);
// - 1,000 sequential `Complete` calls of the OpenAI-compatible provider against a loopback
//   server, against 1,000 `curl` runs posting the same body and headers to the same server.
//
//   ai_bench [--benchmark_...]   (DOVIRA_BENCH_DIR picks the folder; default /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ai/apiprovider/apiprovider.h"
#include "ai/apiprovider/fake_server.h"
#include "ai/explain.h"
#include "platform/credentials/credentials.h"

// Runs library calls and command-line peers on shared inputs. One generated answer text is
// validated in memory, written to a file for jq and wrapped as the loopback server's reply. The
// work folder and the server live in function statics, made on first use and kept for the rest of
// the process. Peers run as child processes and report back only through an exit code, and a
// failed step ends its benchmark with an error instead of a time.
extern char** environ;

namespace {

using dovira::Context;

std::string benchDir() {
  // The lambda runs once, so every caller gets the same folder; mkdtemp writes the final name over
  // the XXXXXX inside tmpl itself. An empty variable counts as unset.
  static std::string dir = [] {
    const char* base = std::getenv("DOVIRA_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dovira-ai-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

// A valid answer of about `bytes` bytes: notes until the size is reached, within the limits.
std::string answer(size_t bytes) {
  nlohmann::json v = {{"summary", "The ending of the verb was missed."},
                      {"mistakes", nlohmann::json::array()},
                      {"vocabulary", nlohmann::json::array()},
                      {"grammar", nlohmann::json::array()}};
  std::string filler(400, 'x');
  // Each step adds at most about 900 bytes per list, so the answer stays within `bytes` (the
  // 64 KiB case just under the answer limit of 65,536 bytes).
  bytes = std::min<size_t>(bytes, 65536);
  // The reserve of 1900 covers one mistake and one vocabulary entry, each with two 400-byte
  // fillers plus keys. For a target of 1024 the reserve alone is too large, so this loop adds
  // nothing and the grammar loop below does the filling.
  for (int i = 0; v.dump().size() + 1900 < bytes && i < 60; ++i) {
    v["mistakes"].push_back({{"expected", "walked"}, {"got", "walk"}, {"type", "substitution"},
                             {"why", filler}, {"tip", filler}});
    if (v.dump().size() + 1000 < bytes) {
      v["vocabulary"].push_back({{"word", "walk"}, {"meaning", filler}, {"note", filler}});
    }
  }
  // Smaller steps of one filler each use up the space the first loop left, stopping at 32 notes
  // even if the target is not reached.
  while (v.dump().size() + 500 < bytes && v["grammar"].size() < 32) {
    v["grammar"].push_back({{"point", "past tense"}, {"note", filler}});
  }
  return v.dump();
}

std::string answerFile(size_t bytes) {
  std::string path = benchDir() + "/answer-" + std::to_string(bytes) + ".json";
  // The byte count is in the name, so a size is generated once per run. The temporary stream
  // closes at the end of the statement, so the file is complete before a child opens it.
  if (!std::filesystem::exists(path)) std::ofstream(path) << answer(bytes);
  return path;
}

// Takes its arguments by value because argv needs mutable pointers into strings that live until
// the child has ended. Returns the exit status, or -1 if the program could not be started or was
// ended by a signal, so callers need only test for 0.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Validate(benchmark::State& state) {
  std::string text = answer(static_cast<size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    auto e = dovira::ai::Validate(text);
    if (!e) {
      state.SkipWithError(e.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(e);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_JqParse(benchmark::State& state) {
  std::string file = answerFile(static_cast<size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    if (run({"jq", "-e", ".", file}) != 0) {
      state.SkipWithError("jq failed");
      break;
    }
  }
}

dovira::apiprovider::testing::FakeServer& server() {
  static auto* s = [] {
    auto* srv = new dovira::apiprovider::testing::FakeServer();
    srv->reply(200, dovira::apiprovider::testing::openAIReply(answer(1024)));
    return srv;
  }();
  return *s;
}

class BenchKeys final : public dovira::apiprovider::KeyReader {
 public:
  BenchKeys() { (void)store_->Set("ai.openai-compatible", "sk-bench"); }
  dovira::Result<dovira::settings::Secret> ReadForAI(std::string_view name) const override {
    return handles_.second.ReadForAI(name);
  }

 private:
  // Must stay declared before handles_, whose initializer uses it; the constructor body stores the
  // key once both exist.
  std::shared_ptr<dovira::credentials::MemoryStore> store_ = std::make_shared<dovira::credentials::MemoryStore>();
  std::pair<dovira::settings::Secrets, dovira::settings::AIReader> handles_ = dovira::settings::NewSecrets(store_);
};

const dovira::ai::Prompt kPrompt{"Explain the mistakes.", "DATA {\"segmentText\":\"She walked home.\"} DATA"};

void BM_ProviderComplete(benchmark::State& state) {
  auto& srv = server();
  auto p = dovira::apiprovider::New("openai-compatible", srv.base(), "m-1", std::make_shared<BenchKeys>(), 0, false);
  if (!p) {
    state.SkipWithError(p.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto r = (*p)->Complete(Context::background(), kPrompt);
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
    }
  }
}

void BM_CurlPost(benchmark::State& state) {
  auto& srv = server();
  nlohmann::json body = {{"max_completion_tokens", 4096},
                         {"messages", {{{"content", kPrompt.System}, {"role", "system"}},
                                       {{"content", kPrompt.Data}, {"role", "user"}}}},
                         {"model", "m-1"}};
  std::string bodyFile = benchDir() + "/body.json";
  std::ofstream(bodyFile) << body.dump();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      // No shell is involved, so the * reaches curl as it is and turns off proxies for every host.
      // --fail turns an HTTP error status into a non-zero exit, which run passes on.
      if (run({"curl", "-sS", "--fail", "--noproxy", "*", "-H", "Content-Type: application/json", "-H",
               "Authorization: Bearer sk-bench", "--data-binary", "@" + bodyFile, srv.base() + "/chat/completions"}) != 0) {
        state.SkipWithError("curl failed");
        return;
      }
    }
  }
}

BENCHMARK(BM_Validate)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JqParse)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();
// One iteration already holds 1,000 calls, so the milliseconds shown read as microseconds per
// call: 250 ms means 250 µs each. Wall time is used because CPU time of this thread would leave
// out waiting and child processes.
BENCHMARK(BM_ProviderComplete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlPost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
