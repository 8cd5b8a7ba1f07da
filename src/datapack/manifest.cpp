/*
 * Turns manifest bytes into typed fields and then checks what they mean. StrictJSON handles the
 * shape: valid UTF-8, strict JSON and members of the right kind, read through Fields.
 * ParseManifest applies the rules in a fixed order, from schema and type through versions, texts,
 * languages and format to the file list, the lists that refer to it and the payload digest. It
 * stops at the first refusal, so that order decides which error the caller sees when several
 * things are wrong. The file-list check is shared with PayloadHash, which runs it again on its own
 * copy.
 */
#include "datapack/manifest.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "base/utf8.h"
#include "datapack/identity.h"

namespace dovira::datapack {

namespace {

using json::Value;

// Reads the members of one strict object into typed fields. The first problem sticks; later
// calls do nothing, so a reader is a flat list of field reads followed by `finish`.
class Fields {
 public:
  // Keeps a pointer to `v`, which must outlive the reader. When `v` is not an object, obj_ stays
  // empty and v_ null, so each read has to test failed_ before touching either.
  explicit Fields(const Value& v) {
    auto o = json::StrictObject::of(v);
    if (o) {
      obj_.emplace(std::move(*o));
      v_ = &v;
    } else {
      failed_ = true;
    }
  }
  bool failed() const { return failed_; }

  // A member that must appear, or may be absent.
  enum Presence { Required, Optional };

  // A string that may not be null; absent only when optional.
  void str(std::string_view key, std::string& out, Presence p = Required) {
    std::optional<std::string> v;
    get(key, v, p, /*nullable=*/false);
    if (v) out = std::move(*v);
  }
  // A string that may be null (required or not).
  void str(std::string_view key, std::optional<std::string>& out, Presence p) { get(key, out, p, true); }
  void integer(std::string_view key, int64_t& out) {
    std::optional<int64_t> v;
    getInt(key, v, Required, false);
    if (v) out = *v;
  }
  void integer(std::string_view key, std::optional<int64_t>& out, Presence p) { getInt(key, out, p, true); }

  // Arrays accept null; nullopt stands for null or absent.
  void strings(std::string_view key, std::optional<std::vector<std::string>>& out, Presence p) {
    const Value* a = array(key, p);
    if (!a) return;
    // Collected aside so that `out` changes only when every element proved to be a string.
    std::vector<std::string> items;
    for (const Value& e : *a) {
      if (!e.is_string()) return fail();
      items.push_back(e.get<std::string>());
    }
    out = std::move(items);
  }
  void strings(std::string_view key, std::vector<std::string>& out, Presence p) {
    // Null or absent leaves `out` as it was, so through this overload the caller cannot tell
    // either from an empty array.
    std::optional<std::vector<std::string>> v;
    strings(key, v, p);
    if (v) out = std::move(*v);
  }
  // An array of objects, each handed to `each`, which returns false to refuse.
  template <class F>
  void objects(std::string_view key, Presence p, F each) {
    const Value* a = array(key, p);
    if (!a) return;
    for (const Value& e : *a) {
      if (failed_) return;
      if (!each(e)) return fail();
    }
  }
  // A nested object, handed to `each`.
  template <class F>
  void object(std::string_view key, F each) {
    if (failed_) return;
    auto v = obj_->object(key, false);
    if (!v) return fail();
    if (!*v) return fail();  // required
    if (!each(**v)) return fail();
  }

  // Call it after the last read: it runs the strict object's own closing check and gives the
  // verdict on all the reads before it. failed_ is tested first because obj_ may be empty.
  bool finish() {
    if (!failed_ && obj_->finish()) fail();
    return !failed_;
  }

 private:
  void fail() { failed_ = true; }
  bool present(std::string_view key) const { return v_->find(key) != v_->end(); }

  template <class T>
  void get(std::string_view key, std::optional<T>& out, Presence p, bool nullable) {
    if (failed_) return;
    // One flag lets the strict object accept both null and absence, so a required member that may
    // be null needs this separate presence test.
    if (p == Required && !present(key)) return fail();
    auto v = obj_->string(key, nullable || p == Optional);
    if (!v) return fail();
    out = std::move(*v);
  }
  void getInt(std::string_view key, std::optional<int64_t>& out, Presence p, bool nullable) {
    if (failed_) return;
    if (p == Required && !present(key)) return fail();
    auto v = obj_->integer(key, nullable || p == Optional);
    if (!v) return fail();
    out = *v;
  }
  const Value* array(std::string_view key, Presence p) {
    if (failed_) return nullptr;
    if (p == Required && !present(key)) {
      fail();
      return nullptr;
    }
    auto v = obj_->array(key, true);
    if (!v) {
      fail();
      return nullptr;
    }
    if (!*v) return nullptr;
    // held_ owns the array, so the returned pointer stays valid as long as the reader. The
    // unique_ptr keeps its address fixed when held_ grows with a later array.
    held_.push_back(std::make_unique<Value>(std::move(**v)));
    return held_.back().get();
  }

