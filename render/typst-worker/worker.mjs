// The Typst compile helper: one long-lived process that answers framed
// requests on stdin/stdout (each frame a 4-byte big-endian length, then
// UTF-8 JSON or the raw bytes a JSON frame announced).
// Stdout carries frames only; anything else goes to stderr. The parent owns
// time budgets: it kills this process when a compile runs too long.
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { NodeCompiler } = require('@myriaddreamin/typst-ts-node-compiler');

// The engine falls back to the disk for paths it has no shadow of. Nothing can
// ever be created below /proc, so every unmapped path is simply not found.
const WORKSPACE = '/proc/lorvix-world';

// One compiler per font set: fonts are searched and loaded once per set.
const compilers = new Map();

function compilerFor(fonts, liveKeys) {
  const live = new Set(liveKeys ?? []);
  live.add(fonts.key);
  for (const key of compilers.keys()) if (!live.has(key)) compilers.delete(key);
  let compiler = compilers.get(fonts.key);
  if (!compiler) {
    compiler = NodeCompiler.create({ workspace: WORKSPACE, fontArgs: [{ fontPaths: fonts.paths ?? [] }] });
    compilers.set(fonts.key, compiler);
  }
  return compiler;
}

function stripWorkspace(text) {
  return typeof text === 'string' ? text.split(WORKSPACE).join('') : text;
}

const SEVERITY = { 1: 'error', 2: 'warning', 3: 'info', 4: 'hint' };

// Every source the engine sees holds the texts of the paper, and the engine
// lets any code read any of them: each source therefore begins with a line
// that takes every reader of bytes away from the code after it (std and eval
// lead to them too). Pictures stay with image(); line numbers are given back
// as the source's own.
const GUARD = '#let (read, csv, json, yaml, toml, xml, cbor, eval, plugin, bibliography, pdf, std) = (none,) * 12\n';

// A file in text would be imported as a module, whose scope has the readers
// back: only files that are not text (the pictures a source names) are mapped.
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
function isText(bytes) {
  try {
    strictUtf8.decode(bytes);
    return true;
  } catch {
    return false;
  }
}

// A range in a guarded source, as its own lines count.
function unguarded(range, guarded) {
  if (!range || !guarded) return range ?? null;
  const back = (p) => (p && p.line > 0 ? { ...p, line: p.line - 1 } : p);
  return { ...range, start: back(range.start), end: back(range.end) };
}

function diagnostics(compiler, error, sources) {
  if (!error) return [];
  let list;
  try {
    list = compiler.fetchDiagnostics(error);
  } catch {
    list = error.shortDiagnostics;
  }
  return (list ?? []).map((d) => {
    const path = stripWorkspace(d.path ?? '');
    return {
      severity: SEVERITY[d.severity] ?? String(d.severity),
      path,
      package: d.package ?? '',
      range: unguarded(d.range, !d.package && sources.has(path)),
      message: stripWorkspace(d.message ?? ''),
    };
  });
}

// Each page of the plain SVG is an optional background path and one group.
// Pages after the first sit in one more group that moves them down the long
// sheet; that wrapper is unwrapped so that equal pages hash equal wherever
// they stand.
function pageHashes(svg, pageCount) {
  const pages = [];
  let current = [];
  let group = null;
  for (const line of svg.split('\n').slice(1)) {
    if (group === null) {
      if (line.startsWith('    <path')) current.push(line);
      else if (line.startsWith('    <g')) group = [line];
      else if (line.startsWith('    <defs') || line.startsWith('</svg')) break;
      continue;
    }
    group.push(line);
    if (!line.startsWith('    </g>')) continue;
    if (group[0].startsWith('    <g transform=')) group = group.slice(1, -1).map((l) => l.slice(4));
    pages.push(createHash('sha256').update([...current, ...group].join('\n')).digest('hex').slice(0, 32));
    current = [];
    group = null;
  }
  return pages.length === pageCount ? pages : null;
}

