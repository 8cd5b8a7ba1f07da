// Preparing an install: copy the chosen files into a private staging directory while proving
// they did not change, verify the pack or synthesize a manifest, build or check the index,
// write the binding files, flush everything and publish.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/json.h"
#include "datapack/identity.h"
#include "datapack/zip.h"
#include "dictinstall/files.h"
#include "dictinstall/manager.h"
#include "dictinstall/version.h"

namespace dovira::dictinstall {
namespace {

// Bounds the hashing of the binding file, and twice this value bounds the expanded size of an MDX
// set.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr size_t kMaxManifest = 4194304;

// Nanoseconds let a rewrite within the same second show up: 5 s and 20 ns become 5000000020.
int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool endsWithFold(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Closes by hand because a destructor could not report a failed close, which may be the first sign
// of a lost write. The descriptor is released first, so it is not closed twice. An invalid one is
// no error.
Error closeFd(fs::UniqueFd& fd) {
  if (!fd.valid()) return {};
  return ::close(fd.release()) != 0 ? fs::pathError("close", "file", errno) : Error{};
}

// Hashes what passes through on its way to the file, so that a file written whole need not be
// read back for its digest.
class HashingWriter final : public io::Writer {
 public:
  explicit HashingWriter(io::Writer& w) : w_(&w) {}
  // Bytes enter the digest and the count only after the inner writer took them, so both describe
  // what was written.
  Error write(const void* p, size_t n) override {
    DV_RETURN_IF_ERROR(w_->write(p, n));
    h_.update(std::string_view(static_cast<const char*>(p), n));
    bytes_ += static_cast<int64_t>(n);
    return {};
  }
  // Finishes the digest, so it belongs after the last write. The 32 raw bytes become 64 hex
  // digits.
  Hashed hashed() {
    return Hashed{bytes_, hexLower(std::string_view(reinterpret_cast<const char*>(h_.finish().data()), 32))};
  }

 private:
  io::Writer* w_;
  Sha256 h_;
  int64_t bytes_ = 0;
};

// Asks the open descriptor rather than a path, so the size belongs to the very file that is read.
Result<int64_t> fdSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fs::pathError("stat", "file", errno);
  return static_cast<int64_t>(st.st_size);
}

// Walks depth first, collecting directories in dirs and adding up regular files in bytes. A
// symbolic link, socket or other special file ends the walk with ErrPath, so a tree that passes
// holds plain files and directories only.
Error walkTree(const Context& ctx, const fs::Dir& root, const std::string& rel, std::vector<std::string>& dirs,
               int64_t& bytes) {
  // A parent is pushed before its children, for example ., index, index/1; syncTree depends on
  // this order.
  dirs.push_back(rel);
  auto names = root.list(rel);
  if (!names) return names.error();
  for (const auto& n : *names) {
    if (ctx.done()) return ctx.err();
    // Below the root the names are used bare, so paths read index/1 and not ./index/1.
    const std::string p = rel == "." ? n : rel + "/" + n;
    auto st = root.stat(p);
    if (!st) return st.error();
    if (S_ISLNK(st->st_mode)) return datapack::ErrPath;
    if (S_ISDIR(st->st_mode)) {
      DV_RETURN_IF_ERROR(walkTree(ctx, root, p, dirs, bytes));
    } else if (S_ISREG(st->st_mode)) {
      bytes += st->st_size;
    } else {
      return datapack::ErrPath;
    }
  }
  return {};
}

}  // namespace

// Turns the errors of the three dictionary readers into this module's codes. The first matching
// row wins, so an error that could match two rows needs the more specific one earlier. Whatever no
// row matches, such as an I/O failure or a cancellation, is left to mapError.
Error formatError(const Error& err) {
  if (!err) return {};
  static const std::vector<std::pair<Error, const Error*>> table = {
      {csvdict::ErrInvalidCSV, &datapack::ErrInvalid},
      {csvdict::ErrInvalidUTF8, &datapack::ErrUnsupportedEncoding},
      {csvdict::ErrLimit, &datapack::ErrLimit},
      {csvdict::ErrInvalidIndex, &ErrCorrupt},
      {csvdict::ErrUnsupportedVersion, &ErrUnsupportedVersion},
      {stardict::ErrCorrupt, &ErrCorrupt},
      {stardict::ErrChecksum, &datapack::ErrChecksum},
      {stardict::ErrLimit, &datapack::ErrLimit},
      {stardict::ErrEncoding, &datapack::ErrUnsupportedEncoding},
      {stardict::ErrUnsupportedVersion, &ErrUnsupportedVersion},
      {stardict::ErrUnsupportedType, &datapack::ErrUnsupportedFormat},
      {stardict::ErrUnsupportedOffset, &datapack::ErrUnsupportedFormat},
      {mdx::ErrLinkCycle, &ErrCorrupt},
      {mdx::ErrLinkLimit, &datapack::ErrLimit},
      {mdx::ErrCorrupt, &ErrCorrupt},
      {mdx::ErrChecksum, &datapack::ErrChecksum},
      {mdx::ErrLimit, &datapack::ErrLimit},
      {mdx::ErrUnsupportedVersion, &ErrUnsupportedVersion},
      {mdx::ErrUnsupportedEncryption, &datapack::ErrUnsupportedEncryption},
      {mdx::ErrUnsupportedEncoding, &datapack::ErrUnsupportedEncoding},
      {mdx::ErrUnsupportedCompression, &datapack::ErrUnsupportedCompression},
  };
  for (const auto& [reader, code] : table) {
    if (is(err, reader)) return *code;
  }
  return mapError(err);
}

// Unpacks a verified pack: only the manifest, its signature and the listed files, each within
// its declared size.
Error extract(const Context& ctx, const fs::Dir& staging, const io::ReaderAt& archive, int64_t size,
              const datapack::Manifest& m) {
  auto zr = datapack::ZipReader::Open(archive, size);
  if (!zr) return datapack::ErrManifest;
  // Maps each permitted name to the most bytes it may unpack to; the manifest's own list adds the
  // payload files. The signature bound of 4096 is also the one prepare uses to read it back.
  std::map<std::string, int64_t> allowed{{"manifest.json", 4194304}, {"manifest.sig", 4096}};
  if (m.Files) {
    for (const auto& f : *m.Files) allowed[f.Path] = f.SizeBytes;
  }
  for (const auto& e : zr->Entries()) {
    if (e.isDir()) continue;
    auto it = allowed.find(e.Name);
    // One unlisted entry refuses the whole pack instead of being skipped.
    if (it == allowed.end()) return datapack::ErrManifest;
    auto in = zr->OpenEntry(e);
    if (!in) return in.error();
    DV_ASSIGN_OR_RETURN(fs::UniqueFd out, createNew(staging, e.Name));
    HookedWriter w(out.get());
    // The bound is the size the manifest declares, not the one the zip directory claims, so an
    // entry that inflates further cannot fill the disk.
    CopyResult c = copyBounded(ctx, w, **in, it->second);
    Error err = c.err;
    // The zip directory must agree with what came out: 90 bytes copied from an entry that claims
    // 100 is a checksum error.
    if (!err && static_cast<uint64_t>(c.copied) != e.UncompressedSize) err = datapack::ErrChecksum;
    if (!err) err = syncFile(out.get());
    // Runs after a failed copy as well, and join keeps both errors.
    Error cerr = closeFd(out);
    DV_RETURN_IF_ERROR(join({err, cerr}));
  }
  return {};
}

// Counts regular files only; directories add nothing to the sum.
Result<int64_t> treeBytes(const Context& ctx, const fs::Dir& h) {
  std::vector<std::string> dirs;
  int64_t bytes = 0;
  DV_RETURN_IF_ERROR(walkTree(ctx, h, ".", dirs, bytes));
  return bytes;
}

Error syncTree(const Context& ctx, const fs::Dir& h) {
  std::vector<std::string> dirs;
  int64_t bytes = 0;
  DV_RETURN_IF_ERROR(walkTree(ctx, h, ".", dirs, bytes));
  // Going backwards flushes children before their parents, ending with the root. Only directories
  // are flushed here, because copied and extracted files were synced as they were written.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    auto d = h.openDir(*it);
    if (!d) return d.error();
    DV_RETURN_IF_ERROR(syncDir(d->fd()));
  }
  return {};
}

