/*
 * Checks speech-model files by size and SHA-256 and keeps the installed ones in one folder. An
 * import hashes the user's file while copying it to a part file, then renames that into place, so
 * a half-copied model does not get the final name. A lease hashes a file not yet verified; the
 * verdict holds while the file's size and modification time stay the same. One mutex guards jobs,
 * leases and verdicts, but hashing and copying run outside it, kept apart by the lease counts and
 * the set of models being imported. Methods ending in Locked expect the caller to hold that mutex.
 */
#include "asr/models.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/id.h"
#include "http/http.h"

namespace dovira::asr {

namespace {

constexpr size_t kChunk = 131072;
// A limit on finished jobs only: running ones are not evicted, so the table may grow past it.
constexpr size_t kMaxJobs = 64;

dovira::Error fail(std::string code, std::string reason) {
  return makeError<asr::Error>(std::move(code), std::move(reason));
}

// Call it only once the context is done: whatever is not a deadline is reported as a cancellation.
dovira::Error tokenError(const Context& ctx) {
  if (is(ctx.err(), ErrDeadlineExceeded)) return fail("asr.timed_out", "deadline");
  return fail("asr.cancelled", "cancelled");
}

// ASCII only and independent of the locale. Digests in a row may be in either case, while computed
// ones are lower-case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Finishes the hash, so it must come after the last update and run once per hash.
std::string digestHex(Sha256& h) {
  const Sha256Digest d = h.finish();
  return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool hexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Whole nanoseconds, so that a rewrite within the same second can still be told from the checked
// file.
int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// ".import-" + a job identifier + ".part".
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Works on the text alone, without looking at the disk or following links: "/a/./b//../c" gives
// "/a/c", and ".." at the root is dropped. The result has no trailing slash, except for the root
// itself.
std::string cleanPath(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  // With `<=` the text after the last slash is handled too, even when empty; `i` then becomes size
  // + 1 and ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

bool importPartName(std::string_view name) {
  if (!name.starts_with(".import-") || !name.ends_with(".part")) return false;
  // 8 and 5 are the lengths of ".import-" and ".part". The two cannot overlap in a name that
  // passed the test above, so the subtraction does not wrap; ".import-.part" gives an empty
  // identifier, refused below.
  std::string_view id = name.substr(8, name.size() - 8 - 5);
  // 26 base-32 digits carry 130 bits; a first digit of at most 7 keeps the identifier within 128.
  if (id.size() != 26 || id[0] < '0' || id[0] > '7') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return kCrockford.find(c) != std::string_view::npos; });
}

namespace {

constexpr std::string_view kModelHost = "huggingface.co";
constexpr std::string_view kModelHostAlias = "hf.co";
constexpr std::string_view kRepositoryOwner = "ggerganov";
constexpr std::string_view kRevisionEnglish = "5359861c739e955e79d9a303bcbc70fb988958b1";
constexpr std::string_view kRevisionTurbo = "98aa99a0a9db05ae2342309f5096248665f7cba3";

// The address names a commit rather than a branch, so what it serves keeps matching the row's size
// and digest; change the three together. The braces in the mirror address stay unfilled here.
Model builtIn(std::string id, std::string filename, int64_t size, std::string sha256, std::string_view revision,
              std::string hintKey) {
  const std::string path = std::string(kRepositoryOwner) + "/whisper.cpp/resolve/" + std::string(revision) + "/" + filename;
  return {std::move(id),
          filename,
          size,
          std::move(sha256),
          "https://" + std::string(kModelHost) + "/" + path,
          "https://modelscope.cn/models/{namespace}/{repository}/resolve/{revision}/" + filename,
          std::move(hintKey)};
}

}  // namespace

std::vector<Model> RecommendedModels() {
  // Size and SHA-256 of each file as the repository's LFS pointer at the pinned commit gives them.
  return {
      builtIn("base.en", "ggml-base.en.bin", 147964211, "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002",
              kRevisionEnglish, "asr.model.base_en"),
      builtIn("small.en", "ggml-small.en.bin", 487614201, "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d",
              kRevisionEnglish, "asr.model.small_en"),
      builtIn("large-v3-turbo", "ggml-large-v3-turbo.bin", 1624555275,
              "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", kRevisionTurbo,
              "asr.model.large_v3_turbo"),
  };
}

ModelHost RecommendedHost() {
  return {std::string(kModelHost), std::string(kModelHostAlias), std::string(kRepositoryOwner)};
}

// Borrows the descriptor: the caller keeps it open as long as the function is used. A read
// interrupted by a signal is repeated, not reported.
ReadFunc fdReader(int fd) {
  return [fd](char* buf, size_t cap) -> ReadOutcome {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n > 0) return {static_cast<size_t>(n), false, {}};
      if (n == 0) return {0, true, {}};
      if (errno == EINTR) continue;
      return {0, false, fs::pathError("read", "", errno)};
    }
  };
}

