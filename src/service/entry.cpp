#include "service/entry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "apperr/apperr.h"
#include "locales/locales.h"
#include "service/errors.h"

namespace dovira::service {

bool isExportWord(std::string_view w) {
  for (std::string_view word : {"help", "--help", "paths", "export", "version", "--version"}) {
    if (w == word) return true;
  }
  return false;
}

int runExportUnderTimer(const ExportRun& run, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return finished; })) {
      std::fflush(stdout);
      _exit(9);
    }
  });
  int code = run(args);
  {
    std::lock_guard g(mu);
    finished = true;
  }
  cv.notify_all();
  timer.join();
  return code;
}

std::string startupCodedText(const Error& err) {
  // The reader is the user at a terminal first: the sentence leads, the code only follows.
  const apperr::Parsed parsed = apperr::Parse(as<apperr::Error>(err) ? err : publicError("store.io"));
  return parsed.Message + " (" + parsed.Code + ")";
}

std::string startupErrorText(const Error& err) {
  // The user reads only the message; the code means nothing to them.
  if (as<apperr::Error>(err)) return apperr::Parse(err).Message;
  return apperr::Parse(publicError("store.io")).Message;
}

namespace {

// The folder is named, since the user has to find it to mend it.
Error notWritable(const std::string& dir) {
  const locales::Arg folder{"folder", dir};
  return apperr::New("store.io", locales::Message("startDataFolderNotWritable", {&folder, 1}));
}

}  // namespace

Result<fs::UniqueFd> lockDataDirectory(const std::string& dir, Instance mode) {
  if (dir.empty()) return publicError("invalid.argument");
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return notWritable(dir);
    if (pos == std::string::npos) break;
  }
  fs::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder this user cannot even open (one a run with sudo made: root's, mode 0700) is named
  // as one it cannot write.
  if (!fd.valid()) {
    return errno == ENOTDIR || errno == EACCES || errno == EPERM ? notWritable(dir) : publicError("store.io");
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return apperr::New("store.io", locales::Message(mode == Instance::Page ? "startAlreadyRunningPage"
                                                                              : "startAlreadyRunning"));
    }
    return publicError("store.io");
  }
  // Asked before anything is opened: the store's own failure would not say which folder.
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return notWritable(dir);
  return fd;
}

}  // namespace dovira::service
