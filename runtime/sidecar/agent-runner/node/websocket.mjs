// A small WebSocket client (RFC 6455) on node:net for loopback application hosts: text messages
// only, client frames masked, pings answered, fragmented messages joined, and a bound on the size
// of one message. Binary messages are dropped; a frame that breaks the protocol or the bound ends
// the connection.

import { createHash, randomBytes } from 'node:crypto';
import { connect as connectTcp } from 'node:net';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const HANDSHAKE_LIMIT = 16384;
export const MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
const LOOPBACK_HOSTS = new Set(['127.0.0.1', '[::1]', 'localhost']);

// Parses "ws://127.0.0.1:PORT/path"; only loopback hosts are accepted, since ws:// is clear text.
export function parseLoopbackEndpoint(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'ws:' || !LOOPBACK_HOSTS.has(url.hostname) || !url.port) return null;
  if (url.username || url.password || url.hash) return null;
  const host = url.hostname === '[::1]' ? '::1' : url.hostname;
  return { host, port: Number(url.port), path: `${url.pathname}${url.search}`, hostHeader: url.host };
}

export class WebSocketClient {
  constructor(socket, leftover, { onMessage, onClose }) {
    this.socket = socket;
    this.onMessage = onMessage;
    this.onClose = onClose;
    this.buffer = leftover;
    this.fragments = [];
    this.fragmentBytes = 0;
    this.closed = false;
    socket.on('data', (chunk) => this.receive(chunk));
    socket.on('close', () => this.finish('socket closed'));
    socket.on('error', () => this.finish('socket error'));
    if (leftover.length) this.receive(Buffer.alloc(0));
  }

  static open(endpoint, { timeoutMs = 5000, onMessage, onClose }) {
    const target = parseLoopbackEndpoint(endpoint);
    if (!target) return Promise.reject(new Error('Application host endpoint must be a ws:// loopback address'));
    return new Promise((resolve, reject) => {
      const socket = connectTcp({ host: target.host, port: target.port });
      const key = randomBytes(16).toString('base64');
      const expected = createHash('sha1').update(key + GUID).digest('base64');
      let header = Buffer.alloc(0);
      const timer = setTimeout(() => fail(new Error('Application host handshake timed out')), timeoutMs);
      function fail(error) {
        clearTimeout(timer);
        socket.destroy();
        reject(error);
      }
      socket.once('error', fail);
      socket.on('connect', () => {
        // Requests are small and answered at once: waiting to coalesce them only adds latency.
        socket.setNoDelay(true);
        socket.write(
          `GET ${target.path} HTTP/1.1\r\nHost: ${target.hostHeader}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
            `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
        );
      });
      const onData = (chunk) => {
        header = Buffer.concat([header, chunk]);
        const end = header.indexOf('\r\n\r\n');
        if (end < 0) {
          if (header.length > HANDSHAKE_LIMIT) fail(new Error('Application host handshake was too long'));
          return;
        }
        socket.off('data', onData);
        socket.off('error', fail);
        clearTimeout(timer);
        const lines = header.subarray(0, end).toString('latin1').split('\r\n');
        const fields = new Map();
        for (const line of lines.slice(1)) {
          const colon = line.indexOf(':');
          if (colon > 0) fields.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
        }
        if (!/^HTTP\/1\.1 101\b/.test(lines[0]) || fields.get('sec-websocket-accept') !== expected) {
          socket.destroy();
          reject(new Error('Application host refused the WebSocket handshake'));
          return;
        }
        resolve(new WebSocketClient(socket, header.subarray(end + 4), { onMessage, onClose }));
      };
      socket.on('data', onData);
    });
  }

  sendText(text) {
    if (this.closed) return false;
    this.socket.write(frame(0x1, Buffer.from(text, 'utf8')));
    return true;
  }

  ping() {
    if (!this.closed) this.socket.write(frame(0x9, Buffer.alloc(0)));
  }

  close() {
    if (this.closed) return;
    try {
      this.socket.write(frame(0x8, Buffer.from([0x03, 0xe8])));
    } catch {}
    this.socket.end();
    this.finish('closed by runner');
  }

  finish(reason) {
    if (this.closed) return;
    this.closed = true;
    this.socket.destroy();
    this.onClose?.(reason);
  }

  receive(chunk) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    while (!this.closed) {
      const parsed = parseFrame(this.buffer);
      if (parsed === null) return;
      if (parsed.error) return this.finish(parsed.error);
      this.buffer = this.buffer.subarray(parsed.length);
      this.handle(parsed);
    }
  }

  handle({ fin, opcode, payload }) {
    if (opcode === 0x8) return this.close();
    if (opcode === 0x9) return this.socket.write(frame(0xa, payload));
    if (opcode === 0xa) return;
    if (opcode === 0x0 && this.fragments.length === 0) return this.finish('continuation without a message');
    if (opcode !== 0x0) {
      if (this.fragments.length) return this.finish('new message inside a fragmented one');
      this.kind = opcode;
    }
    this.fragmentBytes += payload.length;
    if (this.fragmentBytes > MAX_MESSAGE_BYTES) return this.finish('message over its bound');
    this.fragments.push(payload);
    if (!fin) return;
    const message = Buffer.concat(this.fragments);
    this.fragments = [];
    this.fragmentBytes = 0;
    if (this.kind !== 0x1) return; // binary messages carry nothing for us
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(message);
    } catch {
      return this.finish('text message was not UTF-8');
    }
    this.onMessage?.(text);
  }
}

function parseFrame(buffer) {
  if (buffer.length < 2) return null;
  const fin = (buffer[0] & 0x80) !== 0;
  if (buffer[0] & 0x70) return { error: 'reserved frame bits set' };
  const opcode = buffer[0] & 0x0f;
  if (![0x0, 0x1, 0x2, 0x8, 0x9, 0xa].includes(opcode)) return { error: 'unknown opcode' };
  const masked = (buffer[1] & 0x80) !== 0;
  let length = buffer[1] & 0x7f;
  let offset = 2;
  if (length === 126) {
    if (buffer.length < 4) return null;
    length = buffer.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    if (buffer.length < 10) return null;
    const big = buffer.readBigUInt64BE(2);
    if (big > BigInt(MAX_MESSAGE_BYTES)) return { error: 'frame over its bound' };
    length = Number(big);
    offset = 10;
  }
  if (length > MAX_MESSAGE_BYTES) return { error: 'frame over its bound' };
  if (opcode >= 0x8 && (length > 125 || !fin)) return { error: 'bad control frame' };
  let mask = null;
  if (masked) {
    if (buffer.length < offset + 4) return null;
    mask = buffer.subarray(offset, offset + 4);
    offset += 4;
  }
  if (buffer.length < offset + length) return null;
  let payload = Buffer.from(buffer.subarray(offset, offset + length));
  if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
  return { fin, opcode, payload, length: offset + length };
}

function frame(opcode, payload) {
  const mask = randomBytes(4);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x80 | opcode, 0x80 | payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 0x80 | 126;
    header.writeUInt16BE(payload.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 0x80 | 127;
    header.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  const masked = Buffer.alloc(payload.length);
  for (let i = 0; i < payload.length; i++) masked[i] = payload[i] ^ mask[i & 3];
  return Buffer.concat([header, mask, masked]);
}
