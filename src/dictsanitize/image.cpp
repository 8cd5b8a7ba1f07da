// Image checks: the header first, then, one at a time in the whole process, a full decode to
// 8-bit RGBA and a PNG encode into a capped buffer. libpng and libjpeg report errors by longjmp,
// so every setjmp sits in a small function whose frame, like the callbacks they call, holds only
// trivially destructible locals.
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include "base/crypto.h"
#include "dictsanitize/internal.h"

namespace dovira::dictsanitize {
namespace {

// Compared with the encoded input before any parsing: 8388608 bytes pass, one more gives ErrLimit.
constexpr size_t kMaxImageBytes = 8388608;
// Bounds width times height, so an RGBA buffer takes at most 64,000,000 bytes. PngReader also
// gives it to libpng as the limit of each side.
constexpr uint64_t kMaxPixels = 16000000;
// The JPEG and WebP decoders check the context once per piece, so a smaller value notices a cancel
// sooner at the cost of more calls.
constexpr size_t kReadChunk = 65536;
// Ancillary chunks (text, profiles) may not expand beyond this.
constexpr png_alloc_size_t kPngChunkMax = 8388608;
// Bounds how many ancillary chunks libpng keeps, where the limit above bounds the size of one.
constexpr png_uint_32 kPngChunkCacheMax = 128;
// Progressive JPEGs keep all coefficients: 2 bytes a sample, 3 samples a pixel at most, plus slack.
constexpr long kJpegMemoryMax = 160L * 1024 * 1024;
// A progressive JPEG redoes work for every scan; real ones have a dozen.
constexpr int kJpegMaxScans = 500;

// A decode that failed (corrupt data, an unsupported kind of image).
const Error ErrDecode = newError("sanitize: image cannot be decoded");

// The decode slot: one image decoded and encoded at a time in the whole process.
struct DecodeSlot {
  // Guards busy only; it is not held during a decode, so waiters can still leave when their
  // context ends.
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
};

// A function-local static is built once, on first use, even when several threads get here
// together.
DecodeSlot& decodeSlot() {
  static DecodeSlot slot;
  return slot;
}

// Waits until the slot is free or the context is done. On an error the slot was not taken, so the
// caller must not call releaseSlot.
Error acquireSlot(const Context& ctx) {
  DecodeSlot& s = decodeSlot();
  std::unique_lock<std::mutex> lock(s.m);
  if (!waitUntil(ctx, lock, s.cv, [&] { return !s.busy; })) return ctx.err();
  s.busy = true;
  return {};
}

// Clears the flag under the mutex, so a waiter cannot test the old value and then miss the
// wake-up.
void releaseSlot() {
  DecodeSlot& s = decodeSlot();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.busy = false;
  }
  s.cv.notify_all();  // waiters whose context ended leave without the slot
}

// Releases without having acquired: create it only after acquireSlot succeeded, or it frees a slot
// that another thread holds.
struct SlotGuard {
  ~SlotGuard() { releaseSlot(); }
};

// The image's bytes as the decoders read them: every read first checks the context, and fails
// with its error once it is done.
class imageInput {
 public:
  imageInput(const Context& ctx, std::string_view data) : ctx_(ctx), data_(data) {}

  // Copies exactly n bytes; false at the end of the data or once the context is done.
  bool readExact(void* dst, size_t n) {
    if (!live()) return false;
    // pos_ never passes the size, so the subtraction cannot wrap. Adding n to pos_ instead could
    // overflow for a huge n.
    if (data_.size() - pos_ < n) return false;
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }

  // The next piece of at most kReadChunk bytes (empty at the end or once the context is done).
  std::string_view nextChunk() {
    if (!live()) return {};
    // substr shortens the last piece, and at pos_ == size() it returns an empty view rather than
    // throwing.
    std::string_view piece = data_.substr(pos_, kReadChunk);
    pos_ += piece.size();
    return piece;
  }

