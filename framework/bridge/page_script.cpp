/*
 * Builds the JavaScript that connects a page to the native bridge. The page's script turns
 * invoke() into a call event on the shared channel; the bridge's script, in its own world,
 * prefixes the text with its nonce and posts it to the message handler. Answers and events come
 * back through that script's __reply and __event, cross the channel as JSON text, and settle a
 * pending Promise or run a callback. The challenge from bindScript() must reach the bridge's
 * script before any call is posted.
 */
#include "framework/bridge/page_script.h"

#include "framework/bridge/bridge.h"

namespace framework::bridge {

namespace {

// The scripts name the message handler, and the DOM events between the two
// worlds after it, as @IPC@.
std::string named(std::string_view script) {
  std::string out(script);
  constexpr std::string_view kToken = "@IPC@";
  // The search resumes behind the inserted name, so the name itself is never scanned again.
  for (auto at = out.find(kToken); at != std::string::npos; at = out.find(kToken, at + kMessageHandler.size()))
    out.replace(at, kToken.size(), kMessageHandler);
  return out;
}

}  // namespace

// Both worlds see the same DOM; DOM events with JSON text are all that
// crosses between them, on a channel: an element outside the document that
// both scripts hold. Unlike the document and the window, it keeps its
// listeners through document.open(). Whichever script runs first leaves it in
// the document and the other takes it out, before any script of the page runs.
constexpr std::string_view kChannel = R"js(
  function channelOf(doc) {
    var left = doc.getElementsByTagName('@IPC@')[0];
    if (left) {
      left.parentNode.removeChild(left);
      return left;
    }
    var made = doc.createElement('@IPC@');
    (doc.documentElement || doc).appendChild(made);
    return made;
  }
)js";

// The page's half. It does nothing outside the top frame or when __ipc already exists. invoke()
// stores the Promise's functions before it dispatches the event, because dispatch is synchronous
// and the bridge's script may refuse the call before dispatch returns. Arguments that cannot be
// serialized, or a text that is too large, reject without leaving a pending entry. A failed answer
// whose id matches no pending call goes to the console.
std::string_view ipcScript() {
  // Built once and kept for the life of the process, which keeps the returned view valid. CAP must
  // equal kMaxMessageBytes. tooLarge() counts bytes only when the length leaves doubt: a UTF-16
  // unit takes one to three bytes in UTF-8, so 349525 units, at most 1048575 bytes, pass at once,
  // and more than 1048576 units fail at once. A surrogate pair counts as four bytes and skips two
  // units.
  static const std::string script = named(std::string(R"js((function () {
  'use strict';
  if (window.top !== window || Object.getOwnPropertyDescriptor(window, '__ipc')) return;
  var CAP = 1048576;
  // Taken now, before the page's own scripts could replace these.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var isArray = Array.isArray;
  var Custom = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var doc = document;)js") + std::string(kChannel) + R"js(
  var channel = channelOf(doc);
  var pending = new Map();
  var callbacks = new Map();
  var nextId = 1;
  function tooLarge(text) {
    if (text.length > CAP) return true;
    if (text.length * 3 <= CAP) return false;
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c < 0xdc00) { n += 4; i++; }
      else n += 3;
    }
    return n > CAP;
  }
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
      if (tooLarge(text)) {
        reject('invalid command message: larger than ' + CAP + ' bytes');
        return;
      }
      pending.set(id, { cmd: String(cmd), resolve: resolve, reject: reject, left: false });
      dispatch.call(channel, new Custom('@IPC@:call', { detail: text }));
    });
  }
  function read(e) {
    if (typeof e.detail !== 'string') return null;
    try {
      var m = parse(e.detail);
      return isArray(m) ? m : null;
    } catch (x) {
      return null;
    }
  }
  listen.call(channel, '@IPC@:reply', function (e) {
    var m = read(e);
    if (!m) return;
    var call = pending.get(m[0]);
    if (!call) {
      if (!m[1]) console.error('command bridge: ' + m[2]);
      return;
    }
    pending.delete(m[0]);
    (m[1] ? call.resolve : call.reject)(m[2]);
  });
  listen.call(channel, '@IPC@:event', function (e) {
    var m = read(e);
    var fn = m && callbacks.get(m[0]);
    if (fn) fn(m[1]);
  });
  // The page left for another and may come back from the back/forward cache;
  // what it waited for then gets no answer once it is back.
  listen.call(channel, '@IPC@:left', function () {
    pending.forEach(function (call) { call.left = true; });
  });
  listen.call(channel, '@IPC@:back', function () {
    pending.forEach(function (call, id) {
      if (!call.left) return;
      pending.delete(id);
      call.reject('Command ' + call.cmd + ' ended without an answer: its page was left');
    });
  });
  function callback(fn) {
    var id = nextId++;
    callbacks.set(id, fn);
    return id;
  }
  function uncallback(id) {
    callbacks.delete(id);
  }
  Object.defineProperty(window, '__ipc', {
    value: Object.freeze({ invoke: invoke, callback: callback, uncallback: uncallback }),
    enumerable: false, writable: false, configurable: false
  });
})();
)js");
  return script;
}

