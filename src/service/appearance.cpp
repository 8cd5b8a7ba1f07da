/*
 * Accepts a background value from the page, shows it in the calling window and stores it in one
 * small file. The bound call checks the shape of its arguments and hands the value to
 * `SetBackground`, which validates it, applies it and then replaces the file under the mutex.
 * `saved` reads the file back through the same validation, so damaged content gives the default.
 */
#include "service/appearance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/fs.h"
#include "service/errors.h"

namespace dovira::service {

namespace {

bool colour(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n;
  out.clear();
  // Any accepted value is far shorter; a longer file is not one.
  while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < 256) out.append(buf, static_cast<size_t>(n));
  close(fd);
  // Zero means the end of the file was reached and a negative count is a read error. Content cut
  // off at the limit still counts as read and then fails the validation by its length.
  return n == 0 || out.size() >= 256;
}

}  // namespace

bool validBackground(std::string_view v) {
  if (colour(v)) return true;
  constexpr std::string_view open = "light-dark(";
  // The only accepted length is 11 + 7 + 2 + 7 + 1 = 28, so the fixed offsets below stay inside
  // the text: first colour at 0, ", " at 7, second colour at 9.
  if (v.size() != open.size() + 7 + 2 + 7 + 1 || v.substr(0, open.size()) != open || v.back() != ')') return false;
  std::string_view inner = v.substr(open.size(), v.size() - open.size() - 1);
  return colour(inner.substr(0, 7)) && inner.substr(7, 2) == ", " && colour(inner.substr(9));
}

std::string Appearance::saved() const {
  std::string content;
  if (!readFile(file_, content) || !validBackground(content)) return std::string(kDefaultBackground);
  return content;
}

Error Appearance::SetBackground(const platform::CallContext& ctx, const std::string& value) const {
  if (!validBackground(value)) return publicError("invalid.argument");
  // The window comes first: when it refuses, the file has not been touched.
  if (ctx.window && ctx.window->setBackground(value)) return publicError("invalid.argument");
  std::lock_guard one(writeMu_);
  if (saved() == value) return {};
  // The file holds a colour, nothing private: 0644, and no flush, so it costs nothing.
  std::string tmp = file_ + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return publicError("store.io");
  bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  // `close` stands on the left so that it runs even after a failed write.
  ok = (close(fd) == 0) && ok;
  if (!ok) return publicError("store.io");
  // The rename swaps the whole file in one step, so a reader finds the old value or the new one,
  // never half of one.
  if (std::rename(tmp.c_str(), file_.c_str()) != 0) {
    unlink(tmp.c_str());
    return publicError("store.io");
  }
  return {};
}

// The handler keeps `this`, so the object has to outlive the binding.
void Appearance::bind(platform::Bridge& bridge) const {
  bridge.bind("Appearance.SetBackground",
              [this](const platform::CallContext& ctx, const json::Value& args) -> Result<json::Value> {
                if (!args.is_array() || args.empty() || !args[0].is_string()) return publicError("invalid.argument");
                DV_RETURN_IF_ERROR(SetBackground(ctx, args[0].get<std::string>()));
                return json::Value();
              });
}

}  // namespace dovira::service