  // Remembers that the context stopped a read, so that err() can tell a cancel from data that
  // merely ran out.
  bool live() {
    if (ctx_.done()) {
      canceled_ = true;
      return false;
    }
    return true;
  }

  // The context's error when a read failed for it.
  Error err() const { return canceled_ ? ctx_.err() : Error(); }

 private:
  // Held by reference, and data_ is a view: the context and the image bytes must outlive this
  // object and the decoders reading through it.
  const Context& ctx_;
  std::string_view data_;
  size_t pos_ = 0;
  bool canceled_ = false;
};

// The PNG output: refuses a write past its limit (ErrLimit) or after the context is done.
class cappedBuffer {
 public:
  // A negative limit counts as 0, which refuses the first non-empty write.
  cappedBuffer(const Context& ctx, int64_t limit) : ctx_(ctx), limit_(limit < 0 ? 0 : static_cast<uint64_t>(limit)) {}

  bool write(const void* p, size_t n) {
    if (ctx_.done()) {
      err_ = ctx_.err();
      return false;
    }
    // Tested before appending, so bytes_ never grows past limit_. With a limit of 20 the 8-byte
    // PNG signature fits, but the 25 bytes of the IHDR chunk do not.
    if (bytes_.size() + n > limit_) {
      err_ = ErrLimit;
      return false;
    }
    bytes_.append(static_cast<const char*>(p), n);
    return true;
  }

  const Error& err() const { return err_; }
  std::string& bytes() { return bytes_; }

 private:
  const Context& ctx_;
  uint64_t limit_;
  std::string bytes_;
  // Why a write was refused; it stays empty when the encoder failed for a reason of its own.
  Error err_;
};

enum class Format { PNG, JPEG, WebP };

// Divides instead of multiplying, so no product can overflow, and tests h > 0 before dividing. For
// 4000 x 4000 the quotient is 4000 and the image passes; for 5000 x 4000 it is again 4000, less
// than 5000, and it is refused.
bool pixelsWithinLimit(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w <= kMaxPixels / h; }

// Decoded pixels, 8-bit RGBA, rows packed.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  // One pointer per row into rgba, in the form libpng and libjpeg take. A copied Pixels would
  // still point into the buffer of the source.
  std::vector<uint8_t*> rows;

  void allocate(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    // The cast widens the product before it is computed, so it does not wrap at 32 bits.
    rgba.assign(static_cast<size_t>(w) * h * 4, 0);
    rows.resize(h);
    for (uint32_t y = 0; y < h; ++y) rows[y] = rgba.data() + static_cast<size_t>(y) * w * 4;
  }
};

// ---- PNG ----

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Replaces libpng's default handler, which prints warnings to stderr.
void pngWarning(png_structp, png_const_charp) {}

// png_error does not return, so a short read never hands libpng a partly filled buffer. The reason
// stays in imageInput, where verifyImageContext looks it up.
void pngRead(png_structp png, png_bytep out, size_t n) {
  if (!static_cast<imageInput*>(png_get_io_ptr(png))->readExact(out, n)) png_error(png, "read");
}

void pngWrite(png_structp png, png_bytep data, size_t n) {
  if (!static_cast<cappedBuffer*>(png_get_io_ptr(png))->write(data, n)) png_error(png, "write");
}

void pngFlush(png_structp) {}

// png_read_info reads up to the first IDAT chunk, so a file that ends after a valid IHDR already
// fails here.
bool pngReadHeader(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// Asks libpng to turn whatever the file holds into 8-bit RGBA: palettes and low bit depths are
// expanded, 16-bit samples cut to 8, grey spread over three channels, and 255 added where there is
// no alpha. A grey sample of 160 becomes 160, 160, 160, 255.
bool pngToRgba(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Must come after the requests above; from here png_get_rowbytes reports the size of a converted
  // row.
  png_read_update_info(png, info);
  return true;
}

bool pngReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // Reads on to the end of the file, so an image cut after its last pixel is refused too.
  png_read_end(png, nullptr);
  return true;
}

