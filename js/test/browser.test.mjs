// The reader page in headless Chromium (Debian's), served on loopback with
// the package's browser module: a chosen .eml and a dropped text file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { serve } from '../web/serve.mjs';
import { MULTIPART, NAME, SUBJECT, TEXT } from './mail_fixture.mjs';
import { dependency, loadPackage, packageDir } from './support.mjs';

const icv = loadPackage();
const { chromium } = dependency('playwright-core');

function findChromium() {
  const named = process.env.ICV_CHROMIUM;
  if (named && fs.existsSync(named)) return named;
  for (const dir of (process.env.PATH || '').split(path.delimiter))
    for (const name of ['chromium', 'chromium-browser']) if (fs.existsSync(path.join(dir, name))) return path.join(dir, name);
  throw new Error('chromium not found (tools/install-deps.sh test installs Debian\'s chromium)');
}

let server, browser, page, url;
before(async () => {
  server = await serve(packageDir());
  url = `http://127.0.0.1:${server.address().port}/`;
  // Without the background-networking flags Chromium keeps trying hosts
  // that a closed network refuses. Playwright adds --no-sandbox itself.
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(url);
  await page.waitForSelector('body[data-ready]', { timeout: 20000 }).catch((e) => {
    throw new Error(`the page did not start: ${errors.join('; ') || e.message}`);
  });
});
after(async () => {
  await browser?.close();
  server?.close();
});

test('a chosen .eml shows its decoded headers and text', async () => {
  await page.setInputFiles('#file', { name: 'meeting.eml', mimeType: 'message/rfc822', buffer: MULTIPART });
  await page.waitForSelector('body[data-shown="1"]');
  assert.equal(await page.textContent('#h-subject'), SUBJECT);
  assert.equal(await page.textContent('#h-from'), `${NAME} <kim@example.org>`);
  assert.equal((await page.textContent('#part-0')).replace(/\r\n/g, '\n').trim(), TEXT);
  assert.equal(await page.getAttribute('#part-1', 'data-type'), 'text/html');
  assert.match(await page.textContent('#part-1'), /<b>회의<\/b>는 10시입니다/);
  if (process.env.ICV_JS_SCREENSHOT) await page.screenshot({ path: process.env.ICV_JS_SCREENSHOT, fullPage: true });
});

test('a dropped text file is decoded whole as the package decodes it, bad bytes as U+FFFD', async () => {
  const bytes = Buffer.concat([Buffer.from(icv.encode('첫 줄\n둘째 줄: 한국어 ')), Buffer.from([0x80, 0x0a])]);
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'notes.txt', { type: 'text/plain' }));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, bytes.toString('base64'));
  await page.waitForSelector('body[data-shown="2"]');
  assert.equal(await page.textContent('#part-0'), icv.decode(bytes));
  assert.equal(await page.textContent('#part-0'), '첫 줄\n둘째 줄: 한국어 \ufffd\n');
  assert.match(await page.textContent('#status'), /1 bad sequence/);
});

test('Chromium runs the SIMD128 module, the SSSE3 tier', async () => {
  const tier = await page.evaluate(async () => (await import('./iso-2022-kr-icv/browser.mjs')).kernelTier());
  assert.equal(tier, 'ssse3');
});
