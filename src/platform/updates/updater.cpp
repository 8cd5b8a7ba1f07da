/*
 * Finds the resources folder by taking the running program's own path and trying two places
 * relative to its directory, and reports an updater state in which only the version is filled in.
 */
#include "platform/updates/updater.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef DOVIRA_INSTALLED_RESOURCES
#define DOVIRA_INSTALLED_RESOURCES "../share/dovira"
#endif

namespace dovira::platform {

namespace {

// The folder's path with its links and ".." resolved; empty unless it is a folder.
std::string folder(const std::string& path) {
  char real[PATH_MAX];
  struct stat st {};
  if (::realpath(path.c_str(), real) == nullptr || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return real;
}

}  // namespace

std::string resourcesDirectory() {
  char exe[4096];
  // readlink adds no terminating zero, so the path is built from the returned count.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  const std::string path(exe, static_cast<size_t>(n));
  const std::string dir = path.substr(0, path.rfind('/'));
  // For /opt/d/bin/app this tries /opt/d/bin/resources, then /opt/d/bin/../share/dovira by
  // default.
  for (const std::string& candidate : {dir + "/resources", dir + "/" + DOVIRA_INSTALLED_RESOURCES}) {
    if (std::string found = folder(candidate); !found.empty()) return found;
  }
  return "";
}

UpdaterState Updater::state() const {
  UpdaterState s;
  s.version = version_;
  return s;
}

}  // namespace dovira::platform
