// datapack_verify FILE: verifies a data pack without trusted keys (as the program does) and
// prints the result as one JSON object, or the failure's code on standard error (exit 1).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "datapack/archive.h"
#include "version.h"

using namespace dovira;

namespace {

json::Value strings(const std::vector<std::string>& v) {
  // Created as an array up front, so an empty list prints as [] and not as null.
  json::Value a = json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

json::Value orNull(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// Call only with a successful result: Files, Targets and LicenseFiles are dereferenced unchecked.
// ParseManifest refuses a manifest in which one of them is null.
json::Value toJSON(const datapack::Verified& v) {
  const datapack::Manifest& m = v.Manifest;
  json::Value files = json::Value::array();
  for (const auto& f : *m.Files) {
    files.push_back({{"path", f.Path}, {"role", f.Role}, {"sizeBytes", f.SizeBytes}, {"sha256", f.SHA256}});
  }
  json::Value man = json::Value::object();
  man["packageId"] = m.PackageID;
  man["version"] = m.Version;
  man["release"] = m.Release;
  man["title"] = m.Title;
  man["publisher"] = orNull(m.Publisher);
  man["format"] = m.Format;
  man["entrypoints"] = strings(m.Entrypoints);
  man["languages"] = {{"source", m.Languages.Source}, {"targets", strings(*m.Languages.Targets)}};
  man["licenseFiles"] = strings(*m.LicenseFiles);
  man["files"] = std::move(files);
  json::Value out = json::Value::object();
  out["manifest"] = std::move(man);
  out["manifestSha256"] = v.ManifestSHA256;
  out["payloadSha256"] = v.PayloadSHA256;
  out["inputSha256"] = v.InputSHA256;
  out["publisherId"] = v.PublisherID;
  out["signatureStatus"] = v.SignatureStatus;
  out["rightsStatus"] = v.RightsStatus;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 means the check could not start (usage, open or stat), 1 that the pack was
  // refused.
  if (argc != 2) {
    std::fprintf(stderr, "usage: datapack_verify FILE\n");
    return 2;
  }
  std::string path = argv[1];
  // A relative name is put under the working directory: x.zip in /tmp becomes /tmp/x.zip. If
  // getcwd fails, the name is passed on as given.
  if (path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  auto fd = fs::openUserFile(path);
  if (!fd) {
    std::fprintf(stderr, "datapack_verify: %s\n", fd.error().text().c_str());
    return 2;
  }
  // Measures the opened descriptor, not the path, so the size belongs to the file that will be
  // read. This has to come before the reader takes the descriptor over.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    std::fprintf(stderr, "datapack_verify: stat: %d\n", errno);
    return 2;
  }
  io::FileReaderAt reader(std::move(*fd));
  // The size taken above bounds the archive, and the empty last argument means no trusted keys.
  auto v = datapack::VerifyArchive(Context::background(), reader, st.st_size, DOVIRA_VERSION_STRING, {});
  if (!v) {
    std::printf("%s\n", v.error().text().c_str());
    return 1;
  }
  auto text = json::write(toJSON(*v));
  std::printf("%s\n", text ? text->c_str() : "{}");
  return 0;
}
