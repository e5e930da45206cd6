// embed-icon INPUT.png OUTPUT.cpp NAMESPACE NAME WIDTH HEIGHT
// Decodes a PNG into 8-bit RGBA (not premultiplied, rows top to bottom) and
// writes the pixels as a C++ array, plus NAME_width and NAME_height.
#include <png.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/emit.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "embed-icon: %s\n", message.c_str());
  return 1;
}

bool number(std::string_view text, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return fail("usage: embed-icon INPUT.png OUTPUT.cpp NAMESPACE NAME WIDTH HEIGHT");
  std::uint32_t width = 0, height = 0;
  if (!number(argv[5], width) || !number(argv[6], height)) return fail("bad width or height");

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, argv[1])) {
    return fail(std::string(argv[1]) + ": " + image.message);
  }
  if (image.width != width || image.height != height) {
    png_image_free(&image);
    return fail(std::string(argv[1]) + " is " + std::to_string(image.width) + "x" +
                std::to_string(image.height) + ", expected " + argv[5] + "x" + argv[6]);
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // Row stride 0: packed rows, top to bottom.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    return fail(std::string(argv[1]) + ": " + image.message);
  }

  std::string dims = "extern const std::uint32_t " + std::string(argv[4]) + "_width = " +
                     argv[5] + ";\nextern const std::uint32_t " + argv[4] + "_height = " +
                     argv[6] + ";\n";
  auto written = tools::writeArray(argv[2], argv[3], argv[4], pixels, dims);
  if (!written) return fail(written.error());
  return 0;
}
