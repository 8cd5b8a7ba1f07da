// Speech models: the catalogue of the models this program knows, the full check of a model file
// against it, and the store that owns the model folder ("models/whisper" below the data
// directory): the verification state of each installed file, the leases running
// transcriptions hold, the model downloads and the model-file imports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "asr/errors.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/result.h"

namespace dovira::http {
class Client;
struct Url;
}

namespace dovira::asr {

// One catalogue row.
struct Model {
  std::string ID;
  std::string Filename;
  int64_t Size = 0;
  std::string SHA256;  // 64 hexadecimal digits, either case; empty: not known here
  std::string URL;
  std::string MirrorTemplate;
  std::string HintKey;
  friend bool operator==(const Model&, const Model&) = default;
};

// Where the catalogue's download addresses may point: the model host's main and alias
// domains and the repository owner in its paths. Empty: no download address is valid.
struct ModelHost {
  std::string MainDomain;
  std::string AliasDomain;
  std::string Owner;
};

// Whether a download address (the catalogue's or a redirect target) may be fetched: https on
// port 443, no user information or fragment, a host at or below the main or alias domain.
bool allowedModelHost(const http::Url& u, const ModelHost& host);

// The built-in catalogue, in listing order.
std::vector<Model> RecommendedModels();
ModelHost RecommendedHost();

// Reads the whole file at `path` and compares its size and SHA-256 with the row.
dovira::Error ValidateModel(const Context& ctx, const std::string& path, const Model& m);

// What one read of a model source gave: bytes, the end, or a failure.
struct ReadOutcome {
  size_t n = 0;
  bool eof = false;
  dovira::Error err;
};
using ReadFunc = std::function<ReadOutcome(char* buf, size_t cap)>;
// Writes all of the bytes or fails.
using WriteFunc = std::function<dovira::Error(const char* data, size_t n)>;
ReadFunc fdReader(int fd);
WriteFunc fdWriter(int fd);

// Streams a model from `read` to `write` (null: nowhere) checking its size and digest;
// `progress` (may be null) gets the bytes copied so far after each chunk.
dovira::Error verifyAndCopyModel(const Context& ctx, const ReadFunc& read, const WriteFunc& write,
                         const std::function<void(int64_t)>& progress, const Model& m);

// ---- The store ----

struct DownloadProgress {
  std::string ID, ModelID;
  int64_t DownloadedBytes = 0, TotalBytes = 0;
  std::string State, ErrorCode;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

struct ModelRow {
  bool Installed = false;
  bool Downloading = false;
  std::optional<DownloadProgress> Download;
  std::string ID, Filename;
  int64_t SizeBytes = 0;
  std::string URL, MirrorURL, State;
  bool Selected = false;
};

// A model-file import in the page's import-job shape.
struct InstallJob {
  std::string ID, SourceID, Stage, State;
  double Progress = 0;
  std::string Error, Title;
  bool Retryable = false;
  friend bool operator==(const InstallJob&, const InstallJob&) = default;
};

// A leased model file; `release` may be called any number of times, only the first counts.
struct Lease {
  Model model;
  std::string path;
  std::function<void()> release;
};

struct StoreOptions {
  std::string dataDir;
  std::vector<Model> catalog;  // empty: the built-in one
  std::optional<ModelHost> host;  // none: the built-in one
  const Clock* clock = nullptr;   // job and download ids
  // The page's text of a failed import's error; none: the error's own text.
  std::function<std::string(const dovira::Error&)> errorText;
  // Called (without blocking) whenever a download or import snapshot is recorded.
  std::function<void()> changed;
  // Tests only: "connect to" entries and a CA file for the download client.
  std::vector<std::string> TEST_connectTo;
  std::string TEST_caFile;
};

class ModelStore {
 public:
  static Result<std::unique_ptr<ModelStore>> Open(StoreOptions opts);
  ~ModelStore();

  std::vector<ModelRow> list(const std::string& selected);
  Result<Lease> acquire(const Context& ctx, const std::string& id);
  dovira::Error close();
  bool safeDirectory() const;
  const std::string& dir() const { return dir_; }
  const std::vector<Model>& catalog() const { return catalog_; }

  // Model-file imports; ids begin "model:".
  Result<std::string> importFile(const Context& ctx, const std::string& path);
  std::vector<InstallJob> snapshots();
  std::vector<InstallJob> updates();
  dovira::Error cancelJob(const std::string& id);
  dovira::Error dismissJob(const std::string& id);
  bool hasJob(const std::string& id);

  // Downloads.
  Result<DownloadProgress> startDownload(const Context& runtime, const std::string& id);
  dovira::Error cancelDownload(const std::string& id);
  std::vector<DownloadProgress> downloadUpdates();

  // Tests only: the opener of import sources (default: the user's file, no links followed).
  std::function<Result<fs::UniqueFd>(const Context&, const std::string&)> TEST_openSource;
  // Tests only: runs between the transfer's chunks (download).
  std::function<void(int64_t received)> TEST_onChunk;

 private:
  explicit ModelStore(StoreOptions opts, fs::Dir files, std::string dir);

  struct Check {
    int64_t size = 0, mtime = 0;
    std::string state;
  };
  struct StateInfo {
    std::string state;
    int64_t size = 0, mtime = 0;
  };
  struct Install {
    InstallJob job;
    std::optional<Context> cancel;  // set while running
    uint64_t seq = 0;               // order of creation
  };
  struct Download {
    DownloadProgress progress;
    std::optional<Context> cancel;
  };

  const Model* row(const std::string& id) const;
  StateInfo stateLocked(const Model& m) const;
  dovira::Error publishModelLocked(const Context& ctx, const std::string& part, const Model& m);
  void signal();
  void noticeLocked(const Install& j);
  void downloadProgress(const std::string& model, const std::string& state, int64_t bytes);
  dovira::Error receiveModel(const Context& ctx, const Model& m);
  dovira::Error transfer(const Context& ctx, int fd, const Model& m);
  bool validModelDownload(const Model& m) const;
  void runDownload(Context ctx, Model m);

  StoreOptions opts_;
  const Clock* clock_;
  std::mutex mu_;
  std::string dir_;
  fs::Dir files_;
  std::vector<Model> catalog_;
  ModelHost host_;
  bool closed_ = false;
  bool filesClosed_ = false;
  std::map<std::string, Check> checks_;
  std::map<std::string, int> leases_;
  std::set<std::string> importing_;
  std::map<std::string, Install> jobs_;
  std::map<std::string, InstallJob> dirty_;
  uint64_t nextSeq_ = 0;
  std::map<std::string, Download> downloads_;
  std::map<std::string, DownloadProgress> downloadDirty_;
  std::string downloadActive_;
  std::vector<std::thread> downloadTasks_;
  std::unique_ptr<http::Client> client_;
};

// The part-file name of a download of the row.
std::string downloadPartName(const Model& m);
// Whether `name` is a leftover import part file (".import-" + a job id + ".part").
bool importPartName(std::string_view name);

}  // namespace dovira::asr
