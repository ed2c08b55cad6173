/*
 * Turns PNG or JPEG bytes into an RGBA raster, and a raster into JPEG bytes. DecodePicture picks
 * the codec by the leading bytes, and both decoders hold the header's size against kMaxSide before
 * they allocate pixels. libjpeg's errors arrive as a jump, so its calls sit in two Into functions
 * that answer a bool and a message, while their callers own the strings and rasters and build the
 * Result. Codec state lives on the stack of one call, so calls share nothing.
 */
#include "strips/image.h"

// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include <fmt/format.h>

namespace kesh::strips {

namespace {

constexpr unsigned char kPNGMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

Error TooLarge(uint64_t w, uint64_t h) {
  return Error(Code::kInvalidArgument,
               fmt::format("the picture is {} × {} pixels, larger than {} a side", w, h, kMaxSide));
}

// Pixels as pictures are drawn: colour scaled by alpha.
void Premultiply(Raster& img) {
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    const unsigned a = img.pix[i + 3];
    if (a == 255) continue;
    // Adding 127 rounds to the nearest: 150 at alpha 200 gives 30127 / 255 = 118, where plain
    // division gives 117. Alpha 0 turns any colour to black.
    for (int c = 0; c < 3; ++c) img.pix[i + c] = static_cast<uint8_t>((img.pix[i + c] * a + 127) / 255);
  }
}

Result<Raster> DecodePNG(std::string_view bytes) {
  // libpng stops reading once the rows are in, so a file cut after its
  // pixel data would pass: a whole PNG ends with its IEND chunk.
  static constexpr std::string_view kEnd("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  // The explicit length 12 matters: the chunk starts with zero bytes, and a view built without it
  // would be empty and found in any input.
  if (bytes.find(kEnd) == std::string_view::npos) return Fail(Code::kCorruption, "png: the file is cut short");
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    std::string why = png.message;
    png_image_free(&png);
    return Fail(Code::kCorruption, "png: " + why);
  }
  // Checked before the Raster is built, which bounds its buffer at 8192 × 8192 × 4 = 268435456
  // bytes.
  if (png.width > static_cast<png_uint_32>(kMaxSide) || png.height > static_cast<png_uint_32>(kMaxSide) ||
      png.width == 0 || png.height == 0) {
    const Error e = TooLarge(png.width, png.height);
    png_image_free(&png);
    return Fail(e);
  }
  // Set between the two read calls, this makes libpng convert palette, grey or 16-bit pictures to
  // 8-bit RGBA. The row stride of 0 below means tightly packed rows, which is Raster's layout.
  png.format = PNG_FORMAT_RGBA;
  Raster img(static_cast<int>(png.width), static_cast<int>(png.height));
  if (png_image_finish_read(&png, nullptr, img.pix.data(), 0, nullptr) == 0) {
    std::string why = png.message;
    png_image_free(&png);
    return Fail(Code::kCorruption, "png: " + why);
  }
  png_image_free(&png);
  // libpng hands out colour not scaled by alpha. DecodeJPEG has no such step because its pixels
  // are all opaque.
  Premultiply(img);
  return img;
}

// libjpeg's default handler exits the process: this one jumps back to the
// call with the message, and treats a warning (a cut or damaged file that
// the library would fill with grey) as a failure too.
struct JpegErr {
  // Must stay the first member: JpegFail casts the library's pointer to it back to the whole
  // JpegErr.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegFail(j_common_ptr c) {
  JpegErr* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->message);
  // Valid only while the function that called setjmp is still running, as it owns both the jump
  // buffer and the message.
  std::longjmp(e->jump, 1);
}

void JpegMessage(j_common_ptr c, int level) {
  // Warnings come with level -1; trace messages, 0 and up, are dropped here unprinted.
  if (level < 0) JpegFail(c);
}

