// The framework's own name. What pages and the web engine see of the
// framework itself is spelled from it: the asset scheme, the bridge's script
// world and its message handler. Products built on the framework never
// appear here.
#pragma once

#include <string_view>

#define WEFT_NAME "weft"

namespace framework {

inline constexpr std::string_view kFrameworkName = WEFT_NAME;

}  // namespace framework
