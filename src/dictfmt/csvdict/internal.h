// Pieces shared by the parser, the index reader and the index build.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/utf8.h"
#include "dictfmt/csvdict/csvdict.h"

namespace dovira::csvdict::internal {

inline constexpr size_t kBufSize = 64 * 1024;
inline constexpr size_t kMaxKey = 1048576;
inline constexpr size_t kMaxRecordBytes = 1048576;
inline constexpr int64_t kHeaderSize = 160;
inline constexpr int64_t kEntryHead = 32;
inline constexpr int64_t kMaxEntry = kEntryHead + kMaxKey + kMaxRecordBytes;  // 2 MiB + 32
inline constexpr char kMagic[8] = {'D', 'V', 'C', 'S', 'V', '0', '0', '1'};

inline bool validUTF8(std::string_view s) { return validUtf8(s); }

inline void putU32(char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xFF);
}
inline void putU64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xFF);
}
inline uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
inline uint64_t getU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// One index entry: a record under its key and its 1-based position in the CSV.
struct Entry {
  std::string key;
  uint64_t ordinal = 0;
  Record record;

  int64_t size() const {
    return kEntryHead + static_cast<int64_t>(key.size() + record.Word.size() + record.Phonetic.size() +
                                             record.Definition.size() + record.Translation.size() +
                                             record.Exchange.size());
  }
};

// A reader with a 64 KiB buffer in front of another (borrowed) reader.
class BufReader final : public io::Reader {
 public:
  explicit BufReader(io::Reader& r, size_t size = kBufSize) : r_(&r), buf_(size, '\0') {}
  Result<size_t> read(void* out, size_t n) override;

 private:
  io::Reader* r_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A writer with a 64 KiB buffer in front of another (borrowed) writer.
class BufWriter final : public io::Writer {
 public:
  explicit BufWriter(io::Writer& w, size_t size = kBufSize) : w_(&w) { buf_.reserve(size); cap_ = size; }
  Error write(const void* p, size_t n) override;
  Error flush();
  size_t capacity() const { return cap_; }

 private:
  io::Writer* w_;
  std::string buf_;
  size_t cap_;
};

// The size of the entry whose 32-byte head is at `head`, or 0 when its lengths break the
// entry rules.
int64_t entrySize(const char* head);
// Whether the entry held whole at `entry` (its size by entrySize) keeps the content rules:
// every field valid UTF-8 and the key the lookup key of the word.
bool validEntry(const char* entry);
// lookupKey(word) == key, without building the key when the word is ASCII.
bool isLookupKeyOf(std::string_view key, std::string_view word);
// lookupKey(text) into `out` (replaced); no allocation for ASCII text that fits `out`.
void lookupKeyInto(std::string_view text, std::string& out);

// The next entry of a stream of entries; nullopt at the end of the stream before an entry
// starts. Reader errors (a cut entry's ErrUnexpectedEOF included) come back unchanged; a head
// or content that breaks the entry rules is ErrInvalidIndex.
Result<std::optional<Entry>> readEntry(io::Reader& r);

}  // namespace dovira::csvdict::internal
