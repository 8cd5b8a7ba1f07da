#include "dictfmt/stardict/stardict.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/utf8.h"

namespace dovira::stardict {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBuffer = 32768;
constexpr int64_t kMaxTotal = int64_t{1} << 31;  // 2 GiB
constexpr size_t kMaxIfo = 65536;
constexpr size_t kMaxIfoLine = 16384;
constexpr size_t kMaxKey = 8192;
constexpr uint32_t kMaxRecord = 1 << 20;
constexpr uint64_t kMaxSynonyms = 357913941;
constexpr size_t kMaxFields = 256;
constexpr size_t kMaxSequence = 256;

// Bytes in sequence through a fixed buffer; `next` gives -1 at the end of the data.
class bufReader {
 public:
  using Source = std::function<Result<size_t>(void*, size_t)>;
  explicit bufReader(Source src) : src_(std::move(src)), buf_(kBuffer, '\0') {}

  Error next(int& c) {
    if (pos_ == len_) {
      DV_ASSIGN_OR_RETURN(size_t n, src_(buf_.data(), buf_.size()));
      if (n == 0) {
        c = -1;
        return {};
      }
      len_ = n;
      pos_ = 0;
    }
    c = static_cast<unsigned char>(buf_[pos_++]);
    return {};
  }

  // A big-endian number of `width` bytes; the end of data is io::ErrUnexpectedEOF.
  Error number(int width, uint64_t& v) {
    v = 0;
    for (int i = 0; i < width; ++i) {
      int c;
      DV_RETURN_IF_ERROR(next(c));
      if (c < 0) return io::ErrUnexpectedEOF;
      v = (v << 8) | static_cast<uint64_t>(c);
    }
    return {};
  }

