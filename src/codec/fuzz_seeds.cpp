// Writes seed inputs for the decoder's fuzz harness (decode_fuzz.cpp): `codec_fuzz_seeds DIR`
// writes short WAV files of every covered encoding and layout, and Ogg Vorbis files (mono and
// stereo) made with libvorbisenc. Kept small so that mutations stay quick to decode.
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first, so the bytes come out little-endian on every host: 0x12345678 gives 78 56 34 12.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

struct Wav {
  uint16_t format;  // 1 PCM, 3 IEEE float
  int channels;
  int bits;
  bool extensible;
  std::string extraChunk;  // a whole chunk between "fmt " and "data"
};

// A short rising ramp in every channel, encoded as `w` says.
std::string wav(const Wav& w, int frames) {
  std::string data;
  for (int i = 0; i < frames * w.channels; ++i) {
    // Runs from -1.0 at i = 0 to 63 / 32 - 1 = 0.96875 at i = 63, then starts over. The index
    // counts interleaved samples, so in stereo the two channels take alternate steps of one ramp.
    const double v = (i % 64) / 32.0 - 1.0;
    if (w.format == 3 && w.bits == 32) {
      float f = static_cast<float>(v);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      put32(data, u);
    } else if (w.format == 3) {
      uint64_t u;
      std::memcpy(&u, &v, 8);
      put32(data, static_cast<uint32_t>(u));
      put32(data, static_cast<uint32_t>(u >> 32));
    } else if (w.bits == 8) {
      // 8-bit WAV samples are unsigned around 128: -1.0 becomes 1, and 0.96875 becomes 123 + 128 =
      // 251.
      data.push_back(static_cast<char>(static_cast<int>(v * 127) + 128));
    } else {
      // Scaling by the largest positive value (32767 at 16 bits) keeps both ends in range. The
      // shifted 1 is 64 bits wide because 1 << 31 would not fit an int at 32 bits.
      const int64_t s = static_cast<int64_t>(v * ((int64_t{1} << (w.bits - 1)) - 1));
      for (int b = 0; b < w.bits / 8; ++b) data.push_back(static_cast<char>((s >> (8 * b)) & 0xff));
    }
  }
  std::string fmt;
  // The extensible layout puts its own tag here, and the real format code moves into the extension
  // below.
  put16(fmt, w.extensible ? 0xFFFE : w.format);
  put16(fmt, static_cast<uint32_t>(w.channels));
  put32(fmt, 8000);
  // Bytes per frame: two channels of 24 bits give 6, and so a byte rate of 48000.
  const uint32_t align = static_cast<uint32_t>(w.channels * w.bits / 8);
  put32(fmt, 8000 * align);
  put16(fmt, align);
  put16(fmt, static_cast<uint32_t>(w.bits));
  if (w.extensible) {
    // The size of the extension: 2 bytes of valid bits, 4 of channel mask, 2 of format code and
    // the 14 of the tail.
    put16(fmt, 22);
    put16(fmt, static_cast<uint32_t>(w.bits));
    put32(fmt, 0);
    put16(fmt, w.format);
    const unsigned char tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.append(reinterpret_cast<const char*>(tail), 14);
  }
  std::string body = "WAVEfmt ";
  put32(body, static_cast<uint32_t>(fmt.size()));
  body += fmt + w.extraChunk + "data";
  put32(body, static_cast<uint32_t>(data.size()));
  body += data;
  std::string out = "RIFF";
  // The RIFF size counts what follows its own field, so "WAVE" is included and the eight bytes
  // before it are not.
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// `frames` of a 440 Hz tone at 8 kHz as Ogg Vorbis.
std::string vorbis(int channels, int frames) {
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, channels, 8000, 0.1f) != 0) std::abort();
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, 1);
  std::string out;
  ogg_page og;
  // Moves finished pages to the output. Pageout gives a page only once enough data has gathered,
  // while flush forces out whatever is pending.
  auto drain = [&](bool flush) {
    while (flush ? ogg_stream_flush(&os, &og) : ogg_stream_pageout(&os, &og)) {
      out.append(reinterpret_cast<const char*>(og.header), static_cast<size_t>(og.header_len));
      out.append(reinterpret_cast<const char*>(og.body), static_cast<size_t>(og.body_len));
    }
  };
  ogg_packet header, comments, codebooks;
  vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
  ogg_stream_packetin(&os, &header);
  ogg_stream_packetin(&os, &comments);
  ogg_stream_packetin(&os, &codebooks);
  // Vorbis audio has to begin on a fresh page, so the header pages are closed before the first
  // audio packet goes in.
  drain(true);
  float** in = vorbis_analysis_buffer(&vd, frames);
  for (int c = 0; c < channels; ++c) {
    // The channel number shifts the phase by one radian, so the stereo channels differ.
    for (int i = 0; i < frames; ++i) in[c][i] = 0.5f * std::sin(2 * M_PI * 440 * i / 8000.0 + c);
  }
  vorbis_analysis_wrote(&vd, frames);
  // A count of 0 tells the encoder that the input has ended. The last packet then carries the
  // end-of-stream mark, without which WalkOggPages would refuse the file.
  vorbis_analysis_wrote(&vd, 0);
  ogg_packet op;
  while (vorbis_analysis_blockout(&vd, &vb) == 1) {
    // With no packet passed, the result goes through the bitrate management, and the inner loop
    // collects it from there.
    vorbis_analysis(&vb, nullptr);
    vorbis_bitrate_addblock(&vb);
    while (vorbis_bitrate_flushpacket(&vd, &op)) {
      ogg_stream_packetin(&os, &op);
      drain(false);
    }
  }
  drain(true);
  // The encoder state goes before the vorbis_info it was initialised from, which has to be cleared
  // last.
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  if (!f) {
    std::cerr << "cannot write " << path << "\n";
    std::exit(1);
  }
}

}  // namespace

// DIR has to exist, since no directory is made here, and the first file that cannot be written
// ends the program with status 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: codec_fuzz_seeds DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::string list = "LIST";
  // Five is the size without the pad byte. The chunk is pasted in as it stands, so it has to bring
  // that byte itself, or the "data" chunk would start at an odd offset.
  put32(list, 5);
  list += "INFOx";
  list.push_back('\0');  // the pad byte of an odd-sized chunk
  write(dir + "/pcm8.wav", wav({1, 1, 8, false, ""}, 64));
  write(dir + "/pcm16.wav", wav({1, 1, 16, false, ""}, 64));
  write(dir + "/pcm24-stereo.wav", wav({1, 2, 24, false, ""}, 48));
  write(dir + "/pcm32.wav", wav({1, 1, 32, false, ""}, 32));
  write(dir + "/float32.wav", wav({3, 1, 32, false, ""}, 32));
  write(dir + "/float64-stereo.wav", wav({3, 2, 64, false, ""}, 16));
  write(dir + "/extensible-pcm16.wav", wav({1, 2, 16, true, ""}, 32));
  write(dir + "/extensible-float32.wav", wav({3, 1, 32, true, ""}, 32));
  write(dir + "/odd-chunk.wav", wav({1, 1, 16, false, list}, 32));
  write(dir + "/mono.ogg", vorbis(1, 2000));
  write(dir + "/stereo.ogg", vorbis(2, 1000));
  return 0;
}
