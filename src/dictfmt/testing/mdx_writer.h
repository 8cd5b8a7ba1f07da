// Test support: writes MDX 2.0 and MDD files piece by piece, so that tests can build valid files
// and damage any one piece (a block's compression, a checksum, a size) before assembling them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovira::dictfmt::testing {

struct MdxEntry {
  std::string key;     // UTF-8
  std::string record;  // MDX: text (the zero unit is added); MDD: raw bytes
  bool sharesPrevious = false;  // same record (offset) as the entry before; `record` unused
};

struct MdxOptions {
  std::string kind = "mdx";         // "mdx" or "mdd"
  std::string encoding = "UTF-8";   // keys (and MDX text): "UTF-8" or "UTF-16LE"
  std::string headerText;           // the whole header document (UTF-8); default from kind/encoding
  size_t keysPerBlock = 2;
  size_t recordsPerBlock = 2;
};

struct MdxKeyBlock {
  std::vector<std::pair<std::string, uint64_t>> keys;  // key (UTF-8) and record offset
};

struct MdxParts {
  std::string headerText;  // UTF-8; written as UTF-16LE
  std::string keyEncoding;
  uint64_t entries = 0;
  std::vector<MdxKeyBlock> keyBlocks;
  std::vector<std::string> recordBlocks;  // expanded
};

// Encodes one block from its expanded bytes. `what` is 'i' (key-block index), 'k' (a key block)
// or 'r' (a record block); `index` counts within its kind.
using MdxBlockEncoder = std::function<std::string(char what, size_t index, const std::string& expanded)>;

// A block: 4-byte little-endian type, big-endian Adler-32 of `expanded`, then the payload
// (type 0: the bytes; type 2: one zlib stream; any other type: the bytes as they are).
std::string mdxBlock(uint32_t type, const std::string& expanded);

std::string defaultMdxHeader(const std::string& kind, const std::string& encoding);
std::string utf16le(std::string_view utf8);

MdxParts mdxParts(const std::vector<MdxEntry>& entries, const MdxOptions& options = {});
// The whole file; by default every block is zlib (type 2).
std::string mdxAssemble(const MdxParts& parts, const MdxBlockEncoder& encode = {});
std::string mdxFile(const std::vector<MdxEntry>& entries, const MdxOptions& options = {});

}  // namespace dovira::dictfmt::testing
