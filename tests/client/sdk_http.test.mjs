// The program's Streamable HTTP endpoint as real MCP hosts reach it: one
// `kelvane-mcp --listen` in front of the sandbox, a clients file whose hashes
// come from `kelvane-mcp --hash-token`, the v1 SDK client over 2025-06-18 and
// the v2 client over 2026-07-28, each with an Authorization: Bearer header.
// A recording fetch keeps every exchange as it went over the wire; a
// forwarder between the program and the sandbox can hold a control API
// request, to keep a call in flight.
//
// Environment: see sandbox_harness.mjs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as V1Transport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';
import {
  Client as V2Client, ProtocolError, ProtocolErrorCode, StreamableHTTPClientTransport as V2Transport,
} from '@modelcontextprotocol/client';

import {
  scratchDir, startForwarder, startListener, stopListener, writeClientsFile,
} from './http_harness.mjs';
import { startSandbox, stopSandbox, withDeadline } from './sandbox_harness.mjs';

const API_TOKEN = 'sdk-http-api-3e91';
const ALICE = 'alice-token-0c7d1f';   // every tool
const READER = 'reader-token-9a2b44'; // read_only in the clients file
const ALLOWED_ORIGIN = 'https://console.example.com';
const REQUEST = { timeout: 10_000 };
const MODERN = '2026-07-28';
const LEGACY = '2025-06-18';
const PROTOCOL_VERSION_KEY = 'io.modelcontextprotocol/protocolVersion';

let sandbox;
let forwarder;
let copy;
const open = []; // clients to close after the run

// A fetch that keeps, per exchange: method, request headers, the parsed
// request body, status, response headers and the response text.
function recordingFetch(exchanges) {
  return async (url, init) => {
    const response = await fetch(url, init);
    const text = await response.clone().text();
    exchanges.push({
      method: init.method,
      headers: new Headers(init.headers),
      body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined,
      status: response.status,
      responseHeaders: response.headers,
      text,
    });
    return response;
  };
}

function requestInit(token, origin) {
  const headers = {};
  if (token !== undefined) headers.Authorization = `Bearer ${token}`;
  if (origin !== undefined) headers.Origin = origin;
  return { headers };
}

// Each SDK's client and transport; `connect` resolves once the handshake or
// the probe is done.
const SDKS = {
  v1: {
    make(token, origin, exchanges) {
      const transport = new V1Transport(new URL(copy.url),
        { requestInit: requestInit(token, origin), fetch: recordingFetch(exchanges) });
      return { client: new V1Client({ name: 'kelvane-http-v1', version: '0.0.0' }), transport };
    },
    call: (client, name, args) => client.callTool({ name, arguments: args }, undefined, REQUEST),
    isInvalidParams: (error) => error instanceof McpError && error.code === ErrorCode.InvalidParams,
    httpStatus: (error) => error.code, // StreamableHTTPError carries the status as its code
  },
  v2: {
    make(token, origin, exchanges) {
      const transport = new V2Transport(new URL(copy.url),
        { requestInit: requestInit(token, origin), fetch: recordingFetch(exchanges) });
      const client = new V2Client({ name: 'kelvane-http-v2', version: '0.0.0' },
        { versionNegotiation: { mode: 'auto' } });
      return { client, transport };
    },
    call: (client, name, args) => client.callTool({ name, arguments: args }, REQUEST),
    isInvalidParams: (error) => error instanceof ProtocolError && error.code === ProtocolErrorCode.InvalidParams,
    httpStatus: (error) => error.status,
  },
};

async function connect(sdk, token, origin) {
  const exchanges = [];
  const session = SDKS[sdk].make(token, origin, exchanges);
  open.push(session.client);
  await withDeadline(session.client.connect(session.transport, REQUEST), 15_000, `${sdk} connect`);
  return { ...session, exchanges, call: (name, args) => SDKS[sdk].call(session.client, name, args) };
}

async function callText(session, name, args) {
  const result = await session.call(name, args);
  assert.equal(result.content.length, 1, name);
  assert.equal(result.content[0].type, 'text', name);
  assert.equal(result.isError, false, `${name}: ${result.content[0].text}`);
  return result.content[0].text;
}

