// Baseline of bench_render: the same engine calls as the Typst helper makes
// for one request, timed inside a plain Node script with no framing, pipes or
// copies around them. Reads the request bench_render wrote; prints JSON.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const [workerDir, requestFile, iterations] = process.argv.slice(2);
const require = createRequire(workerDir + '/');
const { NodeCompiler } = require('@myriaddreamin/typst-ts-node-compiler');
const req = JSON.parse(fs.readFileSync(requestFile, 'utf8'));
const ws = '/proc/lorvix-world';
const files = req.files.map((f) => [ws + f.path, Buffer.from(f.data, 'base64')]);

function once(compiler) {
  compiler.resetShadow();
  for (const s of req.sources) compiler.addSource(ws + s.path, s.text);
  for (const [path, bytes] of files) compiler.mapShadow(path, bytes);
  const r = compiler.compile({ mainFilePath: ws + req.main });
  if (!r.result) throw new Error('compile failed');
  const pdf = compiler.pdf(r.result, { creationTimestamp: req.creationTimestamp });
  compiler.resetShadow();
  compiler.evictCache(10);
  return pdf.length;
}

let t = performance.now();
const compiler = NodeCompiler.create({ workspace: ws, fontArgs: [{ fontPaths: req.fonts.paths }] });
once(compiler);
const coldMs = performance.now() - t;
for (let i = 0; i < 3; ++i) once(compiler);
const samples = [];
for (let i = 0; i < Number(iterations); ++i) {
  t = performance.now();
  once(compiler);
  samples.push(performance.now() - t);
}
samples.sort((a, b) => a - b);
console.log(JSON.stringify({ coldMs, medianMs: samples[samples.length >> 1] }));
