/*
 * Converts image bytes of several formats to PNG in memory. The first bytes choose the decoder,
 * the header gives the size, and only a picture within the pixel limit is decoded; each decoder
 * delivers tightly packed 8-bit RGB or RGBA rows in one malloc'd buffer, which libpng then
 * compresses. Input that is already PNG takes the same path up to decoding and is then returned
 * unchanged. Calls share no picture data, which lets encode_pictures run them side by side.
 */
#include "services/notes/docx_picture.hpp"

#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
// Limits one side to 16,777,216 pixels inside stb_image and must be defined before its include;
// the area is limited separately in checked().
#define STBI_MAX_DIMENSIONS (1 << 24)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace corvane::notes {

namespace {

enum class Format { Png, Jpeg, Gif, Bmp, Webp, Tiff };

// Judges by content alone, never by a name or a declared type. `substr` clamps to the length, so
// short or empty input just fails to match and ends in the exception.
Format sniff(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  if (starts("BM")) return Format::Bmp;
  // RIFF also wraps sound and video, so the type at bytes 8 to 11 has to be WEBP as well.
  if (starts("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return Format::Webp;
  // The explicit length of 4 is needed because the marks contain a zero byte: measured as a C
  // string, "MM\0*" would shrink to "MM".
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::Tiff;
  throw PictureError("unsupported image format");
}

// ---- TIFF from memory

struct MemoryFile {
  // A view only: the bytes, and this object too, must outlive the TIFF handle that reads through
  // them.
  std::string_view data;
  toff_t pos = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  // A position at or past the end reads nothing, which also keeps the subtraction below from
  // wrapping. Near the end the read is cut short: with 10 bytes, position 8 and a request for 4,
  // it returns 2.
  if (f->pos >= f->data.size()) return 0;
  auto n = std::min<toff_t>(static_cast<toff_t>(size), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
  return -1;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->data.size();
  // Not clamped to the data, since tiff_read copes with a position past the end. A negative offset
  // arrives as a huge unsigned value, and the sum wraps to the right place.
  f->pos = base + off;
  return f->pos;
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t h) {
  return static_cast<MemoryFile*>(h)->data.size();
}
// 0 tells libtiff that there is no mapping, so it goes through tiff_read.
int tiff_map(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

std::unique_ptr<TIFF, TiffCloser> open_tiff(MemoryFile& file) {
  static std::once_flag quiet;
  // The handlers belong to the whole process, so they are silenced once, under a flag that holds
  // when several pictures are opened in parallel.
  std::call_once(quiet, [] {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
  });
  // "r" reads and "m" turns memory mapping off. `file` must outlive the returned handle; both
  // callers declare it first, so it is destroyed last.
  TIFF* t = TIFFClientOpen("picture", "rm", &file, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                           tiff_map, tiff_unmap);
  if (!t) throw PictureError("cannot read the TIFF picture");
  return std::unique_ptr<TIFF, TiffCloser>(t);
}

// Multiplies in 64 bits, where two 32-bit sides cannot overflow. 10000 x 10000 is exactly the
// limit and passes; 10001 x 10000 is refused.
PictureSize checked(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) throw PictureError("the picture has no pixels");
  if (w * h > kMaxPicturePixels) throw PictureError("the picture is larger than 100 megapixels");
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// ---- decoded pixels

struct Pixels {
  PictureSize size;
  int channels = 4;  // 3 (RGB) or 4 (RGBA)
  // Released with free(), so only malloc'd memory may go in; stb_image's default allocator meets
  // this.
  std::unique_ptr<unsigned char, void (*)(void*)> data{nullptr, ::free};
};

// `size` must come from probe_picture on the same bytes: it has passed the pixel limit, and the
// TIFF branch sizes its buffers by it.
Pixels decode(std::string_view bytes, Format format, PictureSize size) {
  Pixels px;
  px.size = size;
  switch (format) {
    case Format::Webp: {
      px.channels = 4;
      int w = 0, h = 0;
      uint8_t* out = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
      if (!out) throw PictureError("cannot decode the WebP picture");
      // WebP's buffer is freed with WebPFree; copy it into a malloc'd one to keep one owner type.
      std::size_t n = static_cast<std::size_t>(w) * h * 4;
      auto* copy = static_cast<unsigned char*>(std::malloc(n));
      if (!copy) {
        WebPFree(out);
        throw PictureError("out of memory");
      }
      std::memcpy(copy, out, n);
      WebPFree(out);
      px.data.reset(copy);
      return px;
    }
    case Format::Tiff: {
      MemoryFile file{bytes};
      auto tiff = open_tiff(file);
      std::size_t n = static_cast<std::size_t>(size.width) * size.height;
      // `raster` has no owner object, so each way out below has to free it by hand.
      auto* raster = static_cast<uint32_t*>(_TIFFmalloc(static_cast<tmsize_t>(n * sizeof(uint32_t))));
      if (!raster) throw PictureError("out of memory");
      // The top-left orientation matters, as libtiff otherwise puts the bottom row first and the
      // picture would stand on its head.
      if (!TIFFReadRGBAImageOriented(tiff.get(), size.width, size.height, raster, ORIENTATION_TOPLEFT, 0)) {
        _TIFFfree(raster);
        throw PictureError("cannot decode the TIFF picture");
      }
      auto* rgba = static_cast<unsigned char*>(std::malloc(n * 4));
      if (!rgba) {
        _TIFFfree(raster);
        throw PictureError("out of memory");
      }
      for (std::size_t i = 0; i < n; ++i) {
        // One packed 32-bit value per pixel; the macros pick the channels whatever the machine's
        // byte order.
        uint32_t p = raster[i];
        rgba[i * 4] = TIFFGetR(p);
        rgba[i * 4 + 1] = TIFFGetG(p);
        rgba[i * 4 + 2] = TIFFGetB(p);
        rgba[i * 4 + 3] = TIFFGetA(p);
      }
      _TIFFfree(raster);
      px.channels = 4;
      px.data.reset(rgba);
      return px;
    }
    default: {
      int w = 0, h = 0, comp = 0;
      auto* in = reinterpret_cast<const stbi_uc*>(bytes.data());
      // The cast fits because probe_picture has already refused anything above INT32_MAX bytes.
      int len = static_cast<int>(bytes.size());
      stbi_info_from_memory(in, len, &w, &h, &comp);
      // stb_image counts 1 for grey, 2 for grey with alpha, 3 for RGB and 4 for RGBA: 2 and 4 keep
      // their alpha as RGBA, the others become RGB.
      px.channels = comp == 2 || comp == 4 ? 4 : 3;
      stbi_uc* out = stbi_load_from_memory(in, len, &w, &h, &comp, px.channels);
      if (!out) throw PictureError(std::string("cannot decode the picture: ") + stbi_failure_reason());
      px.data.reset(out);
      return px;
    }
  }
}

void png_append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Memory has nothing to flush, but with a null pointer libpng would use its own flush, which takes
// the string for a FILE.
void png_flush(png_structp) {}

// Returns false when libpng failed (no C++ object lives across the setjmp).
bool encode_png_into(std::string& out, const Pixels& px, std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 at first; when a later libpng call fails, control jumps back here with
  // another value, and the structures are freed.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, &out, png_append, png_flush);
  // Favors speed over size: the lowest compressing level, and one fixed filter, which stores
  // differences from the pixel to the left, instead of a choice for each row.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  // The color type must match `channels`, because libpng derives from it how many bytes it reads
  // from each row.
  png_set_IHDR(png, info, px.size.width, px.size.height, 8,
               px.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

PictureSize probe_picture(std::string_view bytes) {
  Format format = sniff(bytes);
  switch (format) {
    case Format::Webp: {
      int w = 0, h = 0;
      if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h))
        throw PictureError("cannot read the WebP picture");
      return checked(w, h);
    }
    case Format::Tiff: {
      MemoryFile file{bytes};
      auto tiff = open_tiff(file);
      // A tag that is absent leaves its 0 in place, and checked() then refuses the picture.
      uint32_t w = 0, h = 0;
      TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &h);
      return checked(w, h);
    }
    default: {
      if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw PictureError("the picture is too large");
      int w = 0, h = 0, comp = 0;
      if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                 static_cast<int>(bytes.size()), &w, &h, &comp))
        throw PictureError(std::string("cannot read the picture: ") + stbi_failure_reason());
      return checked(w, h);
    }
  }
}

std::string picture_to_png(std::string_view bytes) {
  // Probing comes first so that an oversized picture is turned away before its pixels are
  // allocated.
  PictureSize size = probe_picture(bytes);
  Format format = sniff(bytes);
  Pixels px = decode(bytes, format, size);
  if (format == Format::Png) return std::string(bytes);  // decoded once to prove it whole; stored as it is
  std::vector<png_bytep> rows(size.height);
  std::size_t stride = static_cast<std::size_t>(size.width) * px.channels;
  // The row pointers lead into `px`, which must stay alive until encoding ends. An RGB row 5
  // pixels wide takes 15 bytes, so row 2 starts at byte 30.
  for (std::uint32_t y = 0; y < size.height; ++y) rows[y] = px.data.get() + y * stride;
  std::string out;
  out.reserve(static_cast<std::size_t>(size.width) * size.height);
  if (!encode_png_into(out, px, rows)) throw PictureError("cannot encode the picture as PNG");
  return out;
}

}  // namespace corvane::notes
