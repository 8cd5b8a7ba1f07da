// Import engine benchmarks, each beside a peer doing the same file work with coreutils:
//
//   BM_OpenRecovery/{cold,warm}  Open over 100 finished jobs (re-hashes every asset)
//   BM_Sha256sumPeer/{cold,warm} sha256sum of the same files
//   BM_ImportLocalHour           a 1-hour WAV + SRT imported to "ready"
//   BM_CpTwoSha256sumPeer        cp of the same two files plus two sha256sum runs over them
//
// The ratios to read: OpenRecovery / Sha256sumPeer (per cache state) and ImportLocalHour /
// CpTwoSha256sumPeer. Cold runs drop the files from the page cache first (posix_fadvise
// DONTNEED, no root needed). DOVIRA_BENCH_INGEST_BYTES sets the total asset size of the
// recovery set (default 10 GB; the folder is kept between runs under DOVIRA_BENCH_DIR, default
// /tmp/dovira-ingest-bench).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/id.h"
#include "ingest/manager.h"

namespace fsys = std::filesystem;
using namespace dovira;
using namespace dovira::ingest;

namespace {

// Sets the import manager's recovery at startup and a full local import beside shell commands that
// do similar file work. recoverySet() and hourFiles() generate the inputs under one bench folder
// and reuse them in later runs, so the cost of making them is paid once. The recovery pair reads
// the same 100 assets with the page cache left alone or dropped, and uses a repository that stores
// nothing. The import pair works with a real database and empties its output folder before each
// iteration. Dropping the cache and clearing folders happen while the timer is paused.
std::string benchDir() {
  const char* d = std::getenv("DOVIRA_BENCH_DIR");
  return d && *d ? d : "/tmp/dovira-ingest-bench";
}

// With the variable unset or empty the default applies. A different value from one run to the next
// makes recoverySet() write its assets again, because their sizes no longer match.
int64_t totalBytes() {
  const char* b = std::getenv("DOVIRA_BENCH_INGEST_BYTES");
  return b && *b ? std::atoll(b) : 10'000'000'000LL;
}

// A repository without data: lookups find nothing, lists are empty, and writes report success
// without keeping anything. This leaves database work out of the recovery figures.
class NullRepo final : public Repository {
 public:
  Result<store::Source> GetSource(const Context&, const std::string&) override { return store::ErrNotFound; }
  Result<std::vector<store::Segment>> ListSegments(const Context&, const std::string&, const store::Page&) override {
    return std::vector<store::Segment>{};
  }
  Result<std::vector<store::Source>> ListSources(const Context&, const store::Page&) override {
    return std::vector<store::Source>{};
  }
  dovira::Error PutSource(const Context&, const store::Source&) override { return {}; }
  Result<bool> SetSourceStatus(const Context&, const std::string&, const std::string&,
                               const std::optional<std::string>&, const std::string&) override {
    return false;
  }
  dovira::Error ReplaceSegments(const Context&, const std::string&, const std::vector<store::Segment>&) override {
    return {};
  }
};

// Fills the file from a linear congruential generator, so the content depends only on size and
// seed and can be made again exactly.
void writeRandomish(const std::string& path, int64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(1 << 17);
  for (int64_t done = 0; done < size;) {
    // The state runs on in seed from block to block, so the 1 MiB blocks differ from each other.
    for (auto& x : buf) x = seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Cuts the last block to size: 100,000,000 bytes are 95 full blocks and one of 385,280 bytes.
    int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), n);
    done += n;
  }
}

