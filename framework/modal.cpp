#include "framework/modal.h"

#include <wx/app.h>
#include <wx/dialog.h>

#include <utility>
#include <vector>

namespace framework {

namespace {

// Main thread only.
std::vector<wxDialog*> open;  // innermost last
bool ending = false;
std::function<void()> afterEnding;

}  // namespace

int showModal(wxDialog& dialog) {
  // Nothing new comes up once the app is on its way out.
  if (ending) return wxID_CANCEL;
  open.push_back(&dialog);
  const int answer = dialog.ShowModal();
  open.pop_back();
  if (ending && afterEnding) {
    if (!open.empty())
      answerCancel(*open.back());
    else
      wxTheApp->CallAfter(std::exchange(afterEnding, nullptr));
  }
  return answer;
}

bool cancelModals(std::function<void()> then) {
  if (open.empty()) return false;
  if (ending) return true;
  if (!answerCancel(*open.back())) return false;
  ending = true;
  afterEnding = std::move(then);
  return true;
}

}  // namespace framework
