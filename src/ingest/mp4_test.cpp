// The MP4 box walk over files built box by box here.
#include "ingest/mp4.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ingest/testutil.h"

namespace dovira::ingest {
namespace {

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

std::string box(const std::string& type, const std::string& body) {
  return be32(static_cast<uint32_t>(8 + body.size())) + type + body;
}

const std::string kFtyp = box("ftyp", "M4A " + be32(0) + "isom");

// A track whose handler is `handler`, with `entries` sample descriptions (one "mp4a" box written).
std::string trak(const std::string& handler, uint32_t entries = 1) {
  const std::string hdlr = box("hdlr", be32(0) + be32(0) + handler + std::string(12, '\0') + std::string(1, '\0'));
  const std::string stsd = box("stsd", be32(0) + be32(entries) + box("mp4a", std::string(28, '\0')));
  return box("trak", box("mdia", hdlr + box("minf", box("stbl", stsd))));
}

Mp4Track walk(const std::string& bytes) {
  testing::TempDir dir;
  testing::writeAll(dir / "a.mp4", bytes);
  int fd = ::open((dir / "a.mp4").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Mp4Track t = mp4SoundTrack(fd);
  ::close(fd);
  return t;
}

TEST(Mp4Walk, FindsADescribedSoundTrack) {
  const std::string mdat = box("mdat", std::string(64, 'x'));
  struct {
    const char* name;
    std::string file;
    Mp4Track want;
  } cases[] = {
      {"sound track after the media data", kFtyp + mdat + box("moov", trak("soun")), Mp4Track::Sound},
      {"video then sound", kFtyp + box("moov", trak("vide") + trak("soun")), Mp4Track::Sound},
      {"video only", kFtyp + box("moov", trak("vide")), Mp4Track::None},
      {"no sample description", kFtyp + box("moov", trak("soun", 0)), Mp4Track::None},
      {"no ftyp first", box("moov", trak("soun")) + kFtyp, Mp4Track::None},
      {"moov longer than the file", kFtyp + be32(1 << 20) + "moov" + trak("soun"), Mp4Track::None},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.file), c.want) << c.name;
}

// The first complete "moov" decides, whatever follows it: ffmpeg reads these files, so the walk
// must not refuse them for bytes it never needs. Before the "moov", bytes that cannot be a box
// end the file.
TEST(Mp4Walk, DecidesAtTheFirstMoovWhateverFollows) {
  const std::string moov = box("moov", trak("soun"));
  const std::string mdat = box("mdat", std::string(64, 'x'));
  std::string id3v1 = "TAG" + std::string("A talk");
  id3v1.resize(128, '\0');
  std::string fragments;
  for (int i = 0; i < 50; ++i) fragments += box("moof", box("mfhd", be32(0) + be32(i))) + mdat;
  struct {
    const char* name;
    std::string file;
    Mp4Track want;
  } cases[] = {
      {"an ID3v1 tag appended", kFtyp + mdat + moov + id3v1, Mp4Track::Sound},
      {"three stray bytes at the end", kFtyp + mdat + moov + "xyz", Mp4Track::Sound},
      {"moov first, cut inside the media data", kFtyp + moov + be32(1 << 20) + "mdat" + std::string(100, 'x'),
       Mp4Track::Sound},
      {"fragmented, moov first", kFtyp + moov + fragments, Mp4Track::Sound},
      {"the first moov without sound decides", kFtyp + box("moov", trak("vide")) + moov, Mp4Track::None},
      {"a tag before the moov ends the file", kFtyp + id3v1 + moov, Mp4Track::None},
      {"cut inside the media data before the moov", kFtyp + be32(1 << 20) + "mdat" + std::string(100, 'x'),
       Mp4Track::None},
      {"a damaged box inside the first moov", kFtyp + box("moov", trak("soun") + be32(1 << 20) + "trak") + id3v1,
       Mp4Track::None},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.file), c.want) << c.name;
}

// A file of nothing but empty boxes: the walk stops at its cap instead of listing them all,
// however far down the file a sound track lies.
TEST(Mp4Walk, RefusesFilesWithMoreBoxesThanTheCap) {
  auto file = [](int64_t empties) {
    std::string tracks;
    tracks.reserve(static_cast<size_t>(empties) * 8 + 256);
    for (int64_t i = 0; i < empties; ++i) tracks += box("trak", "");
    tracks += trak("soun");
    return kFtyp + box("moov", tracks);
  };
  EXPECT_EQ(walk(file(kMp4MaxBoxes - 100)), Mp4Track::Sound);
  const std::string over = file(kMp4MaxBoxes);
  EXPECT_EQ(walk(over), Mp4Track::TooManyBoxes);
  testing::TempDir dir;
  testing::writeAll(dir / "over.mp4", over);
  int fd = ::open((dir / "over.mp4").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(mp4HasSoundTrack(fd));
  ::close(fd);
}

// A long fragmented file has more top-level boxes after its "moov" than the cap; one whose "moov"
// never comes is still refused by it.
TEST(Mp4Walk, TheCapCountsOnlyTheBoxesBeforeTheAnswer) {
  std::string empties;
  empties.reserve(static_cast<size_t>(kMp4MaxBoxes) * 8 + 8);
  for (int64_t i = 0; i <= kMp4MaxBoxes; ++i) empties += box("free", "");
  EXPECT_EQ(walk(kFtyp + box("moov", trak("soun")) + empties), Mp4Track::Sound);
  EXPECT_EQ(walk(kFtyp + empties + box("moov", trak("soun"))), Mp4Track::TooManyBoxes);
  EXPECT_EQ(walk(kFtyp + empties.substr(0, 800)), Mp4Track::None);
}

}  // namespace
}  // namespace dovira::ingest
