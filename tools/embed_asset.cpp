// embed-asset INPUT OUTPUT.cpp NAMESPACE NAME [EXPECTED_SIZE]
// Compresses INPUT with Brotli at the highest quality and writes the
// compressed bytes as a C++ array. With EXPECTED_SIZE the input must have
// exactly that many bytes, so a stray edit of the page fails the build.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/emit.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "embed-asset: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    return fail("usage: embed-asset INPUT OUTPUT.cpp NAMESPACE NAME [EXPECTED_SIZE]");
  }
  auto input = tools::readFile(argv[1]);
  if (!input) return fail(input.error());

  if (argc == 6) {
    std::string_view text = argv[5];
    std::size_t expected = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
    if (ec != std::errc{} || end != text.data() + text.size()) {
      return fail("bad expected size: " + std::string(text));
    }
    if (input->size() != expected) {
      return fail(std::string(argv[1]) + " has " + std::to_string(input->size()) +
                  " bytes, expected " + std::to_string(expected));
    }
  }

  const auto* in = reinterpret_cast<const std::uint8_t*>(input->data());
  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(input->size()));
  std::size_t packedSize = packed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             input->size(), in, &packedSize, packed.data())) {
    return fail("Brotli compression failed");
  }
  packed.resize(packedSize);

  // Decode once more: what goes into the executable must give back the input.
  std::string back(input->size(), '\0');
  std::size_t backSize = back.size();
  if (BrotliDecoderDecompress(packed.size(), packed.data(), &backSize,
                              reinterpret_cast<std::uint8_t*>(back.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      backSize != input->size() || back != *input) {
    return fail("Brotli round trip does not reproduce the input");
  }

  auto written = tools::writeArray(argv[2], argv[3], argv[4], packed);
  if (!written) return fail(written.error());
  return 0;
}
