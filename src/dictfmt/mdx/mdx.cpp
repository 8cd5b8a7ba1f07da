#include "base/utf8.h"
#include "dictfmt/mdx/mdx.h"

#include <expat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/inflate.h"
#include "base/parallel.h"
#include "dictfmt/mdx/layout.h"

namespace dovira::mdx {
namespace {

constexpr uint64_t kMaxHeader = 33554432;
constexpr uint64_t kMaxEntries = 238609294;
constexpr uint64_t kMaxRecordBlocks = 2097152;
constexpr auto kOpenTimeout = std::chrono::seconds(600);

uint64_t be(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

uint32_t adler(std::string_view b) {
  uLong a = adler32(0L, Z_NULL, 0);
  size_t i = 0;
  while (i < b.size()) {
    const size_t n = std::min<size_t>(b.size() - i, 1u << 30);
    a = adler32(a, reinterpret_cast<const Bytef*>(b.data() + i), static_cast<uInt>(n));
    i += n;
  }
  return static_cast<uint32_t>(a);
}



// A byte cursor over a block; the first failure sticks.
class cursor {
 public:
  cursor(std::string_view b, size_t unit) : b_(b), unit_(unit) {}

  uint64_t number(size_t n) {
    if (err_ || b_.size() - pos_ < n) {
      fail(ErrCorrupt);
      return 0;
    }
    uint64_t v = be(b_, pos_, n);
    pos_ += n;
    return v;
  }

  // `units` units of key text followed by one zero unit (the index entries' form).
  std::string_view counted(uint64_t units) {
    const uint64_t bytes = (units + 1) * unit_;
    if (err_ || b_.size() - pos_ < bytes) {
      fail(ErrCorrupt);
      return {};
    }
    std::string_view key = b_.substr(pos_, bytes - unit_);
    for (size_t i = 0; i < unit_; ++i) {
      if (b_[pos_ + bytes - unit_ + i] != 0) fail(ErrCorrupt);
    }
    pos_ += bytes;
    return key;
  }

  // The key text before the next zero unit (the key blocks' form).
  std::string_view zero() {
    if (err_) return {};
    size_t p = pos_;
    for (;;) {
      if (p - pos_ > kMaxKeyBytes) {
        fail(ErrLimit);
        return {};
      }
      if (b_.size() - p < unit_) {
        fail(ErrCorrupt);
        return {};
      }
      bool isZero = true;
      for (size_t i = 0; i < unit_; ++i) isZero = isZero && b_[p + i] == 0;
      if (isZero) break;
      p += unit_;
    }
    std::string_view key = b_.substr(pos_, p - pos_);
    pos_ = p + unit_;
    return key;
  }

  void fail(const Error& e) {
    if (!err_) err_ = e;
  }
  const Error& err() const { return err_; }
  bool atEnd() const { return pos_ == b_.size(); }

 private:
  std::string_view b_;
  size_t unit_;
  size_t pos_ = 0;
  Error err_;
};

// The header document, read with expat: only the root element, its end and blank text.
struct HeaderParse {
  XML_Parser parser = nullptr;
  Error err;
  bool sawRoot = false;
  bool sawEnd = false;
  std::string root;
  std::map<std::string, std::string> attrs;

  void fail(const Error& e) {
    if (!err) err = e;
    XML_StopParser(parser, XML_FALSE);
  }
};

constexpr char kNsSep = '\x01';

void onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* h = static_cast<HeaderParse*>(data);
  std::string_view n(name);
  if (h->sawRoot || (n != "Dictionary" && n != "Library_Data")) {
    h->fail(ErrCorrupt);
    return;
  }
  h->sawRoot = true;
  h->root = n;
  for (size_t i = 0; atts[i]; i += 2) {
    std::string_view an(atts[i]);
    if (an.find(kNsSep) != std::string_view::npos) continue;  // attributes in a namespace
    if (!h->attrs.emplace(std::string(an), std::string(atts[i + 1])).second) {
      h->fail(ErrCorrupt);
      return;
    }
  }
  auto get = [&](const char* k) -> const std::string* {
    auto it = h->attrs.find(k);
    return it == h->attrs.end() ? nullptr : &it->second;
  };
  const std::string* gen = get("GeneratedByEngineVersion");
  const std::string* req = get("RequiredEngineVersion");
  if (!gen || *gen != "2.0" || !req || *req != "2.0") {
    h->fail(ErrUnsupportedVersion);
    return;
  }
  const std::string* enc = get("Encrypted");
  if (enc && (*enc == "No" || *enc == "no")) {
    // Not encrypted, in the words of the older headers (version 1.x, and the writers that copy
    // them), where a 2.0 header says "0": a header of a version this reader does not take. It
    // is refused as such, not as encryption, which it does not have.
    h->fail(ErrUnsupportedVersion);
    return;
  }
  if (!enc || *enc != "0") {
    h->fail(ErrUnsupportedEncryption);
    return;
  }
}

void onEnd(void* data, const XML_Char* name) {
  auto* h = static_cast<HeaderParse*>(data);
  if (!h->sawRoot || h->sawEnd || h->root != name) {
    h->fail(ErrCorrupt);
    return;
  }
  h->sawEnd = true;
}

void onText(void* data, const XML_Char* s, int len) {
  auto* h = static_cast<HeaderParse*>(data);
  for (int i = 0; i < len; ++i) {
    const char c = s[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      h->fail(ErrCorrupt);
      return;
    }
  }
}

// Everything else ends the parse: declarations, comments, instructions, doctypes, CDATA.
void onXmlDecl(void* data, const XML_Char*, const XML_Char*, int) { static_cast<HeaderParse*>(data)->fail(ErrCorrupt); }
void onComment(void* data, const XML_Char*) { static_cast<HeaderParse*>(data)->fail(ErrCorrupt); }
void onPI(void* data, const XML_Char*, const XML_Char*) { static_cast<HeaderParse*>(data)->fail(ErrCorrupt); }
void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<HeaderParse*>(data)->fail(ErrCorrupt);
}
void onCdata(void* data) { static_cast<HeaderParse*>(data)->fail(ErrCorrupt); }
void onSkipped(void* data, const XML_Char*, int) { static_cast<HeaderParse*>(data)->fail(ErrCorrupt); }

// The key-block index as a table, with first and last keys as UTF-8; empty when it does not
// read (the checking pass then refuses the file on its own).
std::vector<KeyBlockEntry> blockTable(const Layout& l) {
  std::vector<KeyBlockEntry> out;
  const size_t u = l.unit();
  if (l.keyBlocks > l.keyInfo.size() / (2 * u + 28)) return {};
  out.reserve(l.keyBlocks);
  cursor idx(l.keyInfo, u);
  uint64_t offset = l.keyStart;
  for (uint64_t b = 0; b < l.keyBlocks; ++b) {
    KeyBlockEntry e;
    e.count = idx.number(8);
    std::string_view first = idx.counted(idx.number(2));
    std::string_view last = idx.counted(idx.number(2));
    e.stored = idx.number(8);
    e.expanded = idx.number(8);
    if (idx.err()) return {};
    auto f = textValue(first, l.keyEncoding);
    auto t = textValue(last, l.keyEncoding);
    if (!f || !t) return {};
    e.first = std::move(*f);
    e.last = std::move(*t);
    e.fileOffset = offset;
    offset += e.stored;
    out.push_back(std::move(e));
  }
  return out;
}

// Follows the keys in file order and tells which of the orders they all keep.
class orderCheck {
 public:
  void add(std::string_view key) {
    for (int i = 0; i < 3; ++i) {
      if (!holds_[i]) continue;
      std::string& cur = cur_[i];
      cur = i == 0 ? std::string(key) : orderKey(kOrders[i], key);
      if (any_ && prev_[i] > cur) holds_[i] = false;
      std::swap(prev_[i], cur);
    }
    any_ = true;
  }
  KeyOrder result() const {
    for (int i = 0; i < 3; ++i) {
      if (holds_[i]) return kOrders[i];
    }
    return KeyOrder::None;
  }

