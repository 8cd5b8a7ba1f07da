/*
 * Reads a zip archive in three stages. preflightDirectory finds the end record, proves that the
 * central directory fills the space up to it and returns the raw records; ZipReader::Open decodes
 * those same bytes into entries; OpenEntry finds an entry's data through its local header and
 * streams it through a CheckedReader. Sizes, CRC-32 and names come from the central directory
 * alone. The length and CRC-32 are compared only when the data ends, so a caller has to read until
 * it gets 0 bytes or an error before relying on the content.
 */
#include "datapack/zip.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/inflate.h"
#include "base/utf8.h"
#include "datapack/datapack.h"

namespace dovira::datapack {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
// The 22-byte end record plus the longest comment a 16-bit length allows: 22 + 65535.
constexpr int64_t kMaxTail = 65557;
constexpr int64_t kMaxDirectory = 33554432;

// Little-endian and byte by byte, so no alignment is needed. The uint8_t casts stop a signed char
// from spreading its sign bit; the bytes 50 4b 03 04 give 0x04034b50.
uint16_t u16(const char* p) { return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8); }
uint32_t u32(const char* p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }
uint64_t u64(const char* p) { return u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32; }

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// Reads an entry's bytes and checks length and CRC-32 when the data ends.
class CheckedReader final : public io::Reader {
 public:
  CheckedReader(std::unique_ptr<io::SectionReader> raw, std::unique_ptr<InflateReader> inflate, const ZipEntry& e)
      : raw_(std::move(raw)), inflate_(std::move(inflate)), want_(e.UncompressedSize), crc_(e.CRC32) {}

  Result<size_t> read(void* buf, size_t n) override {
    // Asking the source for 0 bytes would look like the end of the data and trigger the checks too
    // early.
    if (n == 0) return size_t{0};
    // Never more than the declared size + 1: enough to tell a longer entry.
    if (count_ > want_) return size_t{0};
    // With want_ 10 and count_ 8, at most 3 bytes are requested. The minimum is taken in 64 bits
    // before narrowing to size_t.
    n = static_cast<size_t>(std::min<uint64_t>(n, want_ + 1 - count_));
    io::Reader& src = inflate_ ? static_cast<io::Reader&>(*inflate_) : *raw_;
    DV_ASSIGN_OR_RETURN(size_t k, src.read(buf, n));
    if (k == 0) {
      // Length goes first, so a truncated entry is reported as such and not as a checksum error.
      if (count_ != want_) return ErrZipLength;
      if (sum_ != crc_) return ErrZipChecksum;
      return size_t{0};
    }
    sum_ = crc32Update(sum_, std::string_view(static_cast<const char*>(buf), k));
    count_ += k;
    return k;
  }

 private:
  // Declared before inflate_ and therefore destroyed after it, since the inflater reads from this
  // object.
  std::unique_ptr<io::SectionReader> raw_;
  std::unique_ptr<InflateReader> inflate_;
  uint64_t want_;
  uint32_t crc_;
  uint64_t count_ = 0;
  uint32_t sum_ = 0;
};

}  // namespace

std::optional<uint32_t> ZipEntry::unixMode() const {
  // For example, 0x81A40000 >> 16 is 0100644, a regular file.
  if (creator() == 3 || creator() == 19) return ExternalAttrs >> 16;
  return std::nullopt;
}

bool ZipEntry::isDir() const {
  if (!Name.empty() && Name.back() == '/') return true;
  // When a Unix mode exists it decides alone; the MS-DOS bit is not consulted.
  if (auto m = unixMode()) return (*m & 0170000) == 0040000;
  if (creator() == 0 || creator() == 10 || creator() == 14) return (ExternalAttrs & 0x10) != 0;
  return false;
}

bool ZipEntry::isSpecial() const {
  auto m = unixMode();
  if (!m) return false;
  uint32_t type = *m & 0170000;
  // Type 0 means that no file type was recorded, so it counts as ordinary. A symbolic link,
  // 0120000, is special.
  return type != 0 && type != 0100000 && type != 0040000;
}

