// Fixtures of the lookup tests: small dictionaries opened in memory, a PNG writer, a reader that
// fails on demand, and a catalog standing in for the install manager.
#pragma once

#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/io.h"
#include "datapack/datapack.h"
#include "dictfmt/testing/mdx_writer.h"
#include "dictfmt/testing/stardict_writer.h"
#include "dictlookup/lookup.h"
#include "dictlookup/reading.h"

namespace dovira::dictlookup::testing {

// The readers' own errors as "dict." codes, as the installer maps them.
inline Error testFormatError(const Error& err) {
  if (!err) return {};
  std::string t = err.text();
  for (std::string_view p : {"mdx.", "stardict."}) {
    // The prefix test is anchored at position 0, and the text from a colon on is dropped: mdx.bad:
    // detail becomes dict.bad. Errors without either prefix go to mapError below.
    if (t.rfind(p, 0) == 0) {
      std::string code = t.substr(p.size());
      auto colon = code.find(':');
      if (colon != std::string::npos) code.resize(colon);
      return makeError<datapack::CodeError>("dict." + code);
    }
  }
  return mapError(err);
}

// A reader over bytes that fails every read once `failFrom` is set, counting its failures.
class FlakyReaderAt final : public io::ReaderAt {
 public:
  explicit FlakyReaderAt(std::string data) : data_(std::move(data)) {}
  Result<size_t> readAt(void* buf, size_t n, int64_t off) const override {
    // Only the switched-on failure is counted; an error from the string reader itself would pass
    // through uncounted.
    if (failing_.load()) {
      failures_.fetch_add(1);
      return newError("read failed");
    }
    return io::StringReaderAt(data_).readAt(buf, n, off);
  }
  void fail(bool on) { failing_.store(on); }
  uint64_t failures() const { return failures_.load(); }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  std::atomic<bool> failing_{false};
  mutable std::atomic<uint64_t> failures_{0};
};

// An RGBA PNG of `w`×`h` pixels of noise (stored incompressibly enough to differ in size).
inline std::string makePNG(int w, int h, uint32_t seed = 1) {
  std::string raw;
  for (int y = 0; y < h; ++y) {
    // PNG puts a filter type byte before each row, here 0 for unfiltered, so a 2×2 image has 2 ×
    // (1 + 8) = 18 raw bytes.
    raw.push_back('\0');
    for (int x = 0; x < w * 4; ++x) {
      seed = seed * 1103515245u + 12345u;
      raw.push_back(static_cast<char>(seed >> 16));
    }
  }
  // compressBound gives the worst-case size; compress2 then replaces cap with the length it wrote,
  // and the resize drops the rest.
  uLongf cap = compressBound(static_cast<uLong>(raw.size()));
  std::string z(cap, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &cap, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  z.resize(cap);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string td = type + data;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size())));
    return be32(static_cast<uint32_t>(data.size())) + td + be32(crc);
  };
  // The explicit length keeps the NUL bytes of the literal, which would otherwise end it early.
  // Two 4-byte sizes and these 5 bytes make the 13-byte header PNG expects.
  std::string ihdr = be32(static_cast<uint32_t>(w)) + be32(static_cast<uint32_t>(h)) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// A private folder removed with the fixture.
class TempDir {
 public:
  TempDir() {
    // The leading colons select GoogleTest's TempDir function; without them the name would be
    // looked up in this testing namespace, where it is the class itself. mkdtemp then replaces the
    // X characters in tmpl in place.
    std::string tmpl = ::testing::TempDir() + "dictlookup-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
    dir_ = std::make_shared<fs::Dir>(*fs::Dir::open(path_));
  }
  // Removes through the root folder with a relative path, so /tmp/x is passed as tmp/x; this
  // relies on path_ being absolute. The result is discarded, as a destructor has no one to report
  // it to.
  ~TempDir() { (void)fs::Dir::open("/")->removeAll(path_.substr(1)); }
  const fs::Dir& dir() const { return *dir_; }
  std::shared_ptr<fs::Dir> shared() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<fs::Dir> dir_;
};

// Opens the file through a reader that can be made to fail. Passing flaky hands the test that same
// reader, so it can let the open succeed and make later reads fail.
inline std::shared_ptr<Readers> mdxReaders(const std::string& file, std::shared_ptr<FlakyReaderAt>* flaky = nullptr) {
  auto in = std::make_shared<FlakyReaderAt>(file);
  auto r = mdx::Open(Context::background(), in, in->size());
  EXPECT_TRUE(r.ok()) << r.error().text();
  auto out = std::make_shared<Readers>();
  out->format = "mdx";
  out->installId = "install-mdx";
  out->mdx = std::shared_ptr<mdx::Reader>(std::move(*r));
  out->failures = [in] { return in->failures(); };
  out->formatError = testFormatError;
  out->manifest.Entrypoints = {"payload/x.mdx"};
  if (flaky) *flaky = in;
  return out;
}

// Writes the layout to StarDict files in memory and opens them. It sets neither a failure counter
// nor an entry point, so image keys are taken as package paths unchanged.
inline std::shared_ptr<Readers> starReaders(const dovira::dictfmt::testing::StarDictLayout& layout) {
  auto f = dovira::dictfmt::testing::writeStarDict(layout);
  auto input = [](const std::string& d) {
    return stardict::Input{std::make_shared<io::StringReaderAt>(d), static_cast<int64_t>(d.size()), std::nullopt};
  };
  stardict::Files files;
  files.IFO = input(f.ifo);
  files.Index = input(f.idx);
  files.Dict = input(f.dict);
  if (!f.syn.empty()) files.Syn = input(f.syn);
  auto r = stardict::Open(Context::background(), files);
  EXPECT_TRUE(r.ok()) << r.error().text();
  auto out = std::make_shared<Readers>();
  out->format = "stardict";
  out->installId = "install-star";
  out->star = std::shared_ptr<stardict::Reader>(std::move(*r));
  out->formatError = testFormatError;
  return out;
}