 private:
  static constexpr KeyOrder kOrders[3] = {KeyOrder::Bytes, KeyOrder::AsciiFolded, KeyOrder::AsciiStripped};
  bool holds_[3] = {true, true, true};
  bool any_ = false;
  std::string prev_[3], cur_[3];
};

}  // namespace

std::string orderKey(KeyOrder order, std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    const bool upper = u >= 'A' && u <= 'Z';
    if (order == KeyOrder::Bytes || u >= 0x80) {
      out.push_back(c);
    } else if (order == KeyOrder::AsciiFolded) {
      out.push_back(upper ? static_cast<char>(u + 32) : c);
    } else if (upper) {
      out.push_back(static_cast<char>(u + 32));
    } else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> readAt(const io::ReaderAt& r, uint64_t size, uint64_t off, uint64_t n) {
  if (off > size || n > size - off) return ErrCorrupt;
  if (n > kMaxBlockStored) return ErrLimit;
  std::string buf(n, '\0');
  if (Error err = io::readFullAt(r, buf.data(), n, static_cast<int64_t>(off))) return ErrIO;
  return buf;
}

Result<std::string> readBlock(const Context& ctx, const io::ReaderAt& r, uint64_t size, uint64_t off, uint64_t stored,
                              uint64_t expanded) {
  if (ctx.done()) return ctx.err();
  if (expanded > kMaxBlockExpanded || stored > kMaxBlockStored) return ErrLimit;
  if (stored < 8 || off > size || stored > size - off) return ErrCorrupt;
  DV_ASSIGN_OR_RETURN(std::string head, readAt(r, size, off, 8));
  const uint32_t type = le32(head, 0);
  const uint32_t sum = static_cast<uint32_t>(be(head, 4, 4));
  std::string data;
  if (type == 0) {
    if (stored != expanded + 8) return ErrCorrupt;
    DV_ASSIGN_OR_RETURN(data, readAt(r, size, off + 8, expanded));
  } else if (type == 2) {
    // Read in pieces so that a cancelled open stops between them.
    std::string comp(stored - 8, '\0');
    constexpr uint64_t kPiece = 1 << 20;
    for (uint64_t done = 0; done < comp.size();) {
      if (ctx.done()) return ctx.err();
      const uint64_t n = std::min<uint64_t>(kPiece, comp.size() - done);
      if (io::readFullAt(r, comp.data() + done, n, static_cast<int64_t>(off + 8 + done))) return ErrCorrupt;
      done += n;
    }
    auto inflated = inflateCapped(InflateMode::Zlib, comp, expanded);
    if (ctx.done()) return ctx.err();
    if (!inflated || !inflated->ended || inflated->consumed != comp.size()) return ErrCorrupt;
    if (inflated->data.size() != expanded) return ErrCorrupt;
    // A zlib stream ends only once the Adler-32 of its data matches its last four bytes, so
    // the block's own sum is checked against those rather than by a second pass over the data.
    if (comp.size() < 4 || static_cast<uint32_t>(be(comp, comp.size() - 4, 4)) != sum) return ErrChecksum;
    return std::move(inflated->data);
  } else {
    return ErrUnsupportedCompression;
  }
  if (data.size() != expanded) return ErrCorrupt;
  if (adler(data) != sum) return ErrChecksum;
  return data;
}

Result<std::string> textValue(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-8") {
    if (!validUtf8(bytes)) return ErrUnsupportedEncoding;
    return std::string(bytes);
  }
  if (encoding != "UTF-16LE" || bytes.size() % 2 != 0) return ErrUnsupportedEncoding;
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    if (u >= 0xDC00 && u <= 0xDFFF) return ErrUnsupportedEncoding;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return ErrUnsupportedEncoding;
      uint32_t lo = static_cast<unsigned char>(bytes[i + 2]) |
                    (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return ErrUnsupportedEncoding;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    appendUtf8(out, u);
  }
  return out;
}

