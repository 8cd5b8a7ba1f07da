#include <algorithm>

#include "dictfmt/csvdict/internal.h"

namespace dovira::csvdict::internal {

Result<size_t> BufReader::read(void* out, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == end_) {
    // Large reads skip the buffer.
    if (n >= buf_.size()) return r_->read(out, n);
    DV_ASSIGN_OR_RETURN(size_t k, r_->read(buf_.data(), buf_.size()));
    if (k == 0) return size_t{0};
    pos_ = 0;
    end_ = k;
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Error BufWriter::write(const void* p, size_t n) {
  if (buf_.size() + n > cap_) {
    DV_RETURN_IF_ERROR(flush());
    if (n >= cap_) return w_->write(p, n);
  }
  buf_.append(static_cast<const char*>(p), n);
  return {};
}

Error BufWriter::flush() {
  if (buf_.empty()) return {};
  Error err = w_->write(buf_.data(), buf_.size());
  buf_.clear();
  return err;
}

int64_t entrySize(const char* head) {
  uint32_t len[6];
  for (int i = 0; i < 6; ++i) len[i] = getU32(head + 8 + 4 * i);
  uint64_t rest = uint64_t{len[1]} + len[2] + len[3] + len[4] + len[5];
  if (len[0] < 1 || len[0] > kMaxKey || len[1] < 1 || rest > kMaxRecordBytes) return 0;
  return kEntryHead + static_cast<int64_t>(len[0] + rest);
}

bool validEntry(const char* entry) {
  const char* fields = entry + kEntryHead;
  size_t len[6], total = 0;
  for (int i = 0; i < 6; ++i) total += len[i] = getU32(entry + 8 + 4 * i);
  // Each field is valid alone exactly when all of them together are and no field starts with
  // a continuation byte (in valid UTF-8 every other byte starts a character): one pass over
  // the bytes instead of six.
  if (!validUTF8(std::string_view(fields, total))) return false;
  for (size_t i = 0, at = 0; i < 5; ++i) {
    at += len[i];
    if (at < total && (static_cast<uint8_t>(fields[at]) & 0xC0) == 0x80) return false;
  }
  return isLookupKeyOf(std::string_view(fields, len[0]), std::string_view(fields + len[0], len[1]));
}

Result<std::optional<Entry>> readEntry(io::Reader& r) {
  char head[kEntryHead];
  // The end of the stream before the first byte of a head is the ordinary end.
  DV_ASSIGN_OR_RETURN(size_t first, r.read(head, sizeof head));
  if (first == 0) return std::optional<Entry>();
  DV_RETURN_IF_ERROR(io::readFull(r, head + first, sizeof head - first));
  if (entrySize(head) == 0) return ErrInvalidIndex;
  Entry e;
  e.ordinal = getU64(head);
  std::string* fields[6] = {&e.key, &e.record.Word, &e.record.Phonetic, &e.record.Definition,
                            &e.record.Translation, &e.record.Exchange};
  for (int i = 0; i < 6; ++i) {
    fields[i]->resize(getU32(head + 8 + 4 * i));
    DV_RETURN_IF_ERROR(io::readFull(r, fields[i]->data(), fields[i]->size()));
  }
  // Each field is checked alone, so the concatenation is valid too.
  for (const std::string* f : fields) {
    if (!validUTF8(*f)) return ErrInvalidIndex;
  }
  if (!isLookupKeyOf(e.key, e.record.Word)) return ErrInvalidIndex;
  return std::optional<Entry>(std::move(e));
}

}  // namespace dovira::csvdict::internal