// Kept apart from any C++ object with a destructor: the jump back lands
// here and must not skip one.
bool DecodeJPEGInto(const unsigned char* data, size_t size, Raster* out, char* why, bool* too_large) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegMessage;
  err.message[0] = 0;
  // Set before the decompressor is created, since creating it can fail too. The message is copied
  // to why because err ends with this call; why must hold JMSG_LENGTH_MAX bytes.
  if (setjmp(err.jump)) {
    std::snprintf(why, JMSG_LENGTH_MAX, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width > static_cast<JDIMENSION>(kMaxSide) ||
      cinfo.image_height > static_cast<JDIMENSION>(kMaxSide) || cinfo.image_width == 0 || cinfo.image_height == 0) {
    *too_large = true;
    // Here the size only serves the caller's error text; pix stays empty.
    out->width = static_cast<int>(cinfo.image_width);
    out->height = static_cast<int>(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Has to follow jpeg_read_header, which sets the default, and precede the start. This
  // libjpeg-turbo format fills the fourth byte with 255.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  // The caller's raster outlives any jump back, so growing it here is safe.
  out->pix.resize(static_cast<size_t>(out->width) * static_cast<size_t>(out->height) * 4);
  // The library advances output_scanline with each row read. In a picture 80 wide, row 5 starts at
  // byte 5 × 80 × 4 = 1600.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pix.data() + static_cast<size_t>(cinfo.output_scanline) * static_cast<size_t>(out->width) * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // Reads on to the end marker, so a file that lacks only that marker raises its warning here at
  // the latest and fails, though its rows are in.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

Result<Raster> DecodeJPEG(std::string_view bytes) {
  Raster img;
  char why[JMSG_LENGTH_MAX] = {0};
  bool too_large = false;
  if (!DecodeJPEGInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &img, why, &too_large)) {
    if (too_large) return Fail(TooLarge(static_cast<uint64_t>(img.width), static_cast<uint64_t>(img.height)));
    return Fail(Code::kCorruption, std::string("jpeg: ") + why);
  }
  return img;
}

bool EncodeJPEGInto(const Raster& img, int quality, unsigned char** buf, unsigned long* size, char* why) {
  jpeg_compress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.message[0] = 0;
  if (setjmp(err.jump)) {
    std::snprintf(why, JMSG_LENGTH_MAX, "%s", err.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // Picks the file's colour space from in_color_space, so the input fields must be set first. The
  // fourth byte of each pixel is skipped, which leaves premultiplied transparent pixels black.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(img.pix.data()) +
                   static_cast<size_t>(cinfo.next_scanline) * static_cast<size_t>(img.width) * 4;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the last bytes and stores the final buffer and size through buf and size; neither is
  // usable before this.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<Raster> DecodePicture(std::string_view bytes) {
  if (bytes.size() >= sizeof kPNGMagic && std::memcmp(bytes.data(), kPNGMagic, sizeof kPNGMagic) == 0) {
    return DecodePNG(bytes);
  }
  // The casts matter where char is signed: a 0xFF byte would otherwise compare as -1 and never
  // match.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return DecodeJPEG(bytes);
  }
  return Fail(Code::kInvalidArgument, "image: unknown format");
}

Result<std::string> EncodeJPEG(const Raster& img, int quality) {
  // The row pointers in EncodeJPEGInto rely on this exact size: 300 × 170 needs 204000 bytes. The
  // signs are tested first, so no negative side reaches the casts.
  if (img.width <= 0 || img.height <= 0 || img.pix.size() != static_cast<size_t>(img.width) *
                                                                 static_cast<size_t>(img.height) * 4) {
    return Fail(Code::kInvalidArgument, fmt::format("jpeg: an empty or malformed {} × {} image", img.width,
                                                    img.height));
  }
  // Null asks jpeg_mem_dest to allocate with malloc, hence free and not delete below.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  char why[JMSG_LENGTH_MAX] = {0};
  const bool ok = EncodeJPEGInto(img, quality, &buf, &size, why);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!ok) return Fail(Code::kInternal, std::string("jpeg: ") + why);
  return out;
}

}  // namespace kesh::strips
