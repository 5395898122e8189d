// Where a question's media are: resolved through the backend, with a cache
// of addresses, of failed lookups (retried after 300 s) and of files the web
// view could not load. All three are per library and go when it changes.
import { isDesktop, fileSrc } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorCode } from "../../frame/errors";

export const RESOLVED_LIMIT = 1000;
export const FAILED_LIMIT = 512;
export const FAILED_FOR_MS = 300_000;

// A map that forgets its least recently used entry beyond `limit`.
export class Lru<V> {
  private map = new Map<string, V>();
  constructor(private readonly limit: number) {}
  get(k: string): V | undefined {
    const v = this.map.get(k);
    if (v !== undefined) {
      this.map.delete(k);
      this.map.set(k, v);
    }
    return v;
  }
  set(k: string, v: V) {
    this.map.delete(k);
    this.map.set(k, v);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value!);
  }
  delete(k: string) {
    this.map.delete(k);
  }
  keys() {
    return [...this.map.keys()];
  }
  clear() {
    this.map.clear();
  }
  get size() {
    return this.map.size;
  }
}

const resolved = new Lru<string>(RESOLVED_LIMIT);
const failed = new Lru<{ at: number; code: string }>(FAILED_LIMIT);
const broken = new Lru<string>(FAILED_LIMIT);
const pending = new Map<string, Promise<string>>();
let cacheLibrary: string | null = null;

const keyOf = (library: string, id: string, name: string) => `${library}\u0000${id}\u0000${name}`;

export function clearMediaCaches(): void {
  resolved.clear();
  failed.clear();
  broken.clear();
  pending.clear();
}

export function clearQuestionMedia(library: string, id: string): void {
  const prefix = `${library}\u0000${id}\u0000`;
  for (const c of [resolved, failed, broken] as Lru<unknown>[]) for (const k of c.keys()) if (k.startsWith(prefix)) c.delete(k);
}

export function noteLibrary(library: string | null): void {
  if (library !== cacheLibrary) {
    clearMediaCaches();
    cacheLibrary = library;
  }
}

export class MediaFailure extends Error {
  constructor(readonly code: string) {
    super(code);
  }
}

// The web-view address of a question's file, or a MediaFailure.
export function resolveMedia(library: string, id: string, name: string, now = Date.now()): Promise<string> {
  const key = keyOf(library, id, name);
  const hit = resolved.get(key);
  if (hit) return Promise.resolve(hit);
  if (broken.get(key)) return Promise.reject(new MediaFailure(broken.get(key)!));
  const f = failed.get(key);
  if (f && now - f.at < FAILED_FOR_MS) return Promise.reject(new MediaFailure(f.code));
  if (!isDesktop) return Promise.reject(new MediaFailure("E-MEDIA-UNKNOWN"));
  const running = pending.get(key);
  if (running) return running;
  const job = callCommand("resolve_media", { library, questionId: id, filename: name })
    .then((path) => {
      let url: string;
      try {
        url = fileSrc(path);
      } catch {
        url = "file://" + path;
      }
      resolved.set(key, url);
      return url;
    })
    .catch((e) => {
      if (e instanceof MediaFailure) throw e;
      const code = errorCode(e) ?? "E-MEDIA-UNKNOWN";
      failed.set(key, { at: Date.now(), code });
      throw new MediaFailure(code);
    })
    .finally(() => pending.delete(key));
  pending.set(key, job);
  return job;
}

// The web view failed to load what was resolved.
export function noteBroken(library: string, id: string, name: string): void {
  const key = keyOf(library, id, name);
  resolved.delete(key);
  broken.set(key, "E-MEDIA-UNKNOWN");
}

// Audio and video come from the local media server (the window cannot play
// media from its own scheme); its address and token are asked once per library.
let server: { library: string; base: Promise<string> } | null = null;
export function mediaServerUrl(library: string, id: string, name: string): Promise<string> {
  if (!server || server.library !== library) {
    const base = callCommand("start_media_server", { library }).then(
      (info) => `http://${info.addr}|${info.token}`,
    );
    server = { library, base };
    base.catch(() => (server = null));
  }
  return server.base.then((b) => {
    const [addr, token] = b.split("|");
    const path = [id, name.replace(/^(\.\/)?assets\//, "")].map(encodeURIComponent).join("/");
    return `${addr}/api/media/${path}?token=${encodeURIComponent(token)}`;
  });
}