// Only size, format and pixels are given to the encoder, so text and profiles of the source do not
// reach the output.
bool pngEncode(png_structp png, png_infop info, png_uint_32 w, png_uint_32 h, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// Owns the libpng read state. Call header first, then decode with a Pixels allocated to the size
// that header returned.
class PngReader {
 public:
  explicit PngReader(imageInput& in) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (png_) info_ = png_create_info_struct(png_);
    // Covers both failed allocations, since info_ also stays null when png_ is null; header then
    // returns false.
    if (!info_) return;
    // Limits each side by itself; the product of the two is left to pixelsWithinLimit.
    png_set_user_limits(png_, kMaxPixels, kMaxPixels);
    png_set_chunk_malloc_max(png_, kPngChunkMax);
    png_set_chunk_cache_max(png_, kPngChunkCacheMax);
    png_set_read_fn(png_, &in, pngRead);
  }
  ~PngReader() { png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool header(uint32_t* w, uint32_t* h) {
    if (!info_ || !pngReadHeader(png_, info_)) return false;
    *w = png_get_image_width(png_, info_);
    *h = png_get_image_height(png_, info_);
    return true;
  }

  bool decode(Pixels& px) {
    if (!pngToRgba(png_, info_)) return false;
    // libpng writes whole rows without knowing the buffer size, so a row of another length than 4
    // bytes a pixel must stop here.
    if (png_get_rowbytes(png_, info_) != static_cast<size_t>(px.width) * 4) return false;
    return pngReadRows(png_, px.rows.data());
  }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

Error encodePng(const Context& ctx, Pixels& px, int64_t limit, std::string* out) {
  cappedBuffer buf(ctx, limit);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (info) {
    png_set_write_fn(png, &buf, pngWrite, pngFlush);
    ok = pngEncode(png, info, px.width, px.height, px.rows.data());
  }
  png_destroy_write_struct(&png, info ? &info : nullptr);
  // A refused write is reported with the buffer's own error, ErrLimit or the context's. Any other
  // encoder failure, a failed allocation included, becomes ErrDecode.
  if (!ok) return buf.err() ? buf.err() : ErrDecode;
  *out = std::move(buf.bytes());
  return {};
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: jpegErrorExit casts the jpeg_error_mgr pointer back to the whole
  // struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return; jump must have been set by the function now
// calling the library.
void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpegOutputMessage(j_common_ptr) {}

struct JpegSource {
  // Must stay first, for the same kind of cast in jpegFill and jpegSkip.
  jpeg_source_mgr mgr;
  imageInput* in;
};

void jpegInitSource(j_decompress_ptr) {}
void jpegTermSource(j_decompress_ptr) {}

// Points libjpeg straight at the input bytes without a copy. It either supplies data or jumps, so
// the decoder is never suspended.
boolean jpegFill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  std::string_view piece = src->in->nextChunk();
  if (piece.empty()) ERREXIT(cinfo, JERR_INPUT_EOF);  // a cut image is refused, not padded
  src->mgr.next_input_byte = reinterpret_cast<const JOCTET*>(piece.data());
  src->mgr.bytes_in_buffer = piece.size();
  return TRUE;
}

// Skips across pieces. With 10 bytes buffered and n = 25, the 10 are dropped, a new piece is
// loaded and 15 of it are passed over. Running out of data ends in jpegFill's error, not an
// endless loop.
void jpegSkip(j_decompress_ptr cinfo, long n) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  while (n > static_cast<long>(src->mgr.bytes_in_buffer)) {
    n -= static_cast<long>(src->mgr.bytes_in_buffer);
    jpegFill(cinfo);
  }
  if (n > 0) {
    src->mgr.next_input_byte += n;
    src->mgr.bytes_in_buffer -= static_cast<size_t>(n);
  }
}

void jpegProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // Scan 501 aborts the decode. The message code does not matter, since output is silenced and the
  // caller sees only false.
  if (d->input_scan_number > kJpegMaxScans) ERREXIT(cinfo, JERR_NOT_COMPILED);
}

