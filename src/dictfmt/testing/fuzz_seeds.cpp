// Writes seed inputs for the dictionary readers' fuzz harnesses (built with them):
//   dictfmt_fuzz_seeds DIR   -> DIR/mdx/*, DIR/stardict/*
// MDX seeds come with stored (type 0) blocks as well as zlib ones: a mutation of a stored block
// reaches the parser, while one inside a zlib stream mostly tests the inflate path.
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

std::string framed(uint8_t flags, const StarDictFiles& f, bool gzipIndex) {
  std::string out(1, static_cast<char>(flags));
  for (const std::string& part : {f.ifo, gzipIndex ? gzipMember(f.idx) : f.idx, f.dict, f.syn}) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((part.size() >> (8 * i)) & 0xff);
    out += part;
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

  StarDictLayout plain;
  plain.sameTypeSequence = "m";
  plain.entries = {{"apple", "a fruit"}, {"banana", "yellow"}, {"cherry", "red"}};
  plain.synonyms = {{"pomme", 0}};
  StarDictLayout typed;
  typed.entries = {{"apple", starDictFields({{'m', "a fruit"}, {'h', "<i>x</i>"}})}};
  typed.offsetBits = 64;
  write(dir + "/stardict/plain", framed(0, writeStarDict(plain), false));
  write(dir + "/stardict/gzip-index", framed(1, writeStarDict(plain), true));
  write(dir + "/stardict/typed", framed(0, writeStarDict(typed), false));
  return 0;
}
