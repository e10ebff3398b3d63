#include "platform/webkitgtk/bridge_script.h"

// The script every page gets first defines `__VELMAR__` (invoke and listen)
// over WebKit's message handler.

namespace velmar::platform::webkitgtk {

// Commands travel as one JSON text {cmd, args}; answers come back as the
// result's JSON text (parsed here, so records keep their field order) or as
// the error text, with which the promise is rejected. A large result comes
// as {held: id}, the value made by the shell's extension in this process and
// taken from it once; or, without the extension, as {answer: address}, read
// from there once: the whole JSON text, or the text of the field `key` of the
// JSON object `fields`. The extension's taker is kept here and removed from
// the window before the page's own scripts run.
std::string_view page_bridge_script() {
  return R"JS((function () {
  var takeHeld = window.__velmarTakeHeld;
  delete window.__velmarTakeHeld;
  if (window.__VELMAR__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmar;
  var listeners = new Map();
  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }
  function invoke(name, args) {
    if (typeof name !== 'string') return Promise.reject('command name must be a string');
    if (!channel) return Promise.reject('the shell bridge is not available');
    var message;
    try {
      message = JSON.stringify({ cmd: name, args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject('arguments are not JSON: ' + errorText(e));
    }
    return channel.postMessage(message).then(
      function (reply) {
        if (typeof reply === 'string') return JSON.parse(reply);
        if (reply.held) {
          var value = typeof takeHeld === 'function' ? takeHeld(reply.held) : null;
          if (value === null || value === undefined) throw 'the answer could not be read';
          return value;
        }
        return fetch(reply.answer, { cache: 'no-store' }).then(function (response) {
          if (!response.ok) throw 'the answer could not be read (' + response.status + ')';
          return response.text();
        }).then(function (text) {
          if (reply.key === undefined) return JSON.parse(text);
          var result = JSON.parse(reply.fields);
          result[reply.key] = text;
          return result;
        }, function (err) {
          throw errorText(err);
        });
      },
      function (err) { throw errorText(err); });
  }
  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    set.add(handler);
    return function () { set.delete(handler); };
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, '__VELMAR__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

}  // namespace velmar::platform::webkitgtk