  std::optional<json::StrictObject> obj_;
  const Value* v_ = nullptr;
  bool failed_ = false;
  std::vector<std::unique_ptr<Value>> held_;
};

Result<Value> readDocument(std::string_view bytes) {
  // Bad encoding and every JSON reading error come out as the same ErrInvalid.
  if (!validUtf8(bytes)) return ErrInvalid;
  auto v = json::readStrict(bytes, json::StrictLimits{32});
  if (!v) return ErrInvalid;
  return std::move(*v);
}

bool readFile(const Value& v, File& f) {
  Fields r(v);
  r.str("path", f.Path);
  r.str("role", f.Role);
  r.integer("sizeBytes", f.SizeBytes);
  r.str("sha256", f.SHA256);
  return r.finish();
}

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool validSourceURL(const std::string& u) {
  if (u.size() > 2048) return false;
  // curl repairs "https:///x" and "https:/x" into addresses with a host; the written address
  // itself must carry an authority.
  size_t sep = u.find("://");
  if (sep == std::string::npos || sep + 3 >= u.size() || std::string_view("/?#").find(u[sep + 3]) != std::string_view::npos) {
    return false;
  }
  // The handle is released on each of the return paths below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, u.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart what) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(h.get(), what, &p, 0) != CURLUE_OK || p == nullptr) return std::nullopt;
    // curl allocates the part, so it is copied before curl_free releases it.
    std::string s(p);
    curl_free(p);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || (lower(*scheme) != "https" && lower(*scheme) != "http")) return false;
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return false;
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return false;
  return true;
}

}  // namespace

// Members are written into `m` as they are read, so after an error `m` may be partly filled.
Error StrictJSON(std::string_view bytes, Manifest& m) {
  DV_ASSIGN_OR_RETURN(Value v, readDocument(bytes));
  Fields r(v);
  using P = Fields::Presence;
  r.integer("schemaVersion", m.SchemaVersion);
  r.str("packageId", m.PackageID);
  r.str("version", m.Version);
  r.integer("release", m.Release);
  r.str("type", m.Type);
  r.str("minAppVersion", m.MinAppVersion);
  r.str("title", m.Title);
  r.str("publisher", m.Publisher, P::Required);
  r.str("description", m.Description, P::Optional);
  r.object("languages", [&](const Value& lv) {
    // The nested object gets its own reader and its own finish; a false result here makes the
    // outer reader fail as well.
    Fields l(lv);
    l.str("source", m.Languages.Source);
    l.strings("targets", m.Languages.Targets, P::Required);
    return l.finish();
  });
  r.str("format", m.Format);
  r.strings("entrypoints", m.Entrypoints, P::Required);
  r.str("sourceURL", m.SourceURL, P::Optional);
  r.str("upstreamRevision", m.UpstreamRevision, P::Optional);
  r.integer("acquiredAt", m.AcquiredAt, P::Optional);
  r.str("licenseExpression", m.LicenseExpression, P::Optional);
  r.strings("licenseFiles", m.LicenseFiles, P::Required);
  r.strings("provenanceFiles", m.ProvenanceFiles, P::Optional);
  r.str("attribution", m.Attribution);
  r.strings("redistributionEvidence", m.RedistributionEvidence, P::Optional);
  {
    // Present and null stays distinct from [] (their codes differ).
    std::vector<File> files;
    bool isNull = v.is_object() && v.contains("files") && v["files"].is_null();
    r.objects("files", P::Required, [&](const Value& fv) {
      File f;
      if (!readFile(fv, f)) return false;
      files.push_back(std::move(f));
      return true;
    });
    if (!isNull) m.Files = std::move(files);
  }
  r.str("payloadSha256", m.PayloadSHA256);
  r.strings("permissions", m.Permissions, P::Required);
  return r.finish() ? Error() : ErrInvalid;
}

