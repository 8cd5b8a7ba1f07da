// Internals of the pronouncing dictionary: the decoded format, its checks and the lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace dovira::cmudict {

// The checks of the decoded format, in the order they are made.
inline const Error ErrInvalidHeader = newError("invalid format header");
inline const Error ErrInvalidPhoneTable = newError("invalid phoneme table");
inline const Error ErrMissingWordCount = newError("missing word count");
inline const Error ErrInvalidWordCount = newError("invalid word count or data size");
inline const Error ErrInvalidWordRecord = newError("invalid word record");
inline const Error ErrWordWithoutPronunciation = newError("word without pronunciation");
inline const Error ErrInvalidPronunciation = newError("invalid pronunciation record");
inline const Error ErrInvalidPhoneID = newError("invalid phoneme ID");
inline const Error ErrTrailingData = newError("trailing dictionary data");
// The embedded gzip stream could not be inflated.
inline const Error ErrDecompress = newError("invalid gzip data");

// One stored entry: the bytes from the pronunciation count to the next record, i.e. a count N,
// then N times (phone count K, K phone indices). Views into the dictionary's data.
struct Entry {
  std::string_view bytes;
};

class Dictionary {
 public:
  // Checks the decompressed format and builds the offset table; keeps `data` as it is.
  static Result<Dictionary> Decode(std::string data);

  // The entry of a word after `canonicalWord`; nothing when it is not stored.
  std::optional<Entry> lookup(std::string_view word) const;

  std::string_view phoneName(uint8_t id) const { return phones_[id]; }
  size_t wordCount() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

  Dictionary(Dictionary&&) = default;
  Dictionary& operator=(Dictionary&&) = default;

 private:
  Dictionary() = default;
  std::string_view wordAt(size_t i) const;

  std::unique_ptr<const std::string> data_;  // on the heap, so the views survive moves
  std::vector<std::string_view> phones_;      // into *data_
  std::vector<uint32_t> offsets_;         // start of every word record, then the end of data
};

// Inflates a gzip stream.
Result<std::string> gunzip(std::string_view gz);

// gunzip then Decode; failures wrapped as "cmudict: invalid embedded dictionary: %w".
Result<Dictionary> decodeEmbedded(std::string_view gz);

// Lower-cases the word and cuts a trailing "(digits)" variant marker.
std::string canonicalWord(std::string_view word);

// The process-wide dictionary, decoded from the embedded data at the first call.
const Dictionary& embedded();

}  // namespace dovira::cmudict
