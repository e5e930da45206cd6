// Scripts added to every page at document start, before the page's own.
#pragma once

#include <string_view>

namespace framework::bridge {

// The script message handler the window registers (wxWebView's
// AddScriptMessageHandler name); pages post to
// window.webkit.messageHandlers.__quorvane_ipc.
inline constexpr std::string_view kMessageHandler = "__quorvane_ipc";

// Defines window.__ipc (non-enumerable, read-only, frozen):
//   invoke(key, args) -> Promise, posting {"id","cmd","args"} as JSON text;
//   callback(fn) -> id and uncallback(id), for event listeners;
//   __reply(id, ok, payload) and __event(handler, event), which the scripts
//   from answerScript() and EventHub call.
// A refused or failed call rejects with the error text.
std::string_view ipcScript();

// The native-dialog facility's script (after ipcScript()): window.alert
// sends plugin:dialog|message and returns at once; window.confirm sends it
// with buttons "OkCancel" and returns its Promise, so it rejects when the
// call is refused. plugin:dialog|message takes {message, title?, kind?:
// "info"|"warning"|"error", buttons?: "Ok"|"OkCancel"} and answers true
// when the user chose OK.
std::string_view dialogScript();

}  // namespace framework::bridge
