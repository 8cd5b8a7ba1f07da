/*
 * Reads the page files linked into the executable and looks them up by path. The blob is checked
 * and split into records whose views point at the original bytes, so no file content is copied.
 * The records are then sorted by path, and the lookup depends on that order for its binary search.
 * The linked blob is parsed on first use and kept for the life of the process, while other blobs
 * can be parsed on their own.
 */
#include "platform/page/page_files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// Declared as arrays, so each name is itself an address in the linked data; the distance between
// the two is the blob's size.
extern "C" const char dv_page_blob[];
extern "C" const char dv_page_blob_end[];

namespace dovira::platform {
namespace {

// Takes sizeof(T) little-endian bytes off the front of `in`. When too few are left it returns
// false and changes neither argument. T should be unsigned.
template <class T>
bool readLE(std::string_view& in, T& out) {
  if (in.size() < sizeof(T)) return false;
  out = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Going through unsigned char keeps a byte such as 0xff at 255 where plain char is signed.
    out |= static_cast<T>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  in.remove_prefix(sizeof(T));
  return true;
}

// Accepts only paths whose "/"-separated parts are all real names: "assets/x.js" passes, while
// "a//b" fails on its empty middle part and "a/../b" on "..".
bool safeRelativePath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // After the last part this is size + 1, which ends the loop.
    start = end + 1;
  }
  return p.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::vector<EmbeddedFile>> parseFileBlob(std::string_view blob) {
  if (blob.substr(0, kFileBlobMagic.size()) != kFileBlobMagic) {
    return newError("page files: not a file blob");
  }
  blob.remove_prefix(kFileBlobMagic.size());
  std::vector<EmbeddedFile> files;
  while (!blob.empty()) {
    uint32_t pathLen = 0;
    uint64_t dataLen = 0;
    // readLE has already removed the length field when the second test runs, so blob.size() counts
    // only the bytes after it. The length must be checked before substr, which would quietly
    // shorten the view.
    if (!readLE(blob, pathLen) || blob.size() < pathLen) {
      return newError("page files: truncated path");
    }
    std::string_view path = blob.substr(0, pathLen);
    blob.remove_prefix(pathLen);
    if (!safeRelativePath(path)) return newError("page files: bad path \"" + std::string(path) + "\"");
    if (!readLE(blob, dataLen) || blob.size() < dataLen) {
      return newError("page files: truncated data of \"" + std::string(path) + "\"");
    }
    // Both views point into the caller's blob, which must outlive the returned list.
    files.push_back({path, blob.substr(0, dataLen)});
    blob.remove_prefix(dataLen);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // Sorting has put equal paths side by side, so comparing neighbours finds every duplicate.
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].path == files[i - 1].path) {
      return newError("page files: duplicate path \"" + std::string(files[i].path) + "\"");
    }
  }
  return files;
}

std::span<const EmbeddedFile> pageFiles() {
  // Initialised once even when several threads call first, and never changed afterwards, so the
  // returned span stays valid.
  static const std::vector<EmbeddedFile> files = [] {
    auto r = parseFileBlob(std::string_view(dv_page_blob, static_cast<size_t>(dv_page_blob_end - dv_page_blob)));
    // The blob is made by our own build step; a bad one is a build fault, not a run-time case.
    return r ? *r : std::vector<EmbeddedFile>{};
  }();
  return files;
}

const EmbeddedFile* findPageFile(std::string_view path) {
  auto files = pageFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the one asked for, which may be a different
  // file or the end.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view contentTypeFor(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  // Compares the end of the path, dot included and case-sensitively. "x.mjs" does not match ".js",
  // because its last three characters are "mjs".
  for (const auto& e : kTypes) {
    if (path.size() >= e.ext.size() && path.substr(path.size() - e.ext.size()) == e.ext) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace dovira::platform
