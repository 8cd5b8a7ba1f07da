#include "dictinstall/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/crypto.h"
#include "datapack/datapack.h"

namespace dovira::dictinstall {
namespace {

constexpr size_t kCopyBuffer = 65536;
constexpr size_t kMaxDisplay = 512;

const Error ErrNoProgress = newError("io: read made no progress");

// Next code point of UTF-8 at `i`, or U+FFFD for one byte of an invalid sequence.
char32_t decode(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  int n = 0;
  char32_t cp = 0, min = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<size_t>(n) >= s.size()) {  // cut short
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    if ((b(i + static_cast<size_t>(k)) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + static_cast<size_t>(k)) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n) + 1;
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unicode categories Cc and Cf.
bool controlOrFormat(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  static constexpr char32_t ranges[][2] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : ranges) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

}  // namespace

std::string_view lastElement(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

Result<std::string> randomID() {
  unsigned char b[16];
  DV_RETURN_IF_ERROR(randomBytes(b, sizeof b));
  return hexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string dictionaryID(std::string_view publisher, std::string_view package) {
  std::string in(publisher);
  in.push_back('\n');
  in += package;
  return sha256Hex(in);
}

bool validAreaID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

std::string stripControls(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = decode(text, i);
    if (controlOrFormat(cp) || cp == '/' || cp == '\\') continue;
    encode(out, cp);
  }
  return out;
}

void cutUTF8(std::string& s, size_t max) {
  while (s.size() > max) {
    // Drop the last character: its continuation bytes, then its lead byte.
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty()) s.pop_back();
  }
}

std::string displayName(std::string_view path) {
  std::string out = stripControls(lastElement(path));
  cutUTF8(out, kMaxDisplay);
  return out.empty() ? "selected file" : out;
}

Error mapError(const Error& err) {
  if (!err) return {};
  if (as<datapack::CodeError>(err)) {
    // The datapack code itself, so callers compare it by identity.
    return err;
  }
  if (is(err, ErrCanceled)) return datapack::ErrCancelled;
  if (is(err, ErrDeadlineExceeded)) return datapack::ErrTimedOut;
  return datapack::ErrIO;
}

CopyResult copyBounded(const Context& ctx, io::Writer& dst, io::Reader& src, int64_t limit) {
  CopyResult r;
  Sha256 h;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    if (ctx.done()) {
      r.err = ctx.err();
      return r;
    }
    auto got = src.read(buf.data(), buf.size());
    if (ctx.done()) {
      r.err = ctx.err();
      return r;
    }
    if (!got) {
      r.err = got.error();
      return r;
    }
    if (*got == 0) {
      r.sha256 = hexLower(std::string_view(reinterpret_cast<const char*>(h.finish().data()), 32));
      return r;
    }
    if (static_cast<int64_t>(*got) > limit - r.copied) {
      r.err = datapack::ErrLimit;
      return r;
    }
    if (Error err = dst.write(buf.data(), *got)) {
      r.err = err;
      return r;
    }
    h.update(std::string_view(buf.data(), *got));
    r.copied += static_cast<int64_t>(*got);
  }
}

bool oneLink(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 1;
}

Error lockFile(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return datapack::ErrBusy;
    return makeError<fs::PathError>("flock", ".kernel.lock", e);
  }
  return {};
}

Result<fs::UniqueFd> openLock(const fs::Dir& area) {
  auto st = area.stat(".kernel.lock");
  if (st) {
    if (!S_ISREG(st->st_mode)) return datapack::ErrPath;
  } else {
    const auto* pe = as<fs::PathError>(st.error());
    if (!pe || pe->errnum != ENOENT) return mapError(st.error());
  }
  auto fd = area.openFile(".kernel.lock", O_RDWR | O_CREAT, 0600);
  if (!fd) {
    const auto* pe = as<fs::PathError>(fd.error());
    if (pe && (pe->errnum == ELOOP || pe->errnum == EISDIR || pe->errnum == EXDEV)) return datapack::ErrPath;
    return mapError(fd.error());
  }
  struct stat fst {};
  if (::fstat(fd->get(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_nlink != 1) return datapack::ErrPath;
  if (Error err = lockFile(fd->get())) return err == datapack::ErrBusy ? err : mapError(err);
  return std::move(*fd);
}

}  // namespace dovira::dictinstall
