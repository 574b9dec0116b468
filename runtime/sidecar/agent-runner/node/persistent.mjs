// The persistent application runner: one WebSocket connection to a local application host, one
// JSON-RPC 2.0 message per text frame, one host method per sidecar command. "connect" pairs with
// the host's one-time token, pairs through the discovery file, or reconnects with the credential
// the host granted earlier. Once the host is lost every session command answers
// "sidecar/runner_disconnected"; an effectful command whose reply was lost is "uncertain".

import { readFile } from 'node:fs/promises';

import { WebSocketClient, parseLoopbackEndpoint } from './websocket.mjs';

const DISCOVERY_LIMIT = 16384;
const KEEPALIVE_MS = 30000;
const HOST_REPLY_MS = 60000;

export function createRunner({ diagnostic = () => {} } = {}) {
  return new PersistentRunner(diagnostic);
}

function failure(outcome, code, message, retryable = false) {
  return { ok: false, outcome, error: { code, message, retryable } };
}

const disconnected = (effectful) =>
  failure(effectful ? 'uncertain' : 'failed_no_effect', 'sidecar/runner_disconnected',
    effectful ? 'Application host connection was lost before it answered; the effect may exist'
      : 'Application host connection was lost before it answered');
const notConnected = () =>
  failure('refused_no_effect', 'sidecar/runner_disconnected', 'Application host connection is not open', true);

function hostError(error, outcome) {
  const code = typeof error?.data?.code === 'string' ? error.data.code : `host/${error?.code ?? 'error'}`;
  const message = typeof error?.message === 'string' ? error.message : 'Application host refused the request';
  return failure(outcome, code, message);
}

async function readDiscovery(path) {
  const text = await readFile(path);
  if (text.length > DISCOVERY_LIMIT) throw new Error('discovery file over its bound');
  const file = JSON.parse(text.toString('utf8'));
  if (file?.version !== 1 || file.appId !== 'morvane' || file.discoveryPairing !== true) throw new Error('discovery file has an unknown form');
  if (typeof file.endpoint !== 'string' || !parseLoopbackEndpoint(file.endpoint) || !file.endpoint.startsWith('ws://127.0.0.1:'))
    throw new Error('discovery endpoint is not a loopback WebSocket address');
  return file;
}

class PersistentRunner {
  constructor(diagnostic) {
    this.diagnostic = diagnostic;
    this.socket = null;
    this.pending = new Map();
    this.nextId = 1;
    this.keepalive = null;
  }

  async connect(request) {
    if (this.socket) return failure('refused_no_effect', 'sidecar/already_connected', 'Runner already holds an application host connection');
    let endpoint;
    let method;
    const params = { runnerKey: request.runnerKey };
    try {
      if (request.mode === 'pair') {
        const pairing = request.pairing;
        if (!pairing || typeof pairing.endpoint !== 'string' || typeof pairing.connectionToken !== 'string')
          return failure('refused_no_effect', 'sidecar/pairing_invalid', 'Pairing needs an endpoint and a connection token');
        if (pairing.expiresAt !== undefined && Date.parse(pairing.expiresAt) <= Date.now())
          return failure('refused_no_effect', 'sidecar/pairing_expired', 'The pairing token has expired');
        endpoint = pairing.endpoint;
        method = 'host.pair';
        params.connectionToken = pairing.connectionToken;
      } else if (request.mode === 'discover' || request.mode === 'reconnect') {
        if (typeof request.discoveryPath !== 'string')
          return failure('refused_no_effect', 'sidecar/endpoint_unknown', 'No discovery file names the application host');
        endpoint = (await readDiscovery(request.discoveryPath)).endpoint;
        let credential = request.credential;
        if (credential === undefined && typeof request.credentialPath === 'string')
          credential = (await readFile(request.credentialPath, 'utf8').catch(() => '')).trim() || undefined;
        if (credential !== undefined) {
          method = 'host.reconnect';
          params.credential = credential;
        } else if (request.mode === 'discover') {
          method = 'host.pair';
          params.discoveryPairing = true;
        } else {
          return failure('refused_no_effect', 'sidecar/credential_missing', 'Reconnecting needs the credential the host granted');
        }
      } else {
        return failure('refused_no_effect', 'sidecar/mode_unknown', 'Unknown connect mode');
      }
    } catch (error) {
      this.diagnostic(`discovery failed: ${error.message}`);
      return failure('refused_no_effect', 'sidecar/discovery_failed', 'The application host discovery file could not be used');
    }
    if (!parseLoopbackEndpoint(endpoint))
      return failure('refused_no_effect', 'sidecar/endpoint_refused', 'Application host endpoint must be a ws:// loopback address');
    try {
      this.socket = await WebSocketClient.open(endpoint, {
        onMessage: (text) => this.receive(text),
        onClose: (reason) => this.lost(reason),
      });
    } catch (error) {
      this.diagnostic(`host unreachable: ${error.message}`);
      return failure('failed_no_effect', 'sidecar/host_unreachable', 'The application host could not be reached', true);
    }
    let reply;
    try {
      reply = await this.call(method, params);
    } catch {
      return disconnected(true);
    }
    if (reply.error) {
      this.close();
      return hostError(reply.error, 'refused_no_effect');
    }
    this.keepalive = setInterval(() => this.socket?.ping(), KEEPALIVE_MS);
    this.keepalive.unref();
    const result = {};
    if (typeof reply.result?.credential === 'string') result.credential = reply.result.credential;
    if (typeof reply.result?.hostName === 'string') result.hostName = reply.result.hostName;
    return { ok: true, outcome: 'accepted', result };
  }

