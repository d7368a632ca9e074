// ISO-2022-KR mail for the tests: a multipart message (base64 text,
// quoted-printable html, B-encoded subject and name) and a plain 7-bit
// one (Q-encoded subject), made with the package's own encoder.
import { loadPackage } from './support.mjs';

const icv = loadPackage();

export const SUBJECT = '회의 안내: 3월 10일';
export const NAME = '김철수';
export const TEXT = '안녕하세요,\n회의는 10시에 3층 회의실에서 합니다.\n감사합니다.';
export const HTML = '<p>안녕하세요, <b>회의</b>는 10시입니다.</p>';

const kr = (s) => Buffer.from(icv.encode(s));
const b64word = (s) => `=?ISO-2022-KR?B?${kr(s).toString('base64')}?=`;
// Q encoding: everything but letters and digits as =XX, space as _.
const qword = (s) =>
  `=?iso-2022-kr?Q?${[...kr(s)].map((c) => (c === 0x20 ? '_' : /[A-Za-z0-9]/.test(String.fromCharCode(c)) ? String.fromCharCode(c) : `=${c.toString(16).toUpperCase().padStart(2, '0')}`)).join('')}?=`;
const qp = (buf) =>
  [...buf]
    .map((c) => (c === 0x0a ? '\r\n' : c >= 0x21 && c <= 0x7e && c !== 0x3d ? String.fromCharCode(c) : `=${c.toString(16).toUpperCase().padStart(2, '0')}`))
    .join('');
const crlf = (s) => s.replace(/\r?\n/g, '\r\n');

export const MULTIPART = Buffer.from(
  crlf(`From: ${b64word(NAME)} <kim@example.org>
To: lee@example.org
Subject: ${b64word(SUBJECT)}
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="b1"

--b1
Content-Type: text/plain; charset=ISO-2022-KR
Content-Transfer-Encoding: base64

${kr(TEXT).toString('base64').replace(/.{76}/g, '$&\n')}
--b1
Content-Type: text/html; charset="iso-2022-kr"
Content-Transfer-Encoding: quoted-printable

${qp(kr(HTML))}
--b1--
`),
  'latin1',
);

// The plain 7-bit message of RFC 1557: the designator once, then the text.
export const SEVEN_BIT = Buffer.concat([
  Buffer.from(crlf(`From: kim@example.org\nSubject: ${qword(SUBJECT)}\nMIME-Version: 1.0\nContent-Type: text/plain; charset=csISO2022KR\nContent-Transfer-Encoding: 7bit\n\n`), 'latin1'),
  Buffer.from(crlf(Buffer.from(icv.encode(TEXT)).toString('latin1')), 'latin1'),
]);
