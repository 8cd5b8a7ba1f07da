#include "player/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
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

ssize_t preadAll(int fd, char* buf, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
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

Registry::Registry(fs::Dir root, std::string dir, int limit)
    : root_(std::make_unique<fs::Dir>(std::move(root))), dir_(std::move(dir)), limit_(static_cast<size_t>(limit)) {}

Result<std::unique_ptr<Registry>> Registry::NewRegistry(const std::string& root, int limit) {
  if (root.empty() || root[0] != '/' || limit < 1 || limit > 4096) return fail("invalid.argument", "registry_config");
  std::string dir = std::filesystem::path(root).lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto d = fs::Dir::open(dir);
  if (!d) return fail("store.io", "cache_root");
  return std::unique_ptr<Registry>(new Registry(std::move(*d), dir, limit));
}

void Registry::setValid(AssetCheck valid) {
  std::unique_lock lock(mu_);
  valid_ = std::move(valid);
}

Result<std::string> Registry::relative(const std::string& path) const {
  if (path.find('\0') != std::string::npos || path.empty() || path[0] != '/') {
    return fail("store.io", "cache_boundary");
  }
  // A source stored before the data folder was copied or moved names its old place.
  std::filesystem::path rel = std::filesystem::path(fs::relocated(dir_, path)).lexically_normal().lexically_relative(dir_);
  std::string r = rel.string();
  if (r.empty() || r == "." || rel.is_absolute() || *rel.begin() == ".." || r.find(':') != std::string::npos) {
    return fail("store.io", "cache_boundary");
  }
  return r;
}

Result<fs::UniqueFd> Registry::open(const std::string& path) const {
  DV_ASSIGN_OR_RETURN(std::string rel, relative(path));
  if (!root_) return fail("store.io", "cache_file");
  // O_NONBLOCK so that a FIFO planted under the root cannot hang the open.
  auto fd = root_->openFile(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail("store.io", "cache_file");
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("store.io", "cache_file");
  return std::move(*fd);
}

Result<std::string> Registry::Register(const std::string& source, const std::string& kind, const std::string& path) {
  std::unique_lock lock(mu_);
  if (closed_) return fail("invalid.argument", "closed");
  if (source.empty() || (kind != "video" && kind != "thumb")) return fail("invalid.argument", "asset");
  {
    DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, open(path));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || st.st_size == 0) return fail("store.io", "cache_file");
  }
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
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  videos_.clear();
  thumbs_.clear();
  // Closing the descriptor cannot fail in a way the caller could act on.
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
  fs::UniqueFd file;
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
    auto f = open(reg.path);
    if (!f) return notFound();
    file = std::move(*f);
    valid = valid_;
  }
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
  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || st.st_size <= 0) return notFound();
  std::string type = "video/mp4";
  if (kind == "thumb") {
    char head[512];
    ssize_t n = preadAll(file.get(), head, sizeof head, 0);
    if (n < 0) return notFound();
    type = sniffImage(std::string_view(head, static_cast<size_t>(n)));
    if (type.empty()) return notFound();
  }
  auto shared = std::make_shared<fs::UniqueFd>(std::move(file));
  platform::Content content;
  content.size = static_cast<uint64_t>(st.st_size);
  content.modifiedUnixMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  content.contentType = type;
  // The descriptor lives as long as the body reader, so it is closed when the answer is done.
  content.readAt = [shared](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
    ssize_t n = preadAll(shared->get(), buf, cap, static_cast<off_t>(off));
    if (n < 0) return newError("media: read failed");
    return static_cast<size_t>(n);
  };
  platform::SchemeResponse r = platform::serveContent(req, std::move(content));
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  return r;
}

}  // namespace dovira::player