function compile(req) {
  const compiler = compilerFor(req.fonts, req.liveFonts);
  compiler.resetShadow();
  const sources = new Set();
  for (const s of req.sources ?? []) {
    compiler.addSource(WORKSPACE + s.path, GUARD + s.text);
    sources.add(s.path);
  }
  for (const f of req.files ?? []) if (!isText(f.data)) compiler.mapShadow(WORKSPACE + f.path, f.data);
  const reply = { ok: false };
  try {
    let result;
    try {
      result = compiler.compile({ mainFilePath: WORKSPACE + req.main });
    } catch (e) {
      return { ok: false, stage: 'compile', panic: stripWorkspace(String(e?.message ?? e)) };
    }
    reply.warnings = diagnostics(compiler, result.takeWarnings(), sources);
    const error = result.takeError();
    const doc = result.result;
    if (error || !doc) {
      reply.stage = 'compile';
      reply.diagnostics = diagnostics(compiler, error, sources);
      return reply;
    }
    reply.pageCount = doc.numOfPages;
    if (req.pageHashes) {
      try {
        reply.pageHashes = pageHashes(compiler.plainSvg(doc), doc.numOfPages);
      } catch (e) {
        return { ok: false, stage: 'rasterize', panic: stripWorkspace(String(e?.message ?? e)) };
      }
    }
    if (req.pdf) {
      try {
        reply.pdf = compiler.pdf(doc, { creationTimestamp: req.creationTimestamp });
      } catch (e) {
        return { ok: false, stage: 'export', message: stripWorkspace(String(e?.message ?? e)) };
      }
    }
    reply.ok = true;
    return reply;
  } finally {
    compiler.resetShadow();
    compiler.evictCache(10);
  }
}

function handle(req) {
  switch (req.op) {
    case 'compile':
      return compile(req);
    default:
      return { ok: false, stage: 'request', message: `unknown op ${req.op}` };
  }
}

function frame(bytes) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(bytes.length);
  return [head, bytes];
}

// A message is one JSON frame and the raw frames it announces: a request's
// files in order, a reply's PDF. Bytes travel raw, not inside the JSON.
function send(obj) {
  const raw = [];
  if (obj.pdf) {
    raw.push(obj.pdf);
    delete obj.pdf;
    obj.pdfBytes = raw[0].length;
  }
  obj.attachments = raw.length;
  const parts = frame(Buffer.from(JSON.stringify(obj), 'utf8'));
  for (const r of raw) parts.push(...frame(r));
  process.stdout.write(Buffer.concat(parts));
}

// Incoming bytes, kept as chunks until a whole frame is there.
const chunks = [];
let buffered = 0;
function nextFrame() {
  if (buffered < 4) return null;
  if (chunks[0].length < 4) chunks.splice(0, chunks.length, Buffer.concat(chunks));
  const len = chunks[0].readUInt32BE(0);
  if (buffered < 4 + len) return null;
  const all = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks);
  const body = all.subarray(4, 4 + len);
  chunks.length = 0;
  if (all.length > 4 + len) chunks.push(all.subarray(4 + len));
  buffered -= 4 + len;
  return body;
}

let waiting = null;  // a request whose files are still arriving
process.stdin.on('data', (chunk) => {
  chunks.push(chunk);
  buffered += chunk.length;
  let body;
  while ((body = nextFrame()) !== null) {
    if (!waiting) {
      let req;
      try {
        req = JSON.parse(body.toString('utf8'));
      } catch (e) {
        send({ ok: false, stage: 'request', message: String(e?.message ?? e) });
        continue;
      }
      waiting = { req, files: [] };
    } else {
      waiting.files.push(body);
    }
    if (waiting.files.length < (waiting.req.files?.length ?? 0)) continue;
    const { req, files } = waiting;
    waiting = null;
    req.files = (req.files ?? []).map((f, i) => ({ path: f.path, data: files[i] }));
    let reply;
    try {
      reply = handle(req);
    } catch (e) {
      reply = { ok: false, stage: 'request', message: String(e?.message ?? e) };
    }
    send(reply);
  }
});
process.stdin.on('end', () => process.exit(0));
send({ ready: true });
