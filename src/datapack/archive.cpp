/*
 * Decides whether a zip archive is an acceptable data pack and, if so, returns its manifest,
 * digests, publisher and signature status. VerifyArchive hands the work to `verify`, which checks
 * the entry rules, the manifest and an optional signature, and then hashes the listed files and
 * the whole archive in parallel. Later steps rely on what earlier ones accepted, and the first
 * failure picks the error code, so the order of the checks is part of the result. Reads pass
 * through wrappers that ask the cancellation token, and VerifyArchive asks it once more at the
 * end.
 */
#include "datapack/archive.h"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/parallel.h"
#include "datapack/zip.h"

namespace dovira::datapack {

namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kWholePiece = size_t{1} << 20;
// Bound of 2 GiB on the size an entry declares, tested before anything is decompressed.
constexpr uint64_t kMaxEntryBytes = uint64_t{1} << 31;

// Every read first asks the token; once it has ended, reads fail with ErrCancelled.
class ContextReaderAt final : public io::ReaderAt {
 public:
  ContextReaderAt(const Context& ctx, const io::ReaderAt& r) : ctx_(&ctx), r_(&r) {}
  Result<size_t> readAt(void* buf, size_t n, int64_t off) const override {
    if (ctx_->done()) return ErrCancelled;
    return r_->readAt(buf, n, off);
  }

 private:
  // Both pointers are borrowed: the context and the reader must outlive the wrapper.
  const Context* ctx_;
  const io::ReaderAt* r_;
};

// The same check for a sequential stream, made before each piece, so cancelling a long entry takes
// effect at the next read.
class ContextReader final : public io::Reader {
 public:
  ContextReader(const Context& ctx, io::Reader& r) : ctx_(&ctx), r_(&r) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (ctx_->done()) return ErrCancelled;
    return r_->read(buf, n);
  }

 private:
  const Context* ctx_;
  io::Reader* r_;
};

// Folds ASCII letters only and ignores the locale. Other bytes stay as they are, so names
// differing in the case of non-ASCII letters remain distinct.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Each prefix of `path` that ends just before one of its "/".
std::vector<std::string> ancestors(std::string_view path) {
  // "a/b/c" gives "a" and "a/b"; a path without "/" gives nothing.
  std::vector<std::string> out;
  for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    out.emplace_back(path.substr(0, i));
  }
  return out;
}

// Reads at most `limit` + 1 bytes of an entry's stream into `sink`; returns the count read,
// or the stream's error.
template <class Sink>
Result<uint64_t> drain(const Context& ctx, io::Reader& stream, uint64_t limit, Sink sink) {
  ContextReader r(ctx, stream);
  std::string buf(kPiece, '\0');
  uint64_t got = 0;
  while (got <= limit) {
    // Asking for one byte past the limit exposes a stream that is too long without reading all of
    // it: with a limit of 10, a 12-byte stream yields 11. Inside the loop the request is at least
    // 1, so a count of 0 can only mean the end.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit + 1 - got));
    DV_ASSIGN_OR_RETURN(size_t k, r.read(buf.data(), want));
    if (k == 0) break;
    sink(std::string_view(buf.data(), k));
    got += k;
  }
  return got;
}

Result<std::string> readControl(const Context& ctx, const ZipReader& zip, const ZipEntry& e, uint64_t limit) {
  // The declared size is tested first, so an oversized entry is refused without opening its
  // stream.
  if (e.UncompressedSize > limit) return ErrLimit;
  auto stream = zip.OpenEntry(e);
  if (!stream) return ErrManifest;
  std::string data;
  auto got = drain(ctx, **stream, limit, [&](std::string_view piece) { data.append(piece); });
  // Must come before the checks of `got`: a cancelled read also leaves an error there and would be
  // reported as ErrChecksum.
  if (ctx.done()) return ErrCancelled;
  if (got && *got > limit) return ErrLimit;
  if (!got || *got != e.UncompressedSize) return ErrChecksum;
  return data;
}