bool jpegReadHeader(j_decompress_ptr cinfo, JpegError* err) {
  if (setjmp(err->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  return true;
}

bool jpegDecode(j_decompress_ptr cinfo, JpegError* err, uint8_t** rows, uint32_t height) {
  if (setjmp(err->jump)) return false;
  jpeg_start_decompress(cinfo);
  // Checked before any row is written: the rows have room for exactly this height at 4 bytes a
  // pixel.
  if (cinfo->output_height != height || cinfo->output_components != 4) return false;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = rows[cinfo->output_scanline];
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// Owns the libjpeg state. cinfo_ points at the other members, so the object must stay where it was
// built and cannot be copied.
class JpegReader {
 public:
  explicit JpegReader(imageInput& in) {
    // Comes first because jpeg_create_decompress already needs an error manager; the two handlers
    // below override the defaults this call fills in.
    cinfo_.err = jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = jpegErrorExit;
    err_.mgr.output_message = jpegOutputMessage;
    jpeg_create_decompress(&cinfo_);
    // The memory manager exists only after jpeg_create_decompress. The largest allowed image needs
    // 16,000,000 x 3 x 2 = 96,000,000 bytes of coefficients, below this cap of 167,772,160.
    cinfo_.mem->max_memory_to_use = kJpegMemoryMax;
    src_.in = &in;
    src_.mgr.init_source = jpegInitSource;
    src_.mgr.fill_input_buffer = jpegFill;
    src_.mgr.skip_input_data = jpegSkip;
    src_.mgr.resync_to_restart = jpeg_resync_to_restart;
    src_.mgr.term_source = jpegTermSource;
    src_.mgr.next_input_byte = nullptr;
    // An empty buffer makes libjpeg call jpegFill for the first byte.
    src_.mgr.bytes_in_buffer = 0;
    cinfo_.src = &src_.mgr;
    progress_.progress_monitor = jpegProgress;
    cinfo_.progress = &progress_;
  }
  ~JpegReader() { jpeg_destroy_decompress(&cinfo_); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  bool header(uint32_t* w, uint32_t* h) {
    if (!jpegReadHeader(&cinfo_, &err_)) return false;
    *w = cinfo_.image_width;
    *h = cinfo_.image_height;
    return true;
  }

  // CMYK and YCCK images are refused: libjpeg has no conversion of them to RGB.
  bool convertible() const {
    // Filled in by jpeg_read_header, so it means something only after header succeeded.
    return cinfo_.jpeg_color_space == JCS_GRAYSCALE || cinfo_.jpeg_color_space == JCS_RGB ||
           cinfo_.jpeg_color_space == JCS_YCbCr;
  }

  bool decode(Pixels& px) {
    // Set after the header, because jpeg_read_header resets it to a default. This libjpeg-turbo
    // format writes 255 as the alpha.
    cinfo_.out_color_space = JCS_EXT_RGBA;
    return jpegDecode(&cinfo_, &err_, px.rows.data(), px.height);
  }

 private:
  jpeg_decompress_struct cinfo_{};
  JpegError err_{};
  JpegSource src_{};
  jpeg_progress_mgr progress_{};
};

// ---- WebP ----

bool webpDecode(imageInput& in, Pixels& px) {
  // The decoder writes directly into px.rgba, which must therefore outlive it and keep its size.
  WebPIDecoder* dec = WebPINewRGB(MODE_RGBA, px.rgba.data(), px.rgba.size(), static_cast<int>(px.width) * 4);
  if (!dec) return false;
  VP8StatusCode status = VP8_STATUS_NOT_ENOUGH_DATA;
  for (;;) {
    std::string_view piece = in.nextChunk();
    if (piece.empty()) break;
    status = WebPIAppend(dec, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    // SUSPENDED asks for more data; OK and errors both end the loop. If the input runs out first,
    // the status is not OK and the image is refused.
    if (status != VP8_STATUS_SUSPENDED) break;
  }
  int lastY = 0, w = 0, h = 0;
  const bool whole = status == VP8_STATUS_OK && WebPIDecGetRGB(dec, &lastY, &w, &h, nullptr) != nullptr &&
                     lastY == h && static_cast<uint32_t>(w) == px.width && static_cast<uint32_t>(h) == px.height;
  WebPIDelete(dec);
  return whole;
}

}  // namespace

dovira::Result<Image> verifyImageContext(const Context& ctx, std::string_view data, int64_t limit) {
  if (data.size() > kMaxImageBytes) return ErrLimit;
  Format format;
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    format = Format::PNG;
  } else if (data.substr(0, 3) == "\xFF\xD8\xFF") {
    format = Format::JPEG;
  } else if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") {
    format = Format::WebP;
  } else {
    return ErrLimit;
  }

  imageInput in(ctx, data);
  uint32_t w = 0, h = 0;
  PngReader* png = nullptr;
  JpegReader* jpeg = nullptr;
  // The optionals build the readers in place, since they cannot be copied or moved, and keep them
  // alive for the decode below.
  std::optional<PngReader> pngHolder;
  std::optional<JpegReader> jpegHolder;
  bool header = false;
  switch (format) {
    case Format::PNG:
      png = &pngHolder.emplace(in);
      header = png->header(&w, &h);
      break;
    case Format::JPEG:
      jpeg = &jpegHolder.emplace(in);
      header = jpeg->header(&w, &h);
      break;
    case Format::WebP: {
      int iw = 0, ih = 0;
      // WebPGetInfo reads data directly, past imageInput, so the context is checked here by hand.
      header = in.live() && WebPGetInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &iw, &ih) != 0;
      w = static_cast<uint32_t>(iw);
      h = static_cast<uint32_t>(ih);
      break;
    }
  }
  // Comes before the header result, because a cancelled read also looks like a bad header and
  // would be reported as ErrLimit.
  if (Error err = in.err()) return err;
  if (!header || !pixelsWithinLimit(w, h)) return ErrLimit;
  if (jpeg && !jpeg->convertible()) return ErrDecode;

  // Taken only after the header checks, so an image refused by them never waits for the slot.
  DV_RETURN_IF_ERROR(acquireSlot(ctx));
  // Declared before px, so it is destroyed after it: the pixel buffer is freed before the next
  // image gets the slot.
  SlotGuard release;
  Pixels px;
  px.allocate(w, h);
  bool decoded = false;
  switch (format) {
    case Format::PNG: decoded = png->decode(px); break;
    case Format::JPEG: decoded = jpeg->decode(px); break;
    case Format::WebP: decoded = webpDecode(in, px); break;
  }
  if (Error err = in.err()) return err;
  if (!decoded) return ErrDecode;

  std::string bytes;
  // The limit counts raw PNG bytes; base64 then adds a third, so 300 bytes become 400 characters.
  DV_RETURN_IF_ERROR(encodePng(ctx, px, limit, &bytes));
  Image img;
  img.MIME = "image/png";
  img.DataBase64 = base64Encode(bytes);
  img.Width = static_cast<int>(w);
  img.Height = static_cast<int>(h);
  return img;
}

namespace test_seam {
// The result is dropped and the destructor releases regardless, which relies on the background
// context never ending the wait.
DecodeSlotHold::DecodeSlotHold() { (void)acquireSlot(Context::background()); }
DecodeSlotHold::~DecodeSlotHold() { releaseSlot(); }
}  // namespace test_seam

}  // namespace dovira::dictsanitize
