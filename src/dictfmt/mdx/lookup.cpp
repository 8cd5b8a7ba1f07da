/*
 * Finds the records stored under a key in an opened MDX or MDD file. A lookup picks the first
 * candidate key present, collects the spans of its records from the key blocks, reads those spans
 * out of the record blocks and, in MDX files, replaces a link record by the records of its target.
 * It works on one snapshot of the layout. A resource set asks its numbered MDD parts in order
 * until one has the key; a lock guards its list of readers against closing.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "dictfmt/mdx/layout.h"
#include "dictfmt/mdx/mdx.h"

namespace dovira::mdx {
namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(2);
constexpr auto kOpenTimeout = std::chrono::seconds(600);
constexpr size_t kMaxParts = 20000;
// The first key has depth 0, so eight links in a row are followed and a ninth fails with
// ErrLinkLimit.
constexpr int kMaxDepth = 8;
constexpr std::string_view kLink = "@@@LINK=";

uint64_t be64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct span {
  uint64_t start = 0;
  uint64_t end = 0;
  bool open = true;
};

struct Spans {
  std::vector<span> list;
  bool more = false;
};

// Gathers the spans of `key` from keys met in file order: a record runs to the next greater
// offset among the keys that follow.
struct spanCollector {
  std::string_view key;
  size_t limit;
  Spans out;

  // Closing needs a strictly greater offset, so keys that share a record end together: with a at
  // 0, a again at 0 and b at 50, both spans become 0 to 50.
  Error visit(std::string_view k, uint64_t off) {
    for (span& s : out.list) {
      if (s.open && s.start < off) {
        s.end = off;
        s.open = false;
      }
    }
    if (k == key) {
      if (out.list.size() < limit) {
        out.list.push_back({off, 0, true});
      } else {
        // The visits go on past the limit, since later keys still have to close the spans already
        // held.
        out.more = true;
      }
    }
    return {};
  }

  bool open() const {
    return std::any_of(out.list.begin(), out.list.end(), [](const span& s) { return s.open; });
  }

  // No later key closes the file's last record, so it runs to the end of the record data.
  Spans finish(uint64_t recordRaw) {
    for (span& s : out.list) {
      if (s.open) s.end = recordRaw;
    }
    return std::move(out);
  }
};

Error visitBlock(const Layout& l, const Context& ctx, const KeyBlockEntry& b, spanCollector& c) {
  DV_ASSIGN_OR_RETURN(std::string block, readBlock(ctx, *l.r, l.size, b.fileOffset, b.stored, b.expanded));
  DV_ASSIGN_OR_RETURN(FirstLast fl, parseKeyBlock(ctx, block, b.count, l.keyEncoding,
                                                   [&](std::string_view k, uint64_t off) -> Error {
                                                     if (off > l.recordRaw) return ErrCorrupt;
                                                     return c.visit(k, off);
                                                   }));
  (void)fl;
  return {};
}

// The spans of the records of `key`. In a file whose keys follow an order only the blocks whose
// first and last keys enclose the key's place are read, then as many following blocks as it
// takes to find where the last record ends (usually none: each block's first record offset is
// known); otherwise one pass over every key block, never stopped early.
Result<Spans> spans(const Layout& l, const Context& ctx, std::string_view key, size_t limit) {
  spanCollector c{key, limit, {}};
  if (l.order == KeyOrder::None) {
    DV_RETURN_IF_ERROR(scanKeys(l, ctx, [&c](std::string_view k, uint64_t off) { return c.visit(k, off); }, nullptr));
    return c.finish(l.recordRaw);
  }
  const std::string place = orderKey(l.order, key);
  auto b = std::partition_point(l.blocks.begin(), l.blocks.end(),
                                [&place](const KeyBlockEntry& e) { return e.last < place; });
  // Different keys can share a place, as "a-b" and "ab" do under AsciiStripped; the exact
  // comparison in visit picks the right ones.
  for (; b != l.blocks.end() && b->first <= place; ++b) DV_RETURN_IF_ERROR(visitBlock(l, ctx, *b, c));
  for (; b != l.blocks.end() && c.open(); ++b) {
    // Lookups reject empty keys, so the empty key passed here matches nothing and can only close
    // spans. A span starting at 900 ends here if the block begins at 1200; if it begins at 900
    // too, the block has to be read.
    DV_RETURN_IF_ERROR(c.visit({}, b->firstRecord));  // the next key's offset, known without the block
    if (c.open()) DV_RETURN_IF_ERROR(visitBlock(l, ctx, *b, c));
  }
  DV_RETURN_IF_ERROR(ctx.err());
  return c.finish(l.recordRaw);
}

// Offsets count expanded bytes across all record blocks, and a record may cross blocks. With
// blocks starting at 0, 100 and 200, the span 150 to 230 takes bytes 50 to 99 of block 1, then the
// first 30 of block 2. MDX text must decode and end in a NUL, but the bytes are returned
// undecoded.
Result<std::string> record(const Layout& l, const Context& ctx, uint64_t start, uint64_t end) {
  if (end < start || end > l.recordRaw) return ErrCorrupt;
  if (end - start > l.recordLimit()) return ErrLimit;
  std::string out(end - start, '\0');
  // The last block starting at or before `start`.
  const auto first = std::upper_bound(l.recordPos.begin(), l.recordPos.end(), start);
  uint64_t b = first == l.recordPos.begin() ? 0 : static_cast<uint64_t>(first - l.recordPos.begin() - 1);
  uint64_t pos = b < l.recordPos.size() ? l.recordPos[b] : 0;
  uint64_t foff = b < l.recordFile.size() ? l.recordFile[b] : l.recordStart;
  for (; b < l.recordBlocks && pos < end; ++b) {
    const uint64_t stored = be64(l.recordInfo, b * 16);
    const uint64_t expanded = be64(l.recordInfo, b * 16 + 8);
    const uint64_t blockEnd = pos + expanded;
    if (blockEnd > start) {
      if (ctx.done()) return ctx.err();
      DV_ASSIGN_OR_RETURN(std::string block, readBlock(ctx, *l.r, l.size, foff, stored, expanded));
      const uint64_t from = std::max(start, pos), to = std::min(end, blockEnd);
      if (to > from) std::copy(block.begin() + (from - pos), block.begin() + (to - pos), out.begin() + (from - start));
    }
    pos = blockEnd;
    foff += stored;
  }
  if (l.info.Kind == "mdx") {
    DV_ASSIGN_OR_RETURN(std::string text, textValue(out, l.info.Encoding));
    if (text.empty() || text.back() != '\0') return ErrCorrupt;
  }
  return out;
}

// The visited set holds only the keys on the current chain of links. A to B and back to A is
// therefore ErrLinkCycle, while two records of A that both link to B each bring in B's records, as
// far as the limit allows.
Result<LookupResult> resolve(const Layout& l, const Context& ctx, const std::string& key, size_t limit, int depth,
                             std::set<std::string>& visited) {
  if (visited.count(key)) return ErrLinkCycle;
  visited.insert(key);
  // Takes the key off the chain on every way out, including the error returns inside the macros.
  struct Leave {
    std::set<std::string>& v;
    const std::string& k;
    ~Leave() { v.erase(k); }
  } leave{visited, key};

  DV_ASSIGN_OR_RETURN(Spans found, spans(l, ctx, key, limit));
  if (found.list.empty()) return ErrNotFound;
  LookupResult out;
  out.More = found.more;
  for (const span& s : found.list) {
    // A link can yield several records, so the limit may be reached before the spans run out.
    if (out.Records.size() >= limit) {
      out.More = true;
      break;
    }
    DV_ASSIGN_OR_RETURN(std::string data, record(l, ctx, s.start, s.end));
    if (l.info.Kind == "mdx") {
      DV_ASSIGN_OR_RETURN(std::string text, textValue(data, l.info.Encoding));
      if (!text.empty() && text.back() == '\0') text.pop_back();
      if (text.compare(0, kLink.size(), kLink) == 0) {
        if (depth == kMaxDepth) return ErrLinkLimit;
        std::string target = text.substr(kLink.size());
        // One line ending is dropped: "@@@LINK=colour" followed by CR LF gives "colour".
        if (!target.empty() && target.back() == '\n') target.pop_back();
        if (!target.empty() && target.back() == '\r') target.pop_back();
        if (target.empty() || target.find('\0') != std::string::npos || target.size() > kMaxKeyBytes) {
          return ErrCorrupt;
        }
        // The target gets what is left of the limit, 6 when 4 of 10 are taken. A target that is
        // missing fails the whole lookup with ErrNotFound.
        DV_ASSIGN_OR_RETURN(LookupResult sub, resolve(l, ctx, target, limit - out.Records.size(), depth + 1, visited));
        for (Record& r : sub.Records) out.Records.push_back(std::move(r));
        out.More = out.More || sub.More;
        continue;
      }
    }
    out.Records.push_back({key, key, std::move(data), l.info.Encoding});
  }
  return out;
}

bool validKey(const std::string& k) {
  if (k.empty() || k.size() > kMaxKeyBytes || k.find('\0') != std::string::npos) return false;
  return textValue(k, "UTF-8").ok();
}

}  // namespace

std::unique_ptr<Reader> TEST_scanningCopy(const Reader& r) {
  auto l = r.snapshot();
  if (!l) return nullptr;
  auto copy = std::make_shared<Layout>(**l);
  copy->order = KeyOrder::None;
  copy->blocks.clear();
  return std::make_unique<Reader>(std::move(copy));
}

Error Reader::Walk(const Context& ctx, const HeadwordVisitor& visit) const {
  if (!visit) return ErrInvalidArgument;
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const Layout> l, snapshot());
  return scanKeys(*l, ctx, [&](std::string_view key, uint64_t off) { return visit(Headword{std::string(key), off}); },
                  nullptr);
}

Result<LookupResult> Reader::Lookup(const Context& ctx, const std::string& key, int limit) const {
  return LookupCandidates(ctx, {key}, limit);
}

// Candidates are tried in order and the first one present is chosen. The last is not probed: it is
// the default, and if it is missing too, resolve reports ErrNotFound. A single timeout covers the
// probes, the links and the reads.
Result<LookupResult> Reader::LookupCandidates(const Context& parent, const std::vector<std::string>& keys,
                                              int limit) const {
  if (keys.empty() || keys.size() > 3 || limit < 1 || limit > 10) return ErrInvalidArgument;
  for (const std::string& k : keys) {
    if (!validKey(k)) return ErrInvalidArgument;
  }
  const Context ctx = parent.withTimeout(kLookupTimeout);
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const Layout> l, snapshot());
  std::string chosen = keys.back();
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    if (std::find(keys.begin(), keys.begin() + static_cast<long>(i), keys[i]) != keys.begin() + static_cast<long>(i)) {
      continue;  // tried already
    }
    // Links are not followed here, so a key whose link fails is still chosen over later ones.
    DV_ASSIGN_OR_RETURN(Spans probe, spans(*l, ctx, keys[i], 1));
    if (!probe.list.empty()) {
      chosen = keys[i];
      break;
    }
  }
  std::set<std::string> visited;
  DV_ASSIGN_OR_RETURN(LookupResult out, resolve(*l, ctx, chosen, static_cast<size_t>(limit), 0, visited));
  for (Record& r : out.Records) r.Key = chosen;
  return out;
}

// After sorting, the numbers must be exactly 0 to n-1: 2, 0, 1 passes, while a gap or a duplicate
// is ErrInvalidArgument. The size bounds apply to the sums over the set, not to each part alone.
Result<std::unique_ptr<Resources>> OpenResources(const Context& parent, std::vector<Part> parts) {
  if (parts.empty()) return ErrInvalidArgument;
  if (parts.size() > kMaxParts) return ErrLimit;
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.Number < b.Number; });
  uint64_t sizes = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    if (p.Number != static_cast<int>(i) || p.Size < 0 || !p.Input) return ErrInvalidArgument;
    sizes += static_cast<uint64_t>(p.Size);
    if (sizes > kMaxTotal) return ErrLimit;
  }
  const Context ctx = parent.withTimeout(kOpenTimeout);
  std::vector<std::shared_ptr<const Reader>> readers;
  uint64_t expanded = 0;
  for (const Part& p : parts) {
    DV_ASSIGN_OR_RETURN(std::unique_ptr<Reader> r, Open(ctx, p.Input, p.Size));
    if (r->info().Kind != "mdd") return ErrInvalidArgument;
    expanded += r->info().ExpandedBytes;
    if (expanded > kMaxTotal) return ErrLimit;
    readers.push_back(std::move(r));
  }
  return std::make_unique<Resources>(std::move(readers));
}

Result<std::string> Resources::Resource(const Context& parent, const std::string& key) const {
  const Context ctx = parent.withTimeout(kLookupTimeout);
  std::vector<std::shared_ptr<const Reader>> readers;
  {
    // The lock covers only the copy; the copied pointers keep the readers alive during the search,
    // so Close does not wait for it.
    std::shared_lock<RWLock> g(mu_);
    if (closed_) return ErrClosed;
    readers = readers_;
  }
  for (const auto& r : readers) {
    auto found = r->LookupCandidates(ctx, {key}, 1);
    if (found.ok()) return std::move(found->Records.front().Data);
    // Only a missing key moves on to the next part; any other error ends the search.
    if (!is(found.error(), ErrNotFound)) return found.error();
  }
  return ErrNotFound;
}

// Calls that have already copied the list go on with their readers; later ones get ErrClosed.
void Resources::Close() {
  std::unique_lock<RWLock> g(mu_);
  closed_ = true;
  readers_.clear();
}

}  // namespace dovira::mdx
