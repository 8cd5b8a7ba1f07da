// Loading installed versions: complete re-verification from disk, the readers every loaded
// dictionary reads through, opening the MDX and StarDict readers, and retirement of versions.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "base/crypto.h"
#include "base/json.h"
#include "base/parallel.h"
#include "datapack/archive.h"
#include "dictinstall/files.h"
#include "dictinstall/manager.h"
#include "dictinstall/version.h"

namespace dovira::dictinstall {
namespace {

// 1,073,741,824, kept in 64 bits because the file limit of twice this, 2,147,483,648, does not fit
// a signed 32-bit integer.
constexpr int64_t kGiB = int64_t{1} << 30;

// Folds ASCII letters and leaves other bytes alone, so UTF-8 sequences stay intact but names
// differing in the case of a non-ASCII letter remain different.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

// Reading past the end is an answer about the file's length, not a failing disk, so
// checkedReaderAt does not count it.
bool isEOF(const Error& err) { return is(err, io::ErrUnexpectedEOF); }

// Whether load tries the side-by-side attempt first; when off, just the steps in order run. Atomic
// because it may be set while another thread loads.
std::atomic<bool> onePassLoad{true};

}  // namespace

namespace test_seam {
void setOnePassLoad(bool on) { onePassLoad.store(on); }
}  // namespace test_seam

// Opens the file again for every read and closes it on return. No descriptor is held between
// reads, and the link and file-kind checks of regular() are repeated each time.
Result<size_t> installedReaderAt::readAt(void* buf, size_t n, int64_t off) const {
  DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, regular(*root_, path_));
  io::FileReaderAt r(std::move(fd));
  return r.readAt(buf, n, off);
}

// Passes the inner result through unchanged and notes real read failures on the side, so that a
// format reader's verdict can later be told apart from a disk error.
Result<size_t> checkedReaderAt::readAt(void* buf, size_t n, int64_t off) const {
  auto r = reader_->readAt(buf, n, off);
  if (!r && !isEOF(r.error())) {
    failures_.fetch_add(1);
    if (observing_.load()) {
      std::lock_guard g(mu_);
      // The earliest failure is kept; later ones are often just its consequences.
      if (!first_) first_ = r.error();
    }
  }
  return r;
}

// Ends the observing phase and returns the first failure seen in it. Later failures still raise
// the counter but are no longer stored, so call this once opening is finished.
Error checkedReaderAt::validationError() const {
  observing_.store(false);
  std::lock_guard g(mu_);
  return first_;
}

// Asks every input even after an error is found, because the call also ends that input's observing
// phase. The first failing input in list order gives the result.
Error validationIO(const std::vector<std::shared_ptr<checkedReaderAt>>& inputs) {
  Error first;
  for (const auto& in : inputs) {
    Error e = in->validationError();
    if (e && !first) first = e;
  }
  return first;
}

// Closes whichever readers are set, so it also suits a version whose opening stopped halfway. The
// pointers stay set afterwards.
void closeVersion(version& v) {
  if (v.mdx) v.mdx->Close();
  if (v.resources) v.resources->Close();
  if (v.star) v.star->Close();
  if (v.index) v.index->Close();
}

// Decodes the digest and builds the reader chain for one installed file. The checked reader also
// goes into `inputs`, where validationIO finds its failures. `dir` must end with "/", since the
// path is appended directly.
Result<formatted> formatInput(const std::shared_ptr<const fs::Dir>& root, const std::string& dir,
                              std::vector<std::shared_ptr<checkedReaderAt>>& inputs, const std::string& path,
                              int64_t size, const std::string& sha256Hex) {
  if (sha256Hex.size() != 64) return datapack::ErrChecksum;
  formatted f;
  for (size_t i = 0; i < 32; ++i) {
    // Two digits make one byte: for "a7", v becomes 10, then 10 * 16 + 7 = 167. The value 16 marks
    // a character that is no lower-case hex digit, so upper case is refused too.
    unsigned v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = sha256Hex[2 * i + k];
      unsigned d = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                   : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                          : 16u;
      if (d == 16) return datapack::ErrChecksum;
      v = v * 16 + d;
    }
    f.sha256[i] = static_cast<uint8_t>(v);
  }
  auto checked = std::make_shared<checkedReaderAt>(std::make_shared<installedReaderAt>(root, dir + path));
  inputs.push_back(checked);
  f.reader = checked;
  f.size = size;
  return f;
}

