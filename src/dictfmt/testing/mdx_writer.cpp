/*
 * Builds MDX and MDD files in memory in two stages, so that a caller can alter the pieces in
 * between. mdxParts groups entries into key blocks and record blocks and ties keys to records by
 * offsets into the joined, expanded record data. mdxAssemble then runs the blocks through an
 * encoder and writes header, key section and record section, taking sizes and checksums from the
 * pieces as it finds them. The text helpers serve both stages and have to agree on the encoding,
 * since it also sets the terminator's width.
 */
#include "dictfmt/testing/mdx_writer.h"

#include <zlib.h>

namespace dovira::dictfmt::testing {
namespace {

void putBE(std::string& s, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
}

void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
}

// Starts from zlib's own initial value, which is 1, so empty input gives 1 and not 0.
uint32_t adler(const std::string& b) {
  return static_cast<uint32_t>(adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(b.data()),
                                       static_cast<uInt>(b.size())));
}

// Only the exact name "UTF-16LE" converts; under any other name the UTF-8 bytes pass through
// unchanged.
std::string encodeText(const std::string& utf8, const std::string& encoding) {
  return encoding == "UTF-16LE" ? utf16le(utf8) : utf8;
}

size_t unitOf(const std::string& encoding) { return encoding == "UTF-16LE" ? 2 : 1; }

}  // namespace

// Expects well-formed UTF-8: the lead byte alone decides how many bytes are read, and continuation
// bytes are not checked.
std::string utf16le(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    auto unit = [&](uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    // Code points beyond 16 bits need a surrogate pair. U+1F600 leaves 0xF600, whose top bits 0x3D
    // give D83D and whose low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string mdxBlock(uint32_t type, const std::string& expanded) {
  std::string b;
  putLE32(b, type);
  // The checksum covers the expanded bytes for all types, so it can only be compared after
  // inflating.
  putBE(b, adler(expanded), 4);
  if (type == 2) {
    // compressBound gives the worst case; compress2 then overwrites n with the real length, and
    // the resize drops the unused tail.
    uLongf n = compressBound(static_cast<uLong>(expanded.size()));
    std::string z(n, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(expanded.data()),
              static_cast<uLong>(expanded.size()), 6);
    z.resize(n);
    b += z;
  } else {
    b += expanded;
  }
  return b;
}

std::string defaultMdxHeader(const std::string& kind, const std::string& encoding) {
  std::string root = kind == "mdd" ? "Library_Data" : "Dictionary";
  return "<" + root + " GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" Encrypted=\"0\" Encoding=\"" +
         (kind == "mdd" ? std::string() : encoding) + "\" Title=\"Test\"/>\r\n";
}

// Offsets run on across block borders and count expanded bytes. In UTF-8, records of 20, 15 and 3
// bytes take one zero each, so they start at 0, 21 and 37; with two records per block the third
// opens the second block but keeps offset 37.
MdxParts mdxParts(const std::vector<MdxEntry>& entries, const MdxOptions& o) {
  MdxParts p;
  p.headerText = o.headerText.empty() ? defaultMdxHeader(o.kind, o.encoding) : o.headerText;
  p.keyEncoding = o.kind == "mdd" ? "UTF-16LE" : o.encoding;
  p.entries = entries.size();
  std::string block;
  size_t inBlock = 0;
  uint64_t offset = 0, prevOffset = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const MdxEntry& e = entries[i];
    uint64_t at = offset;
    // The first entry has nothing to share, so its flag is ignored and its record is stored.
    // Because prevOffset takes the shared offset too, a run of sharing entries all point at the
    // same record.
    if (e.sharesPrevious && i > 0) {
      at = prevOffset;
    } else {
      std::string rec = o.kind == "mdd" ? e.record : encodeText(e.record, o.encoding) + std::string(unitOf(o.encoding), '\0');
      // A full block is closed only when another record arrives, so the last one, full or not, is
      // left for the push after the loop.
      if (inBlock == o.recordsPerBlock) {
        p.recordBlocks.push_back(block);
        block.clear();
        inBlock = 0;
      }
      block += rec;
      ++inBlock;
      offset += rec.size();
    }
    prevOffset = at;
    if (p.keyBlocks.empty() || p.keyBlocks.back().keys.size() == o.keysPerBlock) p.keyBlocks.emplace_back();
    p.keyBlocks.back().keys.emplace_back(e.key, at);
  }
  if (inBlock > 0) p.recordBlocks.push_back(block);
  return p;
}

