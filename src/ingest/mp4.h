// The MP4 (ISO base media) box walk of the audio preparation: whether an imported file that
// says it is MP4 holds a sound track worth handing to ffmpeg. Kept apart from the rest of the
// import so that its fuzz harness (mp4_fuzz.cpp) links only this.
#pragma once

#include <cstdint>

namespace dovira::ingest {

// The most boxes one walk reads. The walk stops at the first "moov", so a real file needs a few
// dozen however many fragments follow; a file of nothing but empty boxes, or one whose "moov"
// never comes, would otherwise keep the walk (and its lists) growing with the file's size.
inline constexpr int64_t kMp4MaxBoxes = 1'000'000;

enum class Mp4Track {
  Sound,         // "ftyp" first, then the first top-level "moov" holds a trak/mdia with an "soun"
                 // handler and a sample description
  None,          // no such track, no complete "moov" before the end of the boxes, or a box inside
                 // the "moov" that does not fit its parent
  TooManyBoxes,  // the walk read kMp4MaxBoxes boxes without an answer
};

// Reads the file behind `fd` with pread (its position is left alone).
Mp4Track mp4SoundTrack(int fd);

// Whether an MP4 file holds a described sound track: every box of its "moov" inside its parent.
inline bool mp4HasSoundTrack(int fd) { return mp4SoundTrack(fd) == Mp4Track::Sound; }

}  // namespace dovira::ingest
