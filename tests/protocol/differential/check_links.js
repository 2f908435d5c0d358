// Runs a corpus of pairing links through vrn-linkcheck and through the same
// pairing rules applied on top of two independent URL Standard parsers:
// Node's built-in URL and the whatwg-url package. Every link must get the
// same outcome from all three; texts of URL-parser failures may differ.
//
//   node check_links.js <vrn-linkcheck> <links.txt> <service domain> <node_modules>
//                       [mutants per link (3)] [random seed (20251215)]
//
// CTest runs the fixed default corpus; more mutants or other seeds search
// wider by hand.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const [linkcheck, corpusPath, domain, nodeModules, mutantsArg, seedArg] = process.argv.slice(2);
const MUTANTS_PER_LINK = Number(mutantsArg ?? 3);
const SEED = Number(seedArg ?? 20251215);
if (!nodeModules) {
  console.error('usage: node check_links.js <vrn-linkcheck> <links.txt> <domain> <node_modules>');
  process.exit(2);
}
const whatwg = require(path.resolve(nodeModules, 'whatwg-url'));

const FIXED_ERRORS = ['not a vrn://pair link', 'missing pair params',
  'session and token may not be "." or ".."'];
const HOST_NOT_ALLOWED = 'host not allowed: ';
const ALLOWED_HOSTS = [domain, 'www.' + domain, 'api.' + domain];

// ---- corpus ----

// The bytes a corpus line stands for: \\, \t, \n, \r and \xHH escapes expanded,
// everything else as UTF-8.
function unescapeLine(line) {
  const parts = line.split(/(\\x[0-9a-fA-F]{2}|\\[\\tnr])/);
  return Buffer.concat(parts.map((part, i) => {
    if (i % 2 === 0) return Buffer.from(part, 'utf8');
    if (part[1] === 'x') return Buffer.from([parseInt(part.slice(2), 16)]);
    return Buffer.from({ '\\': '\\', t: '\t', n: '\n', r: '\r' }[part[1]]);
  }));
}

function escapeBytes(buffer) {
  let out = '';
  for (const byte of buffer) {
    if (byte === 0x5c) out += '\\\\';
    else if (byte === 0x09) out += '\\t';
    else if (byte === 0x0a) out += '\\n';
    else if (byte === 0x0d) out += '\\r';
    else if (byte < 0x20 || byte >= 0x7f) out += '\\x' + byte.toString(16).padStart(2, '0');
    else out += String.fromCharCode(byte);
  }
  return out;
}

function readSeeds() {
  return fs.readFileSync(corpusPath, 'utf8')
    .split('\n')
    .slice(0, -1)
    .filter((line) => !line.startsWith('# '))
    .map((line) => unescapeLine(line.replaceAll('{domain}', domain)));
}

// ---- mutations ----

// mulberry32: a small seeded generator, so that the corpus is the same on every run.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function mutations(random) {
  const pick = (list) => list[Math.floor(random() * list.length)];
  const at = (buf) => Math.floor(random() * (buf.length + 1));
  const insert = (buf, bytes) => {
    const i = at(buf);
    return Buffer.concat([buf.subarray(0, i), Buffer.from(bytes), buf.subarray(i)]);
  };
  const replaceText = (buf, from, to) => Buffer.from(buf.toString('latin1').replace(from, to), 'latin1');
  const hex = (b) => b.toString(16).padStart(2, '0');
  return [
    (buf) => insert(buf, [0x09]),
    (buf) => insert(buf, [0x0a]),
    (buf) => insert(buf, [0x0d]),
    (buf) => insert(buf, [0x20]),
    (buf) => insert(buf, [pick([0x00, 0x01, 0x1f, 0x7f])]),
    (buf) => Buffer.concat([Buffer.from([pick([0x20, 0x00, 0x0c, 0x1b])]), buf, Buffer.from([pick([0x20, 0x09, 0x1f])])]),
    (buf) => {
      // One byte written as a percent-escape, upper or lower case.
      if (buf.length === 0) return buf;
      const i = Math.floor(random() * buf.length);
      const escape = '%' + (random() < 0.5 ? hex(buf[i]).toUpperCase() : hex(buf[i]));
      return Buffer.concat([buf.subarray(0, i), Buffer.from(escape), buf.subarray(i + 1)]);
    },
    (buf) => insert(buf, Buffer.from(pick(['%', '%2', '%zz', '%2B', '+', '%20', '%00', '%FF', '%C3%A9']))),
    (buf) => insert(buf, pick([[0xff], [0xc3], [0xed, 0xa0, 0x80], [0xf0, 0x9f], [0xe0, 0x80], [0xc0, 0xaf], [0xf4, 0x90, 0x80, 0x80]])),
    (buf) => insert(buf, Buffer.from(pick(['é', '😀', 'ñ', '\u00ad', '\ufeff', '\u3002']))),
    (buf) => replaceText(buf, /pair/, 'pair:' + pick(['0', '9', '80', '443', '65535', '65536', '0000009', '99999999999', 'x', '', '1a'])),
    (buf) => replaceText(buf, /:\/\//, '://' + pick(['u:p@', '@', 'a@b@', ':@', 'u@', '%40@', 'a:b:c@', ':'])),
    (buf) => {
      // A stretch in upper case.
      const text = buf.toString('latin1');
      const i = Math.floor(random() * text.length);
      const j = i + 1 + Math.floor(random() * 8);
      return Buffer.from(text.slice(0, i) + text.slice(i, j).toUpperCase() + text.slice(j), 'latin1');
    },
    (buf) => {
      // A key repeated before or after its first occurrence.
      const key = pick(['session', 'token', 'host']);
      const value = pick(['', 'x', 'evil.example', domain, 'a+b']);
      const piece = key + '=' + value;
      const text = buf.toString('latin1');
      const q = text.indexOf('?');
      if (q < 0) return Buffer.from(text + '?' + piece, 'latin1');
      return random() < 0.5
        ? Buffer.from(text.slice(0, q + 1) + piece + '&' + text.slice(q + 1), 'latin1')
        : Buffer.from(text + '&' + piece, 'latin1');
    },
    (buf) => replaceText(buf, pick([/\+/g, /%2B/gi, / /g, /=/, /&/]), pick(['+', '%2B', '%2b', ' ', '%20', '&', '=', ''])),
    (buf) => insert(buf, Buffer.from(pick(['#', '?', '/', '\\', '[', ']', '@', ':', '.', '..', '/./', '/../']))),
    (buf) => {
      if (buf.length === 0) return buf;
      const i = Math.floor(random() * buf.length);
      return Buffer.concat([buf.subarray(0, i), buf.subarray(i + 1)]);
    },
    (buf) => {
      if (buf.length === 0) return buf;
      const i = Math.floor(random() * buf.length);
      return Buffer.concat([buf.subarray(0, i + 1), buf.subarray(i)]);
    },
    (buf) => replaceText(buf, /^[a-zA-Z]+/, pick(['VRN', 'Vrn', 'http', 'HTTPS', 'ws', 'file', 'sc', 'vrn+x', 'v'])),
  ];
}

