/*
 * Keeps window geometry as one JSON object with an entry per window key. Loading and saving both
 * start from readState, which turns a missing or damaged file into an empty object, so a load
 * finds nothing and a save starts afresh. A save changes one entry, writes the whole object to a
 * temporary file and renames that over the real one.
 */
#include "platform/window/geometry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace dovira::platform {
namespace {

constexpr int kMaxSide = 100000;

std::string statePath(const std::string& dataDir) { return dataDir + "/" + kWindowStateFile; }

nlohmann::json readState(const std::string& dataDir) {
  std::ifstream in(statePath(dataDir), std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, a parse failure gives a discarded value, which is no object.
  auto v = nlohmann::json::parse(text, nullptr, false);
  return v.is_object() ? v : nlohmann::json::object();
}

Error writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked; the loop goes on from off.
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return newError(std::string("window state: write: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::optional<WindowGeometry> loadGeometry(const std::string& dataDir, const std::string& key, int minWidth,
                                           int minHeight) {
  nlohmann::json all = readState(dataDir);
  auto it = all.find(key);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const auto& o = *it;
  auto num = [&](const char* k) -> std::optional<int> {
    auto f = o.find(k);
    if (f == o.end() || !f->is_number_integer()) return std::nullopt;
    auto v = f->get<int64_t>();
    // Checked in 64 bits, before narrowing to int: 100000 passes, 100001 does not.
    if (v < -kMaxSide || v > kMaxSide) return std::nullopt;
    return static_cast<int>(v);
  };
  auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
  if (!x || !y || !w || !h || *w < minWidth || *h < minHeight) return std::nullopt;
  WindowGeometry g{*x, *y, *w, *h, false};
  // Unlike the four numbers, this one is optional: missing or not a boolean, it stays false.
  if (auto m = o.find("maximized"); m != o.end() && m->is_boolean()) g.maximized = m->get<bool>();
  return g;
}

Error saveGeometry(const std::string& dataDir, const std::string& key, const WindowGeometry& g) {
  nlohmann::json all = readState(dataDir);
  all[key] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
  std::string text = all.dump();
  std::string tmp = statePath(dataDir) + ".tmp";
  // O_TRUNC clears what an interrupted save left behind; O_NOFOLLOW makes the open fail if the
  // name is a symbolic link.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return newError("window state: " + tmp + ": " + std::strerror(errno));
  Error err = writeAll(fd, text);
  // Flushed before the rename, so that the real name does not come to stand for data not yet on
  // disk.
  if (!err && fsync(fd) != 0) err = newError(std::string("window state: fsync: ") + std::strerror(errno));
  close(fd);
  if (!err && rename(tmp.c_str(), statePath(dataDir).c_str()) != 0) {
    err = newError(std::string("window state: rename: ") + std::strerror(errno));
  }
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace dovira::platform
