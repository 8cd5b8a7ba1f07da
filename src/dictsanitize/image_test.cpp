/*
 * Runs the image check on images built in memory, both directly through verifyImageContext and
 * through Sanitize with a fake fetch. The builders turn an Rgba into PNG, JPEG or WebP bytes, or
 * write a bare PNG header by hand; expectPixels goes the other way, decoding the returned base64
 * PNG and comparing it with the source. Refusals are told apart by whether the error is ErrLimit.
 * The last test takes the process-wide decode slot itself, so checks started on other threads must
 * wait for it.
 */
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "dictsanitize/internal.h"
#include "dictsanitize/sanitize.h"

namespace dovira::dictsanitize {
namespace {

// Pixels are packed row by row, 4 bytes each, so pixel (x, y) starts at (y * width + x) * 4.
struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> px;
};

// A w × h image whose pixel (x, y) is (x*40, y*40, 200, 255 or 128 with alpha).
Rgba pattern(uint32_t w, uint32_t h, bool alpha) {
  Rgba img{w, h, {}};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Only the first column gets alpha 128. The products are cut to a byte: x = 6 gives 240,
      // while x = 7 would wrap from 280 to 24.
      img.px.insert(img.px.end(), {static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 40), 200,
                                   static_cast<uint8_t>(alpha && x == 0 ? 128 : 255)});
    }
  }
  return img;
}

// Pseudo-random bytes from a fixed seed: they hardly compress, yet the same size yields the same
// image again, so a test can rebuild its expected pixels.
Rgba noise(uint32_t w, uint32_t h) {
  Rgba img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  uint32_t s = 12345;
  for (auto& b : img.px) {
    s = s * 1103515245 + 12345;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(s >> 16);
  }
  return img;
}

