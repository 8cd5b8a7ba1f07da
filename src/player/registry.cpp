#include "player/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/drive.h"
#include "player/errors.h"

namespace dovira::player {
namespace {

dovira::Error fail(const char* code, const char* reason) { return makeError<Error>(code, reason); }

platform::SchemeResponse notFound() { return platform::textResponse(404, "404 page not found\n"); }

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Fills `buf` from `off` up to `n` bytes or the end of the file, each read bounded by the drive.
Result<size_t> readFully(const Context& ctx, int fd, char* buf, size_t n, uint64_t off, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    DV_ASSIGN_OR_RETURN(size_t r, drive::Pread(ctx, fd, buf + got, n - got, static_cast<off_t>(off + got), path));
    if (r == 0) break;
    got += r;
  }
  return got;
}

int errnumOf(const dovira::Error& e) {
  const auto* pe = as<fs::PathError>(e);
  return pe ? pe->errnum : 0;
}

// Where `path`, stored while the root lay elsewhere, lies under `dir` now, by its names alone (the
// place fs::relocated then looks for): what a drive that does not answer that look is named by, so
// the user looks where the file is, not where it was. `path` itself when no such place follows.
std::string placeNow(const std::string& dir, const std::string& path) {
  const std::string name = std::filesystem::path(dir).filename().string();
  const std::filesystem::path clean = std::filesystem::path(path).lexically_normal();
  std::vector<std::string> parts;
  for (const auto& p : clean) {
    if (p != "/" && !p.empty()) parts.push_back(p.string());
  }
  for (size_t k = parts.size(); k-- > 0;) {
    if (parts[k] != name || k + 1 == parts.size()) continue;
    std::string out = dir;
    for (size_t i = k + 1; i < parts.size(); ++i) out += "/" + parts[i];
    return out;
  }
  return path;
}

}  // namespace

