// Resumable model downloads: one at a time, through a part file in the model folder whose
// length is the resume point, verified as a whole before it is moved into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "asr/models.h"
#include "base/crypto.h"
#include "base/id.h"
#include "base/json.h"
#include "http/http.h"

namespace dovira::asr {

namespace {

// Upper bound for the Size of a catalogue row: 2^53 - 1, up to which a double holds every whole
// number exactly.
constexpr int64_t kMaxSafeInteger = 9007199254740991;
// Bytes that must arrive between two progress reports; the last byte is reported whatever the
// step.
constexpr int64_t kChunk = 131072;

dovira::Error fail(std::string code, std::string reason) {
  return makeError<asr::Error>(std::move(code), std::move(reason));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty string passes, so callers check the length as well.
bool isHex(std::string_view s, bool lowerOnly) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
  });
}

// `host` must already be lower case, as only the domain is folded here. The added dot keeps the
// match on whole labels: "cdn.models.test" is under "models.test", "xmodels.test" is not. An empty
// domain matches nothing.
bool underDomain(const std::string& host, const std::string& domain) {
  if (domain.empty()) return false;
  const std::string d = lower(domain);
  return host == d || (host.size() > d.size() && host.ends_with("." + d));
}

// Gives "" both for no error and for an error without an asr::Error in it.
std::string codeOf(const dovira::Error& e) {
  const auto* a = as<asr::Error>(e);
  return a ? a->Code : "";
}

}  // namespace

// The name is a digest over the whole row, so a changed URL, size or checksum leads to another
// part file and bytes of the former row are not resumed.
std::string downloadPartName(const Model& m) {
  json::Value a = json::Value::array();
  a.push_back(m.ID);
  a.push_back(m.Filename);
  a.push_back(m.Size);
  a.push_back(m.SHA256);
  a.push_back(m.URL);
  auto text = json::write(a);
  return ".download-" + sha256Hex(text ? *text : std::string()) + ".part";
}

bool allowedModelHost(const http::Url& u, const ModelHost& h) {
  if (u.scheme != "https" || u.hasUserInfo) return false;
  if (u.target.find('#') != std::string::npos) return false;
  if (u.portGiven && u.port != 443) return false;
  const std::string host = lower(u.host);
  return underDomain(host, h.MainDomain) || underDomain(host, h.AliasDomain);
}

// Stricter than allowedModelHost: the URL must have one exact shape on the main domain, without a
// query, and its last segment must be the row's file name.
bool ModelStore::validModelDownload(const Model& m) const {
  if (m.SHA256.size() != 64 || !isHex(m.SHA256, false) || m.Size < 1 || m.Size > kMaxSafeInteger) return false;
  auto u = http::ParseUrl(m.URL);
  // allowedModelHost also lets subdomains and the alias through; the last comparison narrows this
  // to the main domain itself.
  if (!u || !allowedModelHost(*u, host_) || host_.MainDomain.empty() || lower(u->host) != lower(host_.MainDomain)) return false;
  const std::string& path = u->target;
  if (path.find('?') != std::string::npos) return false;
  // '%' is not in the set, so an encoded slash or dot cannot hide in a segment.
  if (!std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '/';
      })) {
    return false;
  }
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> segs;
  // Starts behind the leading slash. "/owner/whisper.cpp/resolve/<revision>/ggml-a.bin" gives five
  // segments; a doubled or trailing slash adds an empty one and fails the count below.
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    segs.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (segs.size() != 5 || host_.Owner.empty() || segs[0] != host_.Owner || segs[1] != "whisper.cpp" ||
      segs[2] != "resolve" || segs[3].size() != 40 || !isHex(segs[3], true) || segs[4] != m.Filename) {
    return false;
  }
  const std::string& f = m.Filename;
  return !f.empty() && f.find('/') == std::string::npos && f.find('\\') == std::string::npos &&
         f.find('\0') == std::string::npos && f != "." && f != ".." && f.ends_with(".bin");
}

