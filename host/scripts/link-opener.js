// The link opener: a click on (or inside) an anchor with target "_blank" and a
// web, mail or telephone link opens it with the desktop's default handler.
(function () {
  function onClick(e) {
    var el = e.target;
    while (el && !(el.matches && el.matches("a"))) el = el.parentElement;
    if (!el) return;
    var href = el.href;
    if (href !== "" &&
        ["http://", "https://", "mailto:", "tel:"].some(function (p) { return href.startsWith(p); }) &&
        el.target === "_blank") {
      window.__VANTOR_IPC__.invoke("plugin:opener|open", { path: href });
      e.preventDefault();
    }
  }
  function attach() { document.body.addEventListener("click", onClick); }
  if (document.readyState === "interactive" || document.readyState === "complete") attach();
  else document.addEventListener("DOMContentLoaded", attach);
})();