namespace {
// The lower-cased path without its extension: "A.b/Words.ifo" gives "a.b/words". A dot before the
// last slash belongs to a folder, so "a.b/Words" keeps its whole length.
std::string stemOf(const std::string& entry) {
  const size_t slash = entry.rfind('/');
  const size_t dot = entry.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return lower(entry);
  return lower(entry.substr(0, dot));
}
}  // namespace

// Sorts the manifest's files into the reader's slots by comparing lower-cased paths with the stem
// of the first entry point. The compressed flags come from the name alone.
Result<stardict::Files> starFiles(const std::shared_ptr<const fs::Dir>& root, const std::string& dir,
                                  std::vector<std::shared_ptr<checkedReaderAt>>& inputs, const datapack::Manifest& m) {
  if (m.Entrypoints.empty()) return datapack::ErrInvalid;
  const std::string stem = stemOf(m.Entrypoints.front());
  stardict::Files out;
  bool ifo = false, idx = false, dict = false, syn = false;
  for (const auto& f : m.Files.value_or(std::vector<datapack::File>{})) {
    const std::string p = lower(f.Path);
    stardict::Input* slot = nullptr;
    bool* seen = nullptr;
    if (p == stem + ".ifo") {
      slot = &out.IFO, seen = &ifo;
    } else if (p == stem + ".idx" || p == stem + ".idx.gz") {
      slot = &out.Index, seen = &idx;
      out.IndexGzip = p.ends_with(".gz");
    } else if (p == stem + ".dict" || p == stem + ".dict.dz") {
      slot = &out.Dict, seen = &dict;
      out.Dictzip = p.ends_with(".dz");
    } else if (p == stem + ".syn") {
      slot = &out.Syn, seen = &syn;
    }
    if (!slot) {
      // A dictionary file that fits no slot would go unread, so the install is refused; files with
      // other roles are passed over.
      if (f.Role == "dictionary") return datapack::ErrInvalid;
      continue;
    }
    // Plain and compressed forms share a slot, so having both ".idx" and ".idx.gz" is refused, as
    // are two names differing only in ASCII case.
    if (*seen) return datapack::ErrInvalid;
    *seen = true;
    DV_ASSIGN_OR_RETURN(formatted in, formatInput(root, dir, inputs, f.Path, f.SizeBytes, f.SHA256));
    slot->Reader = in.reader;
    slot->Size = in.size;
    // The expected digest travels with the input: in load's first attempt the reader's own check
    // of it is the one that counts.
    slot->SHA256 = in.sha256;
  }
  // The ".syn" file is optional; the other three are required.
  if (!ifo || !idx || !dict) return datapack::ErrInvalid;
  return out;
}

