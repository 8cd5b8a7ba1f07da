/*
 * Turns an absolute path into a file URI and asks GIO to launch the default handler, turning
 * GLib's errors into the program's own.
 */
#include "platform/opener/opener.h"

#include <gio/gio.h>

namespace dovira::platform {

Error openPath(const std::string& path) {
  // A NUL byte is refused because c_str() would end there and a shorter path would be opened.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return newError("open: not an absolute path");
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    std::string text = err ? err->message : "bad path";
    if (err) g_error_free(err);
    return newError("open: " + text);
  }
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  // Freed before the result is checked, so both outcomes release it.
  g_free(uri);
  if (!ok) {
    std::string text = err ? err->message : "failed";
    if (err) g_error_free(err);
    return newError("open: " + text);
  }
  return {};
}

}  // namespace dovira::platform
