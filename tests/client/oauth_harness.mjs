// A real authorization server for the OAuth tests: oidc-provider on a free
// loopback port, with keys made at run time, resource indicators (RFC 8707)
// so that access tokens for this server's URL are JWTs carrying it as aud,
// and its development login form, which authorize() posts headlessly.
import crypto from 'node:crypto';
import { once } from 'node:events';
import http from 'node:http';

import Provider, { errors } from 'oidc-provider';

export const SCOPES = 'kelvane:read kelvane:write kelvane:admin';
export const OTHER_RESOURCE = 'https://other.example/mcp';
export const CALLBACK = 'http://127.0.0.1/callback';
export const SERVICE = { id: 'service', secret: 'service-secret-5d1e' };
// Gets opaque access tokens for this server, which it can only introspect.
export const OPAQUE_SERVICE = { id: 'opaque-service', secret: 'opaque-secret-0b3c' };
export const INTROSPECTOR = { id: 'kelvane-rs', secret: 'introspect-secret-77a0' };

function signingKey() {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid: crypto.randomUUID(), alg: 'RS256', use: 'sig' };
}

// Starts the provider on `port` (a free one when absent) for `resource`;
// resolves to { issuer, port, requests, close() }, `requests` holding each
// path asked for.
export async function startAuthorizationServer(resource, port = 0) {
  const server = http.createServer();
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const resourceInfo = (indicator, client) => ({
    scope: SCOPES,
    audience: indicator,
    accessTokenTTL: 300,
    ...(client?.clientId === OPAQUE_SERVICE.id
      ? { accessTokenFormat: 'opaque' }
      : { accessTokenFormat: 'jwt', jwt: { sign: { alg: 'RS256' } } }),
  });
  const provider = new Provider(issuer, {
    jwks: { keys: [signingKey()] },
    clients: [
      { client_id: SERVICE.id, client_secret: SERVICE.secret, grant_types: ['client_credentials'],
        redirect_uris: [], response_types: [], scope: SCOPES },
      { client_id: OPAQUE_SERVICE.id, client_secret: OPAQUE_SERVICE.secret, grant_types: ['client_credentials'],
        redirect_uris: [], response_types: [], scope: SCOPES },
      { client_id: 'app', token_endpoint_auth_method: 'none', application_type: 'native',
        redirect_uris: [CALLBACK], grant_types: ['authorization_code'], response_types: ['code'] },
      { client_id: INTROSPECTOR.id, client_secret: INTROSPECTOR.secret, grant_types: [], redirect_uris: [],
        response_types: [] },
    ],
    scopes: ['openid', ...SCOPES.split(' ')],
    pkce: { required: () => true },
    findAccount: (ctx, id) => ({ accountId: id, claims: () => ({ sub: id }) }),
    features: {
      devInteractions: { enabled: true },
      registration: { enabled: true },
      clientCredentials: { enabled: true },
      introspection: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => undefined,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, indicator, client) => {
          if (indicator === resource || indicator === OTHER_RESOURCE) return resourceInfo(indicator, client);
          throw new errors.InvalidTarget();
        },
      },
    },
  });
  // The provider's warnings about its development settings are expected here.
  provider.on('server_error', (ctx, error) => console.error('oidc-provider:', error));
  const requests = [];
  const callback = provider.callback();
  server.on('request', (request, response) => {
    requests.push(request.url.split('?')[0]);
    if (request.method !== 'POST' || request.url !== '/reg') return callback(request, response);
    // This server's policy: a client registered dynamically may ask for each
    // kelvane scope later (a step-up), whichever it asked for first.
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const metadata = JSON.parse(Buffer.concat(chunks).toString() || '{}');
      request.body = JSON.stringify({ ...metadata, scope: SCOPES });
      callback(request, response);
    });
  });
  return {
    issuer,
    port: server.address().port,
    requests,
    // Resolves once the port is free again.
    async close() {
      const closed = once(server, 'close');
      server.close();
      server.closeAllConnections();
      await closed;
    },
  };
}

