// Ending a modal dialog from outside its own loop (an end signal while it
// shows), which the toolkit offers no portable way to do.
#pragma once

class wxDialog;

namespace framework {

// Answers dialog with Cancel as if the user had; false where that cannot be
// done and the dialog stays until answered. Main thread only.
bool cancelModal(wxDialog& dialog);

}  // namespace framework
