// Tells the window each key and mouse button the page has taken (the end of
// a drag stands for its release), so that it can keep keys and clicks in the
// order they were made. Trusted events only: a page's own synthetic ones
// never came through the window.
(function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const taken = handlers && handlers.lorvixInputTaken;
  if (!taken) return;
  const kinds = [["keydown", "k"], ["keyup", "k"], ["mousedown", "m"], ["mouseup", "m"], ["dragend", "m"]];
  for (const [type, kind] of kinds)
    window.addEventListener(type, (e) => { if (e.isTrusted) taken.postMessage(kind); }, true);
})();
