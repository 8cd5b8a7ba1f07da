// A small zip writer for tests: well-formed archives by default, and every field that hostile
// archives bend can be set by hand.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovira::datapack::testing {

struct ZipFile {
  std::string name;
  std::string data;
  uint16_t method = 8;             // 0 stored, 8 deflate, anything else written as stored bytes
  uint16_t flags = 0x0800;         // UTF-8 names
  uint16_t madeBy = 0x031E;        // Unix, 3.0
  uint32_t externalAttrs = 0100644u << 16;
  std::optional<uint64_t> usize;   // declared uncompressed size (default: data's size)
  std::optional<uint32_t> crc;     // declared CRC-32 (default: the right one)
  std::optional<std::string> raw;  // the stored bytes as written (default: data, compressed)
  bool zip64 = false;              // sizes and offset through the zip64 extra field
  std::string extra;               // further extra fields in the central record
  std::string comment;
  std::optional<uint64_t> localOffset;  // declared local header offset
};

inline void le(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i, v >>= 8) s.push_back(static_cast<char>(v & 0xFF));
}

inline std::string rawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct ZipOptions {
  std::string comment;
  std::string trailing;            // bytes after the end record
  std::optional<uint16_t> commentLength;
  bool zip64End = false;           // zip64 end record and locator
  uint32_t zip64Disks = 1;         // the locator's total disks
  int64_t zip64SizeDelta = 0;      // added to the zip64 record's size field
  std::optional<uint64_t> totalEntries;
  std::string gap;                 // bytes between the last entry and the central directory
};

inline std::string writeZip(const std::vector<ZipFile>& files, const ZipOptions& o = {}) {
  std::string out, central;
  for (const ZipFile& f : files) {
    uint64_t offset = out.size();
    std::string stored = f.raw ? *f.raw : (f.method == 8 ? rawDeflate(f.data) : f.data);
    uint32_t crc = f.crc ? *f.crc : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(f.data.data()),
                                                              static_cast<uInt>(f.data.size())));
    uint64_t usize = f.usize ? *f.usize : f.data.size();
    uint64_t declOffset = f.localOffset ? *f.localOffset : offset;
    std::string z64;
    if (f.zip64) {
      le(z64, 0x0001, 2);
      le(z64, 24, 2);
      le(z64, usize, 8);
      le(z64, stored.size(), 8);
      le(z64, declOffset, 8);
    }
    // Local header.
    le(out, 0x04034b50, 4);
    le(out, 45, 2);
    le(out, f.flags, 2);
    le(out, f.method, 2);
    le(out, 0, 4);
    le(out, crc, 4);
    le(out, f.zip64 ? 0xFFFFFFFF : stored.size(), 4);
    le(out, f.zip64 ? 0xFFFFFFFF : usize, 4);
    le(out, f.name.size(), 2);
    le(out, 0, 2);
    out += f.name;
    out += stored;
    // Central record.
    std::string extra = z64 + f.extra;
    le(central, 0x02014b50, 4);
    le(central, f.madeBy, 2);
    le(central, 45, 2);
    le(central, f.flags, 2);
    le(central, f.method, 2);
    le(central, 0, 4);
    le(central, crc, 4);
    le(central, f.zip64 ? 0xFFFFFFFF : stored.size(), 4);
    le(central, f.zip64 ? 0xFFFFFFFF : usize, 4);
    le(central, f.name.size(), 2);
    le(central, extra.size(), 2);
    le(central, f.comment.size(), 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, f.externalAttrs, 4);
    le(central, f.zip64 ? 0xFFFFFFFF : declOffset, 4);
    central += f.name;
    central += extra;
    central += f.comment;
  }
  out += o.gap;
  uint64_t dirOffset = out.size();
  out += central;
  uint64_t total = o.totalEntries ? *o.totalEntries : files.size();
  if (o.zip64End) {
    uint64_t r = out.size();
    le(out, 0x06064b50, 4);
    le(out, static_cast<uint64_t>(44 + o.zip64SizeDelta), 8);
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, total, 8);
    le(out, total, 8);
    le(out, central.size(), 8);
    le(out, dirOffset, 8);
    le(out, 0x07064b50, 4);
    le(out, 0, 4);
    le(out, r, 8);
    le(out, o.zip64Disks, 4);
  }
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, o.zip64End ? 0xFFFF : total, 2);
  le(out, o.zip64End ? 0xFFFF : total, 2);
  le(out, o.zip64End ? 0xFFFFFFFF : central.size(), 4);
  le(out, o.zip64End ? 0xFFFFFFFF : dirOffset, 4);
  le(out, o.commentLength ? *o.commentLength : o.comment.size(), 2);
  out += o.comment;
  out += o.trailing;
  return out;
}

}  // namespace dovira::datapack::testing
