// Modal dialogs that ending the app must get past: each runs a loop of its
// own, which an exit request does not end.
#pragma once

#include <functional>

class wxDialog;

namespace framework {

// Shows dialog modally and returns its answer. Once cancelModals has been
// called it is not shown and answers wxID_CANCEL. Main thread only.
int showModal(wxDialog& dialog);

// Answers every dialog open through showModal with Cancel, innermost first,
// each once the one inside it has returned, and then queues then for the
// main loop; true when it has taken that on (or already had). False when
// none is open, or where a dialog cannot be answered from outside. Main
// thread only.
bool cancelModals(std::function<void()> then);

// Platform half (modal_<platform>.cpp): answers dialog with Cancel as if
// the user had; false where that cannot be done.
bool answerCancel(wxDialog& dialog);

}  // namespace framework
