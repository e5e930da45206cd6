// The web engine on macOS, where WKWebView keeps its own folders.
// platform gap: this file is not built here (macOS only).
#include "framework/engine.h"

namespace framework::engine {

// platform gap: on macOS the engine's folders are left as WKWebView makes
// them, and downloads pages start are not offered for saving.
std::expected<void, std::string> prepare() { return {}; }

void dropUnfinished() {}

}  // namespace framework::engine
