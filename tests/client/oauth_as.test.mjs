// The program as an OAuth resource server of a real authorization server
// (oidc-provider): tokens of each grant, a token for another resource.
//
// Environment: see sandbox_harness.mjs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import fs from 'node:fs';
import path from 'node:path';

import { freePort, scratchDir, startListener, stopListener } from './http_harness.mjs';
import {
  INTROSPECTOR, OPAQUE_SERVICE, OTHER_RESOURCE, SCOPES, authorizationCodeToken, clientCredentialsToken, registerClient, startAuthorizationServer,
} from './oauth_harness.mjs';

let as;
let copy;
let resource;

before(async () => {
  const port = await freePort();
  resource = `http://127.0.0.1:${port}/mcp`;
  as = await startAuthorizationServer(resource);
  const secretFile = path.join(scratchDir('kelvane-oauth-'), 'introspection-secret');
  fs.writeFileSync(secretFile, `${INTROSPECTOR.secret}\n`);
  copy = await startListener({
    port,
    env: {
      KELVANE_API_URL: 'http://127.0.0.1:9', KELVANE_API_TOKEN: 'unused-api-token',
      KELVANE_OAUTH_ISSUER: as.issuer, KELVANE_PUBLIC_URL: resource,
      KELVANE_OAUTH_INTROSPECTION_CLIENT: INTROSPECTOR.id, KELVANE_OAUTH_INTROSPECTION_SECRET_FILE: secretFile,
    },
  });
});

after(async () => {
  if (copy) await stopListener(copy);
  await as?.close();
});

function post(token, body = { jsonrpc: '2.0', id: 1, method: 'tools/list' }) {
  return fetch(copy.url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json', authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
  });
}

function claimsOf(jwt) {
  return JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString());
}

async function admitted(token) {
  const response = await post(token);
  assert.equal(response.status, 200, await response.clone().text());
  const { result } = await response.json();
  assert.ok(result.tools.length > 0);
}

test('a client_credentials token is a JWT for this server and is admitted', async () => {
  const { access_token: token } = await clientCredentialsToken(as.issuer, 'kelvane:read', resource);
  assert.equal(claimsOf(token).aud, resource);
  await admitted(token);
  assert.match(copy.stderr(), / client=service issuer=http:\/\/127\.0\.0\.1:\d+ subject=service method=tools\/list /);
});

test('an authorization code with PKCE for a pre-registered client', async () => {
  const { access_token: token } = await authorizationCodeToken(as.issuer,
    { clientId: 'app', scope: SCOPES, resource, login: 'alice' });
  assert.equal(claimsOf(token).sub, 'alice');
  await admitted(token);
  assert.match(copy.stderr(), / client=alice issuer=http:\/\/127\.0\.0\.1:\d+ subject=alice method=tools\/list /);
});

test('an authorization code with PKCE for a dynamically registered client', async () => {
  const clientId = await registerClient(as.issuer);
  const { access_token: token } = await authorizationCodeToken(as.issuer,
    { clientId, scope: 'kelvane:read', resource, login: 'bob' });
  await admitted(token);
});

test('a token for another resource is refused with invalid_token', async () => {
  const { access_token: token } = await clientCredentialsToken(as.issuer, 'kelvane:read', OTHER_RESOURCE);
  assert.equal(claimsOf(token).aud, OTHER_RESOURCE);
  const response = await post(token);
  assert.equal(response.status, 401);
  assert.match(response.headers.get('www-authenticate'), /error="invalid_token"/);
  assert.ok(!copy.stderr().includes(token.split('.')[2]));
});

test('an opaque token is admitted through introspection, once for its lifetime in the cache', async () => {
  const { access_token: token } = await clientCredentialsToken(as.issuer, 'kelvane:read', resource, OPAQUE_SERVICE);
  assert.ok(!token.includes('.'), 'an opaque token');
  const introspections = () => as.requests.filter((p) => p === '/token/introspection').length;
  const before = introspections();
  await admitted(token);
  await admitted(token);
  assert.equal(introspections() - before, 1);
  assert.match(copy.stderr(), / client=opaque-service issuer=http:\/\/127\.0\.0\.1:\d+ subject=opaque-service method=tools\/list /);
  const refused = await post('not-a-token-the-server-issued');
  assert.equal(refused.status, 401);
  assert.match(refused.headers.get('www-authenticate'), /error="invalid_token"/);
});

test('the server restarted with new keys: its first new token fetches the set once', async () => {
  const { access_token: before } = await clientCredentialsToken(as.issuer, 'kelvane:read', resource);
  await admitted(before);
  const { port } = as;
  await as.close();
  as = await startAuthorizationServer(resource, port);
  const tokens = [];
  for (let i = 0; i < 3; i++) tokens.push((await clientCredentialsToken(as.issuer, 'kelvane:read', resource)).access_token);
  assert.notEqual(JSON.parse(Buffer.from(tokens[0].split('.')[0], 'base64url')).kid,
    JSON.parse(Buffer.from(before.split('.')[0], 'base64url')).kid);
  for (const token of tokens) await admitted(token);
  assert.equal(as.requests.filter((path) => path === '/jwks').length, 1);
});
