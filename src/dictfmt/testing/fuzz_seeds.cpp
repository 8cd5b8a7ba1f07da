// Writes seed inputs for the dictionary readers' fuzz harnesses (built with them):
//   dictfmt_fuzz_seeds DIR   -> DIR/mdx/*, DIR/stardict/*
// MDX seeds come with stored (type 0) blocks as well as zlib ones: a mutation of a stored block
// reaches the parser, while one inside a zlib stream mostly tests the inflate path. StarDict
// seeds include dictzip data (".dict.dz", the form most dictionaries come in).
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dictfmt/testing/mdx_writer.h"
#include "dictfmt/testing/stardict_writer.h"

using namespace dovira::dictfmt::testing;

namespace {

void write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

void putBE32(std::string& out, size_t n) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

// The StarDict harness's input: flags (bit 0: gzip index, bit 1: dictzip data), then each file
// after its length. `chunk` is the dictzip chunk length.
std::string framed(uint8_t flags, const StarDictFiles& f, uint32_t chunk = 0) {
  std::string out(1, static_cast<char>(flags));
  for (const std::string& part : {f.ifo, (flags & 1) ? gzipMember(f.idx) : f.idx,
                                  (flags & 2) ? dictzipMember(f.dict, chunk) : f.dict, f.syn}) {
    putBE32(out, part.size());
    out += part;
  }
  return out;
}

// The MDX harness's input for a set of numbered MDD parts: the marker, then each part after its length.
std::string mddSet(const std::vector<std::string>& parts) {
  std::string out = "MDDSET\n";
  for (const std::string& p : parts) {
    putBE32(out, p.size());
    out += p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dictfmt_fuzz_seeds DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* sub : {"", "/mdx", "/stardict"}) ::mkdir((dir + sub).c_str(), 0700);

  std::vector<MdxEntry> words = {{"apple", "<b>apple</b> a fruit"},
                                 {"banana", "@@@LINK=apple\r\n"},
                                 {"cherry", "red"},
                                 {"date", "", true}};
  auto stored = [](char, size_t, const std::string& e) { return mdxBlock(0, e); };
  MdxOptions utf16;
  utf16.encoding = "UTF-16LE";
  MdxOptions mdd;
  mdd.kind = "mdd";
  mdd.encoding = "UTF-16LE";
  write(dir + "/mdx/zlib.mdx", mdxFile(words));
  write(dir + "/mdx/stored.mdx", mdxAssemble(mdxParts(words), stored));
  write(dir + "/mdx/utf16.mdx", mdxAssemble(mdxParts(words, utf16), stored));
  write(dir + "/mdx/resources.mdd", mdxAssemble(mdxParts({{"\\img.png", std::string("\x89PNG", 4)}}, mdd), stored));
  // A set of three parts as a big dictionary ships its pictures and sounds (x.mdd, x.1.mdd,
  // x.2.mdd), one key in two parts; stored and zlib blocks.
  const std::string png("\x89PNG\r\n\x1a\n", 8), jpeg("\xff\xd8\xff\xe0", 4), webp("RIFF\0\0\0\0WEBPVP8L", 15);
  write(dir + "/mdx/set.mdd", mddSet({mdxAssemble(mdxParts({{"\\img.png", png}, {"\\logo.jpg", jpeg}}, mdd), stored),
                                       mdxFile({{"\\a\\pic.webp", webp}, {"\\img.png", png + "2"}}, mdd),
                                       mdxAssemble(mdxParts({{"\\say.spx", "Speex   "}}, mdd), stored)}));

  StarDictLayout plain;
  plain.sameTypeSequence = "m";
  plain.entries = {{"apple", "a fruit"}, {"banana", "yellow"}, {"cherry", "red"}};
  plain.synonyms = {{"pomme", 0}};
  StarDictLayout typed;
  typed.entries = {{"apple", starDictFields({{'m', "a fruit"}, {'h', "<i>x</i>"}})}};
  typed.offsetBits = 64;
  write(dir + "/stardict/plain", framed(0, writeStarDict(plain)));
  write(dir + "/stardict/gzip-index", framed(1, writeStarDict(plain)));
  write(dir + "/stardict/typed", framed(0, writeStarDict(typed)));
  // Most StarDict dictionaries come as ".dict.dz": dictzip data in chunks smaller than a
  // record, so reads cross chunks, with a plain and with a gzip index.
  StarDictLayout many = plain;
  for (const char* w : {"date", "elder", "fig", "grape", "kiwi", "lemon", "mango"}) {
    many.entries.push_back({w, std::string(w) + ": a fruit that grows somewhere warm"});
  }
  write(dir + "/stardict/dictzip", framed(2, writeStarDict(many), 16));
  write(dir + "/stardict/dictzip-gzip-index", framed(3, writeStarDict(typed), 8));
  return 0;
}