Result<Preflight> preflightDirectory(const io::ReaderAt& in, int64_t size) {
  if (size < 22) return ErrManifest;
  int64_t tailLen = std::min(size, kMaxTail);
  std::string tail(static_cast<size_t>(tailLen), '\0');
  if (io::readFullAt(in, tail.data(), tail.size(), size - tailLen)) return ErrManifest;

  // The end record: the last signature from the end, whose comment reaches exactly the end.
  int64_t at = -1;
  // Starts at the last position where 22 bytes still fit. Only the first match from the end is
  // considered; if its comment does not end with the file, the archive is refused without
  // searching further.
  for (int64_t i = tailLen - 22; i >= 0; --i) {
    if (u32(tail.data() + i) == kEndSig) {
      at = i;
      break;
    }
  }
  if (at < 0) return ErrManifest;
  const char* eocd = tail.data() + at;
  if (at + 22 + u16(eocd + 20) != tailLen) return ErrManifest;
  int64_t eocdPos = size - tailLen + at;
  // Accepts single-volume archives only: both disk numbers are 0 and the two entry counts agree.
  if (u16(eocd + 4) != 0 || u16(eocd + 6) != 0 || u16(eocd + 8) != u16(eocd + 10)) return ErrManifest;
  uint64_t total = u16(eocd + 10);
  uint64_t dirSize = u32(eocd + 12);
  uint64_t dirOffset = u32(eocd + 16);
  int64_t end = eocdPos;

  // A field at its maximum means that the real value is in the zip64 record. All three values are
  // then taken from there, and the directory must end where that record starts.
  if (total == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) {
    if (eocdPos < 20) return ErrManifest;
    int64_t locPos = eocdPos - 20;
    char loc[20];
    if (io::readFullAt(in, loc, sizeof loc, locPos)) return ErrManifest;
    if (u32(loc) != kZip64LocatorSig || u32(loc + 4) != 0 || u32(loc + 16) != 1) return ErrManifest;
    uint64_t r = u64(loc + 8);
    // Subtracting from locPos instead of adding to r keeps a huge offset from wrapping around.
    if (locPos < 56 || r > static_cast<uint64_t>(locPos - 56)) return ErrManifest;
    char rec[56];
    if (io::readFullAt(in, rec, sizeof rec, static_cast<int64_t>(r))) return ErrManifest;
    // This size leaves out the record's first 12 bytes: a 56-byte record stores 44, and 44 + 12
    // must reach the locator exactly. Bounding recSize first keeps the addition from overflowing.
    uint64_t recSize = u64(rec + 4);
    if (u32(rec) != kZip64EndSig || recSize > static_cast<uint64_t>(locPos) ||
        recSize + 12 != static_cast<uint64_t>(locPos) - r || u32(rec + 16) != 0 || u32(rec + 20) != 0 ||
        u64(rec + 24) != u64(rec + 32)) {
      return ErrManifest;
    }
    total = u64(rec + 32);
    dirSize = u64(rec + 40);
    dirOffset = u64(rec + 48);
    end = static_cast<int64_t>(r);
  }
  if (total < 1 || total > kMaxZipEntries || dirSize > static_cast<uint64_t>(kMaxDirectory)) return ErrLimit;
  // The directory must fill the space up to its end without a gap. The first test keeps the
  // subtraction from wrapping.
  if (dirOffset > static_cast<uint64_t>(end) || dirSize != static_cast<uint64_t>(end) - dirOffset) return ErrManifest;
  // The archive must begin with a local header, so data placed in front of it is refused.
  char first[4];
  if (io::readFullAt(in, first, 4, 0) || u32(first) != kLocalSig) return ErrManifest;

  Preflight out;
  out.DirectoryOffset = static_cast<int64_t>(dirOffset);
  out.DirectoryEnd = end;
  int64_t pos = out.DirectoryOffset;
  uint64_t count = 0;
  while (pos < end) {
    if (end - pos < 46) return ErrManifest;
    std::string rec(46, '\0');
    if (io::readFullAt(in, rec.data(), 46, pos) || u32(rec.data()) != kCentralSig) return ErrManifest;
    uint16_t nameLen = u16(rec.data() + 28);
    if (nameLen < 1 || nameLen > 241) return ErrPath;
    // The fixed 46 bytes plus name, extra field and comment, checked against the space left before
    // the buffer grows.
    int64_t len = 46 + nameLen + u16(rec.data() + 30) + u16(rec.data() + 32);
    if (len > end - pos) return ErrManifest;
    if (++count > kMaxZipEntries) return ErrLimit;
    rec.resize(static_cast<size_t>(len));
    if (io::readFullAt(in, rec.data() + 46, static_cast<size_t>(len - 46), pos + 46)) return ErrManifest;
    out.Records.push_back(std::move(rec));
    pos += len;
  }
  // The declared count must match the records actually walked.
  if (pos != end || count != total) return ErrManifest;
  return out;
}