std::string sniffImage(std::string_view h) {
  auto starts = [&](std::string_view sig) { return h.substr(0, sig.size()) == sig; };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (h.size() >= 14 && starts("RIFF") && h.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

Registry::Registry(std::string dir, int limit)
    : root_(std::make_shared<const drive::Folder>(dir)), dir_(std::move(dir)), limit_(static_cast<size_t>(limit)) {}

Result<std::unique_ptr<Registry>> Registry::NewRegistry(const std::string& root, int limit) {
  if (root.empty() || root[0] != '/' || limit < 1 || limit > 4096) return fail("invalid.argument", "registry_config");
  std::string dir = std::filesystem::path(root).lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The root itself may be a drive that does not answer (the ingest folder on a network share):
  // the registry opens without it, and the root is opened by its first use once it answers.
  std::unique_ptr<Registry> r(new Registry(dir, limit));
  auto d = r->root_->Get(Context::background());
  if (!d && !drive::notAnswering(d.error())) return fail("store.io", "cache_root");
  return r;
}

void Registry::setValid(AssetCheck valid) {
  std::unique_lock lock(mu_);
  valid_ = std::move(valid);
}

Result<std::string> Registry::relative(const std::string& path) const {
  return relative(path, std::chrono::steady_clock::now() + drive::Bound());
}

Result<std::string> Registry::relative(const std::string& path, std::chrono::steady_clock::time_point deadline) const {
  if (path.find('\0') != std::string::npos || path.empty() || path[0] != '/') {
    return fail("store.io", "cache_boundary");
  }
  // A source stored before the data folder was copied or moved names its old place; finding it
  // under the root looks at the drive.
  std::string here = path;
  const std::string clean = std::filesystem::path(path).lexically_normal().string();
  if (clean != dir_ && !clean.starts_with(dir_ == "/" ? dir_ : dir_ + "/")) {
    auto moved = drive::Start(placeNow(dir_, path), [dir = dir_, path] { return Result<std::string>(fs::relocated(dir, path)); })
                     .Wait(ctx_, deadline);
    if (!moved) return moved.error();
    here = *moved;
  }
  std::filesystem::path rel = std::filesystem::path(here).lexically_normal().lexically_relative(dir_);
  std::string r = rel.string();
  if (r.empty() || r == "." || rel.is_absolute() || *rel.begin() == ".." || r.find(':') != std::string::npos) {
    return fail("store.io", "cache_boundary");
  }
  return r;
}

Result<std::shared_ptr<const fs::Dir>> Registry::rootDir(const Context& ctx,
                                                        std::chrono::steady_clock::time_point deadline) const {
  std::shared_ptr<const drive::Folder> root;
  {
    std::shared_lock lock(mu_);
    if (closed_) return fail("invalid.argument", "closed");
    root = root_;
  }
  return root->Get(ctx, deadline);
}

Result<Registry::Opened> Registry::openBelow(const Context& ctx, const fs::Dir& root, const std::string& rel,
                                             std::chrono::steady_clock::time_point deadline) {
  const std::string path = root.path() + "/" + rel;
  // The folder's handle is the caller's: the call works on a duplicate that it owns. The open and
  // the stat are one call, so that a file costs its caller one wait, not one for each.
  DV_ASSIGN_OR_RETURN(fs::Dir d, root.duplicate());
  auto held = std::make_shared<fs::Dir>(std::move(d));
  auto f = drive::Start(path, [held, rel, path]() -> Result<Opened> {
             // O_NONBLOCK so that a FIFO planted under the root cannot hang the open.
             auto fd = held->openFile(rel, O_RDONLY | O_NONBLOCK);
             if (!fd) return fd.error();
             struct stat st {};
             if (::fstat(fd->get(), &st) != 0) return fs::pathError("fstat", path, errno);
             return Opened{std::move(*fd), st};
           }).Wait(ctx, deadline);
  if (!f) {
    // A file that is gone, that the drive fails to read or that its permissions keep from us is
    // named where it is now: the user has to bring it back, see to the drive, or to the file.
    if (drive::notAnswering(f.error())) return f.error();
    const int errnum = errnumOf(f.error());
    if (errnum == ENOENT || errnum == ENOTDIR) return makeError<MediaFileError>(MediaFileError::Kind::Missing, path);
    if (errnum == EIO) return makeError<MediaFileError>(MediaFileError::Kind::Unreadable, path);
    if (errnum == EACCES || errnum == EPERM) return makeError<MediaFileError>(MediaFileError::Kind::Denied, path);
    return fail("store.io", "cache_file");
  }
  if (!S_ISREG(f->st.st_mode)) return fail("store.io", "cache_file");
  return std::move(*f);
}

Result<fs::UniqueFd> Registry::open(const std::string& path) const {
  DV_ASSIGN_OR_RETURN(std::string rel, relative(path));
  const auto until = std::chrono::steady_clock::now() + drive::Bound();
  auto root = rootDir(ctx_, until);
  if (!root) return drive::notAnswering(root.error()) ? root.error() : fail("store.io", "cache_file");
  DV_ASSIGN_OR_RETURN(Opened f, openBelow(ctx_, **root, rel, until));
  return std::move(f.fd);
}

Result<std::string> Registry::Register(const std::string& source, const std::string& kind, const std::string& path,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto until = deadline.value_or(std::chrono::steady_clock::now() + drive::Bound());
  {
    std::shared_lock lock(mu_);
    if (closed_) return fail("invalid.argument", "closed");
  }
  if (source.empty() || (kind != "video" && kind != "thumb")) return fail("invalid.argument", "asset");
  // The check looks at the drive: without the lock, so that a file whose drive hangs holds up no
  // other registration or request. A file whose drive does not answer is registered all the
  // same: its URL fails to load, as a broken picture does, and the listing that asked goes on.
  auto rel = relative(path, until);
  if (!rel && !drive::notAnswering(rel.error())) return rel.error();
  if (rel) {
    auto root = rootDir(ctx_, until);
    if (!root && !drive::notAnswering(root.error())) return root.error();
    auto f = root ? openBelow(ctx_, **root, *rel, until) : Result<Opened>(root.error());
    if (!f && !drive::notAnswering(f.error())) return fail("store.io", "cache_file");
    if (f && f->st.st_size == 0) return fail("store.io", "cache_file");
  }

  std::unique_lock lock(mu_);
  if (closed_) return fail("invalid.argument", "closed");
  auto& list = kind == "video" ? videos_ : thumbs_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->source == source && it->path == path) {
      std::string url = "dovira://" + kind + "/" + it->id;
      if (kind == "thumb") {
        // The thumbnail the page asked for last goes last.
        registration r = std::move(*it);
        list.erase(it);
        list.push_back(std::move(r));
      }
      return url;
    }
  }
  unsigned char random[16];
  if (randomBytes(random, sizeof random)) return fail("store.io", "random_id");
  std::string id = hexLower(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  const size_t bound = kind == "video" ? limit_ : kThumbLimit;
  while (list.size() >= bound) list.pop_front();
  list.push_back({id, source, kind, path});
  return "dovira://" + kind + "/" + id;
}

void Registry::InvalidateAsset(const std::string& source, const std::string& kind) {
  std::unique_lock lock(mu_);
  for (auto* list : {&videos_, &thumbs_}) {
    std::erase_if(*list, [&](const registration& r) { return r.source == source && (kind.empty() || r.kind == kind); });
  }
}

void Registry::resetVideos() {
  std::unique_lock lock(mu_);
  videos_.clear();
}

size_t Registry::size() const {
  std::shared_lock lock(mu_);
  return videos_.size() + thumbs_.size();
}

dovira::Error Registry::Close() {
  // Requests and registrations waiting on the drive stop waiting.
  ctx_.cancel();
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  videos_.clear();
  thumbs_.clear();
  // Closing the descriptor cannot fail in a way the caller could act on; a call under way keeps
  // its own handle.
  root_.reset();
  return {};
}

platform::SchemeResponse Registry::ServeHTTP(const platform::SchemeRequest& req) {
  const std::string& raw = req.path;
  if (raw.find('%') != std::string::npos || raw.find('\\') != std::string::npos ||
      raw.find('\0') != std::string::npos || !req.query.empty()) {
    return notFound();
  }
  // "video/<id>" (the host form) and "/video/<id>" (the path form) are both understood.
  std::string path = raw.empty() || raw[0] != '/' ? "/" + raw : raw;
  size_t a = path.find('/', 1);
  if (a == std::string::npos) return notFound();
  std::string kind = path.substr(1, a - 1);
  std::string id = path.substr(a + 1);
  if ((kind != "video" && kind != "thumb") || id.size() != 32 || !isHex(id)) return notFound();

  registration reg;
  AssetCheck valid;
  {
    std::shared_lock lock(mu_);
    if (closed_) return notFound();
    const auto& list = kind == "video" ? videos_ : thumbs_;
    const registration* found = nullptr;
    for (const auto& r : list) {
      if (r.id == id && r.kind == kind) found = &r;
    }
    if (!found) return notFound();
    reg = *found;
    valid = valid_;
  }
  // The drive is asked without the lock: a request for a file whose drive hangs waits at most
  // the bound and holds up no other request.
  const auto until = std::chrono::steady_clock::now() + drive::Bound();
  auto rel = relative(reg.path, until);
  if (!rel) return notFound();
  auto root = rootDir(ctx_, until);
  if (!root) return notFound();
  auto f = openBelow(ctx_, **root, *rel, until);
  if (!f) return notFound();
  fs::UniqueFd file = std::move(f->fd);
  const struct stat st = f->st;
  const std::string name = (*root)->path() + "/" + *rel;
  if (!valid || !valid(reg.source, reg.kind, reg.path)) {
    InvalidateAsset(reg.source, reg.kind);
    return notFound();
  }
  if (req.method != "GET" && req.method != "HEAD") {
    platform::SchemeResponse r;
    r.status = 405;
    r.headers.push_back({"Allow", "GET, HEAD"});
    r.contentLength = 0;
    return r;
  }
  if (st.st_size <= 0) return notFound();
  std::string type = "video/mp4";
  if (kind == "thumb") {
    char head[512];
    auto n = readFully(ctx_, file.get(), head, sizeof head, 0, name);
    if (!n) return notFound();
    type = sniffImage(std::string_view(head, *n));
    if (type.empty()) return notFound();
  }
  auto shared = std::make_shared<fs::UniqueFd>(std::move(file));
  platform::Content content;
  content.size = static_cast<uint64_t>(st.st_size);
  content.modifiedUnixMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  content.contentType = type;
  // The descriptor lives as long as the body reader, so it is closed when the answer is done. A
  // read that the drive does not answer within the bound fails the body: the server then ends the
  // connection instead of holding it (and its thread) for a read that may never return.
  content.readAt = [shared, ctx = ctx_, name](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
    auto n = readFully(ctx, shared->get(), buf, cap, off, name);
    if (!n) return wrap(n.error(), "media: read failed");
    return *n;
  };
  platform::SchemeResponse r = platform::serveContent(req, std::move(content));
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  return r;
}

}  // namespace dovira::player
