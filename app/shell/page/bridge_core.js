// The page bridge: the one object through which the interface reaches the
// backend (commands, events, file addresses). It knows nothing of how calls
// travel: a transport carries them. The window shell installs it with a
// transport over its script message handler; a test host may install the
// same object with a transport of its own.
//
// installBridge(transport, metadata, full):
//   transport.call(command, args)  -> Promise of the command's value; rejects
//                                     with the failure value as received
//   transport.onEvents(deliver)       the transport calls deliver(batch) with
//                                     [{event, payload, source}] in order
//   transport.fileSrc(path)           optional: the file address where the
//                                     host serves files (a test host over HTTP)
//   metadata                          {windowLabel}
//   full                              false: only emit and metadata (windows
//                                     that may only send events)
// The object is frozen and sits on window.__LORVIX_BRIDGE__ (not enumerable,
// not writable); the interface's own modules wrap it.
(function installBridge(transport, metadata, full) {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__LORVIX_BRIDGE__")) return;

  const handlers = new Map(); // event name -> Map(listener id -> handler)
  let nextId = 1;

  transport.onEvents((batch) => {
    for (const e of batch) {
      const forEvent = handlers.get(e.event);
      if (!forEvent) continue;
      for (const [id, handler] of Array.from(forEvent)) {
        try {
          handler({ event: e.event, id, payload: e.payload, source: e.source ?? null });
        } catch (err) {
          console.error(err);
        }
      }
    }
  });

  const invoke = (command, args) => transport.call(String(command), args === undefined ? {} : args);

  const unlisten = (event, id) => {
    const forEvent = handlers.get(event);
    if (forEvent) {
      forEvent.delete(id);
      if (forEvent.size === 0) handlers.delete(event);
    }
    return invoke("plugin:event|unlisten", { event, eventId: id });
  };

  const listen = async (event, handler) => {
    if (typeof event !== "string" || typeof handler !== "function")
      throw new TypeError("listen(event, handler) needs an event name and a function");
    const id = nextId++;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(id, handler);
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (err) {
      handlers.get(event)?.delete(id);
      throw err;
    }
    return () => unlisten(event, id);
  };

  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload: payload ?? null });
  const emitTo = (target, event, payload) =>
    invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });

  const convertFileSrc = (path, protocol = "asset") =>
    transport.fileSrc ? transport.fileSrc(String(path)) : `${protocol}://localhost/${encodeURIComponent(path)}`;

  const meta = Object.freeze({ windowLabel: String(metadata.windowLabel) });
  const bridge = full
    ? Object.freeze({ invoke, listen, unlisten, emit, emitTo, convertFileSrc, metadata: meta })
    : Object.freeze({ emit, metadata: meta });
  Object.defineProperty(window, "__LORVIX_BRIDGE__", { value: bridge, enumerable: false, writable: false, configurable: false });
})
