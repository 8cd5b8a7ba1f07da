// Test fixtures of audio files: a WAV writer and Ogg Vorbis files made by Debian's ffmpeg.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dovira::codec::testing {

// Appends the low 16 bits with the low byte first, whatever the host's byte order. Higher bits are
// dropped: 0x12345 is written as 45 23.
inline void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

struct WavLayout {
  uint16_t format = 1;  // 1 PCM, 3 float
  int channels = 1;
  uint32_t rate = 8000;
  int bits = 16;
  bool extensible = false;
  std::string extraChunk;             // a whole chunk placed between "fmt " and "data"
  // A value of 0 or more goes into the "data" header in place of the real size, so a test can
  // build a file whose header promises more or fewer bytes than follow.
  int64_t declaredDataBytes = -1;     // -1: the real size
};

// A WAV file holding `data` (already encoded samples).
inline std::string wavBytes(const WavLayout& w, const std::string& data) {
  std::string fmt;
  // With `extensible` set, the real format code moves to the first two bytes of the subformat
  // GUID, written further down at offset 24 of "fmt ".
  put16(fmt, w.extensible ? 0xFFFE : w.format);
  put16(fmt, static_cast<uint32_t>(w.channels));
  put32(fmt, w.rate);
  // Bytes per frame: 2 channels of 16 bits give 4, and at a rate of 8000 the byte rate below is
  // 32000.
  const uint32_t align = static_cast<uint32_t>(w.channels * w.bits / 8);
  put32(fmt, w.rate * align);
  put16(fmt, align);
  put16(fmt, static_cast<uint32_t>(w.bits));
  if (w.extensible) {
    // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of GUID.
    put16(fmt, 22);
    put16(fmt, static_cast<uint32_t>(w.bits));
    put32(fmt, 0);
    put16(fmt, w.format);
    const unsigned char tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.append(reinterpret_cast<const char*>(tail), 14);
  }
  std::string body = "WAVEfmt ";
  put32(body, static_cast<uint32_t>(fmt.size()));
  body += fmt;
  // Copied as it is, so it must bring its own id, length and, for an odd length, pad byte.
  body += w.extraChunk;
  body += "data";
  put32(body, static_cast<uint32_t>(w.declaredDataBytes >= 0 ? w.declaredDataBytes : static_cast<int64_t>(data.size())));
  body += data;
  std::string out = "RIFF";
  // The RIFF size counts what follows it, "WAVE" included, which is why `body` starts with that
  // tag.
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// 16-bit PCM of the given sample values (in -32768..32767).
inline std::string pcm16(const std::vector<int>& samples) {
  std::string s;
  // Negative samples keep their two's complement bits: -1 is written as FF FF.
  for (int v : samples) put16(s, static_cast<uint32_t>(v) & 0xffff);
  return s;
}

// Makes a fresh directory and deletes it with its contents on destruction, so the object must
// outlive any use of its files.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    // mkdtemp replaces the X characters in place, so it needs this writable string, which then
    // holds the final path.
    std::string tmpl = (root / "audio-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do; a
    // failed cleanup is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool haveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// An Ogg Vorbis file of `seconds` of a 440 Hz tone (mono or stereo), made by ffmpeg.
inline bool makeOgg(const std::string& path, double seconds, int rate = 44100, int channels = 1) {
  // The path sits between single quotes in a shell command, so it must not contain one.
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate=" +
                    std::to_string(rate) + ":duration=" + std::to_string(seconds) + "' -ac " +
                    std::to_string(channels) + " -c:a libvorbis -q:a 3 '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

// The byte offsets of the Ogg pages of `data`.
inline std::vector<size_t> oggPages(const std::string& data) {
  std::vector<size_t> pages;
  size_t pos = 0;
  // A page has a 27-byte fixed header whose last byte counts the entries of the segment table
  // after it; the table's sum is the body size. One entry of 30 gives a page of 27 + 1 + 30 = 58
  // bytes. The walk stops at the first position without "OggS".
  while (pos + 27 <= data.size() && data.compare(pos, 4, "OggS") == 0) {
    pages.push_back(pos);
    const int segs = static_cast<unsigned char>(data[pos + 26]);
    size_t body = 0;
    for (int i = 0; i < segs; ++i) body += static_cast<unsigned char>(data[pos + 27 + i]);
    pos += 27 + segs + body;
  }
  return pages;
}

}  // namespace dovira::codec::testing
