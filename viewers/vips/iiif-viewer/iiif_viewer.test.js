// A real IIIF viewer shows VORK pages: `vips dzsave --layout iiif3` (with our
// loader module) makes the sample into static IIIF tiles, our script makes the
// Presentation manifest, and OpenSeadragon in headless Chromium (the system's,
// driven by playwright-core) opens the manifest's page from a server on
// 127.0.0.1. The full-resolution tiles the viewer asked for and what it drew at
// 1:1 are compared pixel for pixel with `vork decode`. Keeps a screenshot in the
// build tree.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const env = process.env;
const work = path.join(env.VORK_TEST_DIR, `iiif-${process.pid}`);
const site = path.join(work, 'site');
const kTypes = { '.html': 'text/html', '.js': 'text/javascript', '.json': 'application/json', '.png': 'image/png' };

// The page of `vork decode` as one byte per pixel, 1 for black.
function referencePixels(vorkFile) {
  const pbm = path.join(work, 'reference.pbm');
  execFileSync(env.VORK_TOOL, ['decode', vorkFile, pbm]);
  const data = fs.readFileSync(pbm);
  // The magic, width and height, with comments between, then one white space.
  const head = data.subarray(0, 512).toString('latin1');
  const match = /^P4(?:\s|#[^\n]*\n)+(\d+)(?:\s|#[^\n]*\n)+(\d+)\s/.exec(head);
  const width = Number(match[1]);
  const height = Number(match[2]);
  const stride = Math.ceil(width / 8);
  const bits = data.subarray(match[0].length);
  const pixels = new Uint8Array(width * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) pixels[y * width + x] = (bits[y * stride + (x >> 3)] >> (7 - (x & 7))) & 1;
  }
  return { width, height, pixels };
}

// The files under site/, and OpenSeadragon's own under /osd/; every request logged.
function serve(requests) {
  const osd = env.VORK_OSD_DIR;
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    requests.push(name);
    const [root, rest] = name.startsWith('/osd/') ? [osd, name.slice(4)] : [site, name];
    const file = path.join(root, path.normalize(rest));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Pixels in the page, as one character per pixel: 1 black, 0 white, 2 anything else.
const kReadPixels = `(data) => {
  let text = '';
  for (let i = 0; i < data.length; i += 4) {
    const grey = data[i] === data[i + 1] && data[i + 1] === data[i + 2] && data[i + 3] === 255;
    text += !grey ? '2' : data[i] === 0 ? '1' : data[i] === 255 ? '0' : '2';
  }
  return text;
}`;

function expectRegion(reference, text, x0, y0, width, height, what) {
  assert.equal(text.length, width * height, what);
  let wrong = 0;
  let first = null;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const expected = String(reference.pixels[(y0 + y) * reference.width + x0 + x]);
      if (text[y * width + x] !== expected) {
        wrong++;
        first = first || `${x0 + x}, ${y0 + y}`;
      }
    }
  }
  assert.equal(wrong, 0, `${what}: ${wrong} pixels differ from vork decode, the first at ${first}`);
}

