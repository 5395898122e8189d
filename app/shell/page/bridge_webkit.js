// The window shell's transport for the page bridge, run at document start in
// the top frame of our own pages only. Calls go to the script message handler
// "lorvix" with the invoke key of this window; the key lives only in this
// closure. Large bodies and byte replies go by fetch to a same-origin path.
// Events come in batches through __LORVIX_DELIVER__, which needs the key too.
// The shell fills in the values written as @NAME@.
(function () {
  "use strict";
  const KEY = @KEY@;
  const ORIGIN = @ORIGIN@;
  const LABEL = @LABEL@;
  const FULL = @FULL@;
  const LARGE = 65536; // bytes above which a body goes by fetch
  const PATH = "/__lorvix_ipc__/";

  if (window.top !== window || location.protocol + "//" + location.host !== ORIGIN) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lorvix;
  if (!handler) return;
  // Taken before any page script runs, so that nothing can wrap them later.
  const post = handler.postMessage.bind(handler);
  const request = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  const toBase64 = (bytes) => {
    if (typeof bytes.toBase64 === "function") return bytes.toBase64();
    let text = "";
    for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return btoa(text);
  };
  const fromBase64 = (text) => {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text).buffer;
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out.buffer;
  };

  // {"ok": value} | {"err": value} | {"bytes": base64} | {"fetch": token}
  const settle = async (text) => {
    const reply = parse(text);
    if ("ok" in reply) return reply.ok;
    if ("bytes" in reply) return fromBase64(reply.bytes);
    if ("fetch" in reply) {
      const r = await request(PATH + "reply/" + reply.fetch, { headers: { "Lorvix-Key": KEY } });
      if (!r.ok) throw await r.text();
      return await r.arrayBuffer();
    }
    throw reply.err;
  };

  const byFetch = async (command, body, type) => {
    const r = await request(PATH + "invoke", {
      method: "POST",
      headers: { "Lorvix-Key": KEY, "Lorvix-Command": encodeURIComponent(command), "Content-Type": type },
      body,
    });
    if ((r.headers.get("Content-Type") || "").startsWith("application/octet-stream")) return await r.arrayBuffer();
    return settle(await r.text());
  };

  const call = async (command, args) => {
    // A POST body made from a Blob crashes the web process: send its bytes.
    if (typeof Blob !== "undefined" && args instanceof Blob) args = await args.arrayBuffer();
    let bytes = null;
    if (args instanceof ArrayBuffer) bytes = new Uint8Array(args);
    else if (ArrayBuffer.isView(args)) bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    if (bytes) {
      if (bytes.length > LARGE) return byFetch(command, bytes.slice().buffer, "application/octet-stream");
      return settle(await post(stringify({ key: KEY, cmd: command, bytes: toBase64(bytes) })));
    }
    const text = stringify(args);
    if (text === undefined) throw new TypeError("the arguments of " + command + " are not JSON");
    if (text.length > LARGE) return byFetch(command, text, "application/json");
    return settle(await post('{"key":' + stringify(KEY) + ',"cmd":' + stringify(command) + ',"args":' + text + "}"));
  };

  let deliver = () => {};
  Object.defineProperty(window, "__LORVIX_DELIVER__", {
    value: (key, batch) => {
      if (key === KEY) deliver(batch);
    },
    enumerable: false,
    writable: false,
    configurable: false,
  });

  const transport = { call, onEvents: (fn) => (deliver = fn) };
  (@CORE@)(transport, { windowLabel: LABEL }, FULL);
})();
