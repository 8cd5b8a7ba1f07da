#include <array>
#include <chrono>
#include <cstring>
#include <map>

#include <unicode/utf8.h>
#include <unicode/uchar.h>

#include "dictfmt/csvdict/internal.h"

namespace dovira::csvdict {

namespace {

using internal::kBufSize;

constexpr int64_t kMaxInput = int64_t{1} << 31;   // 2 GiB
constexpr size_t kMaxLine = 1048576;
constexpr size_t kMaxFields = 256;

// The byte pipeline: at most 2 GiB + 1 bytes are taken from the input, each hashed and counted
// as it arrives, through a 64 KiB buffer the parser reads byte by byte.
class Input {
 public:
  explicit Input(io::Reader& r) : r_(&r), buf_(kBufSize, '\0') {}

  // The next byte, or -1 at the end (the input's or the limit's).
  Result<int> get() {
    if (pos_ == end_) {
      pos_ = end_ = 0;
      DV_RETURN_IF_ERROR(fill());
      if (pos_ == end_) return -1;
    }
    return static_cast<uint8_t>(buf_[pos_++]);
  }
  // Appends the buffered bytes up to the next line feed or double quote (not taken), at most
  // `max` of them, to `out`. Lets the line reader skip over runs of plain bytes.
  size_t takeRun(std::string& out, size_t max) {
    size_t start = pos_, stop = std::min(end_, pos_ + max);
    const char* b = buf_.data();
    if (const void* nl = std::memchr(b + pos_, '\n', stop - pos_)) stop = static_cast<const char*>(nl) - b;
    if (const void* q = std::memchr(b + pos_, '"', stop - pos_)) stop = static_cast<const char*>(q) - b;
    pos_ = stop;
    out.append(buf_.data() + start, pos_ - start);
    return pos_ - start;
  }
  bool buffered() const { return pos_ < end_; }
  // Reads more input behind what is buffered; nothing at the end.
  Error fill() {
    if (left_ == 0) return {};
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size() - end_), left_));
    if (want == 0) return {};  // full: a zero-byte read would look like the end
    DV_ASSIGN_OR_RETURN(size_t k, r_->read(buf_.data() + end_, want));
    if (k > want) return newError("csvdict: reader returned more bytes than asked for");
    hash_.update(std::string_view(buf_.data() + end_, k));
    count_ += static_cast<int64_t>(k);
    left_ -= static_cast<int64_t>(k);
    end_ += k;
    if (k == 0) left_ = 0;
    return {};
  }
  // At least `n` bytes buffered, unless the input ends first.
  Error ensure(size_t n) {
    while (end_ - pos_ < n && left_ > 0) DV_RETURN_IF_ERROR(fill());
    return {};
  }
  void skipPrefix(std::string_view p) {
    if (end_ - pos_ >= p.size() && std::string_view(buf_.data() + pos_, p.size()) == p) pos_ += p.size();
  }
  int64_t count() const { return count_; }
  Sha256Digest digest() { return hash_.finish(); }

 private:
  io::Reader* r_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t left_ = kMaxInput + 1;
  int64_t count_ = 0;
  Sha256 hash_;
};

// One logical line (line feeds inside quotes belong to it) without its line ending, left in
// `line`; false at the end of the input.
Result<bool> nextRecord(const Context& ctx, Input& in, std::string& line) {
  line.clear();
  bool quoted = false;
  size_t nextCheck = 0;
  for (;;) {
    if (line.size() >= nextCheck) {
      if (ctx.done()) return ctx.err();
      nextCheck = line.size() + 4096;
    }
    if (in.buffered()) {
      // Plain bytes up to the next quote or line feed, no further than the next token check.
      in.takeRun(line, std::min(nextCheck - line.size(), kMaxLine + 2 - line.size()));
      if (line.size() > kMaxLine + 1) return ErrLimit;
      if (line.size() >= nextCheck) continue;
    }
    DV_ASSIGN_OR_RETURN(int c, in.get());
    if (c < 0) {
      if (line.empty()) return false;
      // The input stopped at the 2 GiB + 1 limit: this line is cut, so it is neither split
      // nor handed on; the limit is the answer.
      if (in.count() > kMaxInput) return ErrLimit;
      if (line.size() > kMaxLine) return ErrLimit;
      return true;
    }
    if (c == '\n' && !quoted) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLine) return ErrLimit;
      return true;
    }
    line.push_back(static_cast<char>(c));
    if (line.size() > kMaxLine + 1) return ErrLimit;
    if (c == '"') quoted = !quoted;
  }
}

