/*
 * Builds the pieces of a StarDict dictionary as byte strings. writeStarDict lays out index, data
 * and synonyms in one pass and writes the .ifo text last, since that text states the finished
 * index size. The two compressors are separate steps that a caller applies to the index or data
 * afterwards: gzipMember lets zlib write the gzip wrapper, while dictzipMember writes it by hand
 * to fit in the table of chunk sizes.
 */
#include "dictfmt/testing/stardict_writer.h"

#include <zlib.h>

namespace dovira::dictfmt::testing {
namespace {

void putBE(std::string& s, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

StarDictFiles writeStarDict(const StarDictLayout& layout) {
  StarDictFiles f;
  for (const auto& e : layout.entries) {
    f.idx += e.key;
    f.idx.push_back('\0');
    // The data's size before the append is the record's offset, so the append must come last.
    // Records of 7, 6 and 3 bytes get offsets 0, 7 and 13. The length stays four bytes even with
    // 64-bit offsets.
    putBE(f.idx, f.dict.size(), layout.offsetBits / 8);
    putBE(f.idx, e.record.size(), 4);
    f.dict += e.record;
  }
  for (const auto& s : layout.synonyms) {
    f.syn += s.key;
    f.syn.push_back('\0');
    // The index is the target's position in the entries, counted from 0; it is written without a
    // range check.
    putBE(f.syn, s.index, 4);
  }
  f.ifo = "StarDict's dict ifo file\nversion=" + layout.version + "\nbookname=" + layout.bookname +
          "\nwordcount=" + std::to_string(layout.entries.size()) + "\nidxfilesize=" + std::to_string(f.idx.size()) + "\n";
  if (layout.offsetBits == 64) f.ifo += "idxoffsetbits=64\n";
  if (!layout.synonyms.empty()) f.ifo += "synwordcount=" + std::to_string(layout.synonyms.size()) + "\n";
  if (!layout.sameTypeSequence.empty()) f.ifo += "sametypesequence=" + layout.sameTypeSequence + "\n";
  // Goes last and unchanged, so extra lines must bring their own line ends.
  f.ifo += layout.extraIfo;
  return f;
}

std::string starDictFields(const std::vector<std::pair<char, std::string>>& fields) {
  std::string r;
  for (const auto& [type, data] : fields) {
    r.push_back(type);
    r += data;
    r.push_back('\0');
  }
  return r;
}

std::string gzipMember(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write the gzip header and trailer itself.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  // The buffer must hold the whole output, because deflate is called just once.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace dovira::dictfmt::testing

namespace dovira::dictfmt::testing {

namespace {
void putLE(std::string& s, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string dictzipMember(const std::string& data, uint32_t chunkLength) {
  z_stream z{};
  // Negative window bits give raw deflate data, since the gzip header and trailer are added by
  // hand below.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string body;
  std::vector<uint32_t> sizes;
  // chunkLength must be at least 1 for the loop to advance, and at most 65535 to fit its two-byte
  // field. Empty data gives no chunks, just the final block.
  for (size_t at = 0; at < data.size(); at += chunkLength) {
    std::string in = data.substr(at, chunkLength);
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Every chunk ends on a full flush, so it inflates on its own.
    deflate(&z, Z_FULL_FLUSH);
    // The stream stays open across chunks, so the chunk's size is taken from the space used in its
    // own buffer and not from the running total.
    out.resize(out.size() - z.avail_out);
    sizes.push_back(static_cast<uint32_t>(out.size()));
    body += out;
  }
  // The stream's final block comes after the last chunk, as dictzip writes it.
  std::string end(64, '\0');
  z.next_in = nullptr;
  z.avail_in = 0;
  z.next_out = reinterpret_cast<Bytef*>(end.data());
  z.avail_out = static_cast<uInt>(end.size());
  deflate(&z, Z_FINISH);
  end.resize(end.size() - z.avail_out);
  body += end;
  deflateEnd(&z);
  // For 40 bytes in chunks of 16 there are three sizes, so this holds 6 + 6 = 12 bytes and the
  // extra field's length is 16, counting "RA" and the inner length.
  std::string ra;
  putLE(ra, 1, 2);
  putLE(ra, chunkLength, 2);
  putLE(ra, static_cast<uint32_t>(sizes.size()), 2);
  for (uint32_t s : sizes) putLE(ra, s, 2);
  // The explicit length keeps the zero bytes, which would otherwise end the string. The fourth
  // byte, 4, announces the extra field.
  std::string f("\x1F\x8B\x08\x04\0\0\0\0\x02\x03", 10);
  putLE(f, static_cast<uint32_t>(ra.size() + 4), 2);
  f += "RA";
  putLE(f, static_cast<uint32_t>(ra.size()), 2);
  f += ra + body;
  // The gzip trailer describes the uncompressed data: its CRC-32, then its size.
  putLE(f, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))), 4);
  putLE(f, static_cast<uint32_t>(data.size()), 4);
  return f;
}

}  // namespace dovira::dictfmt::testing