 private:
  Source src_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// A source over bytes [0, size) of a positional input, checking the context before each read.
bufReader::Source contextSource(const Context& ctx, const io::ReaderAt& in, int64_t size) {
  auto pos = std::make_shared<int64_t>(0);
  return [&ctx, &in, size, pos](void* buf, size_t n) -> Result<size_t> {
    if (ctx.done()) return ctx.err();
    const int64_t left = size - *pos;
    if (left <= 0) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    DV_ASSIGN_OR_RETURN(size_t got, in.readAt(buf, want, *pos));
    if (got == 0) return io::ErrUnexpectedEOF;  // the file is shorter than its stated size
    *pos += static_cast<int64_t>(got);
    return got;
  };
}

Result<std::string> cstring(bufReader& br) {
  std::string key;
  for (;;) {
    int c;
    if (Error err = br.next(c)) return fixedIO(err);
    if (c < 0) return ErrCorrupt;
    if (c == 0) break;
    if (key.size() == kMaxKey) return ErrLimit;
    key.push_back(static_cast<char>(c));
  }
  if (key.empty()) return ErrCorrupt;
  if (!validUtf8(key)) return ErrEncoding;
  return key;
}

// After the last entry the stream must end.
Error expectEnd(const Context& ctx, bufReader& br) {
  int c;
  if (Error err = br.next(c)) return fixedIO(err);
  if (c >= 0) return ErrCorrupt;
  return ctx.err();
}

Error scanIndex(const Context& ctx, bufReader& br, int64_t dictBytes, const HeadwordVisitor& visit, const Info& info) {
  const auto limit = static_cast<uint64_t>(dictBytes);
  for (uint64_t i = 0; i < info.Entries; ++i) {
    if (ctx.done()) return ctx.err();
    DV_ASSIGN_OR_RETURN(std::string key, cstring(br));
    uint64_t off = 0, size = 0;
    if (Error err = br.number(info.OffsetBits / 8, off)) return fixedIO(err);
    if (Error err = br.number(4, size)) return fixedIO(err);
    if (size > kMaxRecord) return ErrLimit;
    if (off > limit || size > limit - off) return ErrCorrupt;
    if (Error err = visit(Headword{std::move(key), i, off, static_cast<uint32_t>(size)})) return err;
  }
  return expectEnd(ctx, br);
}

bool isDecimal(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Error walkLayout(const Context& ctx, const layout& l, const HeadwordVisitor& visit) {
  const Input& idx = l.files.Index;
  if (l.files.IndexGzip) {
    DV_ASSIGN_OR_RETURN(std::unique_ptr<gzipStream> gz,
                        gzipStream::open(ctx, *idx.Reader, idx.Size, l.info.IndexBytes));
    bufReader br([g = gz.get()](void* buf, size_t n) { return g->read(buf, n); });
    DV_RETURN_IF_ERROR(scanIndex(ctx, br, l.info.DictBytes, visit, l.info));
    return gz->finish();
  }
  bufReader br(contextSource(ctx, *idx.Reader, idx.Size));
  return scanIndex(ctx, br, l.info.DictBytes, visit, l.info);
}

Error synonymsLayout(const Context& ctx, const layout& l, const SynonymVisitor& visit) {
  const Input& syn = l.files.Syn;
  if (!syn.Reader) return {};
  bufReader br(contextSource(ctx, *syn.Reader, syn.Size));
  for (uint64_t i = 0; i < l.info.Synonyms; ++i) {
    if (ctx.done()) return ctx.err();
    DV_ASSIGN_OR_RETURN(std::string key, cstring(br));
    uint64_t pos = 0;
    if (Error err = br.number(4, pos)) return fixedIO(err);
    if (pos >= l.info.Entries) return ErrCorrupt;
    if (Error err = visit(Synonym{std::move(key), static_cast<uint32_t>(pos)})) return err;
  }
  return expectEnd(ctx, br);
}

Result<std::vector<Field>> readLayout(const Context& ctx, const layout& l, uint64_t off, uint64_t size) {
  if (ctx.done()) return ctx.err();
  const auto limit = static_cast<uint64_t>(l.info.DictBytes);
  if (size > kMaxRecord) return ErrLimit;
  if (off > limit || size > limit - off) return ErrCorrupt;
  const Input& dict = l.files.Dict;
  std::string rec;
  if (!l.ra) {
    rec.assign(static_cast<size_t>(size), '\0');
    if (Error err = io::readFullAt(*dict.Reader, rec.data(), rec.size(), static_cast<int64_t>(off))) {
      return fixedIO(err);
    }
    if (ctx.done()) return ctx.err();
  } else if (size > 0) {
    const raView view(*dict.Reader, dict.Size, *l.ra);
    auto got = readRandom(ctx, view, static_cast<int64_t>(off), static_cast<int64_t>(size), l.chunks.get());
    if (!got) return compressedError(got.error());
    if (got->size() < size) return ErrCorrupt;
    rec = std::move(*got);
  }
  return parseFields(rec, l.info.SameTypeSequence);
}

Result<Sha256Digest> digest(const Context& ctx, const Input& in) {
  Sha256 h;
  std::string buf(kBuffer, '\0');
  for (int64_t pos = 0; pos < in.Size;) {
    if (ctx.done()) return ctx.err();
    const size_t want = static_cast<size_t>(std::min<int64_t>(in.Size - pos, static_cast<int64_t>(kBuffer)));
    auto got = in.Reader->readAt(buf.data(), want, pos);
    if (!got) return fixedIO(got.error());
    if (*got == 0) return ErrCorrupt;
    h.update(std::string_view(buf.data(), *got));
    pos += static_cast<int64_t>(*got);
  }
  Sha256Digest d = h.finish();
  if (in.SHA256 && *in.SHA256 != d) return ErrChecksum;
  return d;
}

bool synAbsent(const Input& syn) { return !syn.Reader && syn.Size == 0 && !syn.SHA256; }

}  // namespace

Result<Info> parseIFO(std::string_view bytes) {
  if (bytes.size() > kMaxIfo) return ErrLimit;
  if (!validUtf8(bytes) || bytes.find('\0') != std::string_view::npos) return ErrEncoding;
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text.push_back(bytes[i]);
    }
  }
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines[0] != "StarDict's dict ifo file") {
    if (lines[0].find("storage") != std::string_view::npos || lines[0].find("treedict") != std::string_view::npos) {
      return ErrUnsupportedType;
    }
    return ErrCorrupt;
  }
  std::vector<std::pair<std::string, std::string>> kv;
  auto find = [&kv](std::string_view k) -> const std::string* {
    for (const auto& [key, value] : kv) {
      if (key == k) return &value;
    }
    return nullptr;
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() > kMaxIfoLine) return ErrLimit;
    const std::string_view line = trim(lines[i]);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return ErrCorrupt;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty() || !std::all_of(key.begin(), key.end(), keyChar) || find(key)) return ErrCorrupt;
    if (kv.empty() && key != "version") return ErrCorrupt;
    kv.emplace_back(std::string(key), std::string(trim(line.substr(eq + 1))));
  }
  if (kv.empty()) return ErrCorrupt;  // a description without key lines

  Info info;
  info.Version = kv[0].second;
  if (info.Version != "2.4.2" && info.Version != "3.0.0") return ErrUnsupportedVersion;
  if (const std::string* v = find("bookname")) info.BookName = *v;
  if (info.BookName.empty()) return ErrCorrupt;
  for (const char* k : {"dicttype", "tdxfilesize", "rdxfilesize"}) {
    if (find(k)) return ErrUnsupportedType;
  }
  const std::string* wc = find("wordcount");
  const std::string* ifs = find("idxfilesize");
  uint64_t idxSize = 0;
  if (!wc || !ifs || !isDecimal(*wc, info.Entries) || !isDecimal(*ifs, idxSize)) return ErrCorrupt;
  if (idxSize > static_cast<uint64_t>(kMaxTotal)) return ErrLimit;
  info.IndexBytes = static_cast<int64_t>(idxSize);
  if (const std::string* v = find("synwordcount"); v && !isDecimal(*v, info.Synonyms)) return ErrCorrupt;
  if (const std::string* v = find("idxoffsetbits")) {
    if (*v == "64") {
      info.OffsetBits = 64;
    } else if (*v != "32") {
      return ErrUnsupportedOffset;
    }
  }
  if (idxSize / static_cast<uint64_t>(info.OffsetBits / 8 + 6) < info.Entries || info.Synonyms > kMaxSynonyms) {
    return ErrCorrupt;
  }
  if (const std::string* v = find("sametypesequence")) {
    if (v->size() > kMaxSequence) return ErrLimit;
    if (v->empty()) return ErrCorrupt;
    if (v->find_first_not_of("hmt") != std::string::npos) return ErrUnsupportedType;
    info.SameTypeSequence = *v;
  }
  return info;
}

