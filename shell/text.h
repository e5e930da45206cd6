// UTF-8 checks for values that come from the environment or the file system.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

bool validUtf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string lossyUtf8(std::string_view bytes);

}  // namespace quorvane
