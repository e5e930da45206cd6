#include "bridge/page_script.h"

namespace framework::bridge {

std::string_view ipcScript() {
  static constexpr std::string_view script = R"js((function () {
  'use strict';
  if (Object.getOwnPropertyDescriptor(window, '__ipc')) return;
  var NAME = '__quorvane_ipc';
  // Taken now, before the page's own scripts could replace these.
  var stringify = JSON.stringify;
  var pending = new Map();
  var callbacks = new Map();
  var nextId = 1;
  function channel() {
    var handlers = window.webkit && window.webkit.messageHandlers;
    return (handlers && handlers[NAME]) || window[NAME] || null;
  }
  var port = channel();
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      var p = port || (port = channel());
      if (!p) {
        reject('command bridge unavailable');
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        p.postMessage(text);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  function reply(id, ok, payload) {
    var call = pending.get(id);
    if (!call) {
      if (!ok) console.error('command bridge: ' + payload);
      return;
    }
    pending.delete(id);
    (ok ? call.resolve : call.reject)(payload);
  }
  function callback(fn) {
    var id = nextId++;
    callbacks.set(id, fn);
    return id;
  }
  function uncallback(id) {
    callbacks.delete(id);
  }
  function event(handler, ev) {
    var fn = callbacks.get(handler);
    if (fn) fn(ev);
  }
  Object.defineProperty(window, '__ipc', {
    value: Object.freeze({ invoke: invoke, callback: callback, uncallback: uncallback,
                           __reply: reply, __event: event }),
    enumerable: false, writable: false, configurable: false
  });
})();
)js";
  return script;
}

std::string_view dialogScript() {
  static constexpr std::string_view script = R"js((function () {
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
})();
)js";
  return script;
}

}  // namespace framework::bridge