test('OpenSeadragon shows the IIIF tiles libvips made of a VORK page', async () => {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(path.join(site, 'iiif'), { recursive: true });
  fs.mkdirSync(env.VORK_SCREENSHOT_DIR, { recursive: true });
  fs.copyFileSync(path.join(__dirname, 'site', 'viewer.html'), path.join(site, 'viewer.html'));
  const sample = path.join(work, 'sample.vork');
  fs.copyFileSync(env.VORK_SAMPLE, sample);
  const reference = referencePixels(sample);

  const requests = [];
  const server = await serve(requests);
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: env.VORK_CHROMIUM,
    headless: true,
    // Chromium's sandbox cannot start as root; as any other user it stays on.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  try {
    execFileSync('vips', ['dzsave', sample, path.join(site, 'iiif', 'sample'), '--layout', 'iiif3',
      '--suffix', '.png', '--id', `${base}/iiif`], { env: { ...env, VIPSHOME: env.VORK_VIPSHOME } });
    execFileSync(env.VORK_PYTHON, [env.VORK_MANIFEST_SCRIPT, path.join(site, 'iiif'), `${base}/iiif`,
      '--label', 'Sample', '--output', path.join(site, 'iiif', 'manifest.json')]);

    const page = await browser.newPage({ viewport: { width: 512, height: 512 }, deviceScaleFactor: 1 });
    const errors = [];
    page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(`${base}/viewer.html?manifest=iiif/manifest.json`);
    await page.waitForFunction(() => window.viewerOpened || window.viewerError, null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.viewerError || null), null);

    // One image pixel to one screen pixel, one full-resolution tile filling the
    // canvas (the page's tile at 512, 512: text and the rule under it).
    const [x0, y0] = [512, 512];
    await page.evaluate(([x, y]) => {
      const { viewport } = window.viewer;
      viewport.fitBounds(viewport.imageToViewportRectangle(x, y, 512, 512), true);
    }, [x0, y0]);
    await page.waitForFunction(() => {
      const item = window.viewer.world.getItemAt(0);
      return item && item.getFullyLoaded() && !window.viewer.world.needsDraw();
    }, null, { timeout: 30000 });
    // Let it draw the frame of the tiles it has.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.screenshot({ path: path.join(env.VORK_SCREENSHOT_DIR, 'openseadragon-sample.png') });

    const drawn = await page.evaluate(`(() => {
      const canvas = window.viewer.drawer.canvas;
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      return { width: canvas.width, height: canvas.height, text: (${kReadPixels})(data) };
    })()`);
    assert.deepEqual([drawn.width, drawn.height], [512, 512]);
    // OpenSeadragon draws each tile one pixel larger than it is, over its
    // neighbours, to hide seams: at 1:1 the tile filling the canvas is 513 pixels
    // wide on screen, sampled nearest (imageSmoothingEnabled false). So the canvas
    // is compared with the page sampled so; where a sample falls on a pixel's
    // edge the browser may round the other way (17 pixels of 262,144 here).
    const sampled = (i) => Math.floor(((i + 0.5) * 512) / 513);
    let wrong = 0;
    let ink = 0;
    for (let y = 0; y < 512; y++) {
      for (let x = 0; x < 512; x++) {
        const expected = reference.pixels[(y0 + sampled(y)) * reference.width + x0 + sampled(x)];
        ink += expected;
        if (drawn.text[y * 512 + x] !== String(expected)) wrong++;
      }
    }
    assert.ok(ink > 5000, `the region holds little of the page (${ink} black pixels)`);
    assert.ok(!drawn.text.includes('2'), 'the viewer drew grey or colour');
    assert.ok(wrong <= 64, `the viewer at 1:1: ${wrong} pixels differ from vork decode`);

    // Every full-resolution tile the viewer fetched holds the page's pixels there.
    const tiles = requests.filter((r) => /^\/iiif\/sample\/(\d+),(\d+),(\d+),(\d+)\/\3,\4\/0\/default\.png$/.test(r));
    assert.ok(tiles.length >= 2, `full-resolution tiles asked for: ${tiles.join(' ')}`);
    for (const tile of tiles) {
      const [x, y, w, h] = /\/(\d+),(\d+),(\d+),(\d+)\//.exec(tile).slice(1).map(Number);
      const text = await page.evaluate(`(async () => {
        const bitmap = await createImageBitmap(await (await fetch(${JSON.stringify(tile)})).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        return (${kReadPixels})(context.getImageData(0, 0, bitmap.width, bitmap.height).data);
      })()`);
      expectRegion(reference, text, x, y, w, h, tile);
    }
    assert.ok(requests.includes('/iiif/manifest.json') && requests.includes('/iiif/sample/info.json'));
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    server.close();
  }
  fs.rmSync(work, { recursive: true, force: true });
});