Result<Verified> verify(const Context& ctx, const io::ReaderAt& raw, int64_t size, std::string_view appVersion,
                        const std::vector<TrustedKey>& trusted) {
  if (ctx.done()) return ErrCancelled;
  if (size < 1 || size > kMaxArchiveBytes) return ErrLimit;
  ContextReaderAt input(ctx, raw);
  // The pre-flight runs inside Open, its codes unchanged; only the reader's own refusals of
  // the records it passed are "dict.manifest".
  auto opened = ZipReader::Open(input, size);
  if (!opened) return as<CodeError>(opened.error()) ? opened.error() : ErrManifest;
  const ZipReader& zip = *opened;

  // Entry rules, in directory order: the first failing entry decides.
  std::map<std::string, const ZipEntry*> files;  // exact name
  std::set<std::string> lowerFiles;
  // Holds files and folders alike, while lowerFiles holds files only, for the ancestor check
  // further down.
  std::set<std::string> seenLower;
  std::vector<std::string> dirs;                 // names without "/"
  std::vector<std::string> allLower;
  for (const ZipEntry& e : zip.Entries()) {
    std::string name = e.Name;
    // Without the final "/", a file "a" and a folder "a/" count as duplicates.
    if (!name.empty() && name.back() == '/') name.pop_back();
    std::string low = lower(name);
    // Duplicates are found by folded name: "Data/x" and "data/X" would overwrite each other on a
    // file system that ignores case.
    if (!validPath(name) || !seenLower.insert(low).second || e.NotUTF8) return ErrPath;
    // Zip flag bit 0 marks an encrypted entry, bit 6 strong encryption.
    if ((e.Flags & 0x01) || (e.Flags & 0x40)) return ErrUnsupportedEncryption;
    // 0 is stored and 8 is deflate.
    if (e.Method != 0 && e.Method != 8) return ErrUnsupportedCompression;
    bool slash = !e.Name.empty() && e.Name.back() == '/';
    allLower.push_back(low);
    if (e.isDir()) {
      if (!slash || e.UncompressedSize != 0) return ErrPath;
      dirs.push_back(name);
      continue;
    }
    if (e.isSpecial() || slash) return ErrPath;
    if (e.UncompressedSize > kMaxEntryBytes) return ErrLimit;
    // Looked up now so that an entry whose data cannot be located fails in directory order, even
    // if the manifest does not list it.
    if (!zip.DataStart(e)) return ErrManifest;
    files.emplace(e.Name, &e);
    lowerFiles.insert(low);
  }
  // Needs its own pass, because a file "a" may come after "a/b" in the directory. Folded names
  // also catch "A" against "a/b".
  for (const std::string& low : allLower) {
    for (const std::string& a : ancestors(low)) {
      if (lowerFiles.count(a)) return ErrPath;
    }
  }

  auto manifestEntry = files.find("manifest.json");
  if (manifestEntry == files.end()) return ErrManifest;
  DV_ASSIGN_OR_RETURN(std::string manifestBytes, readControl(ctx, zip, *manifestEntry->second, kMaxManifestBytes));
  ParsedManifest parsed = ParseManifest(manifestBytes, appVersion);
  if (parsed.err) return parsed.err;
  Verified v;
  v.Manifest = std::move(parsed.manifest);
  v.ManifestSHA256 = ManifestHash(manifestBytes);
  // This digest is the manifest's own statement and is not computed here.
  v.PayloadSHA256 = v.Manifest.PayloadSHA256;
  // Values for an archive without a signature. verifySignature refuses "local" as a key's
  // publisher, so a signed pack cannot carry this id.
  v.PublisherID = "local";
  v.SignatureStatus = "unsigned";
  v.RightsStatus = v.Manifest.LicenseFiles && !v.Manifest.LicenseFiles->empty() ? "unverified" : "unknown";

  auto sigEntry = files.find("manifest.sig");
  // A missing signature is accepted and leaves the pack "unsigned", but one that is present must
  // verify or the whole archive fails.
  if (sigEntry != files.end()) {
    DV_ASSIGN_OR_RETURN(std::string sig, readControl(ctx, zip, *sigEntry->second, kMaxSignatureBytes));
    DV_ASSIGN_OR_RETURN(v.PublisherID, verifySignature(v.Manifest.PackageID, manifestBytes, sig, trusted));
    v.SignatureStatus = "verified";
  }

  std::set<std::string> expectedNames = {"manifest.json"};
  if (sigEntry != files.end()) expectedNames.insert("manifest.sig");
  std::set<std::string> expectedFolders;
  for (const File& f : *v.Manifest.Files) {
    expectedNames.insert(f.Path);
    // Folder entries are allowed only as parents of listed files: "a/b/c.txt" permits "a" and
    // "a/b".
    for (auto& a : ancestors(f.Path)) expectedFolders.insert(std::move(a));
  }
  // The listed files and the whole archive's digest are checked side by side; the verdict is
  // the one the checks in order give: the first failing file in manifest order, then the names,
  // then the digest.
  const std::vector<File>& listed = *v.Manifest.Files;
  // Each task writes only its own slot, and only the last index writes wholeErr and wholeHex, so
  // no lock is needed. They are read after the parallel loop.
  std::vector<Error> fileErr(listed.size());
  Error wholeErr;
  std::string wholeHex;
  // The extra index is the whole-archive digest: with 3 listed files, 0 to 2 are files and 3 is
  // the archive.
  forEachParallel(listed.size() + 1, verifyWorkers(), [&](size_t i) {
    if (i == listed.size()) {
      Sha256 whole;
      std::string buf(kWholePiece, '\0');
      for (int64_t off = 0; off < size;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
        // readFullAt returns an error, so a true value here means failure.
        if (io::readFullAt(input, buf.data(), want, off)) {
          wholeErr = ctx.done() ? ErrCancelled : ErrIO;
          return;
        }
        whole.update(std::string_view(buf.data(), want));
        off += static_cast<int64_t>(want);
      }
      Sha256Digest d = whole.finish();
      wholeHex = hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
      return;
    }
    const File& f = listed[i];
    fileErr[i] = [&]() -> Error {
      auto it = files.find(f.Path);
      if (it == files.end()) return ErrManifest;
      const ZipEntry& e = *it->second;
      // Comparing the two declared sizes first avoids decompressing an entry that cannot match.
      if (e.UncompressedSize != static_cast<uint64_t>(f.SizeBytes)) return ErrChecksum;
      auto stream = zip.OpenEntry(e);
      if (!stream) return ErrManifest;
      Sha256 h;
      auto got = drain(ctx, **stream, static_cast<uint64_t>(f.SizeBytes), [&](std::string_view p) { h.update(p); });
      if (ctx.done()) return ErrCancelled;
      // drain may read one byte past SizeBytes, so a longer stream fails here as well as a shorter
      // one.
      if (!got || *got != static_cast<uint64_t>(f.SizeBytes)) return ErrChecksum;
      Sha256Digest d = h.finish();
      // The comparison is on text, so a manifest digest in uppercase hex does not match.
      if (hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) != f.SHA256) return ErrChecksum;
      return {};
    }();
  });
  // Walking the slots by index gives the same verdict whichever task finished first.
  for (const Error& err : fileErr) {
    if (err) return err;
  }
  for (const auto& [name, e] : files) {
    // A file in the archive that the manifest does not list is refused; names must match in case
    // too.
    if (!expectedNames.count(name)) return ErrManifest;
  }
  for (const std::string& d : dirs) {
    if (!expectedFolders.count(d)) return ErrManifest;
  }
  if (wholeErr) return wholeErr;
  v.InputSHA256 = wholeHex;
  return v;
}

}  // namespace

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes the whole message rather than a digest made beforehand, so the digest argument
  // is null and the one-shot EVP_DigestVerify is used.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Checks the signature's form, then the key, then the signature itself. Each refusal returns
