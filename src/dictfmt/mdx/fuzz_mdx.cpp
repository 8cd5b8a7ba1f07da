// libFuzzer harness (built with -DDOVIRA_BUILD_FUZZ=ON and clang; never in CI): MDX and MDD
// files through Open, Walk and Lookup, and sets of numbered MDD parts through OpenResources
// and Resource. An input that starts with "MDDSET\n" is such a set, each part after its 4-byte
// big-endian length (no MDX file starts so: its header would claim over a gigabyte); any other
// input is one file. A mutation would almost never get past the header's, the key section's
// and each block's Adler-32, so the custom mutator writes them afresh after every mutation (a
// type 2 block's checksum over what its zlib stream inflates to, when it inflates), in each part
// of a set. Seeds: `dictfmt_fuzz_seeds DIR` writes small files of both kinds, stored and zlib,
// and a set of three MDD parts.
//
//   build-fuzz/src/dictfmt/mdx/mdx_fuzz -max_len=65536 CORPUS_DIR SEED_DIR/mdx
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "dictfmt/mdx/mdx.h"

using namespace dovira;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void putBE32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint32_t adler(const uint8_t* p, size_t n) {
  uLong a = adler32(0, nullptr, 0);
  return static_cast<uint32_t>(adler32(a, p, static_cast<uInt>(n)));
}

// The expanded bytes of a block of `stored` bytes at `p` (at most `cap`); empty when it does not
// expand. Fixes the block's checksum when it does.
std::string fixBlock(uint8_t* p, size_t stored, size_t cap) {
  if (stored < 8 || cap > (1u << 24)) return {};
  uint32_t type = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
  std::string out;
  if (type == 0) {
    out.assign(reinterpret_cast<const char*>(p + 8), stored - 8);
  } else if (type == 2) {
    out.resize(cap);
    uLongf n = cap;
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, p + 8, stored - 8) != Z_OK) return {};
    out.resize(n);
  } else {
    return {};
  }
  putBE32(p + 4, adler(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  return out;
}

void fixChecksums(uint8_t* d, size_t size) {
  if (size < 4) return;
  size_t h = be(d, 4);
  if (h > size - 4 || size - 4 - h < 4) return;
  uint32_t a = adler(d + 4, h);
  for (int i = 0; i < 4; ++i) d[4 + h + i] = static_cast<uint8_t>(a >> (8 * i));  // little-endian
  size_t p = 8 + h;
  if (size < p + 44) return;
  putBE32(d + p + 40, adler(d + p, 40));
  uint64_t indexExpanded = be(d + p + 16, 8), indexStored = be(d + p + 24, 8), keyData = be(d + p + 32, 8);
  size_t q = p + 44;
  if (indexStored > size - q) return;
  std::string index = fixBlock(d + q, indexStored, indexExpanded);
  q += indexStored;
  // Key blocks: the index gives each block's stored size after its count and two keys, whose
  // unit size is not known here; try both (UTF-8, UTF-16LE) and keep the reading that fits.
  for (size_t unit : {size_t{1}, size_t{2}}) {
    size_t i = 0, at = q;
    bool fits = true;
    while (fits && i + 8 <= index.size()) {
      i += 8;
      for (int k = 0; k < 2 && fits; ++k) {
        if (i + 2 > index.size()) fits = false;
        else i += 2 + (be(reinterpret_cast<const uint8_t*>(index.data()) + i, 2) + 1) * unit;
      }
      if (!fits || i + 16 > index.size()) break;
      uint64_t stored = be(reinterpret_cast<const uint8_t*>(index.data()) + i, 8);
      uint64_t expanded = be(reinterpret_cast<const uint8_t*>(index.data()) + i + 8, 8);
      i += 16;
      if (stored > size - at || at + stored > q + keyData) break;
      fixBlock(d + at, stored, expanded);
      at += stored;
    }
    if (at == q + keyData) break;
  }
  if (keyData > size - q) return;
  q += keyData;
  if (size < q + 32) return;
  uint64_t blocks = be(d + q + 0, 8), indexSize = be(d + q + 16, 8);
  size_t r = q + 32;
  if (indexSize > size - r || blocks * 16 != indexSize) return;
  size_t at = r + indexSize;
  for (uint64_t b = 0; b < blocks; ++b) {
    uint64_t stored = be(d + r + 16 * b, 8), expanded = be(d + r + 16 * b + 8, 8);
    if (stored > size - at) return;
    fixBlock(d + at, stored, expanded);
    at += stored;
  }
}

constexpr std::string_view kSet("MDDSET\n", 7);

struct Span {
  size_t at = 0, size = 0;
};

// The parts of a set (at most 8), or false when `d` is not one.
bool splitSet(const uint8_t* d, size_t size, std::vector<Span>& parts) {
  if (size < kSet.size() || std::memcmp(d, kSet.data(), kSet.size()) != 0) return false;
  for (size_t p = kSet.size(); p < size && parts.size() < 8;) {
    if (size - p < 4) return false;
    size_t n = be(d + p, 4);
    p += 4;
    if (n > size - p) return false;
    parts.push_back({p, n});
    p += n;
  }
  return !parts.empty();
}

std::shared_ptr<io::StringReaderAt> input(const uint8_t* d, size_t size) {
  return std::make_shared<io::StringReaderAt>(std::string(reinterpret_cast<const char*>(d), size));
}

// The first key of an opened file, or "".
std::string firstKey(const mdx::Reader& r) {
  std::string first;
  (void)r.Walk(Context::background(), [&](const mdx::Headword& h) -> Error {
    if (first.empty()) first = h.Key;
    return {};
  });
  return first;
}

void resourceSet(const uint8_t* data, const std::vector<Span>& spans) {
  std::vector<mdx::Part> parts;
  std::vector<std::string> keys = {"\\missing.png"};
  bool allOpen = true;
  for (size_t i = 0; i < spans.size(); ++i) {
    auto in = input(data + spans[i].at, spans[i].size);
    // Numbered from the last, so that the set's own sort has work to do.
    parts.push_back({static_cast<int>(spans.size() - 1 - i), in, static_cast<int64_t>(spans[i].size)});
    auto one = mdx::Open(Context::background(), in, static_cast<int64_t>(spans[i].size));
    if (!one || (*one)->info().Kind != "mdd") {
      allOpen = false;
    } else if (std::string k = firstKey(**one); !k.empty()) {
      keys.push_back(k);
    }
  }
  auto set = mdx::OpenResources(Context::background(), parts);
  // The set opens exactly when each of its parts opens on its own as an MDD file.
  if (set.ok() != allOpen) __builtin_trap();
  if (!set) return;
  for (const std::string& k : keys) (void)(*set)->Resource(Context::background(), k);
  (*set)->Close();
  if ((*set)->Resource(Context::background(), keys.back()).ok()) __builtin_trap();
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  std::vector<Span> parts;
  if (splitSet(data, size, parts)) {
    for (const Span& p : parts) fixChecksums(data + p.at, p.size);
  } else {
    fixChecksums(data, size);
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Span> parts;
  if (splitSet(data, size, parts)) {
    resourceSet(data, parts);
    return 0;
  }
  auto reader = mdx::Open(Context::background(), input(data, size), static_cast<int64_t>(size));
  if (!reader) return 0;
  const std::string first = firstKey(**reader);
  (void)(*reader)->Lookup(Context::background(), first.empty() ? "a" : first, 10);
  (void)(*reader)->LookupCandidates(Context::background(), {"zz", first, "a"}, 3);
  return 0;
}
