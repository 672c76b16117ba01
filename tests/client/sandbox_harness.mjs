// What every SDK client test needs around the program: where it and the
// sandbox live, a deadline on each wait, and the sandbox's start and stop.
//
// Environment: KELVANE_MCP_BIN (the program), KELVANE_PYTHON (runs the
// sandbox; default python3).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const PROGRAM = process.env.KELVANE_MCP_BIN ?? path.join(REPO, 'build', 'kelvane-mcp');
const PYTHON = process.env.KELVANE_PYTHON ?? 'python3';

// Rejects with a message naming `what` when `promise` has not settled in `ms`.
export function withDeadline(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Starts the sandbox on a free loopback port, accepting `token`; resolves to
// { sandbox, url }, the child process and the control API's base URL.
export async function startSandbox(token) {
  const sandbox = spawn(PYTHON, [path.join(REPO, 'sandbox', 'sandbox.py'), '--port', '0', '--token', token],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let seen = '';
  const url = new Promise((resolve, reject) => {
    sandbox.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /sandbox listening on (\S+)\n/.exec(seen);
      if (match) resolve(match[1]);
    });
    sandbox.once('exit', (code) => reject(new Error(`sandbox exited with ${code}: ${seen}`)));
  });
  try {
    return { sandbox, url: await withDeadline(url, 15_000, 'sandbox start') };
  } catch (error) {
    await stopSandbox(sandbox);
    throw error;
  }
}

// Ends a sandbox started by startSandbox; a sandbox deaf to SIGTERM is killed.
export async function stopSandbox(sandbox) {
  if (!sandbox || sandbox.exitCode !== null || sandbox.signalCode !== null) return;
  sandbox.kill('SIGTERM');
  await withDeadline(once(sandbox, 'exit'), 10_000, 'sandbox stop').catch(() => sandbox.kill('SIGKILL'));
}
