// Build tool: packs a folder's files into one blob (format in page_files.h) for the linker.
//   pack_files OUT [DIR]     no DIR gives a blob without files
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Appends the low `bytes` bytes of `v`, least significant first, whatever the byte order of the
// build machine: 3 in four bytes becomes 03 00 00 00.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: pack_files OUT [DIR]\n");
    return 2;
  }
  std::string blob = "DVFILES1";
  if (argc == 3) {
    fs::path dir = argv[2];
    std::vector<std::string> paths;
    std::error_code ec;
    // The error_code forms report failures through `ec` instead of throwing. An error on opening
    // or advancing ends the loop and is reported after it.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Stored relative to DIR with "/" separators, so DIR/assets/x.js is packed as "assets/x.js".
      if (it->is_regular_file()) paths.push_back(fs::relative(it->path(), dir).generic_string());
    }
    if (ec) {
      std::fprintf(stderr, "pack_files: %s: %s\n", argv[2], ec.message().c_str());
      return 1;
    }
    // Directory order is unspecified; sorting makes the same files give the same blob.
    std::sort(paths.begin(), paths.end());
    for (const auto& rel : paths) {
      std::ifstream in(dir / rel, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that could not be opened is in a failed state without end-of-file, so it stops the
      // tool here instead of being packed as empty.
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "pack_files: cannot read %s\n", rel.c_str());
        return 1;
      }
      putLE(blob, rel.size(), 4);
      blob += rel;
      putLE(blob, data.size(), 8);
      blob += data;
    }
  }
  // Written beside OUT and renamed at the end, so a failed write leaves an earlier OUT in place.
  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    // The enclosing block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out) {
      std::fprintf(stderr, "pack_files: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(tmp, argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "pack_files: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}