namespace {

// The MDD part number of a lower-cased path, or -1 when the name fits no part of the stem.
int mddNumber(const std::string& p, const std::string& stem) {
  if (p == stem + ".mdd") return 0;
  const std::string prefix = stem + ".";
  // The length test demands at least one character between prefix and ".mdd", so the subtraction
  // below cannot wrap. "words.12.mdd" with stem "words" leaves "12".
  if (!p.starts_with(prefix) || !p.ends_with(".mdd") || p.size() <= prefix.size() + 4) return -1;
  const std::string num = p.substr(prefix.size(), p.size() - prefix.size() - 4);
  // Nine digits at most keep the number within an int. Refusing a leading zero gives each part one
  // spelling and leaves 0 to the plain ".mdd" name.
  if (num.empty() || num.size() > 9 || num[0] == '0') return -1;
  int n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Stores each reader in `v` as soon as it is open and before its entry count is compared. On an
// error it closes nothing itself; openDefinitions does that through closeVersion.
Error openDefinitionsInner(const Context& ctx, const std::shared_ptr<const fs::Dir>& root, const std::string& dir,
                           version& v) {
  const datapack::Manifest& m = v.manifest;
  if (v.install.Format == "stardict") {
    DV_ASSIGN_OR_RETURN(stardict::Files files, starFiles(root, dir, v.inputs, m));
    auto r = stardict::Open(ctx, files);
    if (!r) return formatError(r.error());
    v.star = std::move(*r);
    if (static_cast<int64_t>(v.star->info().Entries) != v.install.EntryCount) return datapack::ErrChecksum;
    return {};
  }
  if (v.install.Format != "mdx") return datapack::ErrUnsupportedFormat;
  if (m.Entrypoints.empty()) return datapack::ErrInvalid;
  const std::string& entry = m.Entrypoints.front();
  const std::string stem = stemOf(entry);
  std::vector<mdx::Part> parts;
  for (const auto& f : m.Files.value_or(std::vector<datapack::File>{})) {
    const std::string p = lower(f.Path);
    // The entry is matched by its exact path, while resource parts are matched in lower case.
    if (f.Path == entry) {
      DV_ASSIGN_OR_RETURN(formatted in, formatInput(root, dir, v.inputs, f.Path, f.SizeBytes, f.SHA256));
      auto r = mdx::Open(ctx, in.reader, in.size);
      if (!r) return formatError(r.error());
      v.mdx = std::move(*r);
      const mdx::Info info = v.mdx->info();
      if (info.Kind != "mdx" || static_cast<int64_t>(info.Entries) != v.install.EntryCount) {
        return datapack::ErrChecksum;
      }
    } else if (p.ends_with(".mdd")) {
      const int n = mddNumber(p, stem);
      // An ".mdd" file that is no numbered part of this stem makes the install invalid instead of
      // being ignored.
      if (n < 0) return datapack::ErrInvalid;
      DV_ASSIGN_OR_RETURN(formatted in, formatInput(root, dir, v.inputs, f.Path, f.SizeBytes, f.SHA256));
      parts.push_back(mdx::Part{n, in.reader, in.size});
    }
  }
  // The entry point named no file of the manifest.
  if (!v.mdx) return datapack::ErrInvalid;
  // Parts are gathered first and opened together, because the manifest may list them in any order.
  if (!parts.empty()) {
    auto res = mdx::OpenResources(ctx, std::move(parts));
    if (!res) return formatError(res.error());
    v.resources = std::move(*res);
  }
  return {};
}

}  // namespace

Error openDefinitions(const Context& ctx, const std::shared_ptr<const fs::Dir>& root, const std::string& dir,
                      version& v) {
  Error err = openDefinitionsInner(ctx, root, dir, v);
  // A read failure replaces the reader's verdict, since missing bytes can look like damaged data.
  // It also fails an opening the reader itself reported as successful.
  if (Error io = validationIO(v.inputs)) err = io;
  if (err) closeVersion(v);
  return err;
}

// Checks the folder, its marker and the manifest against the store's row, then leaves files, index
// and readers to verifyAndOpen. The returned version is not yet entered in versions_; that is the
// caller's step.
Result<std::shared_ptr<version>> Manager::load(const Context& ctx, const store::DictionaryInstall& install) {
  const std::string& id = install.ID;
  // Must come before the id is joined into a path: the allowed characters include neither "/" nor
  // ".", so the id cannot lead out of "installed/".
  if (!validAreaID(id)) return datapack::ErrPath;
  const std::string dir = "installed/" + id;
  {
    auto st = files_->stat(dir);
    if (!st) return st.error();
    if (!S_ISDIR(st->st_mode)) return datapack::ErrPath;
  }
  auto h = files_->openDir(dir);
  if (!h) return h.error();
  {
    // The folder counts as an install only with an empty ".owned-<id>" file in it. A missing
    // marker becomes "dict.path"; other failures come back as they are.
    auto marker = regular(*h, ".owned-" + id);
    if (!marker) return notExist(marker.error()) ? datapack::ErrPath : marker.error();
    struct stat st {};
    if (::fstat(marker->get(), &st) != 0 || st.st_size != 0) return datapack::ErrPath;
  }
  DV_ASSIGN_OR_RETURN(std::string mbytes, readSmall(*h, "manifest.json", 4194304));
  // The hash is taken over the bytes as read and compared before parsing, so the parser sees
  // nothing but the manifest recorded at install.
  if (datapack::ManifestHash(mbytes) != install.ManifestSHA256) return datapack::ErrChecksum;
  auto parsed = datapack::ParseManifest(mbytes, appVersion_);
  if (parsed.err) return parsed.err;
  const datapack::Manifest& m = parsed.manifest;
  if (m.PayloadSHA256 != install.PayloadSHA256 || m.Format != install.Format || m.Version != install.Version ||
      m.Release != install.Release) {
    return datapack::ErrChecksum;
  }
  // An install is first verified in one attempt that reads less and waits less: the files of a
  // StarDict install are read once (the reader's own pass checks their digests, only their sizes
  // are taken here), and the stages run side by side. That attempt decides only when it
  // succeeds, since its steps come in another order; any failure is decided by the steps in
  // order.
  if (onePassLoad.load()) {
    auto v = verifyAndOpen(ctx, *h, install, m, true);
    if (v) return v;
  }
  // This run's result is final; an error of the first attempt is dropped.
  return verifyAndOpen(ctx, *h, install, m, false);
}

// Holds three stages as lambdas: payload digests, archive and index binding, and opening the
// readers. They capture locals by reference and so must finish before this method returns.
// `oneRead` selects side by side or in order.
Result<std::shared_ptr<version>> Manager::verifyAndOpen(const Context& ctx, const fs::Dir& dirHandle,
                                                        const store::DictionaryInstall& install,
                                                        const datapack::Manifest& m, bool oneRead) {
  const fs::Dir* h = &dirHandle;
  const std::string dir = "installed/" + install.ID;
  const bool csv = install.Format == "ecdict-csv";
  auto digests = [&]() -> Error {
    {
      // The files are hashed side by side; the verdict is the one a pass in manifest order gives.
      const std::vector<datapack::File> files = m.Files.value_or(std::vector<datapack::File>{});
      // One slot per file, so the parallel tasks write to separate elements and need no lock.
      std::vector<std::optional<Result<Hashed>>> hashed(files.size());
      // Outside the one-read StarDict case the stem stays empty, starFile answers false, and every
      // file is hashed.
      const bool deferred = oneRead && install.Format == "stardict" && !m.Entrypoints.empty();
      const std::string stem = deferred ? stemOf(m.Entrypoints.front()) : std::string();
      auto starFile = [&](const std::string& path) {
        if (stem.empty()) return false;
        const std::string p = lower(path);
        for (const char* ext : {".ifo", ".idx", ".idx.gz", ".dict", ".dict.dz", ".syn"}) {
          if (p == stem + ext) return true;
        }
        return false;
      };
      forEachParallel(files.size(), verifyWorkers(), [&](size_t i) {
        if (!starFile(files[i].Path)) {
          hashed[i] = hashFile(ctx, *h, files[i].Path, 2 * kGiB);
          return;
        }
        // Its digest is the StarDict reader's to check; its size, all of it, is checked here.
        auto fd = regular(*h, files[i].Path);
        struct stat st {};
        if (!fd) {
          hashed[i] = fd.error();
        } else if (::fstat(fd->get(), &st) != 0 || st.st_size > 2 * kGiB) {
          hashed[i] = datapack::ErrChecksum;
        } else {
          // The manifest's own digest is filled in, so the comparison below comes down to the size
          // for these files.
          hashed[i] = Hashed{static_cast<int64_t>(st.st_size), files[i].SHA256};
        }
      });
      // Going through the slots in manifest order makes the error independent of timing: if files
      // 0 and 3 both fail, file 0 is reported whichever finished first.
      for (size_t i = 0; i < files.size(); ++i) {
        DV_ASSIGN_OR_RETURN(Hashed got, std::move(*hashed[i]));
        if (got.size != files[i].SizeBytes || got.sha256 != files[i].SHA256) return datapack::ErrChecksum;
      }
    }
    return {};
  };
  auto packAndIndex = [&]() -> Error {
    if (install.ImportKind == "package") {
      DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, regular(*h, "input.dovira-data"));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return fs::pathError("stat", "input.dovira-data", errno);
      auto checked = std::make_shared<checkedReaderAt>(std::make_shared<io::FileReaderAt>(std::move(fd)));
      auto v = datapack::VerifyArchive(ctx, *checked, st.st_size, appVersion_, trust_);
      // Asked before the verdict, so that a failing disk is not reported as a bad archive.
      if (Error io = checked->validationError()) return io;
      if (!v) return v.error();
      if (v->InputSHA256 != install.InputSHA256 || v->ManifestSHA256 != install.ManifestSHA256) {
        return datapack::ErrChecksum;
      }
    } else if (install.InputSHA256 != install.PayloadSHA256) {
      // Without a package the input is the payload itself, so the row must hold the same digest
      // twice.
      return datapack::ErrChecksum;
    }
    {
      DV_ASSIGN_OR_RETURN(std::string b, readSmall(*h, "index/1/binding.json", 4096));
      auto val = json::read(b);
      if (!val || !val->is_object()) return datapack::ErrChecksum;
      // Both helpers give no value for a missing field or a wrong type. That never equals the
      // expected value, so such a field fails as a mismatch.
      auto str = [&](std::string_view k) -> std::optional<std::string> {
        const json::Value* f = json::field(*val, k);
        if (!f || !f->is_string()) return std::nullopt;
        return f->get<std::string>();
      };
      auto num = [&](std::string_view k) -> std::optional<int64_t> {
        const json::Value* f = json::field(*val, k);
        if (!f || !f->is_number_integer()) return std::nullopt;
        return f->get<int64_t>();
      };
      if (str("PayloadSHA256") != install.PayloadSHA256 || num("ParserVersion") != 1 ||
          num("NormalizationVersion") != 1 || num("IndexVersion") != 1 || num("EntryCount") != install.EntryCount) {
        return datapack::ErrChecksum;
      }
    }
    // The row's index digest covers the entry index for CSV installs and the binding file for the
    // other formats.
    DV_ASSIGN_OR_RETURN(Hashed ih, hashFile(ctx, *h, csv ? "index/1/entries.idx" : "index/1/binding.json", kGiB));
    if (ih.sha256 != install.IndexSHA256) return datapack::ErrChecksum;

    return {};
  };
  auto open = [&]() -> Result<std::shared_ptr<version>> {
    auto v = std::make_shared<version>();
    v->install = install;
    v->manifest = m;
    if (csv) {
      int64_t size = 0;
      {
        // The index reader needs the size up front, so the file is opened once just for that and
        // closed at the end of the block.
        DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, regular(*h, "index/1/entries.idx"));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fs::pathError("stat", "entries.idx", errno);
        size = st.st_size;
      }
      auto checked =
          std::make_shared<checkedReaderAt>(std::make_shared<installedReaderAt>(files_, dir + "/index/1/entries.idx"));
      auto idx = csvdict::Open(ctx, checked, size);
      if (Error io = checked->validationError()) {
        // The index may have opened despite a failed read, and nothing else owns it yet, so it is
        // closed here.
        if (idx) (*idx)->Close();
        return io;
      }
      if (!idx) return formatError(idx.error());
      const csvdict::Info info = (*idx)->Info();
      // The index records the digest of the CSV file it was built from; it must match the
      // manifest's entry file, or the index belongs to other content.
      const std::string src = hexLower(std::string_view(reinterpret_cast<const char*>(info.Source.SHA256.data()), 32));
      // Stays empty when no file matches the entry point; the 64 digits of `src` then differ and
      // the check fails.
      std::string entrySHA;
      for (const auto& f : m.Files.value_or(std::vector<datapack::File>{})) {
        if (!m.Entrypoints.empty() && f.Path == m.Entrypoints.front()) entrySHA = f.SHA256;
      }
      if (src != entrySHA || static_cast<int64_t>(info.Source.Records) != install.EntryCount) {
        (*idx)->Close();
        return datapack::ErrChecksum;
      }
      v->index = std::move(*idx);
      v->io = checked;
    } else {
      // The slash is added here because formatInput joins folder and path without one.
      DV_RETURN_IF_ERROR(openDefinitions(ctx, files_, dir + "/", *v));
    }
    return v;
  };
  // In order, no reader is opened until the digests and the index binding have passed.
  if (!oneRead) {
    DV_RETURN_IF_ERROR(digests());
    DV_RETURN_IF_ERROR(packAndIndex());
    return open();
  }
  // The three stages side by side; the verdict is the first failing one in order (and any
  // failure sends the caller to the steps in order anyway).
  Error first, second;
  std::optional<Result<std::shared_ptr<version>>> opened;
  // Each stage writes its own variable, and these are read after the parallel call has returned.
  forEachParallel(3, 3, [&](size_t stage) {
    if (stage == 0) first = digests();
    if (stage == 1) second = packAndIndex();
    if (stage == 2) opened = open();
  });
  if (first || second) {
    // Opening may have succeeded while another stage failed; this version goes to no one, so its
    // readers are closed here. A failed opening has already closed its own.
    if (*opened) closeVersion(***opened);
    return first ? first : second;
  }
  return std::move(*opened);
}

// The caller holds `mu`. A second call for the same id does nothing. While references remain, just
// the flag is set and the readers stay open; at zero they are closed and waiters are woken.
void Manager::retireLocked(const std::string& id) {
  auto it = versions_.find(id);
  if (it == versions_.end() || it->second->retired) return;
  version& v = *it->second;
  v.retired = true;
  if (v.refs == 0) {
    closeVersion(v);
    v.drained = true;
    drainedCv_.notify_all();
  }
}

// Retires the version and waits until its readers are closed. An id that is not loaded is done at
// once. If the context ends first its error is returned, but the version stays retired.
Error Manager::waitRetired(const Context& ctx, const std::string& id) {
  std::unique_lock l(mu);
  retireLocked(id);
  auto it = versions_.find(id);
  if (it == versions_.end()) return {};
  // Its own reference keeps the version alive during the wait, when the lock is released and the
  // map entry may be erased.
  std::shared_ptr<version> v = it->second;
  if (!waitUntil(ctx, l, drainedCv_, [&] { return v->drained; })) return ctx.err();
  return {};
}

}  // namespace dovira::dictinstall
