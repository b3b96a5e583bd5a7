#pragma once
// Small pictures of every accepted format, made in the test.

#include <string>

namespace corvane::notes_test {

enum class ImageFormat { Png, Jpeg, Gif, Bmp, Webp, Tiff };

// A w×h picture of the format (a gradient, so the pixels are not all alike).
std::string make_image(ImageFormat format, int w, int h);
// The pixels (RGBA) of a PNG, or empty when it does not decode; `w` and `h` receive its size.
std::string decode_png_rgba(const std::string& png, int& w, int& h);

}  // namespace corvane::notes_test
