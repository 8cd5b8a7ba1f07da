// Writes seed inputs for the CSV dictionary's fuzz harness (src/dictfmt/csvdict/fuzz_csvdict.cpp),
// whose first input byte picks the target (odd: the CSV parser, even: the index reader):
//   csvdict_fuzz_seeds DIR   -> DIR/csv-* (CSV files) and DIR/index (an index built from one).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "base/io.h"
#include "dictfmt/csvdict/csvdict.h"

using namespace dovira;

namespace {

void write(const std::string& path, char target, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << target << bytes;
  if (!f) {
    std::cerr << "cannot write " << path << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::cerr << "usage: csvdict_fuzz_seeds ABSOLUTE_DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::string plain =
      "word,phonetic,definition,translation,exchange\n"
      "apple,'æpl,n. a round fruit,苹果,s:apples\n"
      "Apple,,n. the company,,\n"
      "banana,bə'nɑːnə,\"n. a long fruit, yellow\",香蕉,s:bananas\n"
      "café,kæ'feɪ,n. a small restaurant,咖啡馆,\n";
  const std::string quoted =
      "\xEF\xBB\xBF" "id,word,sw,phonetic,definition,translation,pos,collins,oxford,tag,bnc,frq,exchange,detail,audio\r\n"
      "1,\"say \"\"hi\"\"\",sayhi,,\"line one\\nline two\",,,,,,,,\"p:said/d:said\",,\r\n"
      "2,résumé,resume,,n. a summary,简历,,,,,,,,,\r\n";
  write(dir + "/csv-plain", '\1', plain);
  write(dir + "/csv-quoted", '\1', quoted);

  auto folder = fs::Dir::open(dir);
  if (!folder) {
    std::cerr << folder.error().text() << "\n";
    return 1;
  }
  io::StringReader csv(plain);
  io::StringWriter out;
  auto built = csvdict::build(Context::background(), &csv, &*folder, &out);
  if (!built) {
    std::cerr << built.error().text() << "\n";
    return 1;
  }
  write(dir + "/index", '\0', out.data());
  return 0;
}
