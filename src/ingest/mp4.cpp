#include "ingest/mp4.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace dovira::ingest {
namespace {

uint64_t be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// One box inside [from, end): its type, body start and end.
struct Box {
  char type[5] = {};
  int64_t body = 0, end = 0;
};

// One walk over one file; every box header read counts against kMp4MaxBoxes.
struct Walk {
  int fd;
  int64_t boxes = 0;
  bool over = false;

  // False when the box does not fit its parent, or the walk has read its last box.
  bool readBox(int64_t at, int64_t parentEnd, Box& b) {
    if (over || ++boxes > kMp4MaxBoxes) {
      over = true;
      return false;
    }
    unsigned char h[16];
    if (parentEnd - at < 8 || ::pread(fd, h, 8, at) != 8) return false;
    uint64_t size = be(h, 4);
    std::memcpy(b.type, h + 4, 4);
    int64_t header = 8;
    if (size == 1) {
      if (parentEnd - at < 16 || ::pread(fd, h + 8, 8, at + 8) != 8) return false;
      size = be(h + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = static_cast<uint64_t>(parentEnd - at);
    }
    if (size < static_cast<uint64_t>(header) || size > static_cast<uint64_t>(parentEnd - at)) return false;
    b.body = at + header;
    b.end = at + static_cast<int64_t>(size);
    return true;
  }

  // The children of [from, end) named `type`; false when any child does not fit its parent.
  bool children(int64_t from, int64_t end, const char* type, std::vector<Box>& out) {
    for (int64_t at = from; at < end;) {
      Box b;
      if (!readBox(at, end, b)) return false;
      if (std::memcmp(b.type, type, 4) == 0) out.push_back(b);
      at = b.end;
    }
    return true;
  }

  bool soundTrack(const Box& trak) {
    std::vector<Box> mdia, hdlr, minf, stbl, stsd;
    if (!children(trak.body, trak.end, "mdia", mdia) || mdia.empty()) return false;
    if (!children(mdia[0].body, mdia[0].end, "hdlr", hdlr) || hdlr.empty()) return false;
    unsigned char h[12];
    if (hdlr[0].end - hdlr[0].body < 12 || ::pread(fd, h, 12, hdlr[0].body) != 12) return false;
    if (std::memcmp(h + 8, "soun", 4) != 0) return false;
    if (!children(mdia[0].body, mdia[0].end, "minf", minf) || minf.empty()) return false;
    if (!children(minf[0].body, minf[0].end, "stbl", stbl) || stbl.empty()) return false;
    if (!children(stbl[0].body, stbl[0].end, "stsd", stsd) || stsd.empty()) return false;
    unsigned char s[8];
    if (stsd[0].end - stsd[0].body < 8 || ::pread(fd, s, 8, stsd[0].body) != 8) return false;
    if (be(s + 4, 4) == 0) return false;
    // The first sample entry must itself fit the description.
    Box entry;
    return readBox(stsd[0].body + 8, stsd[0].end, entry);
  }

  // Decided by the first "moov": what comes after it (media data, fragments, a tag appended by a
  // tagger, the rest of a cut-off download) is ffmpeg's business, and a fragmented file can hold
  // far more boxes than the cap. Before it, bytes that cannot be a box end the file.
  bool sound() {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    const int64_t size = st.st_size;
    Box first;
    if (!readBox(0, size, first) || std::memcmp(first.type, "ftyp", 4) != 0) return false;
    for (int64_t at = first.end; at < size;) {
      Box b;
      if (!readBox(at, size, b)) return false;
      if (std::memcmp(b.type, "moov", 4) == 0) return soundIn(b);
      at = b.end;
    }
    return false;
  }

  bool soundIn(const Box& moov) {
    std::vector<Box> trak;
    if (!children(moov.body, moov.end, "trak", trak)) return false;
    for (const auto& t : trak) {
      if (soundTrack(t)) return true;
    }
    return false;
  }
};

}  // namespace

Mp4Track mp4SoundTrack(int fd) {
  Walk w{fd};
  if (w.sound()) return Mp4Track::Sound;
  return w.over ? Mp4Track::TooManyBoxes : Mp4Track::None;
}

}  // namespace dovira::ingest
