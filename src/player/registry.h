// The media registry: hands out opaque "dovira://video/<id>" and "dovira://thumb/<id>" URLs for
// files below the cache root and answers the page's requests for them. Only regular files
// reached through the rooted handle are served, a bounded number of URLs is live at a time, and
// every request re-checks with the asset check (the learning database) that the URL still
// belongs to a ready source with that very file.
//
// The files may lie on a drive that stops answering (a USB disk, a network share): every open,
// stat and read of one goes through the bounded drive calls (base/drive.h) and none is made
// under the lock, so a file whose drive hangs holds up neither another file's registration nor
// another request. A hung call is left behind; while it is, later calls of the same file fail at
// once, so repeated listings do not pile up waits.
//
// Thread-safe: registration and invalidation take the lock exclusively, a request's lookup
// shares it; the drive calls, the asset check and the transfer run without it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/drive.h"
#include "base/fs.h"
#include "base/result.h"
#include "platform/bridge/scheme.h"

namespace dovira::player {

inline constexpr int kDefaultRegistryLimit = 16;
// Thumbnail URLs are bounded apart from video URLs: the library lists one per source, and a
// library larger than the video bound must not find its newest thumbnails already evicted.
inline constexpr size_t kThumbLimit = 4096;

// (source id, kind, path) → whether the registration is still valid.
using AssetCheck = std::function<bool(const std::string&, const std::string&, const std::string&)>;

class Registry {
 public:
  // "invalid.argument", "registry_config" when the root is not absolute or the limit is outside
  // 1 to 4,096; "store.io", "cache_root" when the root cannot be opened.
  static Result<std::unique_ptr<Registry>> NewRegistry(const std::string& root, int limit);

  void setValid(AssetCheck valid);

  // The path relative to the root, when it stays lexically inside it ("store.io",
  // "cache_boundary" otherwise). A path stored under an earlier place of the root counts as
  // the same place under the root when the entry is there (fs::relocated).
  Result<std::string> relative(const std::string& path) const;
  // An open regular file below the root: "store.io", "cache_boundary" / "cache_file"; the
  // drive's `drive::NotAnswering` (naming the file) when its open or stat is not answered within
  // `drive::Bound()`, or at once while an earlier call of the file is still hung.
  Result<fs::UniqueFd> open(const std::string& path) const;
  // The root as named, and its rooted handle (opened by its first use once its drive answers),
  // for other files beside the media (the import manifest).
  const std::string& rootPath() const { return dir_; }
  Result<std::shared_ptr<const fs::Dir>> rootDir(const Context& ctx, std::chrono::steady_clock::time_point deadline) const;
  Result<std::shared_ptr<const fs::Dir>> rootDir(const Context& ctx) const {
    return rootDir(ctx, std::chrono::steady_clock::now() + drive::Bound());
  }

  // The URL of the file; the same one while its registration lives. A file whose drive does not
  // answer is still registered (after at most the bound): its URL then fails to load, and the
  // page shows what it shows for a picture or video that does not load, while a missing or empty
  // file gets no URL at all. A caller that registers many files at once (a listing) gives the one
  // `deadline` that all of its looks share; otherwise the look waits at most the bound.
  Result<std::string> Register(const std::string& source, const std::string& kind, const std::string& path,
                               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Drops the source's registrations of `kind` (every kind when empty).
  void InvalidateAsset(const std::string& source, const std::string& kind);
  void Invalidate(const std::string& source) { InvalidateAsset(source, ""); }
  void resetVideos();
  dovira::Error Close();

  // Answers one request of the "dovira" scheme; failures are only statuses (404, 405). A file
  // whose drive does not answer within the bound is "not found"; a read of the body that it does
  // not answer within the bound ends the body with an error, which ends the connection.
  platform::SchemeResponse ServeHTTP(const platform::SchemeRequest& req);

  size_t size() const;

 private:
  struct registration {
    std::string id, source, kind, path;
  };
  Registry(std::string dir, int limit);
  struct Opened {
    fs::UniqueFd fd;
    struct stat st;
  };
  // Opens a regular file below the root, without the lock: the open and the stat are one call of
  // the drive, waited for until `deadline`.
  static Result<Opened> openBelow(const Context& ctx, const fs::Dir& root, const std::string& rel,
                                  std::chrono::steady_clock::time_point deadline);
  // `relative`, whose look at the drive (a path stored under an earlier place) ends by `deadline`.
  Result<std::string> relative(const std::string& path, std::chrono::steady_clock::time_point deadline) const;

  // Ends the drive calls' waits when the registry closes.
  Context ctx_ = Context::background().withCancel();
  mutable std::shared_mutex mu_;
  // Shared with the calls under way, which may outlive a Close.
  std::shared_ptr<const drive::Folder> root_;
  std::string dir_;
  size_t limit_;
  std::deque<registration> videos_;  // oldest first
  std::deque<registration> thumbs_;  // least recently registered first
  bool closed_ = false;
  AssetCheck valid_;
};

// The image type of a thumbnail's first bytes by the WHATWG image signatures, limited to the
// four types the page shows ("image/jpeg", "image/png", "image/gif", "image/webp"); empty for
// anything else.
std::string sniffImage(std::string_view head);

}  // namespace dovira::player