// The isolated half, made for one set of URL prefixes. It compares them once, when it runs, with
// the start of the document's URL. If none fits or the handler is missing, it still listens and
// refuses each call, so the page's Promises are rejected instead of hanging, but it defines no
// __ipc and posts nothing.
std::string bridgeScript(const std::optional<std::vector<std::string>>& prefixes) {
  // No value becomes null, which lets any URL through, while an empty list matches none. The two
  // must stay distinct.
  Json list = prefixes ? Json(*prefixes) : Json(nullptr);
  // The list is inserted between two separately named pieces, so prefix text is never searched for
  // the token. The nonce is 16 bytes padded to two digits each, the 32 lower-case digits
  // DocumentGate expects, and 'h' and 'c' must equal kHello and kCall. bind() posts the hello
  // before the waiting calls, since admit() drops calls whose nonce is not yet announced. Leaving
  // clears bound, so later calls wait for the next challenge. watch() may run repeatedly because
  // adding the same listener twice has no effect.
  return named(R"js((function () {
  'use strict';
  // Injected again after document.open(): the first run still serves.
  if (Object.getOwnPropertyDescriptor(window, '@IPC@')) return;
  Object.defineProperty(window, '@IPC@', { value: true, enumerable: false, writable: false, configurable: false });
  var PREFIXES = )js") + scriptJson(list) + named(std::string(R"js(;
  var CAP = 1048576;
  var doc = document;)js") + std::string(kChannel) + R"js(
  var channel = channelOf(doc);
  var url = String(doc.URL);
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.@IPC@;
  var open = !!port && (PREFIXES === null || PREFIXES.some(function (p) { return url.lastIndexOf(p, 0) === 0; }));
  var nonce = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(16)), function (b) {
    return (b < 16 ? '0' : '') + b.toString(16);
  }).join('');
  // Calls wait here until the window has bound the nonce to the commit the
  // document is in: before its first challenge, and from leaving until back.
  var bound = false;
  var answered = null;
  var waiting = [];
  function toPage(type, detail) {
    channel.dispatchEvent(new CustomEvent(type, { detail: detail }));
  }
  function reply(id, ok, payload) {
    toPage('@IPC@:reply', JSON.stringify([id, ok, payload]));
  }
  function event(handler, ev) {
    toPage('@IPC@:event', JSON.stringify([handler, ev]));
  }
  function tooLarge(text) {
    if (text.length > CAP) return true;
    if (text.length * 3 <= CAP) return false;
    return new TextEncoder().encode(text).length > CAP;
  }
  channel.addEventListener('@IPC@:call', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    if (tooLarge(text)) {
      reply(null, false, 'invalid command message: larger than ' + CAP + ' bytes');
      return;
    }
    if (!open) {
      var m = null;
      try { m = JSON.parse(text); } catch (x) {}
      var id = m && typeof m.id === 'number' ? m.id : null;
      reply(id, false, m && typeof m.cmd === 'string' ? 'Command ' + m.cmd + ' not allowed by ACL'
                                                     : 'invalid command message: not a command');
      return;
    }
    if (bound) port.postMessage(nonce + 'c' + text);
    else waiting.push(text);
  });
  if (!open) return;
  // The window's challenge at each commit of this document, the first and
  // every return from the back/forward cache: answered once with the nonce.
  function bind(challenge) {
    if (typeof challenge !== 'string' || challenge === answered) return;
    port.postMessage(nonce + 'h' + challenge);
    answered = challenge;
    bound = true;
    var calls = waiting;
    waiting = [];
    calls.forEach(function (text) { port.postMessage(nonce + 'c' + text); });
  }
  function leave(e) {
    bound = false;
    if (e.persisted) toPage('@IPC@:left', '');
  }
  function back(e) {
    if (e.persisted) toPage('@IPC@:back', '');
  }
  function watch() {
    window.addEventListener('pagehide', leave);
    window.addEventListener('pageshow', back);
  }
  watch();
  // document.open() erases the window's listeners as it empties the
  // document, which this sees.
  new MutationObserver(watch).observe(doc, { childList: true });
  Object.defineProperty(window, '__ipc', {
    value: Object.freeze({ document: nonce, __bind: bind, __reply: reply, __event: event }),
    enumerable: false, writable: false, configurable: false
  });
  // A challenge that came before this script ran.
  if (typeof window.__ipcChallenge === 'string') bind(window.__ipcChallenge);
})();
)js");
}

// Works in either order: if the bridge's script has run, its __bind gets the challenge; otherwise
// the challenge is stored for that script to pick up at its end. Evaluate it in the bridge's own
// world, as the page's __ipc has no __bind.
std::string bindScript(std::string_view challenge) {
  return "(function(c){var i=window.__ipc;if(i&&i.__bind)i.__bind(c);else window.__ipcChallenge=c;})(" +
         scriptJson(std::string(challenge)) + ");";
}

}  // namespace framework::bridge
