/*
 * Unpacks the embedded gzip data, checks the table in full and then answers lookups by binary
 * search. embedded() drives this path through decodeEmbedded, gunzip and Dictionary::Decode, and
 * an error on the way ends the process. A Dictionary keeps the table as one string; phone names
 * and lookup results are views into it, and offsets_ marks where the word records start. lookup
 * and wordAt check no format themselves, so they depend on what Decode has refused.
 */
#include "cmudict/dictionary.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "embed/cmudict_data.h"

namespace dovira::cmudict {

namespace {

constexpr std::string_view kMagic = "DCMUD1\n";

}  // namespace

Result<Dictionary> Dictionary::Decode(std::string data) {
  Dictionary d;
  // The string has its own heap allocation so that moving the Dictionary leaves it in place; a
  // short string stored inline would move and leave the phone views dangling.
  d.data_ = std::make_unique<const std::string>(std::move(data));
  const std::string_view s = *d.data_;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };

  if (s.size() < 8 || s.substr(0, kMagic.size()) != kMagic) return ErrInvalidHeader;
  const size_t phoneCount = byte(7);
  size_t pos = 8;
  d.phones_.reserve(phoneCount);
  for (size_t i = 0; i < phoneCount; ++i) {
    if (pos >= s.size()) return ErrInvalidPhoneTable;
    const size_t len = byte(pos);
    if (len == 0 || len > s.size() - pos - 1) return ErrInvalidPhoneTable;
    d.phones_.push_back(s.substr(pos + 1, len));
    pos += 1 + len;
  }

  if (s.size() - pos < 4) return ErrMissingWordCount;
  const uint64_t words = uint64_t{byte(pos)} | uint64_t{byte(pos + 1)} << 8 |
                         uint64_t{byte(pos + 2)} << 16 | uint64_t{byte(pos + 3)} << 24;
  pos += 4;
  // Bounds the count before reserve. A record takes at least 5 bytes, so the limit refuses no
  // well-formed table. The size limit keeps positions within the 32-bit offsets.
  if (words > s.size() / 4 || s.size() > 0xFFFFFFFFull) return ErrInvalidWordCount;

  d.offsets_.reserve(words + 1);
  std::string_view previous;
  for (uint64_t w = 0; w < words; ++w) {
    d.offsets_.push_back(static_cast<uint32_t>(pos));
    if (pos >= s.size()) return ErrInvalidWordRecord;
    const size_t len = byte(pos);
    // The word, then at least the pronunciation count.
    if (len == 0 || len >= s.size() - pos - 1) return ErrInvalidWordRecord;
    const std::string_view word = s.substr(pos + 1, len);
    // The binary search needs strictly ascending words, which also rules out repeated ones.
    if (w > 0 && word <= previous) return ErrInvalidWordRecord;
    previous = word;
    pos += 1 + len;

    const size_t prons = byte(pos++);
    if (prons == 0) return ErrWordWithoutPronunciation;
    for (size_t p = 0; p < prons; ++p) {
      if (pos >= s.size()) return ErrInvalidPronunciation;
      const size_t n = byte(pos);
      if (n == 0 || n > s.size() - pos - 1) return ErrInvalidPronunciation;
      for (size_t k = 0; k < n; ++k) {
        if (byte(pos + 1 + k) >= phoneCount) return ErrInvalidPhoneID;
      }
      pos += 1 + n;
    }
  }
  if (pos != s.size()) return ErrTrailingData;
  // The end position closes the last record, since lookup takes the next offset as a record's end.
  d.offsets_.push_back(static_cast<uint32_t>(pos));
  return d;
}

std::string_view Dictionary::wordAt(size_t i) const {
  const std::string_view s = *data_;
  return s.substr(offsets_[i] + 1, static_cast<uint8_t>(s[offsets_[i]]));
}

std::optional<Entry> Dictionary::lookup(std::string_view word) const {
  const std::string key = canonicalWord(word);
  // First record whose word is not less than the key.
  size_t lo = 0, hi = wordCount();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (wordAt(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == wordCount() || wordAt(lo) != key) return std::nullopt;
  // Skips the length byte and the word, so the entry begins at the pronunciation count. For "cat"
  // recorded at 27 with the next offset 39, it is the 8 bytes from 31.
  const size_t start = offsets_[lo] + 1 + key.size();
  return Entry{std::string_view(*data_).substr(start, offsets_[lo + 1] - start)};
}

Result<std::string> gunzip(std::string_view gz) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return ErrDecompress;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  // A first guess that is doubled when full; the added 1024 leaves room even for empty input.
  out.resize(gz.size() * 3 + 1024);
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    // Set anew on each pass, because resize may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  out.resize(zs.total_out);
  inflateEnd(&zs);
  // A truncated stream stops with Z_BUF_ERROR; bytes after the stream are refused too.
  if (!whole) return ErrDecompress;
  return out;
}

Result<Dictionary> decodeEmbedded(std::string_view gz) {
  // The inner error is passed on along with the longer text, so that is() still matches it.
  auto wrapped = [](const Error& e) {
    return wrapText("cmudict: invalid embedded dictionary: " + e.text(), e);
  };
  auto raw = gunzip(gz);
  if (!raw) return wrapped(raw.error());
  auto dict = Dictionary::Decode(std::move(raw).value());
  if (!dict) return wrapped(dict.error());
  return dict;
}

std::string canonicalWord(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size();) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    UChar32 cp;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(word.data()), at, static_cast<int32_t>(word.size()), cp);
    i = static_cast<size_t>(at);
    // U8_NEXT reports malformed bytes as a negative value, which must not reach U8_APPEND_UNSAFE,
    // as that does no checking.
    if (cp < 0) cp = 0xFFFD;
    cp = u_tolower(cp);
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, cp);
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() >= 3 && out.back() == ')') {
    // For "read(12)" the search finds 4, the digits at 5 and 6 pass, and the word is cut to
    // "read". The next condition needs a character between the brackets, so "the()" stays whole.
    const size_t open = out.rfind('(', out.size() - 2);
    if (open != std::string::npos && open + 2 < out.size()) {
      bool digits = true;
      for (size_t i = open + 1; i + 1 < out.size(); ++i) {
        if (out[i] < '0' || out[i] > '9') digits = false;
      }
      if (digits) out.resize(open);
    }
  }
  return out;
}

const Dictionary& embedded() {
  static const Dictionary dict = [] {
    const auto files = embed::cmudict_data();
    // With no file at all, the empty input fails in gunzip and ends in the same abort as damaged
    // data.
    auto d = decodeEmbedded(files.empty() ? std::string_view() : files[0].data);
    if (!d) {
      // The data is part of the build: only a damaged build gets here.
      std::fprintf(stderr, "%s\n", d.error().text().c_str());
      std::abort();
    }
    return std::move(d).value();
  }();
  return dict;
}

}  // namespace dovira::cmudict
