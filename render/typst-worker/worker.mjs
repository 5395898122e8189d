// The Typst compile helper: one long-lived process that answers framed
// requests on stdin/stdout (4-byte big-endian length, then UTF-8 JSON).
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

function diagnostics(compiler, error) {
  if (!error) return [];
  let list;
  try {
    list = compiler.fetchDiagnostics(error);
  } catch {
    list = error.shortDiagnostics;
  }
  return (list ?? []).map((d) => ({
    severity: SEVERITY[d.severity] ?? String(d.severity),
    path: stripWorkspace(d.path ?? ''),
    package: d.package ?? '',
    range: d.range ?? null,
    message: stripWorkspace(d.message ?? ''),
  }));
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
  for (const s of req.sources ?? []) compiler.addSource(WORKSPACE + s.path, s.text);
  for (const f of req.files ?? []) compiler.mapShadow(WORKSPACE + f.path, Buffer.from(f.data, 'base64'));
  const reply = { ok: false };
  try {
    let result;
    try {
      result = compiler.compile({ mainFilePath: WORKSPACE + req.main });
    } catch (e) {
      return { ok: false, stage: 'compile', panic: stripWorkspace(String(e?.message ?? e)) };
    }
    reply.warnings = diagnostics(compiler, result.takeWarnings());
    const error = result.takeError();
    const doc = result.result;
    if (error || !doc) {
      reply.stage = 'compile';
      reply.diagnostics = diagnostics(compiler, error);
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
        reply.pdf = compiler.pdf(doc, { creationTimestamp: req.creationTimestamp }).toString('base64');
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

function send(obj) {
  const body = Buffer.from(JSON.stringify(obj), 'utf8');
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  process.stdout.write(Buffer.concat([head, body]));
}

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
  while (pending.length >= 4) {
    const len = pending.readUInt32BE(0);
    if (pending.length < 4 + len) break;
    const body = pending.subarray(4, 4 + len);
    pending = pending.subarray(4 + len);
    let reply;
    try {
      reply = handle(JSON.parse(body.toString('utf8')));
    } catch (e) {
      reply = { ok: false, stage: 'request', message: String(e?.message ?? e) };
    }
    send(reply);
  }
});
process.stdin.on('end', () => process.exit(0));
send({ ready: true });
