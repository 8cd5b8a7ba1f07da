// Internal: the validated layout of an MDX or MDD file and the block and key readers that
// `Open` and the lookups share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "dictfmt/mdx/mdx.h"

namespace dovira::mdx {

inline constexpr uint64_t kMaxBlockExpanded = 33554432;
inline constexpr uint64_t kMaxBlockStored = 33652736;
inline constexpr uint64_t kMaxTotal = 2147483648ull;
inline constexpr uint64_t kMaxKeyBytes = 1048576;

// How the keys of a file are ordered, found by Open over every key: lookups search the blocks
// only when the whole file follows one of these orders (compared on `orderKey`).
enum class KeyOrder { None, Bytes, AsciiFolded, AsciiStripped };

// A key's place in `order`: the UTF-8 bytes; ASCII letters lower-cased; or lower-cased with the
// ASCII characters other than letters and digits left out. Keys that are equal have equal
// places, so in a file sorted on places the keys equal to a word lie in one run of blocks.
std::string orderKey(KeyOrder order, std::string_view key);

// One key block of a file whose keys follow an order: enough to read it without the index.
struct KeyBlockEntry {
  uint64_t fileOffset = 0;
  uint64_t stored = 0;
  uint64_t expanded = 0;
  uint64_t count = 0;
  uint64_t firstRecord = 0;  // the record offset of its first key
  std::string first, last;   // `orderKey` of its first and last keys
};

struct Layout {
  std::shared_ptr<const io::ReaderAt> r;
  uint64_t size = 0;
  Info info;
  std::string keyEncoding;  // "UTF-8" or "UTF-16LE"
  std::string keyInfo;      // the expanded key-block index
  std::string recordInfo;   // the record-block index as stored
  uint64_t keyBlocks = 0;
  uint64_t keyBytes = 0;
  uint64_t keyStart = 0;
  uint64_t recordBlocks = 0;
  uint64_t recordStart = 0;
  uint64_t recordBytes = 0;
  uint64_t recordRaw = 0;
  KeyOrder order = KeyOrder::None;
  std::vector<KeyBlockEntry> blocks;  // empty when the keys follow no order
  std::vector<uint64_t> recordPos;    // per record block: where it starts in the record space
  std::vector<uint64_t> recordFile;   // per record block: its file offset

  // The largest record allowed.
  uint64_t recordLimit() const { return info.Kind == "mdd" ? 8388608 : 1048576; }
  size_t unit() const { return keyEncoding == "UTF-16LE" ? 2 : 1; }
};

// Gets each key (as UTF-8) and its record offset; an error ends the scan and is returned as it is.
using KeyVisitor = std::function<Error(std::string_view key, uint64_t offset)>;

Result<std::string> readAt(const io::ReaderAt& r, uint64_t size, uint64_t off, uint64_t n);
Result<std::string> readBlock(const Context& ctx, const io::ReaderAt& r, uint64_t size, uint64_t off,
                              uint64_t stored, uint64_t expanded);
Result<std::string> textValue(std::string_view bytes, std::string_view encoding);

struct Header {
  std::string kind;
  std::string keyEncoding;
  std::string title;  // the Title attribute as written; empty when absent
  uint64_t bytes = 0; // the header's length in the file, without its length and checksum
};
Result<Header> parseHeader(std::string_view bytes);
// Reads the header at the start of a file of `size` bytes, its checksum checked.
Result<Header> readHeader(const io::ReaderAt& r, uint64_t size);

// Walks every key block in order; with `total` (validation) the blocks' expanded sizes are added
// to it under the 2 GiB bound.
Error scanKeys(const Layout& l, const Context& ctx, const KeyVisitor& visit, uint64_t* total);

struct FirstLast {
  std::string first;
  std::string last;
};
Result<FirstLast> parseKeyBlock(const Context& ctx, std::string_view block, uint64_t count,
                                std::string_view encoding, const KeyVisitor& visit);

// A reader over the same file that takes every lookup through the pass over all key blocks.
std::unique_ptr<Reader> TEST_scanningCopy(const Reader& r);

}  // namespace dovira::mdx
