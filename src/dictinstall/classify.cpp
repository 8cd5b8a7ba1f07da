/*
 * Works out which dictionary format a chosen set of files forms, going by file names and not by
 * contents, and gives the files their install paths and roles. classify settles single-file
 * formats first, then counts extensions to choose between StarDict and MDX; a set that fits no
 * format exactly is refused, and a non-empty hint must agree with the result. The title functions
 * stand apart: they turn a file name or a dictionary's own name into a display title, with a fixed
 * fallback when nothing usable remains.
 */
#include "dictinstall/classify.h"

#include <algorithm>
#include <map>

#include "base/utf8.h"
#include "datapack/datapack.h"
#include "dictfmt/stardict/stardict.h"
#include "dictinstall/files.h"

namespace dovira::dictinstall {
namespace {

constexpr int64_t kMaxPack = int64_t{512} << 20;
constexpr size_t kMaxTitle = 512;

// Folds ASCII letters only and keeps the length, so positions found in the folded name also hold
// in the original.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The lower-cased extension from the last "." of the last element, or "".
std::string extension(const std::string& path) {
  // Looking at the last element only keeps a dot in a directory name from counting as an
  // extension.
  const std::string_view last = lastElement(path);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : lower(last.substr(dot));
}

void sortByMapped(std::vector<chosenFile>& files) {
  std::sort(files.begin(), files.end(), [](const chosenFile& a, const chosenFile& b) { return a.mapped < b.mapped; });
}

// Relies on classify having counted the files: one .ifo, one index, one data file and at most one
// .syn. That also keeps the mapped names distinct.
Result<classified> classifyStar(std::vector<chosenFile> files, const std::string& hint) {
  if (!hint.empty() && hint != "stardict") return datapack::ErrInvalid;
  std::string stem;
  for (const auto& f : files) {
    const std::string last = lower(lastElement(f.path));
    if (endsWith(last, ".ifo")) stem = last.substr(0, last.size() - 4);
  }
  for (auto& f : files) {
    std::string rest = lower(lastElement(f.path));
    // Once the stem is gone, exactly a known extension must remain. With "Foo.ifo", "foo.idx.gz"
    // leaves ".idx.gz" and passes, while "foo2.idx" leaves "2.idx" and is refused.
    if (rest.compare(0, stem.size(), stem) == 0) rest.erase(0, stem.size());
    if (rest != ".idx" && rest != ".ifo" && rest != ".syn" && rest != ".dict" && rest != ".idx.gz" &&
        rest != ".dict.dz") {
      return datapack::ErrInvalid;
    }
    // The full suffix is kept, so a compressed index or data file can still be told from a plain
    // one.
    f.mapped = "payload/dictionary" + rest;
    f.role = rest == ".ifo" ? "dictionary" : "resource";
  }
  // In mapped order, as for MDX: the same files chosen in another order must give the same
  // install (and the same synthesized manifest).
  sortByMapped(files);
  return classified{std::move(files), "stardict"};
}

// N of "<stem>.<N>.mdd": decimal, at least 1, no sign or leading zero; -1 otherwise.
long mddNumber(std::string_view s) {
  // Nine digits at most keep the value below 2^31, so it fits a 32-bit long. Refusing a leading
  // zero also refuses "0", the number classify gives to the unnumbered part.
  if (s.empty() || s.size() > 9 || s[0] == '0') return -1;
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Result<classified> classify(std::vector<chosenFile> files, const std::string& hint) {
  if (files.size() == 1) {
    chosenFile& f = files[0];
    const std::string ext = extension(f.path);
    if (ext == ".dovira-data") {
      // Checked before the hint, so an oversized pack reports the limit even when the hint is
      // wrong too.
      if (f.size > kMaxPack) return datapack::ErrLimit;
      if (!hint.empty() && hint != "dovira-data") return datapack::ErrInvalid;
      // f refers into files, so its fields must be set before the vector is moved into the result.
      f.mapped = "input.dovira-data";
      f.role.clear();
      return classified{std::move(files), "dovira-data"};
    }
    if (ext == ".csv") {
      if (!hint.empty() && hint != "ecdict-csv") return datapack::ErrInvalid;
      f.mapped = "payload/dictionary.csv";
      f.role = "dictionary";
      return classified{std::move(files), "ecdict-csv"};
    }
  }
  int mdx = 0, ifo = 0, idx = 0, dict = 0, syn = 0;
  const chosenFile* mdxFile = nullptr;
  // Files with other extensions are not counted here; the size test for StarDict or the name test
  // for MDX parts refuses them later.
  for (const auto& f : files) {
    const std::string last = lower(lastElement(f.path));
    if (endsWith(last, ".mdx")) {
      if (++mdx > 1) return datapack::ErrInvalid;
      // The pointer stays valid because files is neither resized nor sorted until the mapping loop
      // is done with it.
      mdxFile = &f;
    } else if (endsWith(last, ".ifo")) {
      ++ifo;
    } else if (endsWith(last, ".idx") || endsWith(last, ".idx.gz")) {
      // Plain and compressed forms share one counter, so a set holding both is refused.
      ++idx;
    } else if (endsWith(last, ".dict") || endsWith(last, ".dict.dz")) {
      ++dict;
    } else if (endsWith(last, ".syn")) {
      ++syn;
    }
  }
  if (mdx == 0) {
    // Requiring the exact total, 3 files or 4 with a .syn, leaves no room for a stray one.
    if (ifo == 1 && idx == 1 && dict == 1 && syn <= 1 && files.size() == static_cast<size_t>(3 + syn)) {
      return classifyStar(std::move(files), hint);
    }
    return datapack::ErrInvalid;
  }
  if (!hint.empty() && hint != "mdx") return datapack::ErrInvalid;
  const std::string mdxLast = lower(lastElement(mdxFile->path));
  const std::string stem = mdxLast.substr(0, mdxLast.size() - 4);
  std::map<long, bool> used;
  for (auto& f : files) {
    const std::string last = lower(lastElement(f.path));
    // Compared by address, so exactly the file found above becomes the dictionary.
    if (&f == mdxFile) {
      f.mapped = "payload/dictionary.mdx";
      f.role = "dictionary";
      continue;
    }
    long n = -1;
    if (last == stem + ".mdd") {
      n = 0;
    } else if (last.size() > stem.size() + 5 && last.compare(0, stem.size() + 1, stem + ".") == 0 &&
               endsWith(last, ".mdd")) {
      n = mddNumber(std::string_view(last).substr(stem.size() + 1, last.size() - stem.size() - 5));
    }
    // Names are folded and directories ignored, so two chosen files can claim the same number; the
    // second is refused.
    if (n < 0 || used.count(n)) return datapack::ErrInvalid;
    used[n] = true;
    f.mapped = n == 0 ? "payload/dictionary.mdd" : "payload/dictionary." + std::to_string(n) + ".mdd";
    f.role = "resource";
  }
  // The map yields numbers in rising order, so they must run 0, 1, 2 without a gap. Parts 0 and 2
  // fail at 2, and part 1 without the unnumbered file fails at once; no parts at all is fine.
  long expect = 0;
  for (const auto& [n, _] : used) {
    if (n != expect++) return datapack::ErrInvalid;
  }
  sortByMapped(files);
  return classified{std::move(files), "mdx"};
}

std::string nativeCSVTitle(const std::string& path) {
  const std::string fallback = "Local ECDICT CSV";
  std::string_view last = lastElement(path);
  if (!validUtf8(last)) return fallback;
  // Only the last extension goes: "my.words.csv" becomes "my.words", and ".csv" becomes empty and
  // gets the fallback.
  if (const size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(0, dot);
  std::string t = stripControls(last);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!t.empty() && blank(t.front())) t.erase(t.begin());
  while (!t.empty() && blank(t.back())) t.pop_back();
  cutUTF8(t, kMaxTitle);
  // A file called "..csv" would otherwise be titled ".".
  if (t.empty() || t == "." || t == "..") return fallback;
  return t;
}

namespace {

// A dictionary's own name made fit for a title: control and format characters dropped (a
// separator is an ordinary character of a name), blanks trimmed, at most 512 bytes; empty when
// nothing is left.
std::string cleanedName(std::string_view name) {
  std::string t;
  // Each stretch between separators is stripped on its own and the separator put back, so "AC/DC"
  // stays whole and stripControls is never given a slash or backslash.
  for (size_t start = 0;;) {
    const size_t sep = name.find_first_of("/\\", start);
    t += stripControls(name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    t += name[sep];
    start = sep + 1;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!t.empty() && blank(t.front())) t.erase(t.begin());
  while (!t.empty() && blank(t.back())) t.pop_back();
  cutUTF8(t, kMaxTitle);
  return t;
}

}  // namespace

std::string nativeStarDictTitle(std::string_view ifo) {
  const std::string fallback = "Local StarDict";
  // An .ifo that does not parse still gets a title, so this function reports no error.
  auto info = stardict::parseIFO(ifo);
  if (!info) return fallback;
  std::string t = cleanedName(info->BookName);
  return t.empty() ? fallback : t;
}

std::string nativeMDXTitle(std::string_view title) {
  const std::string fallback = "Local MDX";
  if (!validUtf8(title)) return fallback;
  std::string t = cleanedName(title);
  // The editor that makes MDX files fills the title with its own prompt; a file whose author
  // never replaced it has no name of its own.
  std::string folded;
  // The folded copy serves only the comparison, so "Title (No HTML code allowed)" matches whatever
  // its spacing or case, while a real name is returned with both intact.
  for (char c : t) {
    if (c == ' ' || c == '\t') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (folded.empty() || folded == "title" || folded == "title(nohtmlcodeallowed)") return fallback;
  return t;
}

}  // namespace dovira::dictinstall