  async open_session(request) {
    const params = pick(request, ['sessionId', 'generation', 'streamId', 'identity', 'requestedCapabilities', 'clientName', 'clientVersion']);
    return this.session('session.open', params, true, (result) => ({ ok: true, outcome: 'accepted', result }));
  }

  async list_actions(request) {
    return this.session('session.actions', pick(request, ['sessionId', 'generation']), false,
      (result) => ({ ok: true, outcome: 'completed', result }));
  }

  async observe(request) {
    return this.session('session.observe', pick(request, ['sessionId', 'generation', 'afterRevision', 'limit']), false,
      (result) => ({ ok: true, outcome: 'completed', result }));
  }

  async invoke(request) {
    const params = pick(request, ['sessionId', 'generation', 'actionName', 'definitionRevision', 'arguments', 'actionRequestId',
      'expectedRevision', 'idempotencyKey']);
    return this.session('session.invoke', params, true, (result) => {
      const outcome = result?.outcome;
      if (outcome === 'completed')
        return { ok: true, outcome, result: { sessionId: request.sessionId, generation: request.generation, actionResult: result.actionResult ?? null } };
      if (outcome === 'accepted') return { ok: true, outcome };
      const words = ['refused_no_effect', 'failed_no_effect', 'cancelled', 'uncertain'];
      const word = words.includes(outcome) ? outcome : 'uncertain';
      return failure(word, result?.error?.code ?? `host/${word}`, result?.error?.message ?? 'The application did not complete the action');
    });
  }

  async close_session(request) {
    return this.session('session.close', pick(request, ['sessionId', 'generation', 'reason']), true,
      () => ({ ok: true, outcome: 'accepted' }));
  }

  async disconnect() {
    if (!this.socket) return { ok: true, outcome: 'accepted' };
    try {
      await this.call('host.disconnect', {});
    } catch {}
    this.close();
    return { ok: true, outcome: 'accepted' };
  }

  async session(method, params, effectful, shape) {
    if (!this.socket) return notConnected();
    let reply;
    try {
      reply = await this.call(method, params);
    } catch {
      return disconnected(effectful);
    }
    if (reply.error) return hostError(reply.error, 'refused_no_effect');
    return shape(reply.result);
  }

  call(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error('host reply timed out'));
      }, HOST_REPLY_MS);
      timer.unref();
      this.pending.set(id, { resolve, reject, timer });
      if (!this.socket?.sendText(JSON.stringify({ jsonrpc: '2.0', id, method, params }))) {
        clearTimeout(timer);
        this.pending.delete(id);
        reject(new Error('host connection closed'));
      }
    });
  }

  receive(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      this.diagnostic('host sent a message that is not JSON; ignored');
      return;
    }
    const waiting = typeof message?.id === 'number' ? this.pending.get(message.id) : undefined;
    if (!waiting || message.jsonrpc !== '2.0' || (message.result === undefined && typeof message.error !== 'object')) {
      if (message?.id !== undefined) this.diagnostic('host answered an unknown or malformed request; ignored');
      return;
    }
    this.pending.delete(message.id);
    clearTimeout(waiting.timer);
    waiting.resolve(message.error ? { error: message.error } : { result: message.result });
  }

  lost(reason) {
    if (this.socket) this.diagnostic(`application host connection ended: ${reason}`);
    this.socket = null;
    clearInterval(this.keepalive);
    for (const [, waiting] of this.pending) {
      clearTimeout(waiting.timer);
      waiting.reject(new Error('host connection lost'));
    }
    this.pending.clear();
  }

  close() {
    const socket = this.socket;
    this.lost('closed by runner');
    socket?.close();
  }
}

function pick(source, keys) {
  const out = {};
  for (const key of keys) if (source[key] !== undefined) out[key] = source[key];
  return out;
}
