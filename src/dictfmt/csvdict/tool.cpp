// csvdict build CSV OUT      builds the index OUT from the ECDICT-layout CSV file
// csvdict lookup IDX WORD... prints one JSON line per word: its records, or the error
//                            (WORD "-" reads the words from standard input, one a line)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "dictfmt/csvdict/csvdict.h"

using namespace dovira;

namespace {

// Builds a CSV dictionary index or queries one from the command line. A build writes to a
// temporary file beside the target and renames it into place once it is complete and synced; a
// lookup opens the index once and prints a JSON line per word. Relative paths are made absolute
// before they are opened. The exit status is 2 for wrong arguments, 1 when something failed and 0
// otherwise.
int usage() {
  std::fprintf(stderr, "usage: csvdict build CSV OUT\n       csvdict lookup IDX WORD...\n");
  return 2;
}

int fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "csvdict: %s: %s\n", what.c_str(), err.text().c_str());
  return 1;
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

int buildCmd(const std::string& csvPath, const std::string& outPath) {
  auto in = fs::openUserFile(absolute(csvPath));
  if (!in) return fail(csvPath, in.error());
  std::string out = absolute(outPath);
  // "/data/x.idx" splits into "/data" and "x.idx"; for "/x.idx" the directory part is empty, so
  // the root is opened instead.
  std::string dirPath = out.substr(0, out.rfind('/'));
  auto dir = fs::Dir::open(dirPath.empty() ? "/" : dirPath);
  if (!dir) return fail(dirPath, dir.error());
  std::string base = out.substr(out.rfind('/') + 1);
  // The temporary file sits in the target's own directory, so the rename stays on one file system
  // and replaces an existing index in a single step.
  std::string tmp = "." + base + ".part";
  auto fd = dir->openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fail(tmp, fd.error());
  io::FdReader src(in->get());
  io::FdWriter dst(fd->get());
  auto info = csvdict::build(Context::background(), &src, &*dir, &dst);
  if (!info) {
    (void)dir->remove(tmp);
    return fail("build", info.error());
  }
  // Synced before the rename, so that after a crash the final name does not point to an index
  // whose data never reached the disk.
  if (::fsync(fd->get()) != 0) return fail(tmp, fs::pathError("fsync", tmp, errno));
  if (Error e = dir->rename(tmp, base)) return fail(outPath, e);
  std::printf("{\"records\":%llu,\"sourceBytes\":%lld,\"indexBytes\":%lld}\n",
              static_cast<unsigned long long>(info->Source.Records), static_cast<long long>(info->Source.Bytes),
              static_cast<long long>(info->IndexBytes));
  return 0;
}

int lookupCmd(const std::string& idxPath, std::vector<std::string> words) {
  // "-" has this meaning only as the sole word; among others it is looked up like them.
  if (words.size() == 1 && words[0] == "-") {
    words.clear();
    for (std::string line; std::getline(std::cin, line);) words.push_back(line);
  }
  auto fd = fs::openUserFile(absolute(idxPath));
  if (!fd) return fail(idxPath, fd.error());
  // The size is taken here because the next step moves the descriptor into the reader.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(idxPath, fs::pathError("stat", idxPath, errno));
  auto reader = std::make_shared<io::FileReaderAt>(std::move(*fd));
  auto idx = csvdict::Open(Context::background(), reader, st.st_size);
  if (!idx) return fail("open", idx.error());
  int rc = 0;
  for (const std::string& word : words) {
    json::Value line = json::Value::object();
    line["query"] = word;
    auto res = (*idx)->Lookup(Context::background(), word, 10);
    if (!res) {
      line["error"] = res.error().text();
      // A word missing from the index is no failure; any other error sets the status to 1, yet the
      // remaining words are still looked up.
      if (!is(res.error(), csvdict::ErrKeyNotFound)) rc = 1;
    } else {
      json::Value recs = json::Value::array();
      for (const auto& r : res->Records) {
        recs.push_back({{"word", r.Word}, {"phonetic", r.Phonetic}, {"definition", r.Definition},
                        {"translation", r.Translation}, {"exchange", r.Exchange}});
      }
      line["records"] = std::move(recs);
      line["more"] = res->More;
    }
    auto text = json::write(line);
    std::printf("%s\n", text ? text->c_str() : "{}");
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "build" && argc == 4) return buildCmd(argv[2], argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "lookup") {
    return lookupCmd(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  return usage();
}
