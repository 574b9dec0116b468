// The application connection sidecar: one JSON request per line on standard input, exactly one
// JSON response per line on standard output, matched by request ID and answered concurrently.
// Standard output carries nothing else; diagnostics go to standard error and never hold a token
// or a credential. The sidecar ends when standard input ends.

import { createInterface } from 'node:readline';

const PROTOCOL_VERSION = 1;
const MAX_REQUEST_LINE = 65536;
const COMMANDS = new Set(['connect', 'open_session', 'list_actions', 'observe', 'invoke', 'close_session', 'disconnect']);

function diagnostic(text) {
  process.stderr.write(`application-sidecar: ${text}\n`);
}

function writeResponse(requestId, answer) {
  const body = { version: PROTOCOL_VERSION, requestId, ok: answer.ok, outcome: answer.outcome };
  if (answer.result !== undefined) body.result = answer.result;
  if (!answer.ok) body.error = answer.error ?? { code: 'sidecar/failed', message: 'Sidecar operation failed', retryable: false };
  process.stdout.write(`${JSON.stringify(body)}\n`);
}

function failure(outcome, code, message, retryable = false) {
  return { ok: false, outcome, error: { code, message, retryable } };
}

async function loadRunner() {
  const location = process.env.VERLITH_RUNNER_MODULE;
  if (!location) throw new Error('VERLITH_RUNNER_MODULE is not set');
  const module = await import(location);
  return module.createRunner({ diagnostic });
}

async function main() {
  if (!process.argv.includes('--stdio')) {
    diagnostic('start with --stdio');
    process.exit(2);
  }
  let runner;
  try {
    runner = await loadRunner();
  } catch (error) {
    diagnostic(`runner module could not be loaded: ${error.message}`);
  }
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  const inFlight = new Set();
  lines.on('line', (line) => {
    const work = answer(runner, line).finally(() => inFlight.delete(work));
    inFlight.add(work);
  });
  lines.on('close', async () => {
    // Requests still waiting on the host are answered as lost before the sidecar ends.
    if (runner) runner.close();
    await Promise.allSettled([...inFlight]);
    process.exit(0);
  });
}

async function answer(runner, line) {
  if (line.length > MAX_REQUEST_LINE) {
    diagnostic('request line over its bound ignored');
    return;
  }
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    diagnostic('unreadable request line ignored');
    return;
  }
  const requestId = typeof request?.requestId === 'string' ? request.requestId : null;
  if (requestId === null) {
    diagnostic('request without a request ID ignored');
    return;
  }
  const command = request.command;
  if (request.version !== PROTOCOL_VERSION || !COMMANDS.has(command)) {
    writeResponse(requestId, failure('refused_no_effect', 'sidecar/unsupported_request', 'Unsupported sidecar request'));
    return;
  }
  if (!runner) {
    writeResponse(requestId, failure('refused_no_effect', 'sidecar/runner_unavailable', 'Application runner module is unavailable'));
    return;
  }
  let result;
  try {
    result = await runner[command](request);
  } catch (error) {
    diagnostic(`${command} failed inside the runner: ${error?.message ?? 'unknown error'}`);
    const effectful = command !== 'list_actions' && command !== 'observe';
    result = failure(effectful ? 'uncertain' : 'failed_no_effect', 'sidecar/runner_fault', 'Application runner failed');
  }
  writeResponse(requestId, result);
}

main();