Error StrictJSON(std::string_view bytes, Signature& s) {
  DV_ASSIGN_OR_RETURN(Value v, readDocument(bytes));
  Fields r(v);
  r.str("algorithm", s.Algorithm);
  r.str("keyId", s.KeyID);
  r.str("signatureBase64", s.SignatureBase64);
  return r.finish() ? Error() : ErrInvalid;
}

std::string ManifestHash(std::string_view bytes) { return sha256Hex(bytes); }

// The limit counts bytes, not characters. NUL is valid UTF-8, so it needs a test of its own.
bool text(std::string_view s, size_t maxBytes) {
  return s.size() <= maxBytes && s.find('\0') == std::string_view::npos && validUtf8(s);
}

// Accepts relative "/"-separated paths that can be created on Windows as well as elsewhere. It
// walks one component per round, and each must pass on its own.
bool validPath(std::string_view path) {
  if (path.empty() || path.size() > 240) return false;
  int components = 0;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view c = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++components > 16) return false;
    // An empty component covers a leading, doubled or trailing slash: "a/" goes round once more
    // with nothing left. Windows drops a trailing dot from a name, so "a." could land on "a".
    if (c.empty() || c.size() > 128 || c == "." || c == ".." || c.back() == '.') return false;
    for (char ch : c) {
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                ch == '_' || ch == '-';
      if (!ok) return false;
    }
    // Windows reserves device names with an extension too, in either case, so "nul.txt" is reduced
    // to "NUL" before the comparison.
    std::string base(c.substr(0, c.find('.')));
    for (char& ch : base) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return false;
    // Matches COM1 to COM9 and LPT1 to LPT9; "COM10" has five characters and passes.
    if (base.size() == 4 && (startsWith(base, "COM") || startsWith(base, "LPT")) && base[3] >= '1' && base[3] <= '9') {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error validateFiles(const std::vector<File>& files) {
  if (files.empty() || files.size() > kMaxFiles) return ErrLimit;
  std::set<std::string, std::less<>> seen;
  int64_t total = 0;
  for (const File& f : files) {
    // Duplicates are found without regard to case, because "A.txt" and "a.txt" are one file on a
    // case-insensitive file system.
    std::string low = lower(f.Path);
    if (!validPath(f.Path) || !seen.insert(low).second) return ErrPath;
    // Folder and role must agree: a "license" file under "payload/" is refused, and so is any path
    // outside the two folders.
    bool payload = startsWith(f.Path, "payload/") && (f.Role == "dictionary" || f.Role == "resource");
    bool licenses = startsWith(f.Path, "licenses/") && (f.Role == "license" || f.Role == "provenance");
    if (!payload && !licenses) return ErrPath;
    if (f.SizeBytes < 0 || f.SizeBytes > kMaxFileBytes) return ErrLimit;
    total += f.SizeBytes;
    // Testing after each addition means the total was within the limit before it, so the sum never
    // exceeds twice kMaxFileBytes.
    if (total > kMaxFileBytes) return ErrLimit;
    if (!lowerHex64(f.SHA256)) return ErrChecksum;
  }
  // No listed path may also be a folder of another.
  for (const std::string& p : seen) {
    // For "payload/a/b" this looks up "payload" and "payload/a". The set holds lower-cased paths,
    // so a file listed as "payload/A" collides too.
    for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) {
      if (seen.count(std::string_view(p).substr(0, i))) return ErrPath;
    }
  }
  return {};
}

