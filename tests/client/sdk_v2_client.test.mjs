// The program as a dual-era host sees it: the official TypeScript SDK v2
// client starts build/kelvane-mcp through its stdio transport, against the
// sandbox control API, once probing with server/discover (the probe runs in a
// throwaway copy of the program; the copy that serves the session gets
// 2026-07-28 requests with no handshake) and once with the 2025-06-18
// initialize handshake. Both sessions share one sandbox.
//
// Environment: see sandbox_harness.mjs.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { Client, ProtocolError, ProtocolErrorCode } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/client/validators/ajv';

import { PROGRAM, startSandbox, stopSandbox, withDeadline } from './sandbox_harness.mjs';

const TOKEN = 'sdk-v2-client-7c40';
const REQUEST = { timeout: 10_000 };
const MODERN = '2026-07-28';
const LEGACY = '2025-06-18';
const SERVER_INFO = { name: 'kelvane-mcp', version: '1.0.0' };
const SERVER_INFO_META = { 'io.modelcontextprotocol/serverInfo': SERVER_INFO };

let sandbox;
let apiUrl;
const sessions = {}; // by negotiation mode: 'auto' (probing) and 'legacy'

// One program per session. `received` keeps every message the program wrote,
// as parsed off the wire before the SDK reshapes it.
async function openSession(mode) {
  const transport = new StdioClientTransport({
    command: PROGRAM,
    env: { KELVANE_API_URL: apiUrl, KELVANE_API_TOKEN: TOKEN },
    stderr: 'pipe',
  });
  const session = { transport, received: [], stderr: '' };
  transport.stderr.on('data', (chunk) => { session.stderr += chunk; });
  // The SDK chains a handler set before connect, after its probe is done.
  transport.onmessage = (message) => { session.received.push(message); };
  session.client = new Client({ name: 'kelvane-sdk-v2-test', version: '0.0.0' },
    { versionNegotiation: { mode } });
  await withDeadline(session.client.connect(transport, REQUEST), 20_000, `connect (${mode})`);
  // The transport keeps its child private; the exit status is read from it.
  session.exited = once(transport._process, 'exit').then(([code, signal]) => ({ code, signal }));
  return session;
}

// The raw result of the last answer the program wrote since `receivedBefore`
// messages had arrived: the one for the request `method` just made.
function lastResultOnWire(session, method, receivedBefore) {
  const answer = session.received.slice(receivedBefore).findLast((message) => 'result' in message);
  assert.ok(answer, `no ${method} result on the wire`);
  return answer.result;
}

async function call(session, name, args) {
  const result = await session.client.callTool({ name, arguments: args }, REQUEST);
  assert.equal(result.content.length, 1, name);
  assert.equal(result.content[0].type, 'text', name);
  return result;
}

// A call the sandbox accepts, with arguments the listed schema accepts too.
async function callOk(session, tools, name, args) {
  const check = new AjvJsonSchemaValidator().getValidator(tools.get(name).inputSchema)(args);
  assert.ok(check.valid, `${name} arguments against its schema: ${check.errorMessage}`);
  const result = await call(session, name, args);
  assert.equal(result.isError, false, `${name}: ${result.content[0].text}`);
  return result.content[0].text;
}

async function listTools(session) {
  const receivedBefore = session.received.length;
  const listed = await session.client.listTools(undefined, REQUEST);
  const onWire = lastResultOnWire(session, 'tools/list', receivedBefore);
  const tools = new Map(listed.tools.map((entry) => [entry.name, entry]));
  assert.equal(listed.tools.length, 47);
  assert.equal(tools.size, 47, 'tool names are distinct');
  const validator = new AjvJsonSchemaValidator();
  for (const entry of listed.tools) assert.doesNotThrow(() => validator.getValidator(entry.inputSchema), entry.name);
  return { tools, onWire };
}

before(async () => {
  ({ sandbox, url: apiUrl } = await startSandbox(TOKEN));
  sessions.auto = await openSession('auto');
  sessions.legacy = await openSession('legacy');
});

after(async () => {
  for (const session of Object.values(sessions)) await session.client.close();
  await stopSandbox(sandbox);
});

test('probing reaches 2026-07-28 and keeps what server/discover said', () => {
  const { client } = sessions.auto;
  assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
  assert.equal(client.getProtocolEra(), 'modern');
  assert.deepEqual(client.getServerVersion(), SERVER_INFO);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const discover = client.getDiscoverResult();
  assert.equal(discover.resultType, 'complete');
  assert.ok(discover.supportedVersions.includes(MODERN), JSON.stringify(discover.supportedVersions));
  assert.equal(discover.cacheScope, 'public');
  assert.ok(Number.isInteger(discover.ttlMs) && discover.ttlMs > 0, String(discover.ttlMs));
  assert.match(client.getInstructions(), /destructive/);
});

