// mailparser reads ISO-2022-KR mail once the codec is registered with the
// iconv-lite that it (through libmime) loads: encoded words in headers, and
// bodies in 7bit, base64 and quoted-printable.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HTML, MULTIPART, NAME, SEVEN_BIT, SUBJECT, TEXT } from './mail_fixture.mjs';
import { dependency, loadPackage } from './support.mjs';

const icv = loadPackage();
const { simpleParser } = dependency('mailparser');
const iconv = dependency('iconv-lite', 'libmime');

test('without register, mailparser leaves ISO-2022-KR undecoded', async () => {
  assert.equal(iconv.encodingExists('ISO-2022-KR'), false);
  const mail = await simpleParser(MULTIPART);
  assert.notEqual(mail.subject, SUBJECT);
  assert.match(mail.subject, /\x1b\$\)C/, 'the designator is left in the subject');
});

test('after register, mailparser decodes subjects, names and bodies of ISO-2022-KR mail', async (t) => {
  icv.register(iconv);
  await t.test('multipart, base64 text and quoted-printable html', async () => {
    const mail = await simpleParser(MULTIPART);
    assert.equal(mail.subject, SUBJECT);
    assert.equal(mail.from.value[0].name, NAME);
    assert.equal(mail.text.replace(/\r\n/g, '\n').trim(), TEXT);
    assert.ok(mail.html.includes(HTML), mail.html);
  });
  await t.test('a 7bit body and a Q-encoded subject', async () => {
    const mail = await simpleParser(SEVEN_BIT);
    assert.equal(mail.subject, SUBJECT);
    assert.equal(mail.text.replace(/\r\n/g, '\n').trim(), TEXT);
  });
});
