// Defines window.__VANTOR_IPC__.invoke(cmd, args) -> Promise and forwards
// console lines, uncaught errors and unhandled rejections to the host.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.vantorIpc) return;
  function post(name, message) {
    try { return handlers[name].postMessage(JSON.stringify(message)); } catch (e) { return undefined; }
  }
  Object.defineProperty(window, "__VANTOR_IPC__", {
    value: Object.freeze({
      invoke: function (cmd, args) {
        return Promise.resolve(post("vantorIpc", { cmd: cmd, args: args || {} })).then(function (reply) {
          var r = JSON.parse(reply);
          if (r.error !== undefined) throw new Error(r.error);
          return r.value;
        });
      }
    })
  });
  function describe(v) {
    if (v instanceof Error) return (v.stack && v.stack.indexOf(v.message) >= 0) ? v.stack : v.name + ": " + v.message + (v.stack ? "\n" + v.stack : "");
    if (typeof v === "string") return v;
    try { var s = JSON.stringify(v); return s === undefined ? String(v) : s; } catch (e) { return String(v); }
  }
  ["log", "info", "warn", "error", "debug"].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      var text = Array.prototype.map.call(arguments, describe).join(" ");
      post("vantorConsole", { level: level, text: text });
      return original.apply(console, arguments);
    };
  });
  window.addEventListener("error", function (e) {
    var where = e.filename ? " (" + e.filename + ":" + e.lineno + ":" + e.colno + ")" : "";
    post("vantorConsole", { level: "error", text: "Uncaught " + (e.error ? describe(e.error) : e.message) + where });
  });
  window.addEventListener("unhandledrejection", function (e) {
    post("vantorConsole", { level: "error", text: "Unhandled rejection: " + describe(e.reason) });
  });
})();