namespace {

json::Value fileJSON(const datapack::File& f) {
  json::Value o = json::Value::object();
  o["path"] = f.Path;
  o["role"] = f.Role;
  o["sizeBytes"] = f.SizeBytes;
  o["sha256"] = f.SHA256;
  return o;
}

// The book name of the copied description; the reader reports a broken one a moment later.
std::string starDictTitle(const fs::Dir& staging, const std::vector<chosenFile>& files) {
  for (const auto& f : files) {
    // The first .ifo decides the title; if it cannot be read within 64 KiB, the empty view makes
    // nativeStarDictTitle fall back.
    if (!endsWithFold(f.mapped, ".ifo")) continue;
    auto ifo = readSmall(staging, f.mapped, 64 * 1024);
    return nativeStarDictTitle(ifo ? std::string_view(*ifo) : std::string_view());
  }
  return nativeStarDictTitle({});
}

// The title of a copied MDX dictionary from its header; a header that does not read gives the
// fallback here and is refused when the whole file is checked.
std::string mdxTitle(const fs::Dir& staging, const std::vector<chosenFile>& files) {
  for (const auto& f : files) {
    if (f.mapped != "payload/dictionary.mdx") continue;
    auto fd = regular(staging, f.mapped);
    if (!fd) break;
    // The reader takes over the descriptor, so nothing is left to close here.
    io::FileReaderAt reader(std::move(*fd));
    // The size recorded at selection fits the staged copy, because prepare refuses a copy of any
    // other length.
    auto title = mdx::ReadTitle(reader, f.size);
    return nativeMDXTitle(title ? std::string_view(*title) : std::string_view());
  }
  return nativeMDXTitle({});
}

// Builds the manifest that a plain file set lacks, so that later steps can treat it like a pack.
// The version and release are constants and the payload hash is part of packageId, for example
// native.mdx. followed by the hash. The same files therefore get the same ID again, and changed
// files become another package rather than a newer version.
Result<std::string> nativeManifest(const std::string& format, const std::string& title,
                                   const std::vector<datapack::File>& files, const std::string& payload) {
  json::Value m = json::Value::object();
  m["schemaVersion"] = 1;
  m["packageId"] = "native." + format + "." + payload;
  m["version"] = "0.0.0";
  m["release"] = 1;
  m["type"] = "dictionary";
  m["minAppVersion"] = "0.0.0";
  m["title"] = title;
  m["publisher"] = nullptr;
  json::Value langs = json::Value::object();
  // A CSV is taken as English to Chinese; for the other formats the source is und, the code for an
  // undetermined language, with no targets.
  if (format == "ecdict-csv") {
    langs["source"] = "en";
    langs["targets"] = json::Value::array({"zh"});
  } else {
    langs["source"] = "und";
    langs["targets"] = json::Value::array();
  }
  m["languages"] = langs;
  m["format"] = format;
  // These must equal the names the chosen files are mapped to, since prepare opens the entrypoint
  // in staging.
  const char* entry = format == "ecdict-csv" ? "payload/dictionary.csv"
                      : format == "mdx"      ? "payload/dictionary.mdx"
                                             : "payload/dictionary.ifo";
  m["entrypoints"] = json::Value::array({entry});
  m["licenseFiles"] = json::Value::array();
  m["attribution"] = "";
  json::Value fl = json::Value::array();
  for (const auto& f : files) fl.push_back(fileJSON(f));
  m["files"] = fl;
  m["payloadSha256"] = payload;
  m["permissions"] = json::Value::array();
  return json::write(m);
}

}  // namespace