Result<Header> parseHeader(std::string_view bytes) {
  if (bytes.size() > kMaxHeader) return ErrLimit;
  DV_ASSIGN_OR_RETURN(std::string text, textValue(bytes, "UTF-16LE"));
  if (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  HeaderParse h;
  const XML_Char sep[] = {kNsSep, 0};
  h.parser = XML_ParserCreateNS("UTF-8", sep[0]);
  if (!h.parser) return ErrCorrupt;
  XML_SetUserData(h.parser, &h);
  XML_SetElementHandler(h.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(h.parser, onText);
  XML_SetXmlDeclHandler(h.parser, onXmlDecl);
  XML_SetCommentHandler(h.parser, onComment);
  XML_SetProcessingInstructionHandler(h.parser, onPI);
  XML_SetStartDoctypeDeclHandler(h.parser, onDoctype);
  XML_SetStartCdataSectionHandler(h.parser, onCdata);
  XML_SetSkippedEntityHandler(h.parser, onSkipped);
  const XML_Status status = XML_Parse(h.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  XML_ParserFree(h.parser);
  if (h.err) return h.err;
  if (status != XML_STATUS_OK || !h.sawRoot || !h.sawEnd) return ErrCorrupt;

  Header out;
  out.kind = h.root == "Dictionary" ? "mdx" : "mdd";
  if (auto it = h.attrs.find("Title"); it != h.attrs.end()) out.title = it->second;
  std::string enc;
  if (auto it = h.attrs.find("Encoding"); it != h.attrs.end()) enc = it->second;
  for (char& c : enc) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (enc == "UTF8" || enc == "UTF-8") {
    if (out.kind == "mdd") return ErrUnsupportedEncoding;
    out.keyEncoding = "UTF-8";
  } else if (enc == "UTF-16" || enc == "UTF-16LE") {
    out.keyEncoding = "UTF-16LE";
  } else if (enc.empty() && out.kind == "mdd") {
    out.keyEncoding = "UTF-16LE";
  } else {
    return ErrUnsupportedEncoding;
  }
  return out;
}

Result<FirstLast> parseKeyBlock(const Context& ctx, std::string_view block, uint64_t count, std::string_view encoding,
                                const KeyVisitor& visit) {
  if (block.size() > kMaxBlockExpanded) return ErrLimit;
  const size_t unit = encoding == "UTF-16LE" ? 2 : 1;
  if (count == 0 || count > block.size() / (unit + 8)) return ErrCorrupt;
  cursor c(block, unit);
  FirstLast fl;
  for (uint64_t i = 0; i < count; ++i) {
    if (ctx.done()) return ctx.err();
    const uint64_t offset = c.number(8);
    std::string_view raw = c.zero();
    if (c.err()) return c.err();
    DV_ASSIGN_OR_RETURN(std::string key, textValue(raw, encoding));
    if (key.empty()) return ErrCorrupt;
    if (key.size() > kMaxKeyBytes) return ErrLimit;
    DV_RETURN_IF_ERROR(visit(key, offset));
    if (i == 0) fl.first = key;
    if (i + 1 == count) fl.last = std::move(key);
  }
  if (!c.atEnd()) return ErrCorrupt;
  return fl;
}

Error scanKeys(const Layout& l, const Context& ctx, const KeyVisitor& visit, uint64_t* total) {
  const size_t u = l.unit();
  if (l.keyBlocks > l.keyInfo.size() / (2 * u + 28)) return ErrCorrupt;
  cursor idx(l.keyInfo, u);
  uint64_t offset = l.keyStart;
  const uint64_t keyEnd = l.keyStart + l.keyBytes;
  uint64_t counted = 0;
  bool seen = false;
  uint64_t last = 0;
  // Every key passes these checks before the visitor.
  KeyVisitor checked = [&](std::string_view key, uint64_t off) -> Error {
    if (off > l.recordRaw) return ErrCorrupt;
    if (!seen ? off != 0 : off < last) return ErrCorrupt;
    if (seen && off - last > l.recordLimit()) return ErrLimit;
    seen = true;
    last = off;
    return visit(key, off);
  };
  for (uint64_t b = 0; b < l.keyBlocks; ++b) {
    const uint64_t count = idx.number(8);
    std::string_view first = idx.counted(idx.number(2));
    std::string_view lastKey = idx.counted(idx.number(2));
    const uint64_t stored = idx.number(8);
    const uint64_t expanded = idx.number(8);
    if (idx.err()) return idx.err();
    DV_ASSIGN_OR_RETURN(std::string firstText, textValue(first, l.keyEncoding));
    DV_ASSIGN_OR_RETURN(std::string lastText, textValue(lastKey, l.keyEncoding));
    if (count == 0 || count > l.info.Entries - counted) return ErrCorrupt;
    if (stored > keyEnd - offset) return ErrCorrupt;
    if (total) {
      if (expanded > kMaxTotal - *total) return ErrLimit;
      *total += expanded;
    }
    DV_ASSIGN_OR_RETURN(std::string block, readBlock(ctx, *l.r, l.size, offset, stored, expanded));
    DV_ASSIGN_OR_RETURN(FirstLast fl, parseKeyBlock(ctx, block, count, l.keyEncoding, checked));
    if (fl.first != firstText || fl.last != lastText) return ErrCorrupt;
    offset += stored;
    counted += count;
  }
  if (!idx.atEnd() || counted != l.info.Entries || offset != keyEnd) return ErrCorrupt;
  if (seen && l.recordRaw - last > l.recordLimit()) return ErrLimit;
  return ctx.err();
}

Reader::Reader(std::shared_ptr<const Layout> l) : l_(std::move(l)), info_(l_->info) {}

void Reader::Close() {
  std::unique_lock<RWLock> g(mu_);
  l_.reset();
}

Result<std::shared_ptr<const Layout>> Reader::snapshot() const {
  std::shared_lock<RWLock> g(mu_);
  if (!l_) return ErrClosed;
  return l_;
}

Result<Header> readHeader(const io::ReaderAt& r, uint64_t size) {
  DV_ASSIGN_OR_RETURN(std::string hlen, readAt(r, size, 0, 4));
  const uint64_t H = be(hlen, 0, 4);
  if (H > kMaxHeader) return ErrLimit;
  DV_ASSIGN_OR_RETURN(std::string header, readAt(r, size, 4, H + 4));
  if (adler(std::string_view(header).substr(0, H)) != le32(header, H)) return ErrChecksum;
  header.resize(H);
  DV_ASSIGN_OR_RETURN(Header hd, parseHeader(header));
  hd.bytes = H;
  return hd;
}

Result<std::string> ReadTitle(const io::ReaderAt& r, int64_t size) {
  if (size < 0) return ErrInvalidArgument;
  if (static_cast<uint64_t>(size) > kMaxTotal) return ErrLimit;
  DV_ASSIGN_OR_RETURN(Header hd, readHeader(r, static_cast<uint64_t>(size)));
  return hd.title;
}

Result<std::unique_ptr<Reader>> Open(const Context& parent, std::shared_ptr<const io::ReaderAt> input, int64_t size) {
  if (!input || size < 0) return ErrInvalidArgument;
  if (static_cast<uint64_t>(size) > kMaxTotal) return ErrLimit;
  const Context ctx = parent.withTimeout(kOpenTimeout);
  auto l = std::make_shared<Layout>();
  l->r = std::move(input);
  l->size = static_cast<uint64_t>(size);
  const io::ReaderAt& r = *l->r;

  DV_ASSIGN_OR_RETURN(Header hd, readHeader(r, l->size));
  const uint64_t H = hd.bytes;
  l->info.Kind = hd.kind;
  l->info.Title = hd.title;
  l->keyEncoding = hd.keyEncoding;
  l->info.Encoding = hd.kind == "mdx" ? hd.keyEncoding : "binary";

  DV_ASSIGN_OR_RETURN(std::string sect, readAt(r, l->size, 8 + H, 44));
  if (adler(std::string_view(sect).substr(0, 40)) != be(sect, 40, 4)) return ErrChecksum;
  l->keyBlocks = be(sect, 0, 8);
  l->info.Entries = be(sect, 8, 8);
  const uint64_t keyInfoExpanded = be(sect, 16, 8);
  const uint64_t KI = be(sect, 24, 8);
  l->keyBytes = be(sect, 32, 8);
  if (l->info.Entries > kMaxEntries) return ErrLimit;

  DV_ASSIGN_OR_RETURN(l->keyInfo, readBlock(ctx, r, l->size, 52 + H, KI, keyInfoExpanded));
  l->keyStart = 52 + H + KI;
  if (l->keyStart > l->size || l->size - l->keyStart < l->keyBytes) return ErrCorrupt;

  const uint64_t S = l->keyStart + l->keyBytes;
  DV_ASSIGN_OR_RETURN(std::string rsect, readAt(r, l->size, S, 32));
  l->recordBlocks = be(rsect, 0, 8);
  const uint64_t entries2 = be(rsect, 8, 8);
  const uint64_t RI = be(rsect, 16, 8);
  l->recordBytes = be(rsect, 24, 8);
  if (entries2 != l->info.Entries || l->recordBlocks > kMaxRecordBlocks || RI != 16 * l->recordBlocks) {
    return ErrCorrupt;
  }
  DV_ASSIGN_OR_RETURN(l->recordInfo, readAt(r, l->size, S + 32, RI));
  l->recordStart = S + 32 + RI;
  if (l->recordStart > l->size || l->size - l->recordStart != l->recordBytes) return ErrCorrupt;

  uint64_t T = keyInfoExpanded;
  uint64_t left = l->recordBytes;
  l->recordPos.reserve(l->recordBlocks);
  l->recordFile.reserve(l->recordBlocks);
  for (uint64_t b = 0; b < l->recordBlocks; ++b) {
    const uint64_t stored = be(l->recordInfo, b * 16, 8);
    const uint64_t expanded = be(l->recordInfo, b * 16 + 8, 8);
    if (stored < 8) return ErrCorrupt;
    if (stored > kMaxBlockStored || expanded > kMaxBlockExpanded) return ErrLimit;
    if (stored > left) return ErrCorrupt;
    if (expanded > kMaxTotal - T) return ErrLimit;
    l->recordPos.push_back(l->recordRaw);
    l->recordFile.push_back(l->recordStart + (l->recordBytes - left));
    left -= stored;
    T += expanded;
    l->recordRaw += expanded;
  }
  if (left != 0) return ErrCorrupt;
  if (l->info.Entries == 0 && (l->keyBlocks != 0 || l->recordBlocks != 0)) return ErrCorrupt;

  // The block table and the keys' order come from the checking pass itself.
  std::vector<KeyBlockEntry> blocks = blockTable(*l);
  orderCheck order;
  uint64_t seen = 0;
  size_t nextBlock = 0;
  uint64_t nextFirst = 0;
  DV_RETURN_IF_ERROR(scanKeys(*l, ctx, [&](std::string_view key, uint64_t off) {
    if (nextBlock < blocks.size() && seen == nextFirst) {
      blocks[nextBlock].firstRecord = off;
      nextFirst += blocks[nextBlock].count;
      ++nextBlock;
    }
    ++seen;
    order.add(key);
    return Error();
  }, &T));
  l->order = blocks.size() == l->keyBlocks ? order.result() : KeyOrder::None;
  if (l->order != KeyOrder::None) {
    for (KeyBlockEntry& b : blocks) {
      b.first = orderKey(l->order, b.first);
      b.last = orderKey(l->order, b.last);
    }
    l->blocks = std::move(blocks);
  }

  if (l->info.Entries > 0 && l->recordBlocks == 0) return ErrCorrupt;
  // Record blocks are independent: they are inflated and checked side by side, and the verdict
  // is that of the first failing block in file order, as a pass in order would give.
  std::vector<Error> failed(l->recordBlocks);
  std::atomic<uint64_t> firstFailed{l->recordBlocks};
  forEachParallel(l->recordBlocks, verifyWorkers(), [&](size_t b) {
    if (b > firstFailed.load()) return;  // a block before it has decided already
    const uint64_t stored = be(l->recordInfo, b * 16, 8);
    const uint64_t expanded = be(l->recordInfo, b * 16 + 8, 8);
    auto block = readBlock(ctx, r, l->size, l->recordFile[b], stored, expanded);
    if (block) return;  // read and checked, not kept
    failed[b] = block.error();
    for (uint64_t seen = firstFailed.load(); b < seen && !firstFailed.compare_exchange_weak(seen, b);) {
    }
  });
  if (firstFailed.load() < l->recordBlocks) return failed[firstFailed.load()];
  l->info.ExpandedBytes = T;
  return std::make_unique<Reader>(std::move(l));
}

}  // namespace dovira::mdx