// The fields of one line, RFC 4180 style, into `out` (reused).
Error fields(std::string_view line, std::vector<std::string>& out, size_t& count) {
  if (!internal::validUTF8(line)) return ErrInvalidUTF8;
  count = 0;
  size_t i = 0;
  for (;;) {
    if (count == kMaxFields) return ErrLimit;
    if (out.size() <= count) out.emplace_back();
    std::string& f = out[count++];
    f.clear();
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        size_t q = line.find('"', i);
        if (q == std::string_view::npos) return ErrInvalidCSV;
        f.append(line.substr(i, q - i));
        if (q + 1 < line.size() && line[q + 1] == '"') {
          f.push_back('"');
          i = q + 2;
          continue;
        }
        i = q + 1;
        break;
      }
      if (i == line.size()) return {};
      if (line[i] != ',') return ErrInvalidCSV;
      ++i;
      continue;
    }
    size_t comma = line.find(',', i);
    size_t end = comma == std::string_view::npos ? line.size() : comma;
    std::string_view v = line.substr(i, end - i);
    for (char c : v) {
      if (c == '"' || c == '\r' || c == '\n') return ErrInvalidCSV;
    }
    f.assign(v);
    if (comma == std::string_view::npos) return {};
    i = comma + 1;
  }
}

// No character but Unicode white space (the White_Space property).
bool blank(std::string_view s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace

Result<Source> Parse(const Context& parent, io::Reader* r, const RecordFunc& fn) {
  if (r == nullptr || !fn) return ErrInvalidArgument;
  Context ctx = parent.withTimeout(std::chrono::seconds(600));
  Input in(*r);

  // A byte-order mark is skipped, but stays hashed and counted.
  DV_RETURN_IF_ERROR(in.ensure(3));
  in.skipPrefix("\xEF\xBB\xBF");

  std::string line;
  bool got = false;
  do {
    DV_ASSIGN_OR_RETURN(got, nextRecord(ctx, in, line));
    if (!got) return ErrInvalidCSV;
  } while (line.empty());
  std::vector<std::string> cols;
  size_t ncols = 0;
  DV_RETURN_IF_ERROR(fields(line, cols, ncols));

  std::map<std::string, size_t, std::less<>> names;
  for (size_t i = 0; i < ncols; ++i) {
    if (!names.emplace(cols[i], i).second) return ErrInvalidCSV;
  }
  static constexpr std::array<std::string_view, 5> kRequired = {"word", "phonetic", "definition", "translation",
                                                               "exchange"};
  std::array<size_t, 5> at{};
  for (size_t k = 0; k < kRequired.size(); ++k) {
    auto it = names.find(kRequired[k]);
    if (it == names.end()) return ErrInvalidCSV;
    at[k] = it->second;
  }

  std::vector<std::string> row;
  Record rec;
  uint64_t rows = 0;
  for (;;) {
    DV_ASSIGN_OR_RETURN(got, nextRecord(ctx, in, line));
    if (!got) {
      if (ctx.done()) return ctx.err();
      if (in.count() > kMaxInput) return ErrLimit;
      Source src;
      src.SHA256 = in.digest();
      src.Bytes = in.count();
      src.Records = rows;
      return src;
    }
    if (line.empty()) continue;
    size_t n = 0;
    DV_RETURN_IF_ERROR(fields(line, row, n));
    if (n != ncols || blank(row[at[0]])) return ErrInvalidCSV;
    if (ctx.done()) return ctx.err();
    rec.Word.swap(row[at[0]]);
    rec.Phonetic.swap(row[at[1]]);
    rec.Definition.swap(row[at[2]]);
    rec.Translation.swap(row[at[3]]);
    rec.Exchange.swap(row[at[4]]);
    DV_RETURN_IF_ERROR(fn(rec));
    ++rows;
  }
}

}  // namespace dovira::csvdict
