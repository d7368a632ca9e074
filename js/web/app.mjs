// The page's logic: a small reader of mail messages (headers with encoded
// words, multipart bodies in 7bit, base64 or quoted-printable) over the
// package's decoder; a file that is no message is decoded whole.
import { decode, ready } from './iso-2022-kr-icv/browser.mjs';

const ours = (charset) => /^(iso-?2022-?kr|csiso2022kr)$/i.test(charset.replace(/_/g, '-'));

function decodeCharset(bytes, charset) {
  if (!charset || ours(charset)) return decode(bytes);
  try {
    return new TextDecoder(charset).decode(bytes);
  } catch {
    return new TextDecoder('utf-8').decode(bytes);
  }
}

const latin1 = (bytes) => {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return s;
};
const bytesOf = (s) => Uint8Array.from(s, (c) => c.charCodeAt(0) & 0xff);

function base64(s) {
  return bytesOf(atob(s.replace(/[^A-Za-z0-9+/]/g, '')));
}

function quotedPrintable(s, header) {
  if (header) s = s.replace(/_/g, ' ');
  s = s.replace(/=\r?\n/g, '');
  return bytesOf(s.replace(/=([0-9A-Fa-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))));
}

// Encoded words (=?charset?B|Q?text?=); white space between two of them
// goes.
function headerText(raw) {
  return raw
    .replace(/(=\?[^?]+\?[BbQq]\?[^?]*\?=)\s+(?==\?)/g, '$1')
    .replace(/=\?([^?*]+)(?:\*[^?]*)?\?([BbQq])\?([^?]*)\?=/g, (_, cs, enc, text) =>
      decodeCharset(enc.toUpperCase() === 'B' ? base64(text) : quotedPrintable(text, true), cs),
    );
}

// Headers and body of a part given as a latin1 string of its bytes.
function splitPart(s) {
  const m = /\r?\n\r?\n/.exec(s);
  const head = m ? s.slice(0, m.index) : s;
  const body = m ? s.slice(m.index + m[0].length) : '';
  const headers = new Map();
  for (const line of head.replace(/\r?\n[ \t]+/g, ' ').split(/\r?\n/)) {
    const c = line.indexOf(':');
    if (c > 0) headers.set(line.slice(0, c).trim().toLowerCase(), line.slice(c + 1).trim());
  }
  return { headers, body };
}

function param(value, name) {
  const m = new RegExp(`;\\s*${name}\\s*=\\s*(?:"([^"]*)"|([^;\\s]+))`, 'i').exec(value || '');
  return m ? m[1] ?? m[2] : '';
}

function looksLikeMessage(s) {
  return /^[A-Za-z-]+:[^\r\n]*\r?\n/.test(s) && /\r?\n\r?\n/.test(s) && /^(from|subject|mime-version|content-type):/im.test(s.slice(0, 8192));
}

// The text parts of a part, each as {type, text}.
function textParts(part, out) {
  const type = (part.headers.get('content-type') || 'text/plain').split(';')[0].trim().toLowerCase();
  if (type.startsWith('multipart/')) {
    const boundary = param(part.headers.get('content-type'), 'boundary');
    if (!boundary) return out;
    const pieces = part.body.split(new RegExp(`(?:^|\\r?\\n)--${boundary.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    for (const piece of pieces.slice(1)) {
      if (piece.startsWith('--')) break;
      textParts(splitPart(piece.replace(/^[ \t]*\r?\n/, '')), out);
    }
    return out;
  }
  if (!type.startsWith('text/')) return out;
  const cte = (part.headers.get('content-transfer-encoding') || '7bit').toLowerCase();
  const raw = cte === 'base64' ? base64(part.body) : cte === 'quoted-printable' ? quotedPrintable(part.body, false) : bytesOf(part.body);
  out.push({ type, text: decodeCharset(raw, param(part.headers.get('content-type'), 'charset') || 'iso-2022-kr') });
  return out;
}

function element(tag, text, attrs = {}) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

function show(name, bytes) {
  const result = document.getElementById('result');
  result.replaceChildren();
  const s = latin1(bytes);
  let parts;
  if (looksLikeMessage(s)) {
    const msg = splitPart(s);
    const dl = element('dl');
    for (const h of ['from', 'to', 'date', 'subject']) {
      if (!msg.headers.has(h)) continue;
      dl.append(element('dt', h[0].toUpperCase() + h.slice(1)), element('dd', headerText(msg.headers.get(h)), { id: `h-${h}` }));
    }
    result.append(dl);
    parts = textParts(msg, []);
  } else {
    parts = [{ type: 'text/plain', text: decode(bytes) }];
  }
  parts.forEach((p, i) => {
    result.append(element('h3', p.type), element('pre', p.text, { id: `part-${i}`, 'data-type': p.type }));
  });
  const bad = parts.reduce((n, p) => n + (p.text.match(/\ufffd/g) || []).length, 0);
  setStatus(`${name}: ${bytes.length} bytes, ${parts.length} text part(s)` + (bad ? `, ${bad} bad sequence(s) shown as \ufffd` : ''), bad ? 'note' : '');
}

function setStatus(text, cls) {
  const st = document.getElementById('status');
  st.textContent = text;
  st.className = cls || '';
}

async function take(file) {
  try {
    show(file.name, new Uint8Array(await file.arrayBuffer()));
    document.body.dataset.shown = String(Number(document.body.dataset.shown || 0) + 1);
  } catch (err) {
    setStatus(`${file.name}: ${err.message}`, 'note');
  }
}

await ready;
setStatus('Ready.');
document.body.dataset.ready = 'yes';
const drop = document.getElementById('drop');
drop.addEventListener('dragover', (e) => {
  e.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  if (e.dataTransfer.files.length) take(e.dataTransfer.files[0]);
});
document.getElementById('file').addEventListener('change', (e) => {
  if (e.target.files.length) take(e.target.files[0]);
});
