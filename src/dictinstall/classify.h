// Which supported input a set of chosen files is, and each file's path inside the install.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dovira::dictinstall {

// A file the user chose, as examined at selection; `mapped` and `role` come from `classify`.
struct chosenFile {
  std::string path;
  std::string name;  // displayName
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t dev = 0, ino = 0;
  std::string mapped;
  std::string role;  // "dictionary", "resource" or empty
  bool companion = false;  // taken from beside a chosen ".ifo", not chosen by the user
};

struct classified {
  std::vector<chosenFile> files;
  std::string format;  // "dovira-data", "ecdict-csv", "mdx" or "stardict"
};

// Works on a copy. The hint is "" or one of the four formats and must agree with the names.
Result<classified> classify(std::vector<chosenFile> files, const std::string& hint);

// The dictionary title derived from a CSV file's name.
std::string nativeCSVTitle(const std::string& path);
// A StarDict dictionary's title: the book name of its ".ifo" description, without control
// and format characters, at most 512 bytes; "Local StarDict" when none can be read.
std::string nativeStarDictTitle(std::string_view ifo);
// The title of an MDX dictionary from its header's Title: cleaned like a StarDict book name;
// "Local MDX" when it is empty, not UTF-8 or the editor's placeholder ("Title (No HTML code allowed)").
std::string nativeMDXTitle(std::string_view title);

}  // namespace dovira::dictinstall
