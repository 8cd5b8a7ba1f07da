// Writes seed inputs for the sanitiser's fuzz harness (src/dictsanitize/sanitize_fuzz.cpp):
// dictionary entries whose picture is a JPEG (baseline, progressive, greyscale) or a WebP
// (lossy, lossless with alpha), the kinds dictionaries carry besides PNG.
//   dictsanitize_fuzz_seeds DIR   -> DIR/*.html
// jpeglib.h uses size_t and FILE without including their headers.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kSide = 8;

// A small picture with edges and a gradient, so that every encoder has detail to code.
std::vector<uint8_t> picture(int channels) {
  std::vector<uint8_t> px;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const uint8_t c[4] = {static_cast<uint8_t>(x * 32), static_cast<uint8_t>(y * 32),
                            static_cast<uint8_t>((x ^ y) & 1 ? 255 : 0), static_cast<uint8_t>(x < 4 ? 255 : 128)};
      px.insert(px.end(), c, c + channels);
    }
  }
  return px;
}

std::string jpeg(bool progressive, bool grey) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = kSide;
  c.image_height = kSide;
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const std::vector<uint8_t> px = picture(c.input_components);
  for (int y = 0; y < kSide; ++y) {
    JSAMPROW row = const_cast<uint8_t*>(px.data()) + y * kSide * c.input_components;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

std::string webp(bool lossless) {
  const std::vector<uint8_t> px = picture(4);
  uint8_t* out = nullptr;
  size_t n = lossless ? WebPEncodeLosslessRGBA(px.data(), kSide, kSide, kSide * 4, &out)
                      : WebPEncodeRGBA(px.data(), kSide, kSide, kSide * 4, 60, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

void write(const std::string& path, const std::string& src, const std::string& image) {
  std::ofstream f(path, std::ios::binary);
  f << "<div><b>pear</b> <i>n.</i> a fruit.<br><img src=\"" << src << "\" alt=\"a pear\"> see also apple</div>"
    << std::string("\0IMG\0", 5) << image;
  if (!f || image.empty()) {
    std::cerr << "cannot write " << path << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dictsanitize_fuzz_seeds DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  write(dir + "/jpeg.html", "pear.jpg", jpeg(false, false));
  write(dir + "/jpeg-progressive.html", "pear.jpeg", jpeg(true, false));
  write(dir + "/jpeg-grey.html", "img/pear.jpg", jpeg(false, true));
  write(dir + "/webp-lossy.html", "pear.webp", webp(false));
  write(dir + "/webp-lossless.html", "pear.webp", webp(true));
  return 0;
}