// Hints as the control API's routes dictate: reads are the GET routes; of the
// writes, only those that may lose or overwrite something are destructive.
const KNOWN_HINTS = [
  { name: 'list_apps', readOnlyHint: true },
  { name: 'status', readOnlyHint: true },
  { name: 'app_env_list', readOnlyHint: true },
  { name: 'activity', readOnlyHint: true },
  { name: 'delete_app', readOnlyHint: false, destructiveHint: true },
  { name: 'restart_app', readOnlyHint: false, destructiveHint: true },
  { name: 'nodes_reboot', readOnlyHint: false, destructiveHint: true },
  { name: 'create_app', readOnlyHint: false, destructiveHint: false },
  { name: 'backup_now', readOnlyHint: false, destructiveHint: false },
];

test('modern tools/list: all 47 tools with titles and hints, cacheable as the program says', async () => {
  const { tools, onWire } = await listTools(sessions.auto);
  assert.equal(onWire.resultType, 'complete');
  assert.equal(onWire.cacheScope, 'public');
  assert.ok(Number.isInteger(onWire.ttlMs) && onWire.ttlMs > 0, String(onWire.ttlMs));
  assert.deepEqual(onWire._meta, SERVER_INFO_META);
  assert.equal(onWire.nextCursor, undefined);
  for (const entry of tools.values()) {
    assert.equal(typeof entry.title, 'string', entry.name);
    assert.notEqual(entry.title.trim(), '', entry.name);
    assert.equal(typeof entry.annotations?.readOnlyHint, 'boolean', entry.name);
    assert.equal(entry.annotations.openWorldHint, false, entry.name);
    if (entry.annotations.readOnlyHint) assert.notEqual(entry.annotations.destructiveHint, true, entry.name);
  }
  for (const { name, ...hints } of KNOWN_HINTS) {
    const published = tools.get(name).annotations;
    for (const [hint, value] of Object.entries(hints)) assert.equal(published[hint], value, `${name} ${hint}`);
  }
  sessions.auto.tools = tools;
});

test('modern tool calls change the sandbox and read it back', async () => {
  const session = sessions.auto;
  const tools = session.tools ?? (await listTools(session)).tools;
  assert.match(await callOk(session, tools, 'create_app', { name: 'modern-shop', stack: 'store' }), /"modern-shop"/);
  await callOk(session, tools, 'app_env_set', { app: 'modern-shop', key: 'LOG_LEVEL', value: 'debug' });
  const receivedBefore = session.received.length;
  const env = await call(session, 'app_env_list', { app: 'modern-shop' });
  assert.ok(JSON.parse(env.content[0].text).names.includes('LOG_LEVEL'), env.content[0].text);
  assert.deepEqual(env._meta, SERVER_INFO_META);
  assert.equal(lastResultOnWire(session, 'tools/call', receivedBefore).resultType, 'complete');
  assert.match(await callOk(session, tools, 'status', {}), /control-api/);
});

test('modern: an API refusal is an isError result carrying the API text', async () => {
  const result = await call(sessions.auto, 'restart_app', { app: 'no-such-app' });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, 'app "no-such-app" not found');
  assert.deepEqual(result._meta, SERVER_INFO_META);
});

test('modern: an unknown tool rejects with -32602', async () => {
  await assert.rejects(sessions.auto.client.callTool({ name: 'no_such_tool', arguments: {} }, REQUEST),
    (error) => error instanceof ProtocolError && error.code === ProtocolErrorCode.InvalidParams
      && error.message.includes('unknown tool: no_such_tool'));
});

test('legacy mode still gets 2025-06-18, its list shape and working calls', async () => {
  const session = sessions.legacy;
  const { client } = session;
  assert.equal(client.getNegotiatedProtocolVersion(), LEGACY);
  assert.equal(client.getProtocolEra(), 'legacy');
  assert.equal(client.getDiscoverResult(), undefined);
  assert.deepEqual(client.getServerVersion(), SERVER_INFO);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools, onWire } = await listTools(session);
  assert.deepEqual(Object.keys(onWire), ['tools']);
  for (const entry of onWire.tools) {
    assert.deepEqual(Object.keys(entry).sort(), ['description', 'inputSchema', 'name'], entry.name);
  }

  await callOk(session, tools, 'app_env_set', { app: 'hello', key: 'LEGACY_FLAG', value: 'on' });
  const receivedBefore = session.received.length;
  assert.match(await callOk(session, tools, 'app_env_list', { app: 'hello' }), /"LEGACY_FLAG"/);
  const onWireCall = lastResultOnWire(session, 'tools/call', receivedBefore);
  assert.equal(onWireCall.resultType, undefined);
  assert.equal(onWireCall._meta, undefined);
  const refused = await call(session, 'restart_app', { app: 'no-such-app' });
  assert.deepEqual({ isError: refused.isError, text: refused.content[0].text },
    { isError: true, text: 'app "no-such-app" not found' });
  assert.deepEqual(await client.ping(REQUEST), {});
});

test('close ends each program with exit status 0 and nothing on stderr', async () => {
  for (const [mode, session] of Object.entries(sessions)) {
    await session.client.close();
    const status = await withDeadline(session.exited, 10_000, `program exit (${mode})`);
    assert.deepEqual(status, { code: 0, signal: null }, mode);
    assert.equal(session.stderr, '', mode);
  }
});
