// libFuzzer harness (built with -DDOVIRA_BUILD_FUZZ=ON and clang; never in CI): a StarDict set
// through Open, both walks and Read. The input is one flags byte (bit 0: the index is a gzip
// member, bit 1: the data is dictzip) and then the .ifo, index, data and .syn, each after a
// 4-byte big-endian length. A gzip member's CRC-32 and size (and its header CRC when flagged)
// would stop nearly every mutation, so the custom mutator writes them afresh after each one
// when the member still inflates. Each input is also opened with the checks in turn (no one
// pass): the two verdicts must agree. Seeds: `dictfmt_fuzz_seeds DIR` writes some into DIR/stardict.
//
//   build-fuzz/src/dictfmt/stardict/stardict_fuzz -max_len=65536 CORPUS_DIR SEED_DIR/stardict
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "dictfmt/stardict/stardict.h"

using namespace dovira;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

struct Span {
  size_t at = 0, size = 0;
};

// The four parts, or false when the framing does not hold.
bool split(const uint8_t* d, size_t size, std::array<Span, 4>& parts) {
  size_t p = 1;
  for (auto& s : parts) {
    if (size < p + 4) return false;
    size_t n = (size_t(d[p]) << 24) | (size_t(d[p + 1]) << 16) | (size_t(d[p + 2]) << 8) | d[p + 3];
    p += 4;
    if (n > size - p) return false;
    s = {p, n};
    p += n;
  }
  return true;
}

// Rewrites the trailer (CRC-32, size) and the header CRC of one gzip member that inflates.
void fixMember(uint8_t* m, size_t n) {
  if (n < 18 || m[0] != 0x1f || m[1] != 0x8b || m[2] != 8) return;
  const uint8_t flags = m[3];
  size_t p = 10;
  if (flags & 4) {
    if (n < p + 2) return;
    p += 2 + (m[p] | (size_t(m[p + 1]) << 8));
  }
  for (uint8_t bit : {uint8_t(8), uint8_t(16)}) {
    if (!(flags & bit)) continue;
    while (p < n && m[p] != 0) ++p;
    ++p;
  }
  if (flags & 2) {
    if (n < p + 2) return;
    uint32_t crc = static_cast<uint32_t>(crc32(0, m, static_cast<uInt>(p)));
    m[p] = static_cast<uint8_t>(crc);
    m[p + 1] = static_cast<uint8_t>(crc >> 8);
    p += 2;
  }
  if (p + 8 > n) return;
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return;
  zs.next_in = m + p;
  zs.avail_in = static_cast<uInt>(n - 8 - p);
  uLong crc = crc32(0, nullptr, 0);
  uint32_t total = 0;
  std::array<uint8_t, 16384> buf;
  int rc = Z_OK;
  while (rc == Z_OK && total < (1u << 24)) {
    zs.next_out = buf.data();
    zs.avail_out = buf.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = buf.size() - zs.avail_out;
    crc = crc32(crc, buf.data(), static_cast<uInt>(got));
    total += static_cast<uint32_t>(got);
    if (rc == Z_OK && got == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return;
  uint8_t* t = m + p + (n - 8 - p - zs.avail_in);
  for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(crc >> (8 * i));
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(total >> (8 * i));
}

stardict::Input input(const uint8_t* d, Span s) {
  auto r = std::make_shared<io::StringReaderAt>(std::string(reinterpret_cast<const char*>(d) + s.at, s.size));
  return stardict::Input{r, static_cast<int64_t>(s.size), std::nullopt};
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  std::array<Span, 4> parts;
  if (size > 0 && split(data, size, parts)) {
    if (data[0] & 1) fixMember(data + parts[1].at, parts[1].size);
    if (data[0] & 2) fixMember(data + parts[2].at, parts[2].size);
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<Span, 4> parts;
  if (size == 0 || !split(data, size, parts)) return 0;
  stardict::Files files;
  files.IFO = input(data, parts[0]);
  files.Index = input(data, parts[1]);
  files.Dict = input(data, parts[2]);
  if (parts[3].size > 0) files.Syn = input(data, parts[3]);
  files.IndexGzip = data[0] & 1;
  files.Dictzip = data[0] & 2;
  auto reader = stardict::Open(Context::background(), files);
  // Open's one pass must give the verdict of its checks in turn, and the same reader.
  stardict::TEST_setOnePass(false);
  auto inTurn = stardict::Open(Context::background(), files);
  stardict::TEST_setOnePass(true);
  if (reader.ok() != inTurn.ok() || (!reader && reader.error() != inTurn.error())) __builtin_trap();
  if (reader) {
    const stardict::Info a = (*reader)->info(), b = (*inTurn)->info();
    if (a.Entries != b.Entries || a.DictBytes != b.DictBytes || a.IndexBytes != b.IndexBytes || a.Hashes != b.Hashes) {
      __builtin_trap();
    }
  }
  if (!reader) return 0;
  int reads = 0;
  std::vector<std::string> keys;  // in index order, for the searches below
  Error walked = (*reader)->Walk(Context::background(), [&](const stardict::Headword& h) -> Error {
    if (reads++ < 64) (void)(*reader)->Read(Context::background(), h);
    if (keys.size() < 4096) keys.push_back(h.Key);
    return {};
  });
  (void)(*reader)->WalkSynonyms(Context::background(), [](const stardict::Synonym&) { return Error{}; });
  // A search must find exactly the entries a walk finds, whatever order the index is in.
  if (!walked && keys.size() == (*reader)->info().Entries) {
    for (size_t k = 0; k < keys.size() && k < 8; ++k) {
      std::vector<uint64_t> want, got;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == keys[k]) want.push_back(i);
      }
      Error err = (*reader)->Find(Context::background(), keys[k], [&](const stardict::Headword& h) {
        got.push_back(h.Index);
        return Error{};
      });
      if (!err && got != want) __builtin_trap();
      auto e = (*reader)->Entry(Context::background(), k);
      if (e && e->Key != keys[k]) __builtin_trap();
    }
  }
  return 0;
}
