// platform gap: this file is not built here (macOS only).
#include "framework/modal.h"

namespace framework {

// platform gap: on macOS an open native alert or panel is not answered from
// outside (it would take -[NSApplication abortModal]); it stays until the
// user answers it.
bool answerCancel(wxDialog&) { return false; }

}  // namespace framework