// Hashes in pieces of 1 MiB, so memory use does not grow with the asset.
std::string sha256File(const std::string& path) {
  Sha256 h;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and puts the stream in a failed state, but gcount still
    // gives the bytes it got. They are hashed before the loop tests the stream again.
    h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  auto d = h.finish();
  return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// 100 finished jobs, one asset each, `totalBytes` in all; made once and kept.
std::vector<std::string> recoverySet() {
  static std::vector<std::string> files;
  // Later benchmarks in the same process get the list without looking at the disk again.
  if (!files.empty()) return files;
  const std::string root = benchDir() + "/recovery/ingest";
  // Integer division: the default total gives 100,000,000 bytes per job, and a remainder below 100
  // bytes is dropped.
  const int64_t each = totalBytes() / 100;
  for (int i = 0; i < 100; ++i) {
    std::array<uint8_t, 10> rnd{};
    // The ids are built from the loop index alone, with a fixed time plus i and a last byte of i,
    // so the next run finds the same folders.
    rnd[9] = static_cast<uint8_t>(i);
    std::string id = encodeID(1'700'000'000'000 + i, rnd);
    std::string folder = root + "/" + id, file = folder + "/audio.ogg";
    files.push_back(file);
    // A job is reused only if it has its record and an asset of exactly the wanted size. As
    // job.json is written after the asset, a first build that was interrupted halfway is done
    // again.
    if (fsys::exists(folder + "/job.json") && fsys::file_size(file) == static_cast<uintmax_t>(each)) continue;
    fsys::create_directories(folder);
    writeRandomish(file, each, static_cast<uint64_t>(i) + 1);
    manifest m;
    m.Job = Job{id, id, "ready", "done", 1, std::nullopt, {}, false, false, false};
    // Size and digest must describe the file just written, since recovery hashes the asset again
    // and the benchmark accepts only jobs that are still done.
    m.Assets = AssetTable{{"audio", artifact{"audio.ogg", each, sha256File(file)}}};
    m.Audio = Audio{"audio.ogg", "ogg", 1000};
    m.Source.ID = id;
    m.Source.AudioPath = file;
    (void)atomicJSON(folder + "/job.json", toJson(m));
  }
  return files;
}

// The data is synced first because DONTNEED does not discard pages that have yet to be written
// out. Files that cannot be opened are passed over.
void dropCache(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// An argument of 1 means cold. The manager is created and destroyed inside the timed part of each
// iteration, so both count.
void BM_OpenRecovery(benchmark::State& state) {
  auto files = recoverySet();
  const bool cold = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) dropCache(files);
    state.ResumeTiming();
    Config c;
    c.Root = benchDir() + "/recovery/ingest";
    c.Store = std::make_shared<NullRepo>();
    c.Fetcher = unavailableFetcher();
    c.Processor = nativeProcessor(measureWav);
    auto m = Manager::Open(c);
    if (!m) state.SkipWithError(m.error().text().c_str());
    // A job in a state other than done fails the benchmark, so a quick run that did not accept the
    // assets is not taken for a good time.
    for (const auto& j : (*m)->Jobs()) {
      if (j.State != "done") state.SkipWithError(("job not done: " + j.String()).c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
// The warm case is registered first, and the number of iterations is fixed because one pass reads
// the whole asset set.
BENCHMARK(BM_OpenRecovery)->Arg(0)->Arg(1)->ArgNames({"cold"})->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha256sumPeer(benchmark::State& state) {
  auto files = recoverySet();
  const bool cold = state.range(0) == 1;
  std::string cmd = "sha256sum";
  // All files go to a single sha256sum process, which reads them one after another. The time
  // includes starting the shell and that process.
  for (const auto& f : files) cmd += " '" + f + "'";
  cmd += " > /dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) dropCache(files);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_Sha256sumPeer)->Arg(0)->Arg(1)->ArgNames({"cold"})->Unit(benchmark::kMillisecond)->Iterations(3);

// One hour of 16 kHz mono 16-bit audio and a subtitle with a sentence every 3 seconds.
std::pair<std::string, std::string> hourFiles() {
  const std::string dir = benchDir() + "/hour";
  const std::string wavPath = dir + "/hour.wav", srtPath = dir + "/hour.srt";
  // Only existence is checked, so after a change to the generated content the old files have to be
  // deleted by hand.
  if (fsys::exists(wavPath) && fsys::exists(srtPath)) return {wavPath, srtPath};
  fsys::create_directories(dir);
  // 3600 s * 16,000 samples * 2 bytes = 115,200,000 bytes, which fits in 32 bits as the WAV size
  // fields require.
  const uint32_t rate = 16000, bytes = 3600u * rate * 2;
  // Writes the lowest byte first whatever the byte order of the machine, as WAV expects.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  {
    std::ofstream out(wavPath, std::ios::binary);
    // The RIFF size leaves out its own first 8 bytes: the header has 44, so 36 remain to be added
    // to the data. The byte rate is rate * 2 = 32,000 for one channel of 2-byte samples.
    out << "RIFF" << le32(36 + bytes) << "WAVE" << "fmt " << le32(16) << le16(1) << le16(1) << le32(rate)
        << le32(rate * 2) << le16(2) << le16(16) << "data" << le32(bytes);
  }
  // writeRandomish truncates the file it opens, so the samples go to a side file first and are
  // then appended behind the header.
  writeRandomish(wavPath + ".pcm", bytes, 7);
  {
    std::ofstream out(wavPath, std::ios::binary | std::ios::app);
    std::ifstream in(wavPath + ".pcm", std::ios::binary);
    out << in.rdbuf();
  }
  fsys::remove(wavPath + ".pcm");
  std::ofstream srt(srtPath, std::ios::binary);
  // Formats milliseconds as an SRT time: 3,599,900 becomes 00:59:59,900.
  auto ts = [](int64_t ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return std::string(b);
  };
  // 1,200 cues of 3 s fill the hour exactly. Each ends 100 ms before the next begins, so no two
  // overlap, and the numbers start at 1 as SRT has it.
  for (int i = 0; i < 1200; ++i) {
    srt << i + 1 << "\n" << ts(i * 3000) << " --> " << ts(i * 3000 + 2900) << "\nThis is sentence number " << i
        << " of the long recording.\n\n";
  }
  return {wavPath, srtPath};
}

void BM_ImportLocalHour(benchmark::State& state) {
  auto [wavPath, srtPath] = hourFiles();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = benchDir() + "/import-run";
    // A fresh folder and database for each iteration, so the import cannot meet the results of the
    // one before.
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    // Declared before the config and the manager, so it is destroyed after them.
    auto db = store::Store::Open(Context::background(), dir + "/dovira.db");
    if (!db) state.SkipWithError(db.error().text().c_str());
    Config c;
    c.Root = dir + "/ingest";
    c.Store = std::make_shared<StoreRepository>(*db);
    c.Fetcher = unavailableFetcher();
    c.Processor = nativeProcessor(measureWav);
    auto m = Manager::Open(c);
    state.ResumeTiming();
    // The timed part starts here: FromFiles hands back the job's id and Wait returns once the job
    // is over. Opening the database and the manager stays outside.
    auto id = (*m)->FromFiles(wavPath, srtPath, {});
    auto j = (*m)->Wait(Context::background(), *id);
    if (!j || j->State != "done") state.SkipWithError("import failed");
    state.PauseTiming();
    (*m)->Close();
    // The timer has to be running again when the next iteration pauses it or the loop ends.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportLocalHour)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CpTwoSha256sumPeer(benchmark::State& state) {
  auto [wavPath, srtPath] = hourFiles();
  const std::string out = benchDir() + "/cp-run";
  // The steps are joined by &&, so a failure in one of them gives a nonzero status and is
  // reported. The final sync makes the copy of the WAV reach the disk, where cp alone may leave it
  // in the page cache.
  const std::string cmd = "cp '" + wavPath + "' '" + srtPath + "' '" + out + "/' && sha256sum '" + out +
                          "/hour.wav' '" + out + "/hour.srt' > /dev/null && sha256sum '" + out + "/hour.wav' '" + out +
                          "/hour.srt' > /dev/null && sync '" + out + "/hour.wav'";
  for (auto _ : state) {
    state.PauseTiming();
    fsys::remove_all(out);
    fsys::create_directories(out);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("peer failed");
  }
}
BENCHMARK(BM_CpTwoSha256sumPeer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
