#!/usr/bin/env node
// Serves the reader page on loopback, with the package beside it:
//   node js/web/serve.mjs build/js/iso-2022-kr-icv [PORT]
// then open http://127.0.0.1:PORT/ (PORT 8080 by default).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = { '.html': 'text/html; charset=utf-8', '.mjs': 'text/javascript', '.js': 'text/javascript', '.wasm': 'application/wasm', '.json': 'application/json' };

// Resolves with the listening server; files come from webDir, and
// /iso-2022-kr-icv/ from packageDir.
export function serve(packageDir, port = 0, webDir = path.dirname(fileURLToPath(import.meta.url))) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const [root, sub] = rel.startsWith('/iso-2022-kr-icv/') ? [packageDir, rel.slice('/iso-2022-kr-icv'.length)] : [webDir, rel];
    const file = path.join(root, path.normalize(sub).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(path.resolve(root)) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [pkg, port] = process.argv.slice(2);
  if (!pkg) {
    console.error('usage: serve.mjs PACKAGE_DIR [PORT]');
    process.exit(2);
  }
  const server = await serve(path.resolve(pkg), Number(port || 8080));
  console.log(`http://127.0.0.1:${server.address().port}/`);
}