before(async () => {
  let url;
  ({ sandbox, url } = await startSandbox(API_TOKEN));
  forwarder = await startForwarder(url);
  const clientsFile = writeClientsFile(scratchDir('kelvane-sdk-http-'), [
    { name: 'alice', token: ALICE },
    { name: 'reader', token: READER, read_only: true },
  ]);
  copy = await startListener({
    env: {
      KELVANE_API_URL: `${forwarder.base}/only`,
      KELVANE_API_TOKEN: API_TOKEN,
      KELVANE_CLIENTS_FILE: clientsFile,
      KELVANE_ALLOWED_ORIGINS: ALLOWED_ORIGIN,
    },
  });
});

after(async () => {
  for (const client of open) await client.close().catch(() => {});
  if (copy) await stopListener(copy, 'SIGKILL').catch(() => {});
  forwarder?.close();
  await stopSandbox(sandbox);
});

test('v1 SDK, legacy 2025-06-18 over HTTP: 47 tools, a read, and a write read back', async () => {
  const session = await connect('v1', ALICE);
  assert.equal(session.transport.protocolVersion, LEGACY);
  assert.equal(session.transport.sessionId, undefined, 'no Mcp-Session-Id is issued');
  assert.deepEqual(session.client.getServerVersion(), { name: 'kelvane-mcp', version: '1.0.0' });

  const listed = await session.client.listTools(undefined, REQUEST);
  assert.equal(listed.tools.length, 47);

  assert.match(await callText(session, 'list_apps', {}), /"hello"/);
  assert.match(await callText(session, 'create_app', { name: 'http-legacy-shop', stack: 'store' }),
    /"http-legacy-shop"/);
  assert.match(await callText(session, 'list_apps', {}), /"http-legacy-shop"/);

  // After the handshake the SDK opens its GET stream, and carries on past the 405.
  const get = session.exchanges.find((exchange) => exchange.method === 'GET');
  assert.ok(get, 'the SDK sent its GET');
  assert.equal(get.status, 405);
  assert.equal(get.responseHeaders.get('allow'), 'POST');
  const initialized = session.exchanges.find((exchange) => exchange.body?.method === 'notifications/initialized');
  assert.deepEqual({ status: initialized.status, text: initialized.text }, { status: 202, text: '' });
});

test('v2 client, 2026-07-28 over HTTP: headers agree with bodies, a private list with annotations, calls', async () => {
  const session = await connect('v2', ALICE);
  assert.equal(session.client.getNegotiatedProtocolVersion(), MODERN);
  assert.equal(session.client.getProtocolEra(), 'modern');

  const listed = await session.client.listTools(undefined, REQUEST);
  assert.equal(listed.tools.length, 47);
  for (const entry of listed.tools) {
    assert.equal(typeof entry.annotations?.readOnlyHint, 'boolean', entry.name);
    assert.equal(typeof entry.title, 'string', entry.name);
  }
  const listOnWire = JSON.parse(session.exchanges.findLast((exchange) => exchange.body?.method === 'tools/list').text);
  assert.equal(listOnWire.result.cacheScope, 'private');

  assert.match(await callText(session, 'create_app', { name: 'http-modern-shop', stack: 'store' }),
    /"http-modern-shop"/);
  await callText(session, 'app_env_set', { app: 'http-modern-shop', key: 'LOG_LEVEL', value: 'debug' });
  const env = JSON.parse(await callText(session, 'app_env_list', { app: 'http-modern-shop' }));
  assert.ok(env.names.includes('LOG_LEVEL'), JSON.stringify(env));

  // A name that cannot travel as plain header text goes in the base64
  // sentinel; the program decodes it, finds it equal to the body's, and
  // answers the call as an unknown tool rather than a header mismatch.
  await assert.rejects(session.call('nö_such_tool', {}),
    (error) => SDKS.v2.isInvalidParams(error) && error.message.includes('unknown tool: nö_such_tool'));
  const sentinel = session.exchanges.at(-1);
  assert.match(sentinel.headers.get('mcp-name'), /^=\?base64\?[A-Za-z0-9+/=]+\?=$/);

  const methods = new Set();
  for (const { headers, body, status } of session.exchanges) {
    const what = `${body.method} (${status})`;
    assert.equal(body.params._meta[PROTOCOL_VERSION_KEY], MODERN, what);
    assert.equal(headers.get('mcp-protocol-version'), MODERN, what);
    assert.equal(headers.get('mcp-method'), body.method, what);
    if (body.method === 'tools/call' && /^[\x20-\x7e]+$/.test(body.params.name)) {
      assert.equal(headers.get('mcp-name'), body.params.name, what);
    }
    methods.add(body.method);
  }
  assert.deepEqual([...methods].sort(), ['server/discover', 'tools/call', 'tools/list']);
});