Result<std::vector<Field>> parseFields(std::string_view rec, std::string_view seq) {
  if (rec.size() > kMaxRecord) return ErrLimit;
  std::vector<Field> fields;
  size_t p = 0, si = 0;
  while (p < rec.size() || si < seq.size()) {
    if (fields.size() == kMaxFields) return ErrLimit;
    char type;
    if (!seq.empty()) {
      if (si == seq.size()) return ErrCorrupt;  // bytes left over
      type = seq[si++];
    } else {
      type = rec[p++];
    }
    if (type != 'h' && type != 'm' && type != 't') return ErrUnsupportedType;
    std::string_view data;
    if (!seq.empty() && si == seq.size()) {
      data = rec.substr(p);
      if (data.find('\0') != std::string_view::npos) return ErrCorrupt;
      p = rec.size();
    } else {
      const size_t z = rec.find('\0', p);
      if (z == std::string_view::npos) return ErrCorrupt;
      data = rec.substr(p, z - p);
      p = z + 1;
    }
    if (!validUtf8(data)) return ErrEncoding;
    fields.push_back(Field{type, std::string(data)});
  }
  if (fields.empty()) return ErrCorrupt;
  return fields;
}

void Reader::Close() {
  std::unique_lock lock(mu_);
  l_.reset();
}

