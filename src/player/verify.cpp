// The check of a source's audio file against the import job's manifest ("job.json") beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/crypto.h"
#include "base/drive.h"
#include "base/json.h"
#include "player/errors.h"
#include "player/player.h"

namespace dovira::player {
namespace {

// Applied twice: to the size found by `Fstat` and again as the limit for `ReadAll`, since the file
// may grow in between.
constexpr int64_t kMaxManifestBytes = 4 * 1024 * 1024;
constexpr size_t kHashRead = 64 * 1024;

dovira::Error fail(const char* code, const char* reason) { return makeError<Error>(code, reason); }

struct Artifact {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
};

struct Manifest {
  std::string sourceID, audioFormat;
  int64_t durationMs = 0;
  std::optional<Artifact> audio;
};

// Reads the members the check needs, leniently (names without regard to case, others ignored);
// false when a member has the wrong type.
bool readString(const json::Value& obj, std::string_view name, std::string& out) {
  const json::Value* v = json::field(obj, name);
  // Absent and null both count as success and leave `out` at its default, so the caller decides
  // whether the default will do.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readInt(const json::Value& obj, std::string_view name, int64_t& out) {
  const json::Value* v = json::field(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// Returns nothing for malformed data, but a missing source or audio entry still decodes;
// `verifyAudio` then refuses it as a mismatch.
std::optional<Manifest> decodeManifest(const std::string& text) {
  auto doc = json::read(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  int64_t version = 0;
  // A missing version stays 0 and is refused here too.
  if (!readInt(*doc, "Version", version) || version != 1) return std::nullopt;
  Manifest m;
  if (const json::Value* src = json::field(*doc, "Source"); src && !src->is_null()) {
    if (!src->is_object() || !readString(*src, "ID", m.sourceID) || !readString(*src, "AudioFormat", m.audioFormat) ||
        !readInt(*src, "DurationMs", m.durationMs)) {
      return std::nullopt;
    }
  }
  if (const json::Value* assets = json::field(*doc, "Assets"); assets && !assets->is_null()) {
    if (!assets->is_object()) return std::nullopt;
    // Artifacts of every role are checked for type although only "audio" is kept, so one malformed
    // entry rejects the whole manifest.
    for (const auto& [role, value] : assets->items()) {
      if (value.is_null()) continue;
      Artifact a;
      if (!value.is_object() || !readString(value, "Name", a.Name) || !readInt(value, "Size", a.Size) ||
          !readString(value, "SHA256", a.SHA256)) {
        return std::nullopt;
      }
      if (role == "audio") m.audio = a;
    }
  }
  return m;
}

}  // namespace

// Every look at the files goes through the drive calls: the audio's own file descriptor was opened
// by the caller, and a hung stat or read ends the check with the drive's error, passed on as it is.
dovira::Error verifyAudio(const Context& ctx, const Registry& files, int fd, const store::Source& src,
                          int64_t maxAudioBytes) {
  // Named where it is now: a source stored before the data folder moved names its old place.
  const auto audioRel = files.relative(src.AudioPath);
  // The stored path serves as a fallback when it cannot be expressed relative to the root.
  const std::string audioPath = audioRel ? files.rootPath() + "/" + *audioRel : src.AudioPath;
  auto damaged = [&] { return makeError<MediaFileError>(MediaFileError::Kind::Changed, audioPath); };
  auto unreadable = [&](const dovira::Error& e, const char* reason) -> dovira::Error {
    // Tested before the error numbers, so that a drive that stopped answering is not reported as a
    // fault of the file.
    if (drive::notAnswering(e)) return e;
    const auto* pe = as<fs::PathError>(e);
    if (pe && pe->errnum == EIO) return makeError<MediaFileError>(MediaFileError::Kind::Unreadable, audioPath);
    if (pe && (pe->errnum == EACCES || pe->errnum == EPERM)) {
      return makeError<MediaFileError>(MediaFileError::Kind::Denied, audioPath);
    }
    return fail("store.io", reason);
  };
  auto st = drive::Fstat(ctx, fd, audioPath);
  if (!st) return unreadable(st.error(), "audio_file");
  // Checked before the manifest is opened or anything is hashed; a file of exactly the limit
  // passes.
  if (st->st_size > maxAudioBytes) return fail("audio.decode", "size_limit");

  const std::filesystem::path audio(src.AudioPath);
  auto rel = files.relative((audio.parent_path() / "job.json").string());
  // The manifest is opened relative to the root directory, so a path without a relative form there
  // cannot be used.
  if (!rel) return fail("store.io", "cache_boundary");
  auto root = files.rootDir(ctx);
  if (!root) return unreadable(root.error(), "manifest_read");
  // `O_NONBLOCK` keeps the open from hanging if the name belongs to a FIFO; the `S_ISREG` test
  // below then refuses it.
  auto mf = drive::OpenAt(ctx, **root, *rel, O_RDONLY | O_NONBLOCK);
  if (!mf) {
    if (drive::notAnswering(mf.error())) return mf.error();
    const auto* pe = as<fs::PathError>(mf.error());
    // Only a missing manifest skips the check. One that exists but cannot be opened is an error.
    if (pe && pe->errnum == ENOENT) return {};  // no manifest beside it: played unchecked
    if (pe && (pe->errnum == EACCES || pe->errnum == EPERM)) {
      return makeError<MediaFileError>(MediaFileError::Kind::Denied, files.rootPath() + "/" + *rel);
    }
    return fail("store.io", "manifest_read");
  }
  const std::string manifestPath = files.rootPath() + "/" + *rel;
  // Asks the open descriptor, not the path, so type and size belong to the very file read next.
  auto mst = drive::Fstat(ctx, mf->get(), manifestPath);
  if (!mst && drive::notAnswering(mst.error())) return mst.error();
  if (!mst || !S_ISREG(mst->st_mode) || mst->st_size > kMaxManifestBytes) return fail("store.io", "manifest_size");
  auto text = drive::ReadAll(ctx, mf->get(), kMaxManifestBytes, manifestPath);
  if (!text) {
    if (drive::notAnswering(text.error())) return text.error();
    const auto* pe = as<fs::PathError>(text.error());
    // `EFBIG` means the limit was passed, so it is reported as a size problem, as is an error that
    // carries no path error.
    return fail("store.io", pe && pe->errnum != EFBIG ? "manifest_read" : "manifest_size");
  }
  auto m = decodeManifest(*text);
  if (!m) return fail("store.io", "manifest_version_or_data");
  // The manifest must describe this very source before its size and hash mean anything. The test
  // for a missing audio entry comes first because the name comparison reads through it.
  if (!m->audio || m->audio->Name != audio.filename().string() || m->sourceID != src.ID ||
      m->audioFormat != src.AudioFormat || m->durationMs != src.DurationMs) {
    return fail("store.io", "manifest_mismatch");
  }
  // The cheap comparison first: a wrong length already proves a change, without reading the whole
  // file.
  if (st->st_size != m->audio->Size) return damaged();

  Sha256 hash;
  std::string buf(kHashRead, '\0');
  off_t at = 0;
  while (true) {
    // Looked at before each block, so cancelling takes effect after at most one more read of 64
    // KiB.
    if (ctx.done()) return fail("store.io", "cancelled");
    auto n = drive::Pread(ctx, fd, buf.data(), buf.size(), at, audioPath);
    if (!n) return unreadable(n.error(), "audio_read");
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
    // Advances by what was actually read, so a short read continues at the right offset: 1000
    // bytes at 0 makes the next read start at 1000.
    at += static_cast<off_t>(*n);
  }
  auto digest = hash.finish();
  // The comparison is of exact text, so the manifest's hash has to be in lower-case hex to match.
  if (hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) != m->audio->SHA256) {
    return damaged();
  }
  return {};
}

}  // namespace dovira::player
