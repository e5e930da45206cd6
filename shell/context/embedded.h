// Byte arrays that the build generates from dist/ and shell/icons/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::embedded {

extern const std::uint8_t indexHtml[];  // Brotli of dist/index.html
extern const std::size_t indexHtml_size;

extern const std::uint8_t defaultIcon[];  // RGBA, rows top to bottom
extern const std::size_t defaultIcon_size;
extern const std::uint32_t defaultIcon_width;
extern const std::uint32_t defaultIcon_height;

}  // namespace quorvane::embedded
