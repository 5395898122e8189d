// The official MCP client against the real servers: `lorvix serve --mcp`
// (and `lorvix-local --mcp` when it is built) over stdio with the client's
// default environment, and `lorvix serve --http` over streamable HTTP with
// the bearer, on a scanned copy of the sample library. Every tool is listed
// and called; the call log and the audit log are checked at the end.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const lorvix = process.env.LORVIX_BIN;
const lorvixLocal = process.env.LORVIX_LOCAL_BIN;  // set once the desktop program exists
const source = process.env.LORVIX_SOURCE_DIR;
assert.ok(lorvix && source, 'LORVIX_BIN and LORVIX_SOURCE_DIR must be set');

const scratch = mkdtempSync(join(tmpdir(), 'lorvix-mcp-sdk-'));
const home = join(scratch, 'home');
const lib = join(scratch, 'lib');
cpSync(join(source, 'resources/sample-library'), lib, { recursive: true });
execFileSync(lorvix, ['scan', lib], { env: { PATH: process.env.PATH, HOME: home } });
// Consent, where both programs look with nothing but HOME set.
const configDir = join(home, '.config', 'app.lorvix.local');
mkdirSync(configDir, { recursive: true });
writeFileSync(join(configDir, 'mcp-settings.json'), JSON.stringify({ enabled: true }));

const EXPECTED_TOOLS = ['search', 'get_question', 'list_libraries', 'lint_question', 'compose_draft', 'create_question'];
const plan = {
  name: '期中测验', subject: '语文', totalScore: 10, variant: 'student',
  groups: [{ title: '一、判断题', items: [{ qid: 'chn-idiom-001', score: 5 }, { qid: 'chn-idiom-002', score: 5 }] }],
};
const newQuestion = (id) =>
  `%%LORVIX-META v=0.1\n%% id: ${id}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n\\begin{question}\n求 $x^2=4$ 的解。\n\\end{question}\n`;

const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};
const okJson = (result) => {
  assert.equal(result.isError, false, text(result));
  return JSON.parse(text(result));
};

// Lists and calls every tool; `newId` is the question this client creates.
async function exercise(client, newId) {
  assert.equal(client.getServerVersion().name, 'lorvix');
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), EXPECTED_TOOLS);
  assert.deepEqual(tools[2].inputSchema, { type: 'object', properties: {} });

  const found = okJson(await client.callTool({ name: 'search', arguments: { query: '成语', limit: 5 } }));
  assert.ok(found.length >= 1 && found.length <= 5, JSON.stringify(found));
  assert.deepEqual(Object.keys(found[0]), ['qid', 'raw']);

  const one = okJson(await client.callTool({ name: 'get_question', arguments: { id: 'chn-idiom-001' } }));
  assert.equal(one.qid, 'chn-idiom-001');
  const missing = await client.callTool({ name: 'get_question', arguments: { id: 'nope' } });
  assert.equal(missing.isError, true);
  assert.equal(text(missing), 'E-MCP-NOTFOUND: 题目 nope 不存在');

  const [entry] = okJson(await client.callTool({ name: 'list_libraries', arguments: {} }));
  assert.equal(entry.path, lib);

  assert.deepEqual(okJson(await client.callTool({ name: 'lint_question', arguments: { source: newQuestion('lint-only') } })), []);
  assert.ok(!existsSync(join(lib, 'items/lint-only.q')), 'lint writes nothing');

  const draft = okJson(await client.callTool({ name: 'compose_draft', arguments: { plan } }));
  assert.deepEqual(Object.keys(draft), ['examId', 'tex']);
  assert.ok(draft.tex.includes('chn-idiom-002'), draft.tex.slice(0, 400));

  const created = okJson(await client.callTool({ name: 'create_question', arguments: { source: newQuestion(newId) } }));
  assert.deepEqual(created, { file: `items/${newId}.q/source.lrq`, qid: newId });
  assert.equal(readFileSync(join(lib, created.file), 'utf8'), newQuestion(newId));
  const again = await client.callTool({ name: 'create_question', arguments: { source: newQuestion(newId) } });
  assert.equal(again.isError, true);
  assert.ok(text(again).startsWith('E-CMD-IMPORT-LINT: '), text(again));
  assert.ok(text(again).includes('已存在'), text(again));
  assert.equal(okJson(await client.callTool({ name: 'get_question', arguments: { id: newId } })).qid, newId);

  await assert.rejects(client.callTool({ name: 'drop_table', arguments: {} }), (e) => e.code === -32601);
}