WriteFunc fdWriter(int fd) {
  return [fd](const char* data, size_t n) -> dovira::Error {
    // write may take fewer bytes than asked: if 100000 of 131072 go out, the next round sends the
    // other 31072.
    while (n > 0) {
      ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno, so it becomes EIO; retrying it could loop forever.
      if (w <= 0) return fs::pathError("write", "", w < 0 ? errno : EIO);
      data += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  };
}

// Hashes the whole file, which takes time for large models, so the context is asked before each
// chunk. Errors tell a stopped check (asr.timed_out, asr.cancelled) from a bad file
// (asr.model_corrupt).
dovira::Error ValidateModel(const Context& ctx, const std::string& path, const Model& m) {
  if (ctx.done()) return tokenError(ctx);
  // A row without a digest is refused here, since nothing could be proved about its file.
  if (path.empty() || path[0] != '/' || m.Size <= 0 || !hexDigest(m.SHA256)) return fail("invalid.argument", "model_spec");
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only a file that does not exist counts as missing; one that cannot be opened, for example for
  // lack of permission, counts as corrupt.
  if (!fd.valid()) return errno == ENOENT ? fail("asr.model_missing", "missing") : fail("asr.model_corrupt", "unreadable");
  struct stat st {};
  // A wrong size is found here without reading any data. The test uses the open descriptor, so it
  // concerns the same file that is hashed below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != m.Size) return fail("asr.model_corrupt", "size");
  Sha256 h;
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    if (ctx.done()) return tokenError(ctx);
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("asr.model_corrupt", "read");
    if (n == 0) break;
    total += n;
    // The file can grow after the size test; stopping here keeps the loop from following a file
    // that is still being written.
    if (total > m.Size) return fail("asr.model_corrupt", "size_changed");
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (ctx.done()) return tokenError(ctx);
  if (total != m.Size || digestHex(h) != lower(m.SHA256)) return fail("asr.model_corrupt", "sha256");
  return {};
}

// Source faults come back as asr.model_corrupt and target faults as store.io, so the caller can
// tell which side failed. On failure the target may already hold some bytes; removing them is up
// to the caller.
dovira::Error verifyAndCopyModel(const Context& ctx, const ReadFunc& read, const WriteFunc& write,
                         const std::function<void(int64_t)>& progress, const Model& m) {
  std::string buf(kChunk, '\0');
  Sha256 h;
  int64_t total = 0;
  for (;;) {
    if (ctx.done()) return fail("asr.cancelled", "cancelled");
    ReadOutcome r = read(buf.data(), buf.size());
    // A reader that claims more than the buffer holds would make the write and the hash run past
    // its end.
    if (r.n > buf.size()) return fail("asr.model_corrupt", "read");
    if (r.n > 0) {
      total += static_cast<int64_t>(r.n);
      // Tested before writing, so the target never gets more than the row's size: with a size of
      // 200000, chunks of 131072 and 68928 pass and one more byte fails.
      if (total > m.Size) return fail("asr.model_corrupt", "size");
      if (write) {
        if (dovira::Error e = write(buf.data(), r.n)) return fail("store.io", "write");
      }
      h.update(std::string_view(buf.data(), r.n));
      if (progress) progress(total);
      continue;
    }
    // Bytes are taken before the end flag is looked at, so a reader that gives both must report
    // the end again on the next call. Zero bytes without the end is a failure.
    if (r.eof) break;
    return fail("asr.model_corrupt", "read");
  }
  if (total != m.Size) return fail("asr.model_corrupt", "size");
  if (digestHex(h) != lower(m.SHA256)) return fail("asr.model_corrupt", "sha256");
  return {};
}

// ---- The store ----

ModelStore::ModelStore(StoreOptions opts, fs::Dir files, std::string dir)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &systemClock()),
      dir_(std::move(dir)),
      files_(std::move(files)) {}

// A thread still joinable when destroyed would end the program, so close joins the downloads
// first.
ModelStore::~ModelStore() { close(); }

