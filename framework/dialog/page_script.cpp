#include "framework/dialog/dialog.h"

namespace framework::dialog {

std::string_view pageScript() {
  static constexpr std::string_view kScript = R"js((function () {
  'use strict';
  var ipc = window.__ipc;
  if (!ipc) return;
  function text(v) { return v === undefined ? '' : String(v); }
  window.alert = function alert(message) {
    ipc.invoke('plugin:dialog|message', { message: text(message), kind: 'info' }).catch(function () {});
  };
  window.confirm = function confirm(message) {
    return ipc.invoke('plugin:dialog|message', { message: text(message), buttons: 'OkCancel' });
  };
  window.prompt = function prompt() {
    return null;
  };
})();
)js";
  return kScript;
}

}  // namespace framework::dialog
