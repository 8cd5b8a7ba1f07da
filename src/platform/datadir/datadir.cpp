/*
 * Picks the per-user data directory from environment variables read through a caller-supplied
 * lookup, so the choice can run on made-up values; the overload without arguments plugs in the
 * process environment.
 */
#include "platform/datadir/datadir.h"

#include <cstdlib>

namespace dovira::platform {

Result<std::string> DataDirectory(const EnvLookup& env) {
  // Unset and empty both become an empty string, so each check below covers the two cases at once.
  auto get = [&](std::string_view name) { return env(name).value_or(""); };
  std::string dir = get("DOVIRA_DATA_DIR");
  if (!dir.empty()) return dir;
  std::string xdg = get("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid by the XDG rules and must be ignored.
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/Dovira";
  std::string home = get("HOME");
  if (home.empty()) return newError("data directory: HOME is not set");
  if (home[0] != '/') return newError("data directory: HOME is not an absolute path");
  // Drops one trailing slash, so "/h/" gives "/h/.local/share/Dovira" without a doubled slash.
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/.local/share/Dovira";
}

Result<std::string> DataDirectory() {
  return DataDirectory([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace dovira::platform