async function overStdio(command, args, newId) {
  const transport = new StdioClientTransport({ command, args, env: { HOME: home, LORVIX_LIBRARY: lib }, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'sdk-test', version: '1.0.0' });
  await client.connect(transport);
  await exercise(client, newId);
  await client.close();
  assert.equal(stderr, '', `${command} wrote to stderr`);
}

// `lorvix serve --http`: its address and token from its first lines.
function startHttp() {
  const child = spawn(lorvix, ['serve', '--http', '--port', '0', '--lib', lib], {
    env: { PATH: process.env.PATH, HOME: home }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const addr = out.match(/MCP HTTP server 已启动：(http:\/\/\S+)\n/);
      const token = out.match(/Token：([0-9a-f]{64})\n/);
      if (addr && token && out.includes('Ctrl-C 退出。\n')) resolve({ child, url: new URL(`${addr[1]}/mcp`), token: token[1] });
    });
    child.on('exit', (code) => reject(new Error(`serve --http exited with ${code}: ${out}`)));
  });
}

// `settled` waits for the log rows while the server still runs (its
// logging finishes after the answers).
async function overHttp(newId, settled) {
  const { child, url, token } = await startHttp();
  try {
    const refused = new Client({ name: 'sdk-test', version: '1.0.0' });
    await assert.rejects(refused.connect(new StreamableHTTPClientTransport(url, {
      requestInit: { headers: { Authorization: 'Bearer wrong' } },
    })));

    const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
    const client = new Client({ name: 'sdk-test', version: '1.0.0' });
    await client.connect(transport);
    assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    await exercise(client, newId);
    await transport.terminateSession();
    await client.close();
    await settled();
  } finally {
    child.kill('SIGTERM');
  }
}

function logRows() {
  const calls = new DatabaseSync(join(lib, '.index/mcp-call-log.db'));
  const byStatus = calls.prepare('SELECT tool_name, status, COUNT(*) AS n FROM mcp_calls GROUP BY tool_name, status').all();
  calls.close();
  const audit = new DatabaseSync(join(lib, '.index/interface-log.db'));
  const bySource = audit.prepare(
    "SELECT source, COUNT(*) AS n FROM interface_log WHERE identity='local' AND input_summary='arguments=<redacted>' GROUP BY source").all();
  audit.close();
  return { byStatus, bySource };
}

// Logging runs after each answer: give the last rows a moment.
async function waitForRows(check) {
  for (let i = 0; i < 100; i++) {
    try { if (check(logRows())) return; } catch { /* not there yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`log rows: ${JSON.stringify(logRows())}`);
}

const CALLS_PER_CLIENT = 10;  // nine tool calls and one unknown name
try {
  const stdioRuns = [[lorvix, ['serve', '--mcp'], 'sdk-stdio-cli']];
  if (lorvixLocal) stdioRuns.push([lorvixLocal, ['--mcp'], 'sdk-stdio-local']);
  for (const [command, args, id] of stdioRuns) await overStdio(command, args, id);
  const clients = stdioRuns.length + 1;
  await overHttp('sdk-http', () => waitForRows(({ byStatus, bySource }) => {
    const count = (tool, status) => byStatus.find((r) => r.tool_name === tool && r.status === status)?.n ?? 0;
    const stdio = bySource.find((r) => r.source === 'mcp_stdio')?.n ?? 0;
    const http = bySource.find((r) => r.source === 'mcp_http')?.n ?? 0;
    return count('drop_table', 'method_not_found') === clients && count('create_question', 'error') === clients &&
      count('create_question', 'ok') === clients && count('http', 'unauthorized') >= 1 &&
      stdio === CALLS_PER_CLIENT * stdioRuns.length && http === CALLS_PER_CLIENT;
  }));
  console.log(`ok: ${clients} clients, every tool`);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
