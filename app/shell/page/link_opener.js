// Links meant for another window: a plain primary click on a link with
// target "_blank", or a click with Ctrl or Shift, to an http, https, mailto
// or tel address is not followed by the page; the address goes to the URL
// opener, which opens it only where its scope allows. Clicks the page has
// handled itself, and clicks with Meta or Alt, are left alone.
(function () {
  "use strict";
  const bridge = window.__LORVIX_BRIDGE__;
  if (!bridge || !bridge.invoke) return;
  const kinds = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const start = e.target instanceof Element ? e.target : null;
    const link = start && start.closest("a[href], area[href]");
    if (!link) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!kinds.includes(url.protocol)) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    e.preventDefault();
    bridge.invoke("plugin:opener|open_url", { url: url.href }).catch((err) => console.warn("[opener]", err));
  });
})();