std::string mdxAssemble(const MdxParts& p, const MdxBlockEncoder& encodeFn) {
  MdxBlockEncoder encode = encodeFn ? encodeFn : [](char, size_t, const std::string& e) { return mdxBlock(2, e); };
  const size_t u = unitOf(p.keyEncoding);
  std::string keyIndex, keyData;
  for (size_t b = 0; b < p.keyBlocks.size(); ++b) {
    const auto& keys = p.keyBlocks[b].keys;
    std::string expanded;
    for (const auto& [key, off] : keys) {
      // The offset comes first at a fixed eight bytes, then the key, which ends at a zero as wide
      // as one code unit.
      putBE(expanded, off, 8);
      expanded += encodeText(key, p.keyEncoding) + std::string(u, '\0');
    }
    std::string stored = encode('k', b, expanded);
    putBE(keyIndex, keys.size(), 8);
    // The index names the first and last key of the block, so a key block must not be empty.
    // Lengths count code units without the terminator: "apple" in UTF-16LE is 10 bytes but is
    // written as 5.
    for (const std::string* k : {&keys.front().first, &keys.back().first}) {
      std::string t = encodeText(*k, p.keyEncoding);
      putBE(keyIndex, t.size() / u, 2);
      keyIndex += t + std::string(u, '\0');
    }
    putBE(keyIndex, stored.size(), 8);
    putBE(keyIndex, expanded.size(), 8);
    keyData += stored;
  }
  // The key index is itself encoded as a block, unlike the record index, which goes into the file
  // as plain numbers.
  const std::string keyIndexStored = encode('i', 0, keyIndex);

  std::string recordIndex, recordData;
  for (size_t b = 0; b < p.recordBlocks.size(); ++b) {
    std::string stored = encode('r', b, p.recordBlocks[b]);
    putBE(recordIndex, stored.size(), 8);
    putBE(recordIndex, p.recordBlocks[b].size(), 8);
    recordData += stored;
  }

  std::string f;
  const std::string header = utf16le(p.headerText);
  putBE(f, header.size(), 4);
  f += header;
  // This checksum is little-endian, while the header size before it and the key section's checksum
  // are big-endian.
  putLE32(f, adler(header));
  // Gathered apart from the file because a checksum over just these five numbers (40 bytes)
  // follows them.
  std::string sect;
  putBE(sect, p.keyBlocks.size(), 8);
  putBE(sect, p.entries, 8);
  putBE(sect, keyIndex.size(), 8);
  putBE(sect, keyIndexStored.size(), 8);
  putBE(sect, keyData.size(), 8);
  f += sect;
  putBE(f, adler(sect), 4);
  f += keyIndexStored;
  f += keyData;
  putBE(f, p.recordBlocks.size(), 8);
  // Both entry counts come from the parts and are not recounted from the key blocks, so an altered
  // count reaches the file as it is.
  putBE(f, p.entries, 8);
  putBE(f, recordIndex.size(), 8);
  putBE(f, recordData.size(), 8);
  f += recordIndex;
  f += recordData;
  return f;
}

std::string mdxFile(const std::vector<MdxEntry>& entries, const MdxOptions& options) {
  return mdxAssemble(mdxParts(entries, options));
}

}  // namespace dovira::dictfmt::testing
