// A person's yes before a destructive call (KELVANE_CONFIRM=destructive), as
// the official TypeScript SDK clients give it over stdio, against the
// sandbox: the v2 client through the 2026-07-28 round trip (an input_required
// answer, its elicitation handler, then the retry it builds itself), the v1
// client through the 2025-06-18 elicitation/create request the program
// writes. Each declines once, then accepts once; the sandbox shows what
// happened.
//
// Environment: see sandbox_harness.mjs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioTransportV2 } from '@modelcontextprotocol/client/stdio';
import { Client as ClientV1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as StdioTransportV1 } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { PROGRAM, startSandbox, stopSandbox, withDeadline } from './sandbox_harness.mjs';

const TOKEN = 'sdk-elicitation-3e91';
const TIMEOUT_MS = 10_000;
const NOT_CONFIRMED = 'not confirmed: nothing was sent';
const YES = { action: 'accept', content: { confirm: true } };
const NO = { action: 'decline' };
// 2025-06-18 lists no titles, yet its question names the tool by the same one.
const DELETE_TITLE = 'Delete app';

let sandbox;
let apiUrl;
const sessions = [];

function programEnv() {
  return { KELVANE_API_URL: apiUrl, KELVANE_API_TOKEN: TOKEN, KELVANE_CONFIRM: 'destructive' };
}

// What the two SDK generations need to open a session that can elicit, and
// how each calls a tool. `answers` is the queue of replies the person gives;
// every question the handler gets is kept in `asked`.
const ERAS = {
  v2: {
    version: '2026-07-28',
    async open(session) {
      session.transport = new StdioTransportV2({ command: PROGRAM, env: programEnv(), stderr: 'pipe' });
      session.client = new ClientV2({ name: 'kelvane-elicit-v2', version: '0.0.0' },
        { capabilities: { elicitation: {} }, versionNegotiation: { mode: 'auto' } });
      session.client.setRequestHandler('elicitation/create', async (request) => session.answer(request));
      session.listen();
      await withDeadline(session.client.connect(session.transport, { timeout: TIMEOUT_MS }), 20_000, 'connect v2');
    },
    callTool: (client, name, args) => client.callTool({ name, arguments: args }, { timeout: TIMEOUT_MS }),
  },
  v1: {
    version: '2025-06-18',
    async open(session) {
      session.transport = new StdioTransportV1({ command: PROGRAM, env: programEnv(), stderr: 'pipe' });
      session.client = new ClientV1({ name: 'kelvane-elicit-v1', version: '0.0.0' },
        { capabilities: { elicitation: {} } });
      session.client.setRequestHandler(ElicitRequestSchema, async (request) => session.answer(request));
      session.listen();
      await withDeadline(session.client.connect(session.transport, { timeout: TIMEOUT_MS }), 20_000, 'connect v1');
    },
    callTool: (client, name, args) => client.callTool({ name, arguments: args }, undefined, { timeout: TIMEOUT_MS }),
  },
};

async function openSession(era) {
  const session = { era, asked: [], answers: [], stderr: '', received: [] };
  // Every message the program wrote, as parsed off the wire before the SDK
  // reshapes it (the SDK chains a handler set before connect).
  session.listen = () => {
    session.transport.stderr.on('data', (chunk) => { session.stderr += chunk; });
    session.transport.onmessage = (message) => { session.received.push(message); };
  };
  session.answer = (request) => {
    session.asked.push(request.params);
    assert.ok(session.answers.length > 0, `${era}: a question nobody expected: ${JSON.stringify(request.params)}`);
    return session.answers.shift();
  };
  await ERAS[era].open(session);
  sessions.push(session);
  return session;
}

async function call(session, name, args) {
  const result = await withDeadline(ERAS[session.era].callTool(session.client, name, args),
    3 * TIMEOUT_MS, `${session.era} ${name}`);
  assert.equal(result.content.length, 1, name);
  assert.equal(result.content[0].type, 'text', name);
  return { text: result.content[0].text, isError: result.isError };
}

async function appNames(session) {
  const { text, isError } = await call(session, 'list_apps', {});
  assert.equal(isError, false, text);
  return JSON.parse(text).map((app) => app.name);
}

before(async () => {
  ({ sandbox, url: apiUrl } = await startSandbox(TOKEN));
});

after(async () => {
  for (const session of sessions) await session.client.close();
  await stopSandbox(sandbox);
});

for (const era of Object.keys(ERAS)) {
  test(`${era} (${ERAS[era].version}): delete_app asks first; a no sends nothing, a yes deletes once`, async () => {
    const session = await openSession(era);
    assert.equal(session.client.getServerVersion()?.name, 'kelvane-mcp');
    if (era === 'v2') assert.equal(session.client.getNegotiatedProtocolVersion(), ERAS[era].version);
    const app = `confirm-${era}`;
    if (era === 'v2') {
      const listed = await session.client.listTools(undefined, { timeout: TIMEOUT_MS });
      assert.equal(listed.tools.find((tool) => tool.name === 'delete_app').title, DELETE_TITLE);
    }

    // Creating is not destructive: no question.
    const created = await call(session, 'create_app', { name: app, stack: 'store' });
    assert.equal(created.isError, false, created.text);
    assert.equal(session.asked.length, 0);
    assert.ok((await appNames(session)).includes(app));

    session.answers.push(NO);
    assert.deepEqual(await call(session, 'delete_app', { app }), { text: NOT_CONFIRMED, isError: true });
    assert.equal(session.asked.length, 1);
    assert.ok((await appNames(session)).includes(app), 'a declined delete_app left the app in place');

    session.answers.push(YES);
    const deleted = await call(session, 'delete_app', { app });
    assert.equal(deleted.isError, false, deleted.text);
    assert.deepEqual(JSON.parse(deleted.text).deleted, app);
    assert.equal(session.asked.length, 2);
    assert.ok(!(await appNames(session)).includes(app), 'an accepted delete_app removed the app');
    assert.ok((await appNames(session)).includes('hello'), 'nothing else was deleted');

    // How the question travelled: in the answer (2026-07-28), or as the
    // program's own request (2025-06-18).
    const questions = session.received.filter((message) => era === 'v2'
      ? message.result?.resultType === 'input_required'
      : message.method === 'elicitation/create');
    assert.equal(questions.length, 2, JSON.stringify(session.received));
    if (era === 'v2') assert.ok(questions.every((message) => typeof message.result.requestState === 'string'));
    for (const params of session.asked) {
      const headline = params.message.split('Arguments:')[0];
      assert.ok(headline.includes(`"${DELETE_TITLE}"`), `${era}: the question names the tool: ${params.message}`);
      assert.ok(headline.includes(`"${app}"`), `${era}: the question names the app: ${params.message}`);
      assert.equal(params.requestedSchema.properties.confirm.type, 'boolean');
      assert.deepEqual(params.requestedSchema.required, ['confirm']);
    }
    assert.equal(session.answers.length, 0, 'every answer was asked for');
    assert.equal(session.stderr, '');
  });
}