// Holds mu_ from the first check to the registration, so two callers cannot both start a download.
// The returned record is a snapshot; later changes come through downloadUpdates.
Result<DownloadProgress> ModelStore::startDownload(const Context& runtime, const std::string& id) {
  std::lock_guard g(mu_);
  const Model* mp = row(id);
  if (!mp || !validModelDownload(*mp)) return fail("invalid.argument", "model");
  const Model m = *mp;
  if (closed_ || runtime.done()) return fail("internal", "closed");
  // A set `cancel` marks a running download, and a repeated start returns its record. This must
  // come before the busy check, which would refuse the model because of its own download.
  if (auto it = downloads_.find(id); it != downloads_.end() && it->second.cancel) return it->second.progress;
  if (!safeDirectory()) return fail("store.io", "unsafe");
  if (stateLocked(m).state == "verified") {
    // An earlier "done" record is returned again, so repeated calls see the same ID. Otherwise a
    // finished record is made up, without any request.
    if (auto it = downloads_.find(id); it != downloads_.end() && it->second.progress.State == "done") {
      return it->second.progress;
    }
    auto nid = newID(*clock_);
    if (!nid) return nid.error();
    Download d;
    d.progress = DownloadProgress{*nid, id, m.Size, m.Size, "done", ""};
    downloads_[id] = d;
    downloadDirty_[id] = d.progress;
    signal();
    return d.progress;
  }
  if (!downloadActive_.empty() || importing_.count(id) || leases_.count(id)) return fail("asr.model_in_use", "busy");
  auto nid = newID(*clock_);
  if (!nid) return nid.error();
  // The two hours cover receiving and verifying together.
  Context task = runtime.withTimeout(std::chrono::hours(2)).withCancel();
  Download d;
  d.progress = DownloadProgress{*nid, id, 0, m.Size, "queued", ""};
  d.cancel = task;
  downloads_[id] = d;
  downloadActive_ = id;
  // Keeps the model marked as busy until runDownload erases the mark.
  importing_.insert(id);
  downloadDirty_[id] = d.progress;
  signal();
  downloadTasks_.emplace_back([this, task, m] { runDownload(task, m); });
  return d.progress;
}

// Only asks the task to stop: the record turns "cancelled" once runDownload ends. A known model
// with no running download is a success without effect.
dovira::Error ModelStore::cancelDownload(const std::string& id) {
  std::lock_guard g(mu_);
  if (!row(id)) return fail("invalid.argument", "model");
  if (auto it = downloads_.find(id); it != downloads_.end() && it->second.cancel) it->second.cancel->cancel();
  return {};
}

// Hands over the latest record of each changed model and forgets it. Steps between two calls
// overwrite each other, so a caller may miss "queued" but not the newest state.
std::vector<DownloadProgress> ModelStore::downloadUpdates() {
  std::lock_guard g(mu_);
  std::vector<DownloadProgress> out;
  for (auto& [id, p] : downloadDirty_) out.push_back(p);
  downloadDirty_.clear();
  return out;
}

void ModelStore::downloadProgress(const std::string& model, const std::string& state, int64_t bytes) {
  std::lock_guard g(mu_);
  auto it = downloads_.find(model);
  if (it == downloads_.end()) return;
  it->second.progress.State = state;
  it->second.progress.DownloadedBytes = bytes;
  downloadDirty_[model] = it->second.progress;
  signal();
}

