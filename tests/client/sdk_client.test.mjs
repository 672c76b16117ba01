// The program as a real MCP host sees it: the official TypeScript SDK starts
// build/kelvane-mcp through its stdio transport, against the sandbox control
// API, and every reply passes through the SDK's own result schemas.
//
// Environment: see sandbox_harness.mjs.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';

import { PROGRAM, startSandbox, stopSandbox, withDeadline } from './sandbox_harness.mjs';

const TOKEN = 'sdk-client-5b21';
const REQUEST = { timeout: 10_000 };

let sandbox;
let client;
let transport;
let exited; // resolves to { code, signal } when the program's process ends
let stderr = '';
let tools = new Map();

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args }, undefined, REQUEST);
  assert.equal(result.content.length, 1, name);
  assert.equal(result.content[0].type, 'text', name);
  return { text: result.content[0].text, isError: result.isError };
}

// A call the sandbox accepts, with arguments the published schema accepts too.
async function callOk(name, args) {
  const check = new AjvJsonSchemaValidator().getValidator(tools.get(name).inputSchema)(args);
  assert.ok(check.valid, `${name} arguments against its schema: ${check.errorMessage}`);
  const { text, isError } = await call(name, args);
  assert.equal(isError, false, `${name}: ${text}`);
  return text;
}

before(async () => {
  let url;
  ({ sandbox, url } = await startSandbox(TOKEN));
  transport = new StdioClientTransport({
    command: PROGRAM,
    env: { KELVANE_API_URL: url, KELVANE_API_TOKEN: TOKEN },
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  client = new Client({ name: 'kelvane-sdk-test', version: '0.0.0' });
  await withDeadline(client.connect(transport, REQUEST), 15_000, 'initialize');
  // The transport keeps its child private; the exit status is read from it.
  const child = transport._process;
  exited = once(child, 'exit').then(([code, signal]) => ({ code, signal }));
});

after(async () => {
  await client?.close();
  await stopSandbox(sandbox);
});

test('the SDK accepts the initialize answer', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'kelvane-mcp', version: '1.0.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test('tools/list passes the SDK schema for all 47 entries, and each input schema compiles', async () => {
  const listed = await client.listTools(undefined, REQUEST);
  assert.equal(listed.tools.length, 47);
  assert.equal(listed.nextCursor, undefined);
  const validator = new AjvJsonSchemaValidator();
  for (const entry of listed.tools) {
    assert.doesNotThrow(() => validator.getValidator(entry.inputSchema), entry.name);
    tools.set(entry.name, entry);
  }
  assert.equal(tools.size, 47, 'tool names are distinct');
});

test('application tools change the sandbox and read it back', async () => {
  assert.match(await callOk('create_app', { name: 'shop', stack: 'store' }), /"shop"/);
  await callOk('app_env_set', { app: 'shop', key: 'LOG_LEVEL', value: 'debug' });
  const env = JSON.parse(await callOk('app_env_list', { app: 'shop' }));
  assert.ok(env.names.includes('LOG_LEVEL'), JSON.stringify(env));
  const apps = JSON.parse(await callOk('list_apps', {}));
  assert.ok(JSON.stringify(apps).includes('"shop"'), JSON.stringify(apps));
});

test('edge tools: a domain mapped to an app is listed', async () => {
  await callOk('domains_add', { app: 'hello', host: 'www.hello.example.com', kind: 'app' });
  assert.match(await callOk('domains_list', {}), /www\.hello\.example\.com/);
});

test('operations tools answer with status and node data', async () => {
  const nodes = await callOk('nodes', {});
  assert.match(nodes, /node-1/);
  await callOk('backup_now', {});
  assert.match(await callOk('activity', {}), /backup/);
});

test('an API refusal comes back as a tool result with isError true', async () => {
  const { text, isError } = await call('restart_app', { app: 'no-such-app' });
  assert.equal(isError, true);
  assert.match(text, /no-such-app/);
});

test('a "." path argument is refused without a request', async () => {
  const { text, isError } = await call('delete_app', { app: '.' });
  assert.deepEqual({ text, isError }, { text: 'refused: argument "app" must not be "." or ".."', isError: true });
});

test('an unknown tool rejects with -32602', async () => {
  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }, undefined, REQUEST),
    (error) => error instanceof McpError && error.code === ErrorCode.InvalidParams
      && error.message.includes('unknown tool: no_such_tool'));
});

test('ping answers with an empty result', async () => {
  assert.deepEqual(await client.ping(REQUEST), {});
});

test('close ends the program with exit status 0 and nothing on stderr', async () => {
  await client.close();
  const status = await withDeadline(exited, 10_000, 'program exit');
  assert.deepEqual(status, { code: 0, signal: null });
  assert.equal(stderr, '');
});