// A CSV dictionary: the index is built in `tmp` and read from memory.
inline std::shared_ptr<Readers> csvReaders(const TempDir& tmp, const std::string& csv) {
  io::StringReader in(csv);
  io::StringWriter out;
  auto info = csvdict::build(Context::background(), &in, &tmp.dir(), &out);
  EXPECT_TRUE(info.ok()) << info.error().text();
  // The finished index is served from the output string through a reader that can fail on demand,
  // and the counter below watches that reader, not the CSV input.
  auto idx = std::make_shared<FlakyReaderAt>(out.data());
  auto opened = csvdict::Open(Context::background(), idx, idx->size());
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  auto r = std::make_shared<Readers>();
  r->format = "ecdict-csv";
  r->installId = "install-csv";
  r->index = std::shared_ptr<csvdict::Index>(std::move(*opened));
  r->failures = [idx] { return idx->failures(); };
  r->formatError = testFormatError;
  return r;
}

// The defaults describe an enabled, available English dictionary, so a test names only what it
// changes. The id is used for both the registration and the install's DictionaryID, while
// installId is the key FakeCatalog leases by.
inline store::DictionaryRegistration registration(const std::string& id, const std::string& installId,
                                                  bool enabled = true, const std::string& source = "en",
                                                  std::vector<std::string> targets = {"en"},
                                                  const std::string& availability = "available") {
  store::DictionaryRegistration reg;
  reg.ID = id;
  reg.Enabled = enabled;
  store::DictionaryInstall in;
  in.ID = installId;
  in.DictionaryID = id;
  in.Version = "1.0.0";
  in.Title = "Dictionary " + id;
  in.SourceLanguage = source;
  in.TargetLanguages = std::move(targets);
  in.Availability = availability;
  in.RightsStatus = "unknown";
  in.SignatureStatus = "unsigned";
  reg.Active = in;
  return reg;
}

// The install manager as a lookup sees it.
class FakeCatalog final : public Catalog {
 public:
  // refs counts leases handed out and not yet returned. A retired version gets no new leases, and
  // returning its last one sets closed, a flag for tests to read; nothing is really closed.
  struct Version {
    std::shared_ptr<const Readers> readers;
    int refs = 0;
    bool retired = false;
    bool closed = false;
  };

  const Context& token() const override { return token_; }
  bool tryTicket() override { return admission_.tryTicket(); }
  void releaseTicket() override { admission_.releaseTicket(); }
  Error acquireSlot(const Context& ctx) override { return admission_.acquireSlot(ctx); }
  void releaseSlot() override { admission_.releaseSlot(); }
  Admission& admission() { return admission_; }
  // The methods ending in Locked expect the caller to hold this mutex. doneReader, release and
  // totalRefs take it themselves, and as std::mutex is not recursive, calling them with it held
  // would deadlock.
  std::mutex& mu() override { return mu_; }
  Error addReaderLocked() override {
    ++readers;
    return {};
  }
  void doneReader() override {
    std::lock_guard<std::mutex> g(mu_);
    --readers;
  }
  Result<std::vector<store::DictionaryRegistration>> registrationsLocked(const Context&) override {
    if (registrationsError) return registrationsError;
    return regs;
  }
  bool uninstallingLocked(const std::string& id) override { return uninstalling.count(id) != 0; }
  std::shared_ptr<const Readers> leaseLocked(const std::string& installId) override {
    auto it = versions.find(installId);
    // An unknown and a retired install look the same to the caller: both give a null lease, and
    // neither is counted.
    if (it == versions.end() || it->second.retired) return nullptr;
    ++it->second.refs;
    leased.push_back(installId);
    return it->second.readers;
  }
  void release(const std::vector<std::shared_ptr<const Readers>>& leases) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& r : leases) {
      // Finds the version by the readers' installId, which add sets to the map key; at throws for
      // an id that was never added.
      auto& v = versions.at(r->installId);
      if (--v.refs == 0 && v.retired) v.closed = true;
    }
  }

  // Adds a registration with a loaded version (readers default to an empty MDX-less set).
  void add(store::DictionaryRegistration reg, std::shared_ptr<Readers> readers = nullptr) {
    if (!readers) {
      readers = std::make_shared<Readers>();
      readers->format = "none";
    }
    readers->installId = reg.Active ? reg.Active->ID : "";
    if (reg.Active) versions[reg.Active->ID] = Version{readers};
    // Moved last, because the lines above still read reg.Active.
    regs.push_back(std::move(reg));
  }
  // Zero once every lease has been returned, so tests can detect a leaked one.
  int totalRefs() {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto& [id, v] : versions) n += v.refs;
    return n;
  }

  Context token_ = Context::background().withCancel();
  Admission admission_;
  std::mutex mu_;
  std::vector<store::DictionaryRegistration> regs;
  std::set<std::string> uninstalling;
  std::map<std::string, Version> versions;
  std::vector<std::string> leased;
  Error registrationsError;
  int readers = 0;
};

}  // namespace dovira::dictlookup::testing