Result<std::shared_ptr<const layout>> Reader::snapshot() const {
  std::shared_lock lock(mu_);
  if (!l_) return ErrClosed;
  return l_;
}

Error Reader::Walk(const Context& ctx, const HeadwordVisitor& visit) const {
  if (!visit) return ErrInvalidArgument;
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const layout> l, snapshot());
  const Context c = ctx.withTimeout(600s);
  return walkLayout(c, *l, visit);
}

Error Reader::WalkSynonyms(const Context& ctx, const SynonymVisitor& visit) const {
  if (!visit) return ErrInvalidArgument;
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const layout> l, snapshot());
  const Context c = ctx.withTimeout(600s);
  return synonymsLayout(c, *l, visit);
}

Result<std::vector<Field>> Reader::Read(const Context& ctx, const Headword& h) const {
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const layout> l, snapshot());
  const Context c = ctx.withTimeout(2s);
  return readLayout(c, *l, h.Offset, h.Size);
}

Result<std::unique_ptr<Reader>> Open(const Context& parent, const Files& files) {
  const Context ctx = parent.withTimeout(600s);
  const bool hasSyn = !synAbsent(files.Syn);
  int64_t total = 0;
  for (const Input* in : {&files.IFO, &files.Index, &files.Dict, &files.Syn}) {
    if (in == &files.Syn && !hasSyn) continue;
    if (in->Size < 0 || !in->Reader) return ErrInvalidArgument;
    if (in->Size > kMaxTotal - total) return ErrLimit;
    total += in->Size;
  }
  if (files.IFO.Size > static_cast<int64_t>(kMaxIfo)) return ErrLimit;
  std::string ifo(static_cast<size_t>(files.IFO.Size), '\0');
  if (Error err = io::readFullAt(*files.IFO.Reader, ifo.data(), ifo.size(), 0)) return fixedIO(err);
  DV_ASSIGN_OR_RETURN(Info info, parseIFO(ifo));
  if (!files.IndexGzip && info.IndexBytes != files.Index.Size) return ErrCorrupt;
  info.DictBytes = files.Dict.Size;

  auto l = std::make_shared<layout>();
  l->files = files;
  if (!hasSyn) l->files.Syn = Input{};
  for (int i = 0; i < 4; ++i) {
    const Input& in = i == 0 ? files.IFO : i == 1 ? files.Index : i == 2 ? files.Dict : files.Syn;
    if (i == 3 && !hasSyn) break;
    DV_ASSIGN_OR_RETURN(info.Hashes[static_cast<size_t>(i)], digest(ctx, in));
  }
  if (files.Dictzip) {
    DV_ASSIGN_OR_RETURN(raLayout ra, validateDictzip(ctx, *files.Dict.Reader, files.Dict.Size));
    info.DictBytes = ra.expanded;
    l->ra = std::move(ra);
    l->chunks = std::make_shared<chunkCache>();
  }
  if (info.IndexBytes > kMaxTotal - info.DictBytes ||
      info.IndexBytes + info.DictBytes > kMaxTotal - files.IFO.Size - (hasSyn ? files.Syn.Size : 0)) {
    return ErrLimit;
  }
  if (info.Synonyms > 0 && !hasSyn) return ErrCorrupt;
  l->info = info;

  DV_RETURN_IF_ERROR(walkLayout(ctx, *l, [&](const Headword& h) -> Error {
    auto fields = readLayout(ctx, *l, h.Offset, h.Size);
    return fields ? Error{} : fields.error();
  }));
  DV_RETURN_IF_ERROR(synonymsLayout(ctx, *l, [](const Synonym&) { return Error{}; }));
  return std::make_unique<Reader>(std::move(l));
}

}  // namespace dovira::stardict
