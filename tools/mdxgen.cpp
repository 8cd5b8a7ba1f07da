// Development tool: writes a set of MDX files with the test writer, each made with other writer
// options, so that another MDX reader can be checked against ours on them (tools/mdx_crosscheck.py)
// and the lookup benchmark has a file of a chosen size.
//
//   mdxgen DIR [ENTRIES]
//
// Writes DIR/NAME.mdx for each variant and DIR/manifest.json:
//   {"files": [{"name", "encoding", "peerLimit", "entries": [{"key", "record", "sharesPrevious"}]}]}
// with the entries in file order and each record as written (without its zero unit). ENTRIES
// (default 2000) sizes the largest variants.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictfmt/testing/mdx_writer.h"

namespace {

using namespace dovira::dictfmt::testing;

struct Variant {
  std::string name;
  // What js-mdict 7.0.0 cannot read in this file; its answers are then shown but not held against it.
  std::string peerLimit;
  std::vector<MdxEntry> entries;
  MdxOptions options;
  MdxBlockEncoder encode;  // empty: every block zlib
};

// Headwords that sort the same by bytes and by collation: lower-case ASCII letters, with a
// numeric tail so that there are as many as asked.
std::string word(size_t i) {
  static const char* stems[] = {"apple", "bank", "cider", "delta", "ember", "fable", "gloss", "harbor",
                                "iris",  "jolt", "kite",  "lumen", "mossy", "nadir", "orbit", "pixel"};
  std::string w = stems[i % 16];
  for (size_t n = i / 16; n > 0; n /= 26) w.push_back(static_cast<char>('a' + n % 26));
  return w;
}

std::vector<MdxEntry> plainEntries(size_t n) {
  std::vector<MdxEntry> e;
  for (size_t i = 0; i < n; ++i) {
    std::string w = word(i);
    e.push_back({w, "<b>" + w + "</b> definition " + std::to_string(i) + (i % 5 == 0 ? "\nsecond line" : ""), false});
  }
  std::sort(e.begin(), e.end(), [](const MdxEntry& a, const MdxEntry& b) { return a.key < b.key; });
  return e;
}

std::vector<MdxEntry> linkEntries() {
  return {
      {"alpha", "alpha is the first letter", false},
      {"alphas", "@@@LINK=alpha", false},          // one hop
      {"alphabet", "@@@LINK=alphas\r\n", false},   // two hops, CR LF after the target
      {"beta", "beta text", false},
      {"beta", "beta second record", false},       // the same key twice
      {"gamma", "@@@LINK=delta", false},
      {"delta", "delta text", false},
      {"epsilon", "", false},                      // an empty record
      {"zeta", "@@@LINK=epsilon", false},
  };
}

// Keys that share one record offset (the writer's sharesPrevious).
std::vector<MdxEntry> sharedEntries() {
  return {{"colour", "the hue of a thing", false}, {"colours", "", true}, {"hue", "a shade", false},
          {"hues", "", true}, {"huey", "", true}, {"tint", "a light shade", false}};
}

std::vector<MdxEntry> unicodeEntries() {
  // NFC keys with no two canonically equivalent, so both readers match them the same way.
  std::vector<MdxEntry> e = {
      {"café", "coffee house", false},  {"naïve", "artless", false},  {"straße", "street", false},
      {"中文", "Chinese language", false}, {"日本", "Japan", false},  {"ёлка", "fir tree", false},
      {"smile 😀", "a face", false},    {"über", "over", false},      {"zoë", "a name", false},
  };
  std::sort(e.begin(), e.end(), [](const MdxEntry& a, const MdxEntry& b) { return a.key < b.key; });
  return e;
}

std::vector<Variant> variants(size_t n) {
  std::vector<Variant> v;
  const auto stored = [](char what, size_t, const std::string& e) { return mdxBlock(what == 'i' ? 2 : 0, e); };
  const auto allStored = [](char, size_t, const std::string& e) { return mdxBlock(0, e); };
  const auto mixed = [](char what, size_t i, const std::string& e) { return mdxBlock(what == 'i' || i % 2 ? 2 : 0, e); };
  // js-mdict knows the encoding as "UTF-16" only; both names mean UTF-16LE to our reader.
  const std::string utf16 = defaultMdxHeader("mdx", "UTF-16");
  v.push_back({"zlib-small-blocks", "", plainEntries(40), {}, {}});
  v.push_back({"stored-blocks", "", plainEntries(40), {}, stored});
  v.push_back({"mixed-blocks", "", plainEntries(60), MdxOptions{"mdx", "UTF-8", "", 3, 4}, mixed});
  v.push_back({"utf16", "", plainEntries(50), MdxOptions{"mdx", "UTF-16LE", utf16, 3, 5}, {}});
  v.push_back({"unicode-utf8", "", unicodeEntries(), MdxOptions{"mdx", "UTF-8", "", 2, 3}, {}});
  v.push_back({"unicode-utf16", "", unicodeEntries(), MdxOptions{"mdx", "UTF-16LE", utf16, 4, 2}, mixed});
  v.push_back({"links", "", linkEntries(), MdxOptions{"mdx", "UTF-8", "", 3, 2}, {}});
  v.push_back({"links-utf16", "", linkEntries(), MdxOptions{"mdx", "UTF-16LE", utf16, 2, 3}, stored});
  v.push_back({"one-entry", "", {{"solo", "only one", false}}, {}, {}});
  v.push_back({"large-blocks", "", plainEntries(n), MdxOptions{"mdx", "UTF-8", "", 256, 192}, {}});
  v.push_back({"many-small-blocks", "", plainEntries(n), MdxOptions{"mdx", "UTF-8", "", 7, 5}, mixed});
  v.push_back({"shared-offsets", "takes a record's end from the next key's offset, so keys sharing one record read it as empty",
               sharedEntries(), MdxOptions{"mdx", "UTF-8", "", 2, 2}, {}});
  v.push_back({"stored-key-index", "reads a stored (type 0) key-block index with its 8-byte block head as index data",
               plainEntries(40), {}, allStored});
  v.push_back({"encoding-utf16le", "knows the encoding name \"UTF-16\" only and reads \"UTF-16LE\" keys as UTF-8",
               plainEntries(20), MdxOptions{"mdx", "UTF-16LE", "", 3, 3}, {}});
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: mdxgen DIR [ENTRIES]\n";
    return 2;
  }
  const std::string dir = argv[1];
  const size_t n = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  if (n == 0) {
    std::cerr << "mdxgen: ENTRIES must be a positive number\n";
    return 2;
  }
  nlohmann::json manifest = {{"files", nlohmann::json::array()}};
  for (const Variant& v : variants(n)) {
    std::string file = mdxAssemble(mdxParts(v.entries, v.options), v.encode);
    std::ofstream out(dir + "/" + v.name + ".mdx", std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out.flush()) {
      std::cerr << "mdxgen: cannot write " << dir << "/" << v.name << ".mdx\n";
      return 1;
    }
    nlohmann::json entries = nlohmann::json::array();
    std::string previous;
    for (const MdxEntry& e : v.entries) {
      const std::string& record = e.sharesPrevious ? previous : e.record;
      entries.push_back({{"key", e.key}, {"record", record}, {"sharesPrevious", e.sharesPrevious}});
      previous = record;
    }
    manifest["files"].push_back(
        {{"name", v.name}, {"encoding", v.options.encoding}, {"peerLimit", v.peerLimit}, {"entries", entries}});
  }
  std::ofstream m(dir + "/manifest.json", std::ios::trunc);
  m << manifest.dump(1) << "\n";
  return m.flush() ? 0 : 1;
}