// The data directory must be absolute and already exist; only the two levels below it are created.
// Any failure, even of one leftover file, yields no store.
Result<std::unique_ptr<ModelStore>> ModelStore::Open(StoreOptions opts) {
  if (opts.dataDir.empty() || opts.dataDir[0] != '/') return fail("store.io", "model_dir");
  // safeDirectory later compares this path with what realpath gives, so "." and ".." segments and
  // doubled slashes have to go.
  std::string path = cleanPath(opts.dataDir);
  for (const char* name : {"models", "whisper"}) {
    path += std::string("/") + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of either folder is refused, even
    // if it leads to a directory.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail("store.io", "model_dir");
    } else if (errno != ENOENT || ::mkdir(path.c_str(), 0700) != 0) {
      return fail("store.io", "model_dir");
    }
  }
  auto files = fs::Dir::open(path);
  if (!files) return fail("store.io", "model_dir");
  // Leftover import part files.
  auto names = files->list();
  if (!names) return fail("store.io", "model_dir");
  for (const auto& n : *names) {
    // Other files are left alone. An import running in another store on this folder would lose its
    // part file here, so a folder takes one store at a time.
    if (!importPartName(n)) continue;
    auto st = files->stat(n);
    if (!st || S_ISDIR(st->st_mode) || files->remove(n)) return fail("store.io", "clean_imports");
  }
  // The catalogue and the host are copied out before `opts` is moved into the store below.
  std::vector<Model> catalog = opts.catalog.empty() ? RecommendedModels() : opts.catalog;
  ModelHost host = opts.host ? *opts.host : RecommendedHost();
  std::unique_ptr<ModelStore> s(new ModelStore(std::move(opts), std::move(*files), path));
  s->catalog_ = std::move(catalog);
  s->host_ = std::move(host);
  http::ClientOptions co;
  co.protocols = {"https"};
  co.maxRedirects = 4;
  co.connectTimeout = std::chrono::seconds(15);
  co.keepAlive = std::chrono::seconds(30);
  co.tlsHandshakeTimeout = std::chrono::seconds(10);
  co.headerTimeout = std::chrono::seconds(30);
  co.maxIdleConnections = 2;
  co.TEST_connectTo = s->opts_.TEST_connectTo;
  co.TEST_caFile = s->opts_.TEST_caFile;
  // A test that steers connections to its own server goes there directly.
  co.environmentProxy = s->opts_.TEST_connectTo.empty();
  co.maxConnectionAge = std::chrono::seconds(90);
  co.maxBodyBytes = 0;  // bodies are streamed to the part file
  // The check has its own copy of the host and so does not depend on the store's fields.
  co.allow = [host = s->host_](const http::Url& u) -> dovira::Error {
    if (!allowedModelHost(u, host)) return newError("address outside the model host");
    return {};
  };
  s->client_ = std::make_unique<http::Client>(std::move(co));
  return s;
}

const Model* ModelStore::row(const std::string& id) const {
  for (const auto& m : catalog_)
    if (m.ID == id) return &m;
  return nullptr;
}