void ModelStore::runDownload(Context ctx, Model m) {
  dovira::Error err = receiveModel(ctx, m);
  const std::string part = downloadPartName(m);
  // The part file goes after success or when its content is wrong, since resuming from wrong bytes
  // would fail again. After other errors it stays as the resume point. ENOENT is fine here: the
  // file may already be gone.
  if (!err || codeOf(err) == "asr.model_corrupt") {
    std::lock_guard g(mu_);
    if (!filesClosed_) {
      if (dovira::Error rm = files_.remove(part)) {
        const auto* pe = as<fs::PathError>(rm);
        if (!pe || pe->errnum != ENOENT) err = fail("store.io", "part");
      }
    }
  }
  // The busy marks and the record change under one lock, so a new start sees the download either
  // running or ended.
  std::lock_guard g(mu_);
  importing_.erase(m.ID);
  downloadActive_.clear();
  auto it = downloads_.find(m.ID);
  if (it == downloads_.end()) return;
  Download& d = it->second;
  d.cancel.reset();
  if (err) {
    // A cancel outranks whatever error it caused. A passed deadline is not ErrCanceled and ends as
    // "failed" below.
    if (ctx.done() && is(ctx.err(), ErrCanceled)) {
      d.progress.State = "cancelled";
      d.progress.ErrorCode.clear();
    } else {
      std::string code = codeOf(err);
      // Only two codes reach the record as they are; the rest, and whatever came after the
      // deadline, become "fetch.failed".
      if (ctx.done() || (code != "asr.model_corrupt" && code != "store.io")) code = "fetch.failed";
      d.progress.State = "failed";
      d.progress.ErrorCode = code;
    }
  } else {
    d.progress.State = "done";
    d.progress.DownloadedBytes = m.Size;
  }
  downloadDirty_[m.ID] = d.progress;
  signal();
}

// Receives into the part file, verifies it and publishes it. mu_ is held for the short file steps
// but not while receiving or verifying, so other calls are not blocked for that long.
dovira::Error ModelStore::receiveModel(const Context& ctx, const Model& m) {
  const std::string part = downloadPartName(m);
  fs::UniqueFd fd;
  {
    std::lock_guard g(mu_);
    if (filesClosed_ || !safeDirectory()) return fail("store.io", "unsafe");
    auto st = files_.stat(part);
    if (st && !S_ISREG(st->st_mode)) return fail("store.io", "part");
    if (!st) {
      const auto* pe = as<fs::PathError>(st.error());
      if (!pe || pe->errnum != ENOENT) return fail("store.io", "part");
    }
    // No O_TRUNC: the bytes of an earlier run are the resume point.
    auto f = files_.openFile(part, O_RDWR | O_CREAT, 0600);
    if (!f) return fail("store.io", "part");
    fd = std::move(*f);
  }
  DV_RETURN_IF_ERROR(transfer(ctx, fd.get(), m));
  // Closed by hand because close can report a late write error, which must stop the model from
  // being published.
  if (::close(fd.release()) != 0) return fail("store.io", "close");
  downloadProgress(m.ID, "verifying", m.Size);
  fs::UniqueFd in;
  {
    std::lock_guard g(mu_);
    if (filesClosed_) return fail("store.io", "closed");
    // A new descriptor reads from offset 0, so the bytes of earlier runs are verified too.
    auto f = files_.openFile(part, O_RDONLY);
    if (!f) return fail("store.io", "part");
    in = std::move(*f);
  }
  DV_RETURN_IF_ERROR(verifyAndCopyModel(ctx, fdReader(in.get()), nullptr, nullptr, m));
  if (::close(in.release()) != 0) return fail("store.io", "close");
  std::lock_guard g(mu_);
  return publishModelLocked(ctx, part, m);
}

