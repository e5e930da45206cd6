#include "framework/modal.h"

#include <wx/dialog.h>

#include <gtk/gtk.h>

namespace framework {

bool answerCancel(wxDialog& dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog.GetHandle()), GTK_RESPONSE_CANCEL);
  return true;
}

}  // namespace framework
