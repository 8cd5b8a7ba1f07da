// Test helpers of the store: a private temporary folder per test and file hashing.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/crypto.h"

namespace dovira::store::testing {

// Each instance owns one freshly made directory, which goes away with everything in it when the
// instance is destroyed.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real name afterwards.
    std::string tmpl = (root / "store-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have removed its own rights on the folder; without them remove_all could not list
    // or unlink its entries.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so fileHash gives it the hash of empty
// content.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string fileHash(const std::string& path) { return sha256Hex(readAll(path)); }

// lstat does not follow links, so a dangling symlink counts as existing.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  // Zeroed so that a path that cannot be read reports mode 0.
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace dovira::store::testing