// Cookies of one browser, just enough for the provider's interaction.
class CookieJar {
  constructor() { this.cookies = new Map(); }
  take(response) {
    for (const line of response.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const at = pair.indexOf('=');
      this.cookies.set(pair.slice(0, at), pair.slice(at + 1));
    }
  }
  header() { return [...this.cookies].map(([name, value]) => `${name}=${value}`).join('; '); }
}

// Follows the authorization at `url` as a user: redirects, the login form
// (user `login`), the consent form; resolves to the URL the provider sent
// the browser back to (CALLBACK?code=…).
export async function followAuthorization(url, login, callback = CALLBACK) {
  const jar = new CookieJar();
  let next = { url, method: 'GET' };
  for (let step = 0; step < 12; step++) {
    const response = await fetch(next.url, {
      method: next.method,
      redirect: 'manual',
      headers: { cookie: jar.header(), ...(next.body ? { 'content-type': 'application/x-www-form-urlencoded' } : {}) },
      body: next.body,
    });
    jar.take(response);
    const location = response.headers.get('location');
    if (location) {
      const target = new URL(location, next.url).href;
      if (target.startsWith(callback)) return target;
      next = { url: target, method: 'GET' };
      continue;
    }
    const page = await response.text();
    const action = /<form[^>]*action="([^"]+)"/.exec(page);
    if (!action) throw new Error(`no form at ${next.url} (status ${response.status}): ${page.slice(0, 300)}`);
    // The form's hidden fields (the prompt it answers), and the login when it asks for one.
    const fields = new URLSearchParams();
    for (const [, name, value] of page.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)"/g)) {
      fields.set(name, value);
    }
    if (/name="login"/.test(page)) {
      fields.set('login', login);
      fields.set('password', 'any');
    }
    next = { url: new URL(action[1], next.url).href, method: 'POST', body: fields.toString() };
  }
  throw new Error('the authorization did not come back');
}

export function pkcePair() {
  const verifier = crypto.randomBytes(32).toString('base64url');
  return { verifier, challenge: crypto.createHash('sha256').update(verifier).digest('base64url') };
}

// An authorization code with PKCE for `clientId`, exchanged for tokens.
export async function authorizationCodeToken(issuer, { clientId, scope, resource, login }) {
  const { verifier, challenge } = pkcePair();
  const query = new URLSearchParams({
    client_id: clientId, response_type: 'code', redirect_uri: CALLBACK, scope, resource, state: 's1',
    code_challenge: challenge, code_challenge_method: 'S256',
  });
  const back = new URL(await followAuthorization(`${issuer}/auth?${query}`, login));
  const code = back.searchParams.get('code');
  if (!code) throw new Error(`no code: ${back}`);
  return tokenRequest(issuer, {
    grant_type: 'authorization_code', code, redirect_uri: CALLBACK, code_verifier: verifier, client_id: clientId,
    resource,
  });
}

export async function tokenRequest(issuer, form, basic) {
  const headers = { 'content-type': 'application/x-www-form-urlencoded' };
  if (basic) headers.authorization = `Basic ${Buffer.from(`${basic.id}:${basic.secret}`).toString('base64')}`;
  const send = () => fetch(`${issuer}/token`, { method: 'POST', headers, body: new URLSearchParams(form) });
  // A kept-alive connection to a server that was restarted meanwhile is
  // gone: the request is sent once more on a new one.
  const response = await send().catch(send);
  const body = await response.json();
  if (!response.ok) throw new Error(`token: ${response.status} ${JSON.stringify(body)}`);
  return body;
}

export function clientCredentialsToken(issuer, scope, resource, client = SERVICE) {
  return tokenRequest(issuer, { grant_type: 'client_credentials', scope, resource }, client);
}

// Registers a public native client dynamically (RFC 7591); its client_id.
export async function registerClient(issuer) {
  const response = await fetch(`${issuer}/reg`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      redirect_uris: [CALLBACK], application_type: 'native', token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code'], response_types: ['code'],
    }),
  });
  const body = await response.json();
  if (response.status !== 201) throw new Error(`registration: ${response.status} ${JSON.stringify(body)}`);
  return body.client_id;
}
