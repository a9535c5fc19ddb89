// What the viewer's browser tests and measurements share: the system's Chromium
// driven by playwright-core, a static server of the site on 127.0.0.1 that logs
// every request, and the memory of the browser's processes.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const kTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// The site's files (less those named in `missing`) and nothing else; every
// request is pushed onto `requests` as "METHOD /path".
function serveSite(site, requests = [], missing = new Set()) {
  const server = http.createServer((request, response) => {
    requests.push(`${request.method} ${request.url}`);
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname).replace(/^\/$/, '/index.html');
    const file = path.join(site, path.normalize(name));
    if (request.method !== 'GET' || !file.startsWith(site + path.sep) || !fs.existsSync(file) ||
        missing.has(name)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function chromiumPath() {
  if (process.env.VORK_CHROMIUM) return process.env.VORK_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (fs.existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  throw new Error('chromium not found on PATH');
}

function launchBrowser() {
  // Chromium's sandbox cannot start as root; as any other user it stays on.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

// The processes this one started, and theirs (Chromium's, through playwright).
function descendants(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone while listed
    }
  }
  const found = [];
  const queue = [root];
  while (queue.length > 0) {
    for (const child of children.get(queue.shift()) || []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

// Memory of Chromium's renderers (the page and its worker live in one of them)
// and of its GPU process (where canvases may keep their pixels), in bytes: the
// resident memory each holds of its own (anonymous and shared, RssAnon +
// RssShmem), without the program's file mappings that every process counts
// again. `total` is the measure the viewer's memory is held to.
function browserMemory() {
  const memory = { renderer: 0, gpu: 0, total: 0 };
  for (const pid of descendants(process.pid)) {
    try {
      const command = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      const kind = command.includes('--type=renderer') ? 'renderer'
        : command.includes('--type=gpu-process') ? 'gpu' : null;
      if (kind === null) continue;
      const status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
      for (const field of ['RssAnon', 'RssShmem']) {
        const kb = new RegExp(`${field}:\\s+(\\d+) kB`).exec(status);
        if (kb) memory[kind] += Number(kb[1]) * 1024;
      }
    } catch {
      // gone while read
    }
  }
  memory.total = memory.renderer + memory.gpu;
  return memory;
}

module.exports = { serveSite, launchBrowser, browserMemory };