function corpus() {
  const seeds = readSeeds();
  const random = generator(SEED);
  const mutate = mutations(random);
  const links = [...seeds];
  for (const seed of seeds) {
    for (let n = 0; n < MUTANTS_PER_LINK; n++) {
      let link = seed;
      const steps = 1 + Math.floor(random() * 2);
      for (let s = 0; s < steps; s++) link = mutate[Math.floor(random() * mutate.length)](link);
      links.push(link);
    }
  }
  return links;
}

// ---- the pairing rules on top of a URL Standard parser ----

function encodeSessionSegment(session) {
  let out = '';
  for (const byte of Buffer.from(session, 'utf8')) {
    const c = String.fromCharCode(byte);
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function wsUrl(session, token, host) {
  const loopback = Buffer.byteLength(host, 'utf8') >= 10 &&
    (host.startsWith('localhost:') || host.startsWith('127.0.0.1:'));
  const encodedToken = new URLSearchParams([['t', token]]).toString().slice(2);
  return (loopback ? 'ws' : 'wss') + '://' + host + '/ws/meeting/' + encodeSessionSegment(session) +
    '?role=audio&token=' + encodedToken;
}

function expected(UrlClass, link) {
  let url;
  try {
    url = new UrlClass(link);
  } catch {
    return { ok: false, urlParserError: true };
  }
  if (url.protocol !== 'vrn:' || url.hostname !== 'pair') return { ok: false, error: FIXED_ERRORS[0] };
  const params = url.searchParams;
  const [session, token, host] = ['session', 'token', 'host'].map((key) => params.get(key));
  if (session === null || token === null || host === null || session === '' || token === '') {
    return { ok: false, error: FIXED_ERRORS[1] };
  }
  if (!ALLOWED_HOSTS.includes(host)) return { ok: false, error: HOST_NOT_ALLOWED + host };
  const isDotSegment = (value) => value === '.' || value === '..';
  if (isDotSegment(session) || isDotSegment(token)) return { ok: false, error: FIXED_ERRORS[2] };
  return { ok: true, session, token, host, ws_url: wsUrl(session, token, host) };
}

function agrees(ours, theirs) {
  if (theirs.urlParserError) {
    return ours.ok === false && !FIXED_ERRORS.includes(ours.error) && !ours.error.startsWith(HOST_NOT_ALLOWED);
  }
  return JSON.stringify(ours) === JSON.stringify(theirs);
}

// ---- run ----

const links = corpus();
const input = links.map(escapeBytes).join('\n') + '\n';
const output = execFileSync(linkcheck, ['--escaped'], { input, maxBuffer: 64 << 20 }).toString('utf8');
const lines = output.split('\n').slice(0, -1);
if (lines.length !== links.length) {
  console.error(`vrn-linkcheck wrote ${lines.length} lines for ${links.length} links`);
  process.exit(1);
}

const decoder = new TextDecoder('utf-8', { fatal: false, ignoreBOM: true });
let failures = 0;
const outcomes = { ok: 0, rejected: 0, urlParserError: 0 };
links.forEach((link, i) => {
  let ours;
  try {
    ours = JSON.parse(lines[i]);
  } catch (e) {
    failures++;
    console.error(`invalid JSON for ${escapeBytes(link)}: ${lines[i]}`);
    return;
  }
  const text = decoder.decode(link);
  const byNode = expected(URL, text);
  const byWhatwg = expected(whatwg.URL, text);
  for (const [name, theirs] of [['node URL', byNode], ['whatwg-url', byWhatwg]]) {
    if (!agrees(ours, theirs)) {
      failures++;
      console.error(`${escapeBytes(link)}\n  vrn-linkcheck: ${JSON.stringify(ours)}\n  ${name}: ${JSON.stringify(theirs)}`);
    }
  }
  outcomes[ours.ok ? 'ok' : byNode.urlParserError ? 'urlParserError' : 'rejected']++;
});
console.log(`${links.length} links: ${outcomes.ok} accepted, ${outcomes.rejected} rejected by the pairing rules, ` +
  `${outcomes.urlParserError} rejected by the URL parser; ${failures} disagreements`);
process.exit(failures === 0 ? 0 : 1);
