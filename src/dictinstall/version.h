// A loaded, verified install and the readers every loaded dictionary reads through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "base/result.h"
#include "datapack/manifest.h"
#include "dictfmt/csvdict/csvdict.h"
#include "dictfmt/mdx/mdx.h"
#include "dictfmt/stardict/stardict.h"
#include "store/dictionaries.h"

namespace dovira::dictinstall {

// Reads one installed file by opening it anew (through `regular`) for every read, so a loaded
// version keeps no installed file open and every read repeats the link and type checks.
class installedReaderAt final : public io::ReaderAt {
 public:
  installedReaderAt(std::shared_ptr<const fs::Dir> root, std::string path)
      : root_(std::move(root)), path_(std::move(path)) {}
  Result<size_t> readAt(void* buf, size_t n, int64_t off) const override;

 private:
  std::shared_ptr<const fs::Dir> root_;
  std::string path_;
};

// Tells read failures apart from format errors: the first failure seen while observing is
// kept, and every failure is counted (lookups compare the count before and after reading).
class checkedReaderAt final : public io::ReaderAt {
 public:
  explicit checkedReaderAt(std::shared_ptr<const io::ReaderAt> reader) : reader_(std::move(reader)) {}
  Result<size_t> readAt(void* buf, size_t n, int64_t off) const override;
  // Ends the observing and returns the first failure kept, if any.
  Error validationError() const;
  uint64_t failures() const { return failures_.load(); }

 private:
  std::shared_ptr<const io::ReaderAt> reader_;
  mutable std::atomic<bool> observing_{true};
  mutable std::atomic<uint64_t> failures_{0};
  mutable std::mutex mu_;
  mutable Error first_;
};

// The first read failure recorded by any of the inputs (and ends their observing).
Error validationIO(const std::vector<std::shared_ptr<checkedReaderAt>>& inputs);

// A loaded install. The readers are set by loading and closed by `closeVersion`; `refs`,
// `retired` and `drained` change only under the manager's `mu`.
struct version {
  std::shared_ptr<mdx::Reader> mdx;              // format "mdx"
  std::shared_ptr<mdx::Resources> resources;     // MDD resource set, when the install has one
  std::shared_ptr<stardict::Reader> star;        // format "stardict"
  std::vector<std::shared_ptr<checkedReaderAt>> inputs;  // MDX / StarDict files
  store::DictionaryInstall install;
  datapack::Manifest manifest;
  std::shared_ptr<csvdict::Index> index;         // format "ecdict-csv"
  std::shared_ptr<checkedReaderAt> io;           // the CSV index file
  int64_t refs = 0;
  bool retired = false;
  bool drained = false;  // retired, unleased and closed
};

// Closes every reader present; closing twice is harmless.
void closeVersion(version& v);

// Reader errors of the format components as "dict." codes; anything else through `mapError`.
Error formatError(const Error& err);

}  // namespace dovira::dictinstall