std::string makePng(const Rgba& img, uint32_t format = PNG_FORMAT_RGBA) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  im.width = img.width;
  im.height = img.height;
  im.format = format;
  std::vector<uint8_t> src;
  if (format == PNG_FORMAT_GRAY) {
    // Uses the first byte of each pixel, the red one, as the grey value.
    for (size_t i = 0; i < img.px.size(); i += 4) src.push_back(img.px[i]);
  } else {
    src = img.px;
  }
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed; the second call writes the file, and
  // the string is then cut to what was written.
  EXPECT_TRUE(png_image_write_to_memory(&im, nullptr, &size, 0, src.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&im, out.data(), &size, 0, src.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// On a bad file the failure is recorded and an empty image returned, so the size checks in
// expectPixels stop before any pixel is read.
Rgba decodePng(const std::string& bytes) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  Rgba out;
  if (!png_image_begin_read_from_memory(&im, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG";
    return out;
  }
  im.format = PNG_FORMAT_RGBA;
  out.width = im.width;
  out.height = im.height;
  out.px.resize(PNG_IMAGE_SIZE(im));
  EXPECT_TRUE(png_image_finish_read(&im, nullptr, out.px.data(), 0, nullptr));
  return out;
}

std::string makeJpeg(const Rgba& img, J_COLOR_SPACE space = JCS_RGB) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  // CMYK takes all four bytes of a pixel as its samples; the other case takes three and drops the
  // alpha.
  c.input_components = space == JCS_CMYK ? 4 : 3;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  // The best quality keeps the loss small enough for the narrow tolerance used on the flat image.
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row;
  for (uint32_t y = 0; y < img.height; ++y) {
    row.clear();
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* p = &img.px[(static_cast<size_t>(y) * img.width + x) * 4];
      row.insert(row.end(), p, p + c.input_components);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // mem and size are final only after jpeg_finish_compress. The bytes are copied here because the
  // buffer came from the library and is freed below.
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  free(mem);
  return out;
}

// Lossless, so results can be compared exactly. The encoder may change the colour under fully
// transparent pixels, but pattern has no alpha below 128.
std::string makeWebp(const Rgba& img) {
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(img.px.data(), static_cast<int>(img.width), static_cast<int>(img.height),
                                    static_cast<int>(img.width * 4), &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// Appends the highest byte first, as PNG stores its integers: 13 becomes 00 00 00 0D. The index
// must be signed for the loop to end.
void putBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
}

// The signature and a valid IHDR chunk, then (with `idat`) the start of an IDAT chunk, so that
// the header reads whole and only the decode fails.
std::string pngHeaderOnly(uint32_t w, uint32_t h, bool idat = false) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  std::string chunk = "IHDR";
  putBE32(chunk, w);
  putBE32(chunk, h);
  // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
  // They stand for 8 bits a sample, RGBA, and the default compression, filter and no interlacing.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  // The length counts the 13 data bytes only, while the checksum below covers the type as well, 17
  // bytes in all.
  putBE32(s, 13);
  s += chunk;
  putBE32(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  if (idat) {
    // Announces 100 bytes of data of which only 2 follow, so the decoder runs out of input.
    putBE32(s, 100);
    s += "IDAT";
    s += std::string("\x78\x9c", 2);
  }
  return s;
}

// The explicit length is needed because the data contains zero bytes.
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                       "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       43);

// Compares each channel of each pixel within the tolerance. A failed ASSERT leaves only this
// helper, not the test that called it.
void expectPixels(const Image& img, const Rgba& want, int tolerance = 0) {
  EXPECT_EQ(img.MIME, "image/png");
  EXPECT_EQ(img.Width, static_cast<int>(want.width));
  EXPECT_EQ(img.Height, static_cast<int>(want.height));
  auto bytes = base64Decode(img.DataBase64);
  ASSERT_TRUE(bytes.ok());
  Rgba got = decodePng(*bytes);
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  // Must hold before the loop, which indexes both buffers with one counter.
  ASSERT_EQ(got.px.size(), want.px.size());
  for (size_t i = 0; i < got.px.size(); ++i) {
    // Widened to int first, so that a negative difference does not wrap.
    ASSERT_LE(std::abs(int(got.px[i]) - int(want.px[i])), tolerance) << "byte " << i;
  }
}

TEST(ImageCheck, AcceptsPngJpegAndWebpAsRgba) {
  const Context ctx = Context::background();
  const Rgba rgba = pattern(5, 3, true);
  const Rgba opaque = pattern(5, 3, false);

  auto png = verifyImageContext(ctx, makePng(rgba), 1 << 20);
  ASSERT_TRUE(png.ok()) << png.error().text();
  expectPixels(*png, rgba);

  // Grey without alpha becomes RGB with an opaque alpha.
  Rgba grey = opaque;
  // Mirrors makePng, which keeps red as the grey value: pixel (4, 2), stored as 160, 80, 200, 255,
  // is expected as 160, 160, 160, 255.
  for (size_t i = 0; i < grey.px.size(); i += 4) grey.px[i + 1] = grey.px[i + 2] = grey.px[i];
  auto g = verifyImageContext(ctx, makePng(opaque, PNG_FORMAT_GRAY), 1 << 20);
  ASSERT_TRUE(g.ok()) << g.error().text();
  expectPixels(*g, grey);

  auto webp = verifyImageContext(ctx, makeWebp(rgba), 1 << 20);
  ASSERT_TRUE(webp.ok()) << webp.error().text();
  expectPixels(*webp, rgba);

  // JPEG is lossy: one flat colour survives within a few steps.
  Rgba flat{8, 8, {}};
  for (int i = 0; i < 64; ++i) flat.px.insert(flat.px.end(), {200, 100, 50, 255});
  auto jpeg = verifyImageContext(ctx, makeJpeg(flat), 1 << 20);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  // Chroma and rounding losses may move a channel by up to 4.
  expectPixels(*jpeg, flat, 4);
}

TEST(ImageCheck, Refusals) {
  const Context ctx = Context::background();
  const std::string png = makePng(pattern(4, 4, false));
  // Noise makes the file long, so that cutting 100 bytes off its end leaves the header whole and
  // damages only the image data.
  const std::string jpeg = makeJpeg(noise(64, 64));
  const std::string jpegCut = jpeg.substr(0, jpeg.size() - 100);
  // What is refused before the decode counts as a limit, apart from the CMYK image, which fails as
  // undecodable; so do files cut after their header. The PNG loses 20 bytes: the 12 of its IEND
  // chunk and 8 more of the image data. The padded file is 8388609 bytes long, one too many, and
  // is refused before its valid signature is looked at.
  struct {
    const char* what;
    std::string data;
    int64_t limit;
    bool isLimit;  // sanitize.limit, else another failure
  } cases[] = {
      {"GIF", kGif, 1 << 20, true},
      {"empty", "", 1 << 20, true},
      {"text", "<svg xmlns='http://www.w3.org/2000/svg'/>", 1 << 20, true},
      {"5000x4000 PNG header", pngHeaderOnly(5000, 4000), 1 << 20, true},
      {"5000x4000 PNG header before its data", pngHeaderOnly(5000, 4000, true), 1 << 20, true},
      {"16000001 pixels", pngHeaderOnly(16000001, 1), 1 << 20, true},
      {"zero width", pngHeaderOnly(0, 10), 1 << 20, true},
      {"PNG signature only", png.substr(0, 8), 1 << 20, true},
      {"PNG cut in its data", png.substr(0, png.size() - 20), 1 << 20, false},
      {"over 8 MiB", png + std::string(8388608 - png.size() + 1, '\0'), 1 << 20, true},
      {"output over the limit", png, 20, true},
      {"no room at all", png, 0, true},
      {"CMYK JPEG", makeJpeg(pattern(4, 4, false), JCS_CMYK), 1 << 20, false},
      {"JPEG cut in its data", jpegCut, 1 << 20, false},
      {"WebP header only", makeWebp(pattern(4, 4, false)).substr(0, 30), 1 << 20, false},
  };
  for (const auto& c : cases) {
    auto r = verifyImageContext(ctx, c.data, c.limit);
    ASSERT_FALSE(r.ok()) << c.what;
    if (c.isLimit) {
      EXPECT_EQ(r.error(), ErrLimit) << c.what << ": " << r.error().text();
    } else {
      // Any other error will do, as the exact one is private to the image code.
      EXPECT_NE(r.error(), ErrLimit) << c.what;
    }
  }
  // Exactly 16000000 pixels pass the header check (and then fail on the missing data).
  auto edge = verifyImageContext(ctx, pngHeaderOnly(4000, 4000, true), 1 << 20);
  ASSERT_FALSE(edge.ok());
  // 4000 x 4000 is exactly the pixel limit, so this shows that the comparison includes it.
  EXPECT_NE(edge.error(), ErrLimit);
}

// With the context already ended, each format must report the cancel, though its header read fails
// as well and would otherwise give ErrLimit.
TEST(ImageCheck, EndedContext) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  for (const std::string& data : {makePng(pattern(2, 2, false)), makeJpeg(pattern(2, 2, false)),
                                  makeWebp(pattern(2, 2, false))}) {
    auto r = verifyImageContext(ctx, data, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrCanceled);
  }
}

// A fetch function over named resources that counts its calls.
struct Store {
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;
  FetchFunc fetch() {
    // The function captures this, so the Store must outlive it. Nothing is locked: use it from one
    // thread at a time.
    return [this](const Context&, const std::string& key) -> dovira::Result<std::string> {
      // Noted before the lookup, so that keys without a file are counted too.
      asked.push_back(key);
      auto it = files.find(key);
      if (it == files.end()) return newError("not found");
      return it->second;
    };
  }
};

// Cuts off the fixed head and tail by length alone; it expects a document that has both.
std::string body(const Result& r) {
  return r.HTML.substr(kDocumentHead.size(), r.HTML.size() - kDocumentHead.size() - kDocumentTail.size());
}

TEST(SanitizeImages, EmbedsAndFallsBack) {
  Store store;
  const Rgba small = pattern(3, 2, true);
  store.files["img/a.png"] = makePng(small);
  store.files["b.webp"] = makeWebp(small);
  store.files["c.gif"] = kGif;
  store.files["big.png"] = pngHeaderOnly(5000, 4000, true);
  // One byte over the input limit, so the content is not even looked at.
  store.files["huge.png"] = std::string(8388609, 'x');

  // truncated is expected when a fetched or missing image was refused, but not when the source
  // gave no usable key or repeated one already tried.
  struct Case {
    std::string in;
    std::string text;        // plain text
    size_t images;
    bool truncated;
  } cases[] = {
      {"<img src=\"img\\a.png\" alt=\"A\">", "", 1, false},
      {"<img src=b.webp alt=B>", "", 1, false},
      {"<img src=c.gif alt=G>", "G", 0, true},
      {"<img src=big.png alt=Big>", "Big", 0, true},
      {"<img src=huge.png alt=H>", "H", 0, true},
      {"<img src=missing.png alt=M>", "M", 0, true},
      {"<img src=/img/a.png alt=Abs>", "Abs", 0, false},  // no usable key: never fetched
      {"<img src=img/../a.png alt=Dots>", "Dots", 0, false},
      {"<img src=\"x:a.png\" alt=Colon>", "Colon", 0, false},
      {"<img src=img/a.png alt=1><img src=img/a.png alt=2>", "2", 1, false},  // a key is tried once
      {"<img src=img/a.png><img src=b.webp alt=\"&quot;\">", "", 2, false},
  };
  for (const Case& c : cases) {
    store.asked.clear();
    auto r = Sanitize(Context::background(), c.in, store.fetch());
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->Text, c.text) << c.in;
    ASSERT_EQ(r->Images.size(), c.images) << c.in;
    EXPECT_EQ(r->Truncated, c.truncated) << c.in;
    for (size_t i = 0; i < r->Images.size(); ++i) {
      const Image& img = r->Images[i];
      EXPECT_EQ(img.ID, "image" + std::to_string(i));
      expectPixels(img, small);
      // Searches for the start of the tag only, because the alt text differs from case to case.
      EXPECT_NE(body(*r).find("<img src=\"data:image/png;base64," + img.DataBase64 + "\" alt=\""),
                std::string::npos);
    }
  }

  // The tag carries the escaped alt; the alt text is not used otherwise.
  store.asked.clear();
  auto r = Sanitize(Context::background(), "<p><img src=img/a.png alt='a\"b'></p>", store.fetch());
  ASSERT_TRUE(r.ok());
  // The quote inside the alt text must come out escaped, or it would end the attribute early.
  EXPECT_EQ(body(*r), "<p><img src=\"data:image/png;base64," + r->Images[0].DataBase64 + "\" alt=\"a&#34;b\"></p>");
  EXPECT_EQ(r->Text, "");
  EXPECT_EQ(store.asked, std::vector<std::string>{"img/a.png"});
}

TEST(SanitizeImages, Limits) {
  Store store;
  const std::string tiny = makePng(pattern(1, 1, false));
  std::string html;
  // One more than the 64 images a document may embed; the names run from i0 to i64, so the last
  // alt text is x64.
  for (int i = 0; i < 65; ++i) {
    store.files["i" + std::to_string(i) + ".png"] = tiny;
    html += "<img src=i" + std::to_string(i) + ".png alt=x" + std::to_string(i) + ">";
  }
  // 64 images are embedded; the 65th falls back to its alt text without a fetch or a mark.
  auto r = Sanitize(Context::background(), html, store.fetch());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Images.size(), 64u);
  EXPECT_EQ(r->Images.back().ID, "image63");
  EXPECT_EQ(r->Text, "x64");
  EXPECT_FALSE(r->Truncated);
  // Shows that the 65th image was not even asked for.
  EXPECT_EQ(store.asked.size(), 64u);

  // An image whose PNG cannot fit in what is left of the document falls back to its alt text.
  store.files["noise.png"] = makePng(noise(300, 300));  // about 360 KB, incompressible
  // The noise PNG takes about 360,000 bytes, so about 480,000 as base64. With 700,000 bytes of
  // filler that makes 1,180,000, over the 1,048,576 allowed; alone it fits.
  std::string filler(700000, 'f');
  auto big = Sanitize(Context::background(), filler + "<img src=noise.png alt=N>", store.fetch());
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->Images.empty());
  EXPECT_TRUE(big->Truncated);
  EXPECT_EQ(big->Text, filler + "N");
  // The bound covers the whole document, with its head and tail.
  EXPECT_LE(big->HTML.size(), 1048576u);
  // Without the filler it fits.
  auto fits = Sanitize(Context::background(), "<img src=noise.png alt=N>", store.fetch());
  ASSERT_TRUE(fits.ok());
  ASSERT_EQ(fits->Images.size(), 1u);
  EXPECT_FALSE(fits->Truncated);
  expectPixels(fits->Images[0], noise(300, 300));
  EXPECT_LE(fits->HTML.size(), 1048576u);
}

