// Test helpers of the import engine: a private temporary folder and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/drive.h"

namespace dovira::ingest::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "ingest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    char real[PATH_MAX];
    path_ = ::realpath(tmpl.c_str(), real) ? real : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits (bounded generously) until every call left behind in the drive has returned: a test that
// left calls behind (a wait cancelled, a bound passed) lets them end before its folders go.
inline bool leftCallsReturned() {
  for (int i = 0; i < 6000 && drive::TEST_leftBehind() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return drive::TEST_leftBehind() == 0;
}

}  // namespace dovira::ingest::testing