// `d` is the number of good bytes in the part file throughout: first its length, then the end of
// what has arrived.
dovira::Error ModelStore::transfer(const Context& ctx, int fd, const Model& m) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("store.io", "part");
  int64_t d = st.st_size;
  // Longer than the model means it cannot be a beginning of it; the corrupt code makes runDownload
  // delete it.
  if (d < 0 || d > m.Size) return fail("asr.model_corrupt", "part_length");
  downloadProgress(m.ID, "downloading", d);
  // A complete part file needs no request, but it is flushed, as the run that wrote it may have
  // ended before its own fsync.
  if (d == m.Size) return ::fsync(fd) == 0 ? dovira::Error() : fail("store.io", "flush");

  http::Request req;
  req.method = "GET";
  req.url = m.URL;
  // Offsets and sizes count the bytes of the file itself, which a compressed body would not match.
  req.headers.push_back({"Accept-Encoding", "identity"});
  if (d > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(d) + "-"});
  bool started = false;
  int64_t reported = d;
  // The answer's head decides where the body goes; checked at its first byte (or at its end
  // when it has none).
  auto checkHead = [&](long status, const std::vector<http::Header>& headers) -> dovira::Error {
    http::Response r;
    r.status = status;
    r.headers = headers;
    const std::string enc = r.header("Content-Encoding");
    // Refused before the truncate below, so the stored bytes survive.
    if (!enc.empty() && enc != "identity") return fail("fetch.failed", "encoding");
    if (status == 200) {
      // 200 carries the whole file even if a range was asked for, so the stored bytes are dropped
      // and counting starts at 0.
      if (::ftruncate(fd, 0) != 0) return fail("store.io", "truncate");
      d = 0;
    } else if (status == 206) {
      // With 1000 of 300000 bytes stored this is "bytes 1000-299999/300000".
      const std::string want =
          "bytes " + std::to_string(d) + "-" + std::to_string(m.Size - 1) + "/" + std::to_string(m.Size);
      if (r.header("Content-Range") != want) return fail("fetch.failed", "range");
    } else {
      return fail("fetch.failed", "status");
    }
    const std::string len = r.header("Content-Length");
    // The length covers only what is left, 299000 in that example. A chunked answer has none, and
    // the count in the sink has to do.
    if (!len.empty() && len != std::to_string(m.Size - d)) return fail("asr.model_corrupt", "length");
    if (::lseek(fd, d, SEEK_SET) != d) return fail("store.io", "seek");
    downloadProgress(m.ID, "downloading", d);
    reported = d;
    started = true;
    return {};
  };
  http::BodySink sink = [&](long status, const std::vector<http::Header>& headers, std::string_view chunk) -> dovira::Error {
    if (!started) DV_RETURN_IF_ERROR(checkHead(status, headers));
    if (ctx.done()) return fail("asr.cancelled", "cancelled");
    d += static_cast<int64_t>(chunk.size());
    // Checked before the write, so the file does not grow past the model's size.
    if (d > m.Size) return fail("asr.model_corrupt", "body_length");
    if (fdWriter(fd)(chunk.data(), chunk.size())) return fail("store.io", "write");
    if (d - reported >= kChunk || d == m.Size) {
      reported = d;
      downloadProgress(m.ID, "downloading", d);
    }
    if (TEST_onChunk) TEST_onChunk(d);
    return {};
  };
  auto resp = client_->Do(ctx, req, sink);
  dovira::Error outcome;
  if (!resp) {
    // Errors returned by the sink keep their own code; other failures are sorted by the state of
    // the context.
    if (as<asr::Error>(resp.error())) {
      outcome = resp.error();
    } else if (ctx.done()) {
      outcome = is(ctx.err(), ErrDeadlineExceeded) ? fail("fetch.failed", "deadline") : fail("asr.cancelled", "cancelled");
    } else {
      outcome = fail("fetch.failed", "transfer");
    }
  } else if (!started) {
    outcome = checkHead(resp->status, resp->headers);
  }
  // An answer that ends early without a transfer error counts as corrupt, while a broken
  // connection is "fetch.failed" and keeps the part file.
  if (!outcome && d != m.Size) outcome = fail("asr.model_corrupt", "body_length");
  // Flushed after a failure too, because those bytes are what the next run resumes from.
  if (::fsync(fd) != 0) outcome = fail("store.io", "flush");
  return outcome;
}

}  // namespace dovira::asr