// ErrSignature, so the caller cannot tell which check failed.
Result<std::string> verifySignature(std::string_view packageID, std::string_view manifest,
                                    std::string_view signature, const std::vector<TrustedKey>& trusted) {
  Signature s;
  // StrictJSON returns an error, so a true value means the text was refused.
  if (signature.empty() || StrictJSON(signature, s)) return ErrSignature;
  if (s.Algorithm != "ed25519" || !validIdentifier(s.KeyID)) return ErrSignature;
  auto sig = base64Decode(s.SignatureBase64);
  // Encoding the bytes again and comparing admits one spelling only; a lenient decoder could
  // accept several texts for the same 64 bytes.
  if (!sig || sig->size() != 64 || base64Encode(*sig) != s.SignatureBase64) return ErrSignature;
  const TrustedKey* key = nullptr;
  for (const TrustedKey& k : trusted) {
    // The search goes on after a match, since a second key with the same id must be noticed.
    if (k.KeyID != s.KeyID) continue;
    if (key != nullptr) return ErrSignature;  // two keys under one id: neither is trusted
    key = &k;
  }
  // The prefix must end in "." so that it matches whole name parts: "org.demo." covers
  // "org.demo.words" but not "org.demos.words". The length test comes first because back() and the
  // shortened substr need a prefix that is not empty.
  if (key == nullptr || key->Revoked || key->PublicKey.size() != 32 || !validIdentifier(key->PublisherID) ||
      key->PublisherID == "local" || key->PackagePrefix.size() < 2 || key->PackagePrefix.back() != '.' ||
      !validIdentifier(std::string_view(key->PackagePrefix).substr(0, key->PackagePrefix.size() - 1)) ||
      packageID.substr(0, key->PackagePrefix.size()) != key->PackagePrefix) {
    return ErrSignature;
  }
  // The signed message is the domain string followed by the exact manifest bytes, so a signature
  // over the manifest alone fails, as does one after a change of whitespace.
  std::string message(kSignatureDomain);
  message.append(manifest);
  if (!ed25519Verify(key->PublicKey, message, *sig)) return ErrSignature;
  return key->PublisherID;
}

Result<Verified> VerifyArchive(const Context& ctx, const io::ReaderAt& input, int64_t size,
                               std::string_view appVersion, const std::vector<TrustedKey>& trusted) {
  // A read stopped by the token can surface from `verify` under another code, such as ErrManifest
  // when opening fails; the check below replaces it.
  Result<Verified> r = verify(ctx, input, size, appVersion, trusted);
  // Whatever happened, a token that has ended by now makes the answer "cancelled".
  if (ctx.done()) return ErrCancelled;
  return r;
}

}  // namespace dovira::datapack