// True while the path still leads to the folder that was opened: not a link itself, same device
// and inode as the open descriptor, and no link in any parent. After close it is false, which
// stops the operations that ask it first.
bool ModelStore::safeDirectory() const {
  if (filesClosed_) return false;
  struct stat a {}, b {};
  if (::lstat(dir_.c_str(), &a) != 0 || !S_ISDIR(a.st_mode)) return false;
  if (::fstat(files_.fd(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  char buf[PATH_MAX];
  if (::realpath(dir_.c_str(), buf) == nullptr) return false;
  return dir_ == buf;
}

// Gives "missing", "corrupt", "present" (right size, not hashed) or "verified" without reading the
// contents. A stored verdict counts only for the same size and modification time: touch a verified
// file and it is "present" again until the next lease hashes it.
ModelStore::StateInfo ModelStore::stateLocked(const Model& m) const {
  if (!safeDirectory()) return {"corrupt"};
  auto st = files_.stat(m.Filename);
  if (!st) {
    // Only ENOENT means missing; another failure to examine the file is reported as corrupt.
    const auto* pe = as<fs::PathError>(st.error());
    return {pe && pe->errnum == ENOENT ? "missing" : "corrupt"};
  }
  if (!S_ISREG(st->st_mode) || st->st_size != m.Size) return {"corrupt"};
  StateInfo info{"present", st->st_size, mtimeNs(*st)};
  if (auto it = checks_.find(m.ID); it != checks_.end() && it->second.size == info.size && it->second.mtime == info.mtime) {
    info.state = it->second.state;
  }
  return info;
}

std::vector<ModelRow> ModelStore::list(const std::string& selected) {
  std::lock_guard g(mu_);
  std::vector<ModelRow> out;
  for (const auto& m : catalog_) {
    ModelRow r;
    r.State = stateLocked(m).state;
    r.Installed = r.State == "present" || r.State == "verified";
    if (auto it = downloads_.find(m.ID); it != downloads_.end()) {
      r.Download = it->second.progress;
      // A finished download keeps its last progress in the map; the cancel context is what marks
      // it as running.
      r.Downloading = it->second.cancel.has_value();
    }
    r.ID = m.ID;
    r.Filename = m.Filename;
    r.SizeBytes = m.Size;
    r.URL = m.URL;
    r.Selected = m.ID == selected;
    out.push_back(std::move(r));
  }
  return out;
}

// Refuses a model that is being imported, counts the lease, then hashes the file if it has no
// verdict yet. Several leases of one model may be held at once. Each failure after the count gives
// the lease back.
Result<Lease> ModelStore::acquire(const Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  const Model* mp = row(id);
  if (!mp) return fail("asr.model_missing", "unknown");
  // A copy, because the row is used after the mutex is released.
  const Model m = *mp;
  if (importing_.count(id)) return fail("asr.model_in_use", "installing");
  const StateInfo seen = stateLocked(m);
  if (seen.state == "missing" || seen.state == "corrupt") return fail("asr.model_" + seen.state, "state");
  // Counted before the hashing, so that an import cannot replace the file while the mutex is free.
  ++leases_[id];
  lock.unlock();
  // Copies of the release function share this flag, so the count drops once, however many copies
  // are called.
  auto released = std::make_shared<std::once_flag>();
  // Takes the mutex and uses the store, so call it without holding the mutex and before the store
  // is destroyed.
  std::function<void()> release = [this, id, released] {
    std::call_once(*released, [&] {
      std::lock_guard g(mu_);
      if (--leases_[id] <= 0) leases_.erase(id);
    });
  };
  const std::string path = dir_ + "/" + m.Filename;
  if (seen.state == "present") {
    dovira::Error err = ValidateModel(ctx, path, m);
    {
      std::lock_guard g(mu_);
      const StateInfo now = stateLocked(m);
      // A file changed by another program during the hashing may match neither its old nor its new
      // contents, so a good digest is not accepted.
      if (now.size != seen.size || now.mtime != seen.mtime) err = fail("asr.model_corrupt", "changed");
      // An interrupted check says nothing about the file, so no verdict is stored. Otherwise it
      // goes under the size and time seen before hashing; if the file has changed since, it does
      // not match.
      if (!ctx.done()) checks_[id] = Check{seen.size, seen.mtime, err ? "corrupt" : "verified"};
    }
    // The mutex was released with the block above; calling release while holding it would
    // deadlock.
    if (err) {
      release();
      return err;
    }
  }
  if (ctx.done()) {
    release();
    return fail("asr.cancelled", "cancelled");
  }
  return Lease{m, path, release};
}

// Expects a part file that has already passed the digest check, since its contents are not looked
// at again here.
dovira::Error ModelStore::publishModelLocked(const Context& ctx, const std::string& part, const Model& m) {
  if (ctx.done()) return fail("asr.cancelled", "cancelled");
  if (closed_ || !safeDirectory()) return fail("store.io", "publish");
  // A verified file stays as it is and the import still succeeds; the part file is left for the
  // caller to remove.
  if (stateLocked(m).state == "verified") return {};
  auto st = files_.stat(m.Filename);
  if (st && !S_ISREG(st->st_mode)) return fail("store.io", "publish");
  // Both names are in the same folder, so the rename replaces an old file in one step: a reader
  // opens either the old model or the new one.
  if (files_.rename(part, m.Filename)) return fail("store.io", "publish");
  files_.sync();
  auto now = files_.stat(m.Filename);
  // The digest was computed while copying, so the new file counts as verified without a second
  // read.
  if (now) checks_[m.ID] = Check{now->st_size, mtimeNs(*now), "verified"};
  return {};
}

// Imports call this with the mutex held, so the callback must not call back into store methods
// that lock it.
void ModelStore::signal() {
  if (opts_.changed) opts_.changed();
}

void ModelStore::noticeLocked(const Install& j) {
  // Keyed by job, so several changes between two calls of updates leave only the newest state.
  dirty_[j.job.ID] = j.job;
  signal();
}

dovira::Error ModelStore::close() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard g(mu_);
    if (closed_ && filesClosed_) return {};
    // Set before the tasks are stopped, so an import still copying cannot publish its file from
    // here on.
    closed_ = true;
    for (auto& [id, d] : downloads_)
      if (d.cancel) d.cancel->cancel();
    tasks.swap(downloadTasks_);
  }
  // Joined without the mutex, so that a task waiting for it can finish. The client is closed only
  // after the last task has ended.
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  std::lock_guard g(mu_);
  if (client_) client_->Close();
  filesClosed_ = true;
  return {};
}

// ---- Imports ----

Result<std::string> ModelStore::importFile(const Context& ctx, const std::string& path) {
  {
    std::lock_guard g(mu_);
    if (!safeDirectory()) return fail("store.io", "unsafe");
  }
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return fail("invalid.argument", "path");
  // What is found here is compared with the opened file later, so the path cannot be switched to
  // another file in between.
  struct stat examined {};
  if (::lstat(path.c_str(), &examined) != 0 || !S_ISREG(examined.st_mode)) return fail("asr.model_corrupt", "source");
  // The file's own name selects the catalogue row: "/home/u/ggml-base.en.bin" is looked up as
  // "ggml-base.en.bin", case included.
  const std::string base = path.substr(path.rfind('/') + 1);
  Model m;
  std::string jobId;
  // A context of its own, so that cancelJob stops this import without cancelling the caller's
  // context.
  Context jobCtx = ctx.withCancel();
  {
    std::lock_guard g(mu_);
    const Model* mp = nullptr;
    for (const auto& r : catalog_)
      if (r.Filename == base) mp = &r;
    if (!mp) return fail("invalid.argument", "name");
    m = *mp;
    if (examined.st_size != m.Size) return fail("asr.model_corrupt", "size");
    // The other half of the exclusion in acquire: a leased file is not replaced, and a model has
    // one import at a time.
    if (importing_.count(m.ID) || leases_.count(m.ID)) return fail("asr.model_in_use", "busy");
    auto id = newID(*clock_);
    if (!id) return id.error();
    // Room in the job table: the oldest finished jobs go first (by creation, since two ids of
    // one millisecond do not sort by time).
    while (jobs_.size() >= kMaxJobs) {
      auto it = jobs_.end();
      for (auto j = jobs_.begin(); j != jobs_.end(); ++j) {
        if (!j->second.cancel && (it == jobs_.end() || j->second.seq < it->second.seq)) it = j;
      }
      // No finished job is left to drop, so the new one is added above the limit.
      if (it == jobs_.end()) break;
      // Otherwise updates would still report a job that no longer exists.
      dirty_.erase(it->first);
      jobs_.erase(it);
    }
    jobId = "model:" + *id;
    Install inst;
    inst.job = InstallJob{jobId, "", "asr", "running", 0, "", m.Filename, false};
    inst.cancel = jobCtx;
    inst.seq = nextSeq_++;
    jobs_[jobId] = inst;
    importing_.insert(m.ID);
    noticeLocked(jobs_[jobId]);
  }
  // Drops the six characters of "model:", leaving the bare identifier that importPartName
  // recognises at the next start.
  const std::string part = ".import-" + jobId.substr(6) + ".part";
  // Wrapped in a function so that each early return passes through the one clean-up below.
  dovira::Error outcome = [&]() -> dovira::Error {
    fs::UniqueFd src;
    if (TEST_openSource) {
      auto o = TEST_openSource(jobCtx, path);
      if (!o) return fail("asr.model_corrupt", "open");
      src = std::move(*o);
    } else {
      // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place; O_NOFOLLOW
      // refuses a link.
      src.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    struct stat opened {};
    if (!src.valid() || ::fstat(src.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
      return fail("asr.model_corrupt", "replaced");
    }
    ::fcntl(src.get(), F_SETFL, ::fcntl(src.get(), F_GETFL) & ~O_NONBLOCK);
    fs::UniqueFd dst;
    {
      std::lock_guard g(mu_);
      if (!safeDirectory()) return fail("store.io", "unsafe");
      // O_EXCL makes an existing file of that name an error instead of overwriting it.
      auto f = files_.openFile(part, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (!f) return fail("store.io", "part");
      dst = std::move(*f);
    }
    auto onProgress = [&](int64_t done) {
      {
        // Taken for each chunk only, so lists, updates and cancellations get through during a long
        // copy.
        std::lock_guard g(mu_);
        auto it = jobs_.find(jobId);
        if (it == jobs_.end()) return;
        it->second.job.Progress = static_cast<double>(done) / static_cast<double>(m.Size);
        noticeLocked(it->second);
      }
      if (TEST_onChunk) TEST_onChunk(done);
    };
    dovira::Error err = verifyAndCopyModel(jobCtx, fdReader(src.get()), fdWriter(dst.get()), onProgress, m);
    if (err) {
      const auto* ae = as<asr::Error>(err);
      // When the user picked the store's own installed file, the failed check is a verdict on that
      // file, so it is recorded and the list shows it as corrupt.
      if (ae && ae->Code == "asr.model_corrupt" && cleanPath(path) == dir_ + "/" + m.Filename) {
        std::lock_guard g(mu_);
        if (auto st = files_.stat(m.Filename); st) checks_[m.ID] = Check{st->st_size, mtimeNs(*st), "corrupt"};
      }
      return err;
    }
    // Data goes to disk before the rename, so that a crash cannot leave the final name on
    // unwritten contents. release gives up ownership first, so the descriptor is not closed twice.
    if (::fsync(dst.get()) != 0 || ::close(dst.release()) != 0) return fail("store.io", "flush");
    std::lock_guard g(mu_);
    return publishModelLocked(jobCtx, part, m);
  }();
  {
    std::lock_guard g(mu_);
    if (!filesClosed_) {
      // After a successful rename there is normally nothing to remove, so the result does not
      // matter.
      auto rm = files_.remove(part);
      (void)rm;
    }
    importing_.erase(m.ID);
    auto it = jobs_.find(jobId);
    if (it != jobs_.end()) {
      Install& j = it->second;
      // An empty cancel context marks the job as finished: from now on it can be evicted or
      // dismissed.
      j.cancel.reset();
      // Any failure after a cancellation counts as cancelled, whatever error it caused. A
      // cancellation that comes after publishing changes nothing: the job is done.
      if (outcome && jobCtx.done()) {
        outcome = fail("asr.cancelled", "cancelled");
        j.job.State = "cancelled";
        j.job.Error.clear();
      } else if (outcome) {
        j.job.State = "failed";
        j.job.Error = opts_.errorText ? opts_.errorText(outcome) : outcome.text();
      } else {
        j.job.State = "done";
        j.job.Stage = "ready";
        j.job.Progress = 1;
      }
      noticeLocked(j);
    }
  }
  if (outcome) return outcome;
  return m.ID;
}

std::vector<InstallJob> ModelStore::snapshots() {
  std::lock_guard g(mu_);
  std::vector<InstallJob> out;
  for (const auto& [id, j] : jobs_) out.push_back(j.job);
  return out;
}

// Hands out each recorded change once and clears it, so two callers would each see only some of
// them; snapshots gives the full table.
std::vector<InstallJob> ModelStore::updates() {
  std::lock_guard g(mu_);
  std::vector<InstallJob> out;
  for (auto& [id, j] : dirty_) out.push_back(std::move(j));
  dirty_.clear();
  return out;
}

bool ModelStore::hasJob(const std::string& id) {
  std::lock_guard g(mu_);
  return jobs_.count(id) > 0;
}

// Only asks for the stop: the job stays "running" until the importing thread notices at its next
// chunk and records the end.
dovira::Error ModelStore::cancelJob(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || !it->second.cancel || it->second.job.State != "running") return fail("invalid.argument", "job");
  it->second.cancel->cancel();
  return {};
}

// An unknown job is a success, so dismissing twice does no harm. Running and successful jobs are
// refused.
dovira::Error ModelStore::dismissJob(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {};
  const Install& j = it->second;
  if (j.cancel || (j.job.State != "failed" && j.job.State != "cancelled")) return fail("invalid.argument", "job");
  if (!safeDirectory()) return fail("store.io", "unsafe");
  if (dovira::Error e = files_.remove(".import-" + id.substr(6) + ".part")) {
    const auto* pe = as<fs::PathError>(e);
    // The import normally removed its part file itself, so ENOENT is the usual case. On another
    // error the job stays in the table and can be dismissed again.
    if (!pe || pe->errnum != ENOENT) return fail("store.io", "part");
  }
  dirty_.erase(id);
  jobs_.erase(it);
  return {};
}

}  // namespace dovira::asr