TEST(DecodeSlot, SerialisesDecodesAndHonoursTheContext) {
  const std::string png = makePng(pattern(2, 2, false));
  // Atomic, because it is set on the worker thread and polled on this one.
  std::atomic<bool> fetched{false};
  FetchFunc fetch = [&](const Context&, const std::string&) -> dovira::Result<std::string> {
    fetched = true;
    return png;
  };
  {
    // While the slot is taken, a check waits after its fetch; it finishes once the slot is free.
    std::optional<test_seam::DecodeSlotHold> hold(std::in_place);
    auto fut = std::async(std::launch::async,
                          [&] { return Sanitize(Context::background(), "<img src=a.png>", fetch); });
    while (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A timeout is the expected result: with the slot taken, the call cannot finish.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    hold.reset();
    auto r = fut.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Images.size(), 1u);
  }
  {
    // A context that ends while waiting for the slot ends the wait with its error.
    test_seam::DecodeSlotHold hold;
    Context ctx = Context::background().withCancel();
    // Left true by the first part, so without this the wait below would end at once.
    fetched = false;
    // This call does not fetch, so it may not have reached the slot when the cancel comes. Either
    // way the result is the same error.
    auto fut = std::async(std::launch::async, [&] { return verifyImageContext(ctx, png, 1 << 20); });
    auto whole = std::async(std::launch::async, [&] { return Sanitize(ctx, "<img src=a.png>", fetch); });
    while (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The slot stays taken until the end of the block, so only this cancel can end the two waits.
    ctx.cancel();
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrCanceled);
    auto w = whole.get();
    ASSERT_FALSE(w.ok());
    // Sanitize must pass the cancel on rather than fall back to the alt text as it does for a bad
    // image.
    EXPECT_EQ(w.error(), ErrCanceled);
  }
}

}  // namespace
}  // namespace dovira::dictsanitize
