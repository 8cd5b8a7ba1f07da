// Writes small StarDict dictionaries for tests: the .ifo text, the index, the data and the
// synonym file, plus a gzip member of any bytes (for a ".idx.gz") and a dictzip file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovira::dictfmt::testing {

struct StarDictEntry {
  std::string key;
  std::string record;  // stored as is (fields already encoded)
};

struct StarDictSynonym {
  std::string key;
  uint32_t index = 0;
};

struct StarDictLayout {
  std::string bookname = "Test";
  std::string version = "3.0.0";
  std::string sameTypeSequence;  // empty: not written
  int offsetBits = 32;           // 64 writes "idxoffsetbits=64"
  std::vector<StarDictEntry> entries;
  std::vector<StarDictSynonym> synonyms;  // written with "synwordcount" when not empty
  std::string extraIfo;  // lines appended to the .ifo as they are
};

struct StarDictFiles {
  std::string ifo, idx, dict, syn;
};

// Records are placed in the data in entry order; keys are written as given (no sorting).
StarDictFiles writeStarDict(const StarDictLayout& layout);

// A record without a type sequence: each field its type byte, data and NUL.
std::string starDictFields(const std::vector<std::pair<char, std::string>>& fields);

// One gzip member holding `data`.
std::string gzipMember(const std::string& data);

// A dictzip file of `data` (a ".dict.dz"): one gzip member whose "RA" field lists the stored
// size of every `chunkLength` bytes of `data`, each chunk flushed so that it inflates alone.
std::string dictzipMember(const std::string& data, uint32_t chunkLength);

}  // namespace dovira::dictfmt::testing