// What a host is told when the endpoint will not serve it. The v2 client
// probes with server/discover, the v1 client sends initialize.
const REFUSALS = [
  { what: 'no token', token: undefined, status: 401 },
  { what: 'a token of no client', token: 'not-a-client-token', status: 401 },
  { what: 'a foreign Origin', token: ALICE, origin: 'https://evil.example', status: 403 },
];

for (const sdk of ['v1', 'v2']) {
  test(`${sdk}: refusals before any method runs, and an allowed Origin passes`, async () => {
    for (const { what, token, origin, status } of REFUSALS) {
      const exchanges = [];
      const { client, transport } = SDKS[sdk].make(token, origin, exchanges);
      await assert.rejects(withDeadline(client.connect(transport, REQUEST), 15_000, what),
        (error) => SDKS[sdk].httpStatus(error) === status, what);
      assert.equal(exchanges.length, 1, `${what}: one request, no fallback`);
      assert.equal(exchanges[0].status, status, what);
      assert.equal(exchanges[0].responseHeaders.get('www-authenticate'), status === 401 ? 'Bearer' : null, what);
      assert.equal(JSON.parse(exchanges[0].text).id, null, what);
      await client.close();
    }
    const session = await connect(sdk, ALICE, ALLOWED_ORIGIN);
    assert.equal((await session.client.listTools(undefined, REQUEST)).tools.length, 47);
  });
}

test('a read-only client sees only read tools in both eras; delete_app is refused naming tool and client', async () => {
  const full = await connect('v2', ALICE);
  const readTools = (await full.client.listTools(undefined, REQUEST)).tools
    .filter((entry) => entry.annotations.readOnlyHint).map((entry) => entry.name).sort();
  assert.equal(readTools.length, 17);

  for (const sdk of ['v1', 'v2']) {
    const reader = await connect(sdk, READER);
    const listed = (await reader.client.listTools(undefined, REQUEST)).tools.map((entry) => entry.name).sort();
    assert.deepEqual(listed, readTools, sdk);
    await assert.rejects(reader.call('delete_app', { app: 'hello' }),
      (error) => SDKS[sdk].isInvalidParams(error)
        && error.message.includes('tool "delete_app" is not available to client "reader"'), sdk);
    assert.match(await callText(reader, 'list_apps', {}), /"hello"/, `${sdk}: hello is still there`);
  }
});

test('SIGTERM with a call in flight: the call is still answered, then exit status 0', async () => {
  const session = await connect('v2', ALICE);
  const held = forwarder.hold((entry) => entry.path === '/api/status');
  const call = session.call('status', {}).then((result) => result, (error) => error);
  await withDeadline(held.arrived, 10_000, 'the status call at the control API');
  copy.child.kill('SIGTERM');
  // The listening socket closes at once: the stop has begun.
  const deadline = Date.now() + 10_000;
  while (await fetch(`${copy.base}/healthz`).then(() => true, () => false)) {
    assert.ok(Date.now() < deadline, 'the listening socket closes after SIGTERM');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  held.release();
  const result = await withDeadline(call, 15_000, 'the call in flight');
  assert.ok(!(result instanceof Error), `the call in flight failed: ${result}, cause: ${result.cause?.message}`);
  assert.equal(result.isError, false);
  assert.match(result.content[0].text, /control-api/);
  assert.deepEqual(await withDeadline(copy.exited, 15_000, 'exit'), { code: 0, signal: null });
});

test('the log has one line per request: client, method, tool, status', () => {
  const lines = copy.stderr().split('\n').filter(Boolean);
  for (const line of lines) {
    assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z client=\S+ method=\S+ tool=\S+ status=\d{3} ms=\d+\.\d+ \S+/);
  }
  const logged = (pattern) => lines.some((line) => pattern.test(line));
  assert.ok(logged(/ client=alice method=tools\/call tool=create_app status=200 /), 'a call');
  assert.ok(logged(/ client=reader method=tools\/call tool=delete_app status=200 /), 'a narrowed call');
  assert.ok(logged(/ client=- method=- tool=- status=401 /), 'a missing token');
  assert.ok(logged(/ client=- method=- tool=- status=403 /), 'a foreign origin');
  assert.ok(logged(/ method=- tool=- status=405 /), 'the GET');
  assert.ok(logged(/ client=alice method=tools\/call tool=status status=200 /), 'the call answered while stopping');
});
