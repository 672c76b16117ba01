// The official MCP SDK clients reach the program through OAuth alone: from
// the first 401, through the metadata, dynamic registration and the login
// of a real authorization server (oidc-provider, its form posted by the
// provider's redirect step), to tool calls, in both eras; then a read-only
// token calling a write tool, the 403, the step-up and the call.
//
// Environment: see sandbox_harness.mjs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { UnauthorizedError as V1Unauthorized } from '@modelcontextprotocol/sdk/client/auth.js';
import { StreamableHTTPClientTransport as V1Transport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  Client as V2Client, StreamableHTTPClientTransport as V2Transport, UnauthorizedError as V2Unauthorized,
} from '@modelcontextprotocol/client';

import { freePort, startListener, stopListener } from './http_harness.mjs';
import { CALLBACK, followAuthorization, startAuthorizationServer } from './oauth_harness.mjs';
import { startSandbox, stopSandbox, withDeadline } from './sandbox_harness.mjs';

const API_TOKEN = 'sdk-oauth-api-61f0';
const REQUEST = { timeout: 10_000 };

let sandbox;
let as;
let copy;
const open = [];

before(async () => {
  let url;
  ({ sandbox, url } = await startSandbox(API_TOKEN));
  const port = await freePort();
  const resource = `http://127.0.0.1:${port}/mcp`;
  as = await startAuthorizationServer(resource);
  copy = await startListener({
    port,
    env: { KELVANE_API_URL: url, KELVANE_API_TOKEN: API_TOKEN, KELVANE_OAUTH_ISSUER: as.issuer,
      KELVANE_PUBLIC_URL: resource },
  });
});

after(async () => {
  for (const client of open) await client.close().catch(() => {});
  if (copy) await stopListener(copy);
  await as?.close();
  await stopSandbox(sandbox);
});

// An OAuthClientProvider whose redirect step is a user signing in as
// `login`: it follows the authorization and keeps the code for finishAuth.
class SigningInProvider {
  constructor(login) {
    this.login = login;
    this.authorizations = 0;
  }
  get redirectUrl() { return CALLBACK; }
  get clientMetadata() {
    return { client_name: `kelvane test ${this.login}`, redirect_uris: [CALLBACK], application_type: 'native',
      grant_types: ['authorization_code'], response_types: ['code'], token_endpoint_auth_method: 'none' };
  }
  clientInformation() { return this.client; }
  saveClientInformation(client) { this.client = client; }
  tokens() { return this.saved; }
  saveTokens(tokens) { this.saved = tokens; }
  saveCodeVerifier(verifier) { this.verifier = verifier; }
  codeVerifier() { return this.verifier; }
  async redirectToAuthorization(url) {
    this.authorizations += 1;
    this.requestedScope = url.searchParams.get('scope');
    this.callback = new URL(await followAuthorization(url.href, this.login)).searchParams;
  }
}

const SDKS = {
  v1: {
    Unauthorized: V1Unauthorized,
    make: (provider, fetch) => ({
      client: new V1Client({ name: 'kelvane-oauth-v1', version: '0.0.0' }),
      transport: new V1Transport(new URL(copy.url), { authProvider: provider, fetch }),
    }),
    call: (client, name, args) => client.callTool({ name, arguments: args }, undefined, REQUEST),
    finish: (transport, callback) => transport.finishAuth(callback.get('code')),
  },
  v2: {
    Unauthorized: V2Unauthorized,
    make: (provider, fetch) => ({
      client: new V2Client({ name: 'kelvane-oauth-v2', version: '0.0.0' }, { versionNegotiation: { mode: 'auto' } }),
      transport: new V2Transport(new URL(copy.url), { authProvider: provider, fetch }),
    }),
    call: (client, name, args) => client.callTool({ name, arguments: args }, REQUEST),
    finish: (transport, callback) => transport.finishAuth(callback),
  },
};

// Runs `step`; when the SDK stops for the user's authorization, hands it
// the code and runs `again` (a new transport for a connect, the same call
// otherwise).
async function authorizing(sdk, provider, transport, step, again = step) {
  try {
    return await withDeadline(step(), 20_000, `${sdk} step`);
  } catch (error) {
    if (!(error instanceof SDKS[sdk].Unauthorized) || !provider.callback) throw error;
    const { callback } = provider;
    provider.callback = undefined;
    await SDKS[sdk].finish(transport, callback);
    return withDeadline(again(), 20_000, `${sdk} step after authorization`);
  }
}

async function connected(sdk, login) {
  const provider = new SigningInProvider(login);
  const versions = [];
  const fetch = async (url, init) => {
    const version = new Headers(init?.headers).get('mcp-protocol-version');
    if (version) versions.push(version);
    return globalThis.fetch(url, init);
  };
  let session = SDKS[sdk].make(provider, fetch);
  await authorizing(sdk, provider, session.transport, () => session.client.connect(session.transport, REQUEST),
    async () => {
      session = SDKS[sdk].make(provider, fetch);
      return session.client.connect(session.transport, REQUEST);
    });
  open.push(session.client);
  return { ...session, provider, versions, call: (name, args) => SDKS[sdk].call(session.client, name, args) };
}

for (const [sdk, era] of [['v1', '2025-06-18'], ['v2', '2026-07-28']]) {
  test(`${sdk}: from the first 401 to tool calls, then a step-up for a write tool`, async () => {
    const login = `user-${sdk}`;
    const session = await connected(sdk, login);
    assert.equal(session.provider.authorizations, 1);
    assert.equal(session.provider.requestedScope, 'kelvane:read');
    assert.ok(session.provider.client.client_id, 'registered dynamically');
    assert.ok(session.versions.includes(era), `${sdk} spoke ${session.versions}`);
    const { tools } = await session.client.listTools(undefined, REQUEST);
    assert.ok(tools.some((tool) => tool.name === 'create_app'), 'tools/list shows what a step-up would reach');
    const listed = await session.call('list_apps', {});
    assert.equal(listed.isError, false, listed.content[0]?.text);

    // The read-only token meets the write tool: 403, a new authorization for
    // the wider scope, and the call goes through.
    const name = `app-${sdk}`;
    const created = await authorizing(sdk, session.provider, session.transport,
      () => session.call('create_app', { name }));
    assert.equal(session.provider.authorizations, 2);
    assert.deepEqual(session.provider.requestedScope.split(' ').sort(), ['kelvane:read', 'kelvane:write']);
    assert.equal(created.isError, false, created.content[0]?.text);
    assert.match(copy.stderr(), new RegExp(` client=${login} issuer=http://127\\.0\\.0\\.1:\\d+ subject=${login} method=tools/call tool=create_app status=403 `));
    assert.match(copy.stderr(), new RegExp(` client=${login} issuer=http://127\\.0\\.0\\.1:\\d+ subject=${login} method=tools/call tool=create_app status=200 `));
  });
}