// Keeps the digest of the input and, for each chosen file, its own name beside its place in the
// install.
std::string provenanceJSON(const std::string& inputSHA, const std::vector<std::pair<std::string, std::string>>& mapping) {
  json::Value p = json::Value::object();
  p["InputSHA256"] = inputSHA;
  p["Acquisition"] = "local-selection";
  json::Value list = json::Value::array();
  for (const auto& [name, path] : mapping) {
    json::Value o = json::Value::object();
    o["name"] = name;
    o["path"] = path;
    list.push_back(o);
  }
  p["Mapping"] = list;
  return json::write(p).valueOr("");
}

// Ties an index to one payload and to the versions that made it. prepare repeats the three 1s in
// the install row and in the path index/1, so a version change has to reach all of them. For MDX
// and StarDict the hash of this text becomes IndexSHA256, so its layout matters there too.
std::string bindingJSON(const std::string& payload, int64_t entries) {
  json::Value b = json::Value::object();
  b["PayloadSHA256"] = payload;
  b["ParserVersion"] = 1;
  b["NormalizationVersion"] = 1;
  b["IndexVersion"] = 1;
  b["EntryCount"] = entries;
  return json::write(b).valueOr("");
}

// Takes a job through copying, validating and indexing, fills the install row, then publishes. All
// work happens on the staged copies, never again on the user's files, so what was checked is what
// gets installed. Any error returns at once and leaves the staging directory behind; cleanupOwned
// removes it by job ID.
Result<Manager::prepared> Manager::prepare(const Context& jobCtx, store::DictionaryJob& job, const task& t) {
  DV_ASSIGN_OR_RETURN(fs::Dir stagingDir, makeOwned("staging", job.ID));
  auto staging = std::make_shared<const fs::Dir>(std::move(stagingDir));
  int64_t total = 0;
  // The sum is the progress total: files of 10 and 30 bytes report 10 of 40, then 40 of 40.
  for (const auto& f : t.files) total += f.size;
  DV_RETURN_IF_ERROR(stage(job, "copying", "bytes", 0, total));

  std::vector<datapack::File> files;
  std::vector<std::pair<std::string, std::string>> mapping;
  int64_t copiedTotal = 0;
  for (const auto& f : t.files) {
    if (jobCtx.done()) return jobCtx.err();
    auto src = openSource(f.path);
    if (!src) return datapack::ErrPath;
    struct stat a {};
    // The file must still be the one recorded in the task: same device, inode, size and
    // modification time. It must also have exactly one link, as a second name would be another way
    // to change it.
    if (::fstat(src->get(), &a) != 0 || !S_ISREG(a.st_mode) || a.st_nlink != 1 || a.st_dev != f.dev ||
        a.st_ino != f.ino || a.st_size != f.size || mtimeNs(a) != f.mtimeNs) {
      return datapack::ErrPath;
    }
    DV_ASSIGN_OR_RETURN(fs::UniqueFd dst, createNew(*staging, f.mapped));
    HookedWriter w(dst.get());
    io::FdReader r(src->get());
    CopyResult c = copyBounded(jobCtx, w, r, f.size);
    // A failed copy is not flushed, but the file is closed either way and join reports whatever
    // went wrong.
    Error cerr = c.err ? Error{} : syncFile(dst.get());
    Error closeErr = closeFd(dst);
    DV_RETURN_IF_ERROR(join({c.err, cerr, closeErr}));
    struct stat b {};
    // Taken while the source is still open, so it describes the file that was read even if its
    // path has since moved.
    const bool statOK = ::fstat(src->get(), &b) == 0;
    const bool linkOK = statOK && b.st_nlink == 1;
    src->reset();
    struct stat again {};
    // Looks the path up afresh: a file swapped in by rename during the copy has another inode.
    // lstat does not follow a link put in its place.
    const bool pathOK = ::lstat(f.path.c_str(), &again) == 0 && S_ISREG(again.st_mode) && again.st_dev == a.st_dev &&
                        again.st_ino == a.st_ino;
    // Compares the state after the copy with the one before. A file overwritten with equally many
    // bytes keeps its size but gets a new mtimeNs and is refused. A change before the copy is
    // ErrPath, one during it ErrChecksum.
    if (!statOK || !linkOK || !pathOK || b.st_dev != a.st_dev || b.st_ino != a.st_ino || b.st_size != a.st_size ||
        mtimeNs(b) != mtimeNs(a) || c.copied != f.size) {
      return datapack::ErrChecksum;
    }
    copiedTotal += c.copied;
    DV_RETURN_IF_ERROR(stage(job, "copying", "bytes", copiedTotal, total));
    // A pack lists its files in its own manifest; only plain imports collect them here for the
    // hash and the generated manifest.
    if (t.format != "dovira-data") files.push_back({f.mapped, f.role, c.copied, c.sha256});
    mapping.emplace_back(f.name, f.mapped);
  }
  DV_RETURN_IF_ERROR(stage(job, "validating", "none", 0, std::nullopt));

  prepared out;
  if (t.format == "dovira-data") {
    DV_ASSIGN_OR_RETURN(fs::UniqueFd in, regular(*staging, "input.dovira-data"));
    DV_ASSIGN_OR_RETURN(int64_t size, fdSize(in.get()));
    io::FileReaderAt archive(std::move(in));
    // Verification precedes extraction, and both read the same open archive, so no entry is
    // unpacked from a pack that failed.
    auto v = datapack::VerifyArchive(jobCtx, archive, size, appVersion_, trust_);
    if (!v) return v.error();
    out.verified = std::move(*v);
    DV_RETURN_IF_ERROR(extract(jobCtx, *staging, archive, size, out.verified.Manifest));
  } else {
    // Comes before the manifest is built, because packageId and payloadSha256 both contain it.
    auto payload = datapack::PayloadHash(files);
    if (!payload) return payload.error();
    const std::string title = t.format == "ecdict-csv" ? nativeCSVTitle(t.files.front().path)
                              : t.format == "mdx"      ? mdxTitle(*staging, t.files)
                                                       : starDictTitle(*staging, t.files);
    auto bytes = nativeManifest(t.format, title, files, *payload);
    if (!bytes) return mapError(bytes.error());
    // The generated manifest passes through the parser that reads foreign ones, so a bad title or
    // path is caught before manifest.json is written.
    auto parsed = datapack::ParseManifest(*bytes, appVersion_);
    if (parsed.err) return parsed.err;
    DV_RETURN_IF_ERROR(writeNew(*staging, "manifest.json", *bytes));
    out.verified.Manifest = parsed.manifest;
    out.verified.ManifestSHA256 = datapack::ManifestHash(*bytes);
    out.verified.PayloadSHA256 = *payload;
    // There is no archive to hash, so the payload hash stands for the input as well.
    out.verified.InputSHA256 = *payload;
    out.verified.PublisherID = "local";
    out.verified.SignatureStatus = "unsigned";
    out.verified.RightsStatus = "unknown";
  }
  const datapack::Manifest& m = out.verified.Manifest;
  DV_RETURN_IF_ERROR(writeNew(*staging, "provenance.json", provenanceJSON(out.verified.InputSHA256, mapping)));
  DV_RETURN_IF_ERROR(stage(job, "indexing", "none", 0, std::nullopt));
  DV_RETURN_IF_ERROR(ensureDir(*staging, "index"));
  DV_RETURN_IF_ERROR(ensureDir(*staging, "index/1"));

  // Guards the front() below, which is undefined on an empty list.
  if (m.Entrypoints.empty()) return datapack::ErrManifest;
  const std::string& entry = m.Entrypoints.front();
  int64_t entries = 0;
  std::optional<Hashed> csvIndex;  // the digest of the CSV index, taken as it is written
  if (m.Format == "ecdict-csv") {
    DV_ASSIGN_OR_RETURN(fs::UniqueFd csv, regular(*staging, entry));
    DV_ASSIGN_OR_RETURN(fs::UniqueFd idx, createNew(*staging, "index/1/entries.idx"));
    io::FdReader r(csv.get());
    HookedWriter hooked(idx.get());
    HashingWriter w(hooked);
    // Index bytes pass through the hashing writer, then the hooked one, then into the file, so the
    // digest is ready when the build ends.
    auto info = csvdict::build(jobCtx, &r, staging.get(), &w);
    Error serr = info ? syncFile(idx.get()) : Error{};
    // Closed before the build error is looked at, so that a failed build leaves no open file.
    Error cerr = closeFd(idx);
    if (!info) return formatError(info.error());
    DV_RETURN_IF_ERROR(join({serr, cerr}));
    entries = static_cast<int64_t>(info->Source.Records);
    csvIndex = w.hashed();
  } else if (m.Format == "mdx") {
    uint64_t expanded = 0;
    for (const auto& f : m.Files.value_or(std::vector<datapack::File>{})) {
      const bool isEntry = f.Path == entry;
      // Only the entry and the .mdd parts are opened; other listed files are left unchecked by
      // this loop.
      if (!isEntry && !endsWithFold(f.Path, ".mdd")) continue;
      DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, regular(*staging, f.Path));
      auto reader = std::make_shared<io::FileReaderAt>(std::move(fd));
      auto r = mdx::Open(jobCtx, reader, f.SizeBytes);
      if (!r) return formatError(r.error());
      const mdx::Info info = (*r)->info();
      (*r)->Close();
      // The header decides, not the extension: a resource file named as the dictionary is refused,
      // and so is the reverse.
      if (info.Kind != (isEntry ? "mdx" : "mdd")) return datapack::ErrUnsupportedFormat;
      if (isEntry) entries = static_cast<int64_t>(info.Entries);
      expanded += info.ExpandedBytes;
      // The limit covers the whole set, and exactly 2 GiB still passes: 1.5 GiB of text with 0.5
      // GiB of resources is accepted, one byte more is not.
      if (expanded > static_cast<uint64_t>(2 * kGiB)) return datapack::ErrLimit;
    }
  } else if (m.Format == "stardict") {
    std::vector<std::shared_ptr<checkedReaderAt>> inputs;
    auto sf = starFiles(staging, "", inputs, m);
    if (!sf) return sf.error();
    auto r = stardict::Open(jobCtx, *sf);
    // Read failures are asked for before the parse result, or a disk error could be reported as a
    // corrupt dictionary. Opening may have succeeded all the same, so the reader is closed first.
    if (Error io = validationIO(inputs)) {
      if (r) (*r)->Close();
      return io;
    }
    if (!r) return formatError(r.error());
    entries = static_cast<int64_t>((*r)->info().Entries);
    (*r)->Close();
  } else {
    return datapack::ErrUnsupportedFormat;
  }
  DV_RETURN_IF_ERROR(writeNew(*staging, "index/1/binding.json", bindingJSON(out.verified.PayloadSHA256, entries)));
  // A CSV index was hashed while being written. The other formats build no index file here, so the
  // binding stands in for it.
  auto idxHash = csvIndex ? Result<Hashed>(*csvIndex) : hashFile(jobCtx, *staging, "index/1/binding.json", kGiB);
  if (!idxHash) return idxHash.error();

  std::optional<std::string> keyID;
  // The key ID is stored only for a verified signature; in any other state the column stays empty.
  if (out.verified.SignatureStatus == "verified") {
    auto sig = readSmall(*staging, "manifest.sig", 4096);
    if (!sig) return sig.error();
    datapack::Signature s;
    DV_RETURN_IF_ERROR(datapack::StrictJSON(*sig, s));
    keyID = s.KeyID;
  }
  // Measured after the index and binding are written, so both count. recordRetirement adds its own
  // file to the figure later.
  auto bytes = treeBytes(jobCtx, *staging);
  if (!bytes) return bytes.error();

  store::DictionaryInstall& row = out.install;
  // The install takes the job's ID, which lets cleanupOwned find both the directory and the row
  // from the job alone.
  row.ID = job.ID;
  // Built from publisher and package but not version, so an update belongs to the same dictionary.
  row.DictionaryID = dictionaryID(out.verified.PublisherID, m.PackageID);
  row.Version = m.Version;
  row.Release = m.Release;
  row.ManifestSHA256 = out.verified.ManifestSHA256;
  row.PayloadSHA256 = out.verified.PayloadSHA256;
  row.InputSHA256 = out.verified.InputSHA256;
  row.Format = m.Format;
  row.ImportKind = t.format == "dovira-data" ? "package" : "native";
  row.Title = m.Title;
  row.PublisherLabel = m.Publisher;
  row.SourceLanguage = m.Languages.Source;
  row.TargetLanguages = m.Languages.Targets.value_or(std::vector<std::string>{});
  row.RightsStatus = out.verified.RightsStatus;
  row.SignatureStatus = out.verified.SignatureStatus;
  row.SignatureKeyID = keyID;
  row.Availability = "available";
  row.ParserVersion = row.NormalizationVersion = row.IndexVersion = 1;
  row.IndexSHA256 = idxHash->sha256;
  row.InstalledBytes = *bytes;
  row.EntryCount = entries;
  row.CreatedAt = nowMs();
  out.manifest = m;

  // Directory entries must be on disk before the install is published, or a crash could leave a
  // published directory with files missing.
  DV_RETURN_IF_ERROR(syncTree(jobCtx, *staging));
  // Gives up this function's handle on the directory before publish works on it by job ID.
  staging.reset();
  DV_RETURN_IF_ERROR(publish(jobCtx, job.ID));
  return out;
}

}  // namespace dovira::dictinstall