ParsedManifest ParseManifest(std::string_view bytes, std::string_view appVersion) {
  ParsedManifest out;
  Manifest& m = out.manifest;
  // Returns a copy of `out`, so whatever part of the manifest was read goes back together with the
  // error.
  auto fail = [&](const Error& e) {
    out.err = e;
    return out;
  };
  // Tested before parsing, so an oversized document costs no parsing work.
  if (bytes.size() > kMaxManifestBytes) return fail(ErrLimit);
  if (Error e = StrictJSON(bytes, m)) return fail(e);
  if (m.SchemaVersion != 1) return fail(ErrSchema);
  if (m.Type != "dictionary") return fail(ErrUnsupportedType);
  // The list must be there and be empty; null gives ErrPermission as well, not ErrInvalid.
  if (!m.Permissions || !m.Permissions->empty()) return fail(ErrPermission);
  if (!validIdentifier(m.PackageID) || m.Release < 1 || m.Release > 2147483647) return fail(ErrInvalid);
  if (!versionParts(m.Version)) return fail(ErrVersion);
  auto cmp = CompareVersions(m.MinAppVersion, appVersion);
  // A malformed version on either side is refused like an application that is too old. "2.0.0"
  // required against "1.0.0" gives 1 and fails; equal versions give 0 and pass.
  if (!cmp || *cmp > 0) return fail(ErrVersion);
  if (m.Title.empty() || !text(m.Title, 512) || !text(m.Attribution, 16384) ||
      (m.Publisher && !text(*m.Publisher, 512)) || (m.Description && !text(*m.Description, 4096)) ||
      (m.UpstreamRevision && !text(*m.UpstreamRevision, 256)) ||
      (m.LicenseExpression && !text(*m.LicenseExpression, 256))) {
    return fail(ErrInvalid);
  }
  if (m.AcquiredAt && (*m.AcquiredAt < 0 || *m.AcquiredAt > 9007199254740991)) return fail(ErrInvalid);
  if (m.SourceURL && !validSourceURL(*m.SourceURL)) return fail(ErrInvalid);
  // A null target list is refused here, which also allows the loop below to dereference it; an
  // empty list passes.
  if (!ValidLanguage(m.Languages.Source) || !m.Languages.Targets || m.Languages.Targets->size() > 16) {
    return fail(ErrInvalid);
  }
  {
    std::set<std::string, std::less<>> tags;
    for (const auto& t : *m.Languages.Targets) {
      if (!ValidLanguage(t) || !tags.insert(t).second) return fail(ErrInvalid);
    }
  }
  std::string_view ext;
  if (m.Format == "mdx") {
    ext = ".mdx";
  } else if (m.Format == "stardict") {
    ext = ".ifo";
  } else if (m.Format == "ecdict-csv") {
    ext = ".csv";
  } else {
    return fail(ErrUnsupportedFormat);
  }
  static const std::vector<File> kNoFiles;
  // A missing list is checked as an empty one, so validateFiles answers it with ErrLimit.
  const std::vector<File>& files = m.Files ? *m.Files : kNoFiles;
  if (Error e = validateFiles(files)) return fail(e);
  // Looks a path up by exact bytes, case included. The pointer leads into `files`, and null means
  // the path is not listed.
  auto roleOf = [&](std::string_view path) -> const std::string* {
    for (const File& f : files) {
      if (f.Path == path) return &f.Role;
    }
    return nullptr;
  };
  if (m.Entrypoints.size() != 1) return fail(ErrInvalid);
  {
    const std::string* role = roleOf(m.Entrypoints[0]);
    std::string low = lower(m.Entrypoints[0]);
    // The extension is compared in lower case, so "payload/Dict.MDX" suits the "mdx" format. The
    // length test must come first, because the unsigned subtraction would wrap on a shorter path.
    if (!role || *role != "dictionary" || low.size() < ext.size() || low.substr(low.size() - ext.size()) != ext) {
      return fail(ErrInvalid);
    }
  }
  if (!m.LicenseFiles) return fail(ErrInvalid);
  std::vector<std::string> provenance = m.ProvenanceFiles;
  // Both lists need files of role "provenance". Checking them as one also refuses a path named
  // once in each.
  provenance.insert(provenance.end(), m.RedistributionEvidence.begin(), m.RedistributionEvidence.end());
  for (const auto& [group, role] : {std::pair<const std::vector<std::string>*, std::string_view>{&*m.LicenseFiles, "license"},
                                    {&provenance, "provenance"}}) {
    std::set<std::string_view> once;
    for (const auto& p : *group) {
      const std::string* r = roleOf(p);
      if (!r || *r != role || !once.insert(p).second) return fail(ErrInvalid);
    }
  }
  // The opposite direction of the check above: each file with role "license" must be named in
  // licenseFiles. Provenance files have no such rule and may go unnamed.
  for (const File& f : files) {
    if (f.Role == "license" &&
        std::find(m.LicenseFiles->begin(), m.LicenseFiles->end(), f.Path) == m.LicenseFiles->end()) {
      return fail(ErrInvalid);
    }
  }
  auto hash = PayloadHash(files);
  if (!hash) return fail(hash.error());
  // The comparison is exact, so a digest written in capitals or at the wrong length fails here
  // without a format check of its own.
  if (*hash != m.PayloadSHA256) return fail(ErrChecksum);
  return out;
}

}  // namespace dovira::datapack
