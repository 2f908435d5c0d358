// An independent WebSocket peer for interop tests: Node's `ws` server on
// loopback. Prints its port, checks every message it parses, and prints one
// JSON summary line when the client closes (or after a time limit).
'use strict';
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', 'node', 'node_modules', 'ws'));

const STATS_KEYS = ['type', 'erle', 'erl', 'delay_ms', 'residual', 'residual_max', 'resets',
                    'gap_fills', 'route_rebuilds'];
const REAL = /^-?\d+\.\d{3}$/;

const summary = { messages: 0, audio: 0, stats: 0, invalid: [], first_samples: [], channels: [],
                  close_code: null, headers: null };

function invalid(reason) { if (summary.invalid.length < 10) summary.invalid.push(reason); }

function rawValue(text, key) {
  const match = new RegExp('"' + key + '":([^,}]*)').exec(text);
  return match ? match[1] : undefined;
}

function checkAudio(text, object) {
  if (JSON.stringify(Object.keys(object)) !== JSON.stringify(['type', 'channel', 'data']))
    return invalid('audio keys ' + Object.keys(object));
  if (object.channel !== 'You' && object.channel !== 'Them') return invalid('channel ' + object.channel);
  if (typeof object.data !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(object.data) ||
      object.data.length % 4 !== 0) return invalid('data alphabet');
  const bytes = Buffer.from(object.data, 'base64');
  if (bytes.toString('base64') !== object.data) return invalid('data not canonical base64');
  if (bytes.length % 2 !== 0) return invalid('odd byte count');
  if (text !== '{"type":"audio_ch","channel":"' + object.channel + '","data":"' + object.data + '"}')
    return invalid('audio template');
  summary.audio++;
  summary.channels.push(object.channel);
  summary.first_samples.push(bytes.length >= 2 ? bytes.readInt16LE(0) : null);
}

function checkStats(text, object) {
  if (JSON.stringify(Object.keys(object)) !== JSON.stringify(STATS_KEYS))
    return invalid('stats keys ' + Object.keys(object));
  for (const key of ['erle', 'erl', 'residual', 'residual_max']) {
    const raw = rawValue(text, key);
    if (!(raw === 'null' || REAL.test(raw))) return invalid('stats ' + key + ' ' + raw);
  }
  const delay = object.delay_ms;
  if (!(delay === null || (Number.isInteger(delay) && delay >= 0))) return invalid('delay_ms');
  for (const key of ['resets', 'gap_fills', 'route_rebuilds']) {
    if (!Number.isInteger(object[key]) || object[key] < 0) return invalid('stats ' + key);
  }
  if (/\s/.test(text)) return invalid('whitespace in stats');
  summary.stats++;
}

function finish() {
  process.stdout.write(JSON.stringify(summary) + '\n', () => process.exit(0));
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('listening', () => process.stdout.write(server.address().port + '\n'));
server.on('connection', (socket, request) => {
  summary.headers = Object.keys(request.headers).sort();
  socket.on('message', (data, isBinary) => {
    summary.messages++;
    if (isBinary) return invalid('binary message');
    const text = data.toString('utf8');
    let object;
    try { object = JSON.parse(text); } catch (e) { return invalid('not JSON'); }
    if (object === null || typeof object !== 'object' || Array.isArray(object)) return invalid('not an object');
    if (object.type === 'audio_ch') checkAudio(text, object);
    else if (object.type === 'aec_stats') checkStats(text, object);
    else invalid('type ' + object.type);
  });
  socket.on('close', (code) => { summary.close_code = code; finish(); });
});
setTimeout(() => { invalid('time limit'); finish(); }, 15000);
