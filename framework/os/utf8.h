// UTF-8 checks for bytes that come from outside: the environment, the file
// system, signature files.
#pragma once

#include <string>
#include <string_view>

namespace framework::os {

bool validUtf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string lossyUtf8(std::string_view bytes);

}  // namespace framework::os