Result<ZipReader> ZipReader::Open(const io::ReaderAt& in, int64_t size) {
  DV_ASSIGN_OR_RETURN(Preflight pre, preflightDirectory(in, size));
  ZipReader z(in);
  z.dirOffset_ = pre.DirectoryOffset;
  z.entries_.reserve(pre.Records.size());
  for (const std::string& rec : pre.Records) {
    // Fixed offsets need no bounds checks here: the pre-flight made every record exactly as long
    // as its three lengths say.
    const char* p = rec.data();
    ZipEntry e;
    e.MadeBy = u16(p + 4);
    e.Flags = u16(p + 8);
    e.Method = u16(p + 10);
    e.CRC32 = u32(p + 16);
    e.CompressedSize = u32(p + 20);
    e.UncompressedSize = u32(p + 24);
    uint16_t nameLen = u16(p + 28), extraLen = u16(p + 30), commentLen = u16(p + 32);
    uint32_t diskStart = u16(p + 34);
    e.ExternalAttrs = u32(p + 38);
    e.LocalHeaderOffset = u32(p + 42);
    e.Name.assign(p + 46, nameLen);
    std::string_view extra(p + 46 + nameLen, extraLen);
    e.Comment.assign(p + 46 + nameLen + extraLen, commentLen);

    // Sizes and offsets that do not fit in 32 bits come from the zip64 extra field, in its order.
    bool needU = e.UncompressedSize == 0xFFFFFFFF, needC = e.CompressedSize == 0xFFFFFFFF;
    bool needO = e.LocalHeaderOffset == 0xFFFFFFFF, needD = diskStart == 0xFFFF;
    bool found = false;
    size_t i = 0;
    while (i < extra.size()) {
      if (extra.size() - i < 4) return ErrZipFormat;
      uint16_t id = u16(extra.data() + i), len = u16(extra.data() + i + 2);
      if (len > extra.size() - i - 4) return ErrZipFormat;
      std::string_view data = extra.substr(i + 4, len);
      if (id == 0x0001 && !found) {
        found = true;
        size_t k = 0;
        // Takes the next value of the zip64 field. Only values that overflowed are stored, so if
        // just the uncompressed size and the offset did, they sit at bytes 0 and 8. k stays within
        // data, so the subtraction cannot wrap.
        auto take = [&](uint64_t& out, size_t width) {
          if (data.size() - k < width) return false;
          out = width == 8 ? u64(data.data() + k) : u32(data.data() + k);
          k += width;
          return true;
        };
        uint64_t disk = 0;
        if ((needU && !take(e.UncompressedSize, 8)) || (needC && !take(e.CompressedSize, 8)) ||
            (needO && !take(e.LocalHeaderOffset, 8)) || (needD && !take(disk, 4))) {
          return ErrZipFormat;
        }
        if (needD) diskStart = static_cast<uint32_t>(disk);
      }
      i += 4 + len;
    }
    if ((needU || needC || needO || needD) && !found) return ErrZipFormat;
    if (diskStart != 0) return ErrZipFormat;
    bool utf8Flag = (e.Flags & 0x0800) != 0;
    // Only recorded here; the entry is still listed, and the caller decides what to do about it.
    e.NotUTF8 = !validUtf8(e.Name) || !validUtf8(e.Comment) || (!utf8Flag && !(ascii(e.Name) && ascii(e.Comment)));
    z.entries_.push_back(std::move(e));
  }
  return z;
}

Result<int64_t> ZipReader::DataStart(const ZipEntry& e) const {
  // Also keeps the offset small enough for the signed casts below.
  if (e.LocalHeaderOffset > static_cast<uint64_t>(dirOffset_)) return ErrZipFormat;
  char h[30];
  if (io::readFullAt(*in_, h, sizeof h, static_cast<int64_t>(e.LocalHeaderOffset)) || u32(h) != kLocalSig) {
    return ErrZipFormat;
  }
  // Uses the local header's own lengths, because its extra field may differ from the central one.
  // With offset 0, a 16-byte name and no extra field, the data starts at 46.
  int64_t start = static_cast<int64_t>(e.LocalHeaderOffset) + 30 + u16(h + 26) + u16(h + 28);
  if (start > dirOffset_ || e.CompressedSize > static_cast<uint64_t>(dirOffset_ - start)) return ErrZipFormat;
  return start;
}

Result<std::unique_ptr<io::Reader>> ZipReader::OpenEntry(const ZipEntry& e) const {
  if (e.Method != 0 && e.Method != 8) return ErrZipMethod;
  // Bits 0 and 6 mark encrypted entries.
  if ((e.Flags & 0x41) != 0) return ErrZipMethod;
  DV_ASSIGN_OR_RETURN(int64_t start, DataStart(e));
  auto raw = std::make_unique<io::SectionReader>(*in_, start, static_cast<int64_t>(e.CompressedSize));
  std::unique_ptr<InflateReader> inflate;
  // The inflater is built over the section reader on the heap; moving the unique_ptr afterwards
  // leaves that object in place.
  if (e.Method == 8) inflate = std::make_unique<InflateReader>(InflateMode::Raw, *raw, e.UncompressedSize);
  return std::unique_ptr<io::Reader>(std::make_unique<CheckedReader>(std::move(raw), std::move(inflate), e));
}

}  // namespace dovira::datapack
