// Development tool: looks words up in a dictionary file and prints one JSON line per word.
//
//   dictread [--time] mdx FILE WORD...
//   dictread [--time] stardict DIR/STEM WORD...
//
// Each line: {"word", "records": [{"key", "resolvedKey", "text", "encoding"}], "more"} with the
// record text as UTF-8 (an MDD record is written as base64 under "base64" instead), or
// {"word", "error"}. For StarDict (STEM.ifo, STEM.idx or .idx.gz, STEM.dict or .dict.dz and an
// optional STEM.syn) each exact match of a headword or synonym gives {"key", "fields": [{"type",
// "text"}], "text"}, "text" being the fields' data joined by line feeds.
//
// With --time the loop over the words (lookups, reads and the printed lines, after Open) is timed
// with a steady clock and {"lookups", "nsPerLookup"} goes to standard error at the end: the
// per-lookup cost of a long-running reader, which a whole-process time cannot resolve.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "dictfmt/mdx/mdx.h"
#include "dictfmt/stardict/stardict.h"

namespace {

int usage() {
  std::cerr << "usage: dictread [--time] mdx FILE WORD...\n       dictread [--time] stardict DIR/STEM WORD...\n";
  return 2;
}

// Times the word loop when asked: started right before the first word, reported at the end.
class loopTimer {
 public:
  explicit loopTimer(bool on) : on_(on), start_(std::chrono::steady_clock::now()) {}
  void report(int words) const {
    if (!on_) return;
    std::cout.flush();
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    std::cerr << "{\"lookups\":" << words << ",\"nsPerLookup\":" << (words > 0 ? ns / words : 0.0) << "}\n";
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

// The record's text in UTF-8 without its final zero unit.
std::string recordText(const dovira::mdx::Record& r) {
  std::string out;
  if (r.Encoding == "UTF-16LE") {
    for (size_t i = 0; i + 1 < r.Data.size(); i += 2) {
      uint32_t u = static_cast<unsigned char>(r.Data[i]) | (static_cast<uint32_t>(static_cast<unsigned char>(r.Data[i + 1])) << 8);
      if (u >= 0xD800 && u <= 0xDBFF && i + 3 < r.Data.size()) {
        uint32_t lo = static_cast<unsigned char>(r.Data[i + 2]) | (static_cast<uint32_t>(static_cast<unsigned char>(r.Data[i + 3])) << 8);
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
      if (u < 0x80) {
        out.push_back(static_cast<char>(u));
      } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      } else if (u < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (u >> 18)));
        out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      }
    }
  } else {
    out = r.Data;
  }
  if (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// A file as a positional input, or null when it does not exist.
dovira::Result<dovira::stardict::Input> openInput(const std::string& path) {
  using namespace dovira;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stardict::Input{};
  auto fd = fs::openUserFile(path);
  if (!fd) return fd.error();
  return stardict::Input{std::make_shared<io::FileReaderAt>(std::move(*fd)), static_cast<int64_t>(st.st_size),
                         std::nullopt};
}

void printLine(const dovira::json::Value& line) {
  auto text = dovira::json::write(line);
  std::cout << (text ? *text : std::string("{}")) << "\n";
}

int runStarDict(int argc, char** argv, bool timed) {
  using namespace dovira;
  const std::string stem = argv[2];
  stardict::Files files;
  struct Want {
    stardict::Input* in;
    const char* plain;
    const char* packed;
    bool* isPacked;
  } wants[] = {{&files.IFO, ".ifo", nullptr, nullptr},
               {&files.Index, ".idx", ".idx.gz", &files.IndexGzip},
               {&files.Dict, ".dict", ".dict.dz", &files.Dictzip},
               {&files.Syn, ".syn", nullptr, nullptr}};
  for (const Want& w : wants) {
    auto in = openInput(stem + w.plain);
    if (in && !in->Reader && w.packed) {
      in = openInput(stem + w.packed);
      *w.isPacked = true;
    }
    if (!in) {
      std::cerr << "dictread: " << in.error().text() << "\n";
      return 1;
    }
    *w.in = std::move(*in);
  }
  auto reader = stardict::Open(Context::background(), files);
  if (!reader) {
    std::cerr << "dictread: " << reader.error().text() << "\n";
    return 1;
  }
  const loopTimer timer(timed);
  for (int i = 3; i < argc; ++i) {
    const std::string word = argv[i];
    json::Value line = {{"word", word}};
    std::vector<uint64_t> via;  // index entries a synonym names
    Error err = (*reader)->FindSynonyms(Context::background(), word, [&](const stardict::Synonym& s) {
      via.push_back(s.Index);
      return Error{};
    });
    std::map<uint64_t, stardict::Headword> matches;  // in index order, as a walk meets them
    if (!err) {
      err = (*reader)->Find(Context::background(), word, [&](const stardict::Headword& h) {
        matches.emplace(h.Index, h);
        return Error{};
      });
    }
    for (uint64_t index : via) {
      if (err) break;
      if (matches.count(index)) continue;
      auto h = (*reader)->Entry(Context::background(), index);
      if (!h) {
        err = h.error();
      } else {
        matches.emplace(index, std::move(*h));
      }
    }
    json::Value records = json::Value::array();
    for (const auto& [index, h] : matches) {
      if (err) break;
      auto fields = (*reader)->Read(Context::background(), h);
      if (!fields) {
        err = fields.error();
        break;
      }
      json::Value list = json::Value::array();
      std::string text;
      for (const auto& f : *fields) {
        list.push_back({{"type", std::string(1, f.Type)}, {"text", f.Data}});
        if (!text.empty()) text += "\n";
        text += f.Data;
      }
      records.push_back({{"key", h.Key}, {"fields", list}, {"text", text}});
    }
    if (err) {
      line["error"] = err.text();
    } else {
      line["records"] = records;
    }
    printLine(line);
  }
  timer.report(argc - 3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dovira;
  const bool timed = argc > 1 && std::string(argv[1]) == "--time";
  if (timed) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc >= 4 && std::string(argv[1]) == "stardict") return runStarDict(argc, argv, timed);
  if (argc < 4 || std::string(argv[1]) != "mdx") return usage();
  auto fd = fs::openUserFile(argv[2]);
  if (!fd) {
    std::cerr << "dictread: " << fd.error().text() << "\n";
    return 1;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    std::cerr << "dictread: cannot stat " << argv[2] << "\n";
    return 1;
  }
  auto input = std::make_shared<io::FileReaderAt>(std::move(*fd));
  auto reader = mdx::Open(Context::background(), input, static_cast<int64_t>(st.st_size));
  if (!reader) {
    std::cerr << "dictread: " << reader.error().text() << "\n";
    return 1;
  }
  const loopTimer timer(timed);
  for (int i = 3; i < argc; ++i) {
    json::Value line = {{"word", argv[i]}};
    auto found = (*reader)->Lookup(Context::background(), argv[i], 10);
    if (!found) {
      line["error"] = found.error().text();
    } else {
      json::Value records = json::Value::array();
      for (const auto& r : found->Records) {
        json::Value rec = {{"key", r.Key}, {"resolvedKey", r.ResolvedKey}, {"encoding", r.Encoding}};
        if (r.Encoding == "binary") {
          rec["base64"] = base64Encode(r.Data);
        } else {
          rec["text"] = recordText(r);
        }
        records.push_back(rec);
      }
      line["records"] = records;
      line["more"] = found->More;
    }
    printLine(line);
  }
  timer.report(argc - 3);
  return 0;
}
