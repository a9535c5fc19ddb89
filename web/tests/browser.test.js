// The viewer page in headless Chromium (the system's, driven by playwright-core),
// served from a static server on 127.0.0.1: files opened and dropped, canvas
// pixels against `vork decode`, the damaged-file notices, zoom, the PNG download,
// and no request but the page's own files. Keeps screenshots in the build tree.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const pages = require('./pages.js');

const folder = pages.workFolder('browser');
const screenshots = process.env.VORK_SCREENSHOT_DIR;

const kTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// The site's files (less those named in `missing`) and nothing else; every
// request is logged for the test below.
function serveSite(requests, missing = new Set()) {
  const server = http.createServer((request, response) => {
    requests.push(`${request.method} ${request.url}`);
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname).replace(/^\/$/, '/index.html');
    const file = path.join(pages.site, path.normalize(name));
    if (request.method !== 'GET' || !file.startsWith(pages.site + path.sep) || !fs.existsSync(file) ||
        missing.has(name)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The canvas of a file's section as one byte per pixel, 1 for black.
async function canvasPixels(page, name) {
  const packed = await page.evaluate((fileName) => {
    const section = [...document.querySelectorAll('section.page')].find((s) => s.dataset.name === fileName);
    const canvas = section.querySelector('canvas');
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    // One character per pixel: 0 black, 1 white, 2 anything else.
    let text = '';
    for (let i = 0; i < data.length; i += 4) {
      const grey = data[i] === data[i + 1] && data[i + 1] === data[i + 2] && data[i + 3] === 255;
      text += !grey ? '2' : data[i] === 0 ? '0' : data[i] === 255 ? '1' : '2';
    }
    return { width: canvas.width, height: canvas.height, text };
  }, name);
  assert.ok(!packed.text.includes('2'), `${name}: a pixel neither black nor white`);
  const pixels = new Uint8Array(packed.width * packed.height);
  for (let i = 0; i < pixels.length; i++) pixels[i] = packed.text.charCodeAt(i) === 48 ? 1 : 0;
  return { width: packed.width, height: packed.height, pixels };
}

async function sectionFacts(page, name) {
  return page.evaluate((fileName) => {
    const section = [...document.querySelectorAll('section.page')].find((s) => s.dataset.name === fileName);
    const notice = section.querySelector('.notice');
    return {
      verdict: section.dataset.verdict,
      width: Number(section.dataset.width),
      height: Number(section.dataset.height),
      facts: section.querySelector('.facts').textContent,
      notice: notice ? notice.textContent : null,
      noticeRole: notice ? notice.getAttribute('role') : null,
      hasCanvas: section.querySelector('canvas') !== null,
    };
  }, name);
}

function launchBrowser() {
  // Chromium's sandbox cannot start as root; as any other user it stays on.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: process.env.VORK_CHROMIUM, headless: true, args });
}

test('the viewer shows pages, damaged files and foreign files as it should', async (t) => {
  const requests = [];
  const server = await serveSite(requests);
  const address = `http://127.0.0.1:${server.address().port}/`;
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    server.close();
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  const browserRequests = [];  // every request of the page and its worker, to any address
  context.on('request', (request) => browserRequests.push(request.url()));
  await page.goto(address);

  const pbm = pages.writePagePbm(path.join(folder, 'page.pbm'), 613, 389, 41);
  const sample = path.join(folder, 'sample.vork');
  fs.copyFileSync(pages.sample, sample);
  const good = [
    sample,
    pages.encode(pbm, path.join(folder, 'bottom-up.vork'), ['--variant', '0', '--bottom-up', '--black-index', '1']),
    pages.encode(pbm, path.join(folder, 'variant2.vork'), ['--variant', '2']),
  ];
  const { damaged, intact, truncated, rowsIntact, failure } = pages.writeDamagedFiles(folder);
  const foreign = path.join(folder, 'foreign.vork');
  fs.writeFileSync(foreign, 'This is a text file, named as if it were a page.\n');

  await page.setInputFiles('#files', [...good, damaged, truncated, foreign]);
  await page.waitForFunction((count) => {
    const sections = document.querySelectorAll('section.page[data-verdict]');
    return sections.length === count;
  }, good.length + 3, { timeout: 30000 });

  await t.test('the decoder runs in the worker, not on the page\'s thread', async () => {
    assert.equal(await page.evaluate(() => typeof createVorkModule), 'undefined');
    assert.ok(requests.includes('GET /vork-decoder.js'));
  });

  await t.test('pages match vork decode, with their size and verdict', async () => {
    for (const file of good) {
      const name = path.basename(file);
      const facts = await sectionFacts(page, name);
      const expected = pages.referencePixels(file);
      assert.equal(facts.verdict, 'complete', name);
      assert.equal(facts.notice, null);
      assert.match(facts.facts, new RegExp(`^${expected.width} × ${expected.height} pixels · complete$`));
      const shown = await canvasPixels(page, name);
      assert.deepEqual([shown.width, shown.height], [expected.width, expected.height]);
      assert.equal(pages.firstDifferentRow(shown.pixels, expected.pixels, shown.width), -1, name);
    }
  });

  await t.test('a damaged file is shown as far as it decodes, with a notice', async () => {
    const facts = await sectionFacts(page, 'damaged.vork');
    assert.equal(facts.verdict, 'invalid');
    assert.equal(facts.noticeRole, 'alert');
    assert.ok(facts.notice.startsWith(`This file is damaged: ${failure}.`), facts.notice);
    const shown = await canvasPixels(page, 'damaged.vork');
    const reference = pages.referencePixels(intact);
    const rows = rowsIntact * shown.width;
    assert.equal(pages.firstDifferentRow(shown.pixels.subarray(0, rows), reference.pixels.subarray(0, rows),
      shown.width), -1);

    const cut = await sectionFacts(page, 'truncated.vork');
    assert.equal(cut.verdict, 'data-ended');
    assert.match(cut.notice, /^This file is damaged: the data ends early, in row \d+ of 2339/);
    const cutShown = await canvasPixels(page, 'truncated.vork');
    assert.equal(pages.firstDifferentRow(cutShown.pixels, pages.referencePixels(truncated).pixels,
      cutShown.width), -1);

    const refused = await sectionFacts(page, 'foreign.vork');
    assert.equal(refused.verdict, 'refused');
    assert.equal(refused.hasCanvas, false);
    assert.match(refused.notice, /^This file cannot be shown: no VORK magic\.$/);
  });

  await t.test('fit to width and 1:1', async () => {
    const widths = () => page.evaluate(() => {
      const section = document.querySelector('section.page[data-name="sample.vork"]');
      const canvas = section.querySelector('canvas');
      return { shown: canvas.getBoundingClientRect().width, sheet: section.querySelector('.sheet').clientWidth };
    });
    const fitted = await widths();
    assert.ok(Math.abs(fitted.shown - fitted.sheet) <= 1, JSON.stringify(fitted));
    assert.ok(fitted.shown < 1653);
    if (screenshots) {
      fs.mkdirSync(screenshots, { recursive: true });
      await page.screenshot({ path: path.join(screenshots, 'viewer-fit-width.png') });
      await page.evaluate(() => document.querySelector('section.page[data-name="damaged.vork"]').scrollIntoView());
      await page.screenshot({ path: path.join(screenshots, 'viewer-damaged.png') });
      await page.evaluate(() => window.scrollTo(0, 0));
    }
    await page.click('#actual');
    assert.equal((await widths()).shown, 1653);
    if (screenshots) await page.screenshot({ path: path.join(screenshots, 'viewer-1to1.png') });
    await page.click('#fit');
    assert.ok(Math.abs((await widths()).shown - fitted.sheet) <= 1);
  });

  await t.test('save as PNG downloads the page', async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('section.page[data-name="variant2.vork"] button.save'),
    ]);
    assert.equal(download.suggestedFilename(), 'variant2.png');
    const png = fs.readFileSync(await download.path());
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [613, 389]);
    // The pixels as another PNG reader (netpbm's) sees them, against `vork decode`.
    const pnm = execFileSync('pngtopnm', [await download.path()]);
    const header = /^P([56])\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(pnm.toString('latin1', 0, 64));
    const [channels, width, height] = [header[1] === '6' ? 3 : 1, Number(header[2]), Number(header[3])];
    const samples = pnm.subarray(header[0].length);
    const shown = new Uint8Array(width * height);
    for (let i = 0; i < shown.length; i++) {
      const grey = samples[i * channels];
      for (let c = 1; c < channels; c++) assert.equal(samples[i * channels + c], grey, `pixel ${i}`);
      assert.ok(grey === 0 || grey === 255, `pixel ${i} is ${grey}`);
      shown[i] = grey === 0 ? 1 : 0;
    }
    const expected = pages.referencePixels(good[2]);
    assert.deepEqual([width, height], [expected.width, expected.height]);
    assert.equal(pages.firstDifferentRow(shown, expected.pixels, width), -1);
  });

  await t.test('a dropped file opens', async () => {
    const bytes = [...fs.readFileSync(good[1])];
    const transfer = await page.evaluateHandle((content) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(content)], 'dropped.vork'));
      return data;
    }, bytes);
    await page.dispatchEvent('main', 'drop', { dataTransfer: transfer });
    await page.waitForSelector('section.page[data-name="dropped.vork"][data-verdict]');
    const shown = await canvasPixels(page, 'dropped.vork');
    const expected = pages.referencePixels(good[1]);
    assert.equal(pages.firstDifferentRow(shown.pixels, expected.pixels, shown.width), -1);
  });

  await t.test('nothing but the page\'s own files was requested', () => {
    const allowed = new Set(['/', '/viewer.css', '/viewer.js', '/decode-worker.js', '/vork-decoder.js',
      '/favicon.ico']);
    for (const request of requests) {
      const [method, url] = request.split(' ');
      assert.equal(method, 'GET', request);
      assert.ok(allowed.has(url), request);
    }
    for (const url of browserRequests) {
      assert.ok(url.startsWith(address) || url.startsWith('blob:') || url.startsWith('data:'), url);
    }
    assert.deepEqual(pageErrors, []);
  });
});

// A site whose decoder script is missing: the worker cannot start, and each file
// says so instead of waiting for ever.
test('files opened while the decoder cannot start are refused with a notice', async (t) => {
  const server = await serveSite([], new Set(['/vork-decoder.js']));
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    server.close();
  });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const sample = path.join(folder, 'no-decoder.vork');
  fs.copyFileSync(pages.sample, sample);
  await page.setInputFiles('#files', [sample]);
  await page.waitForSelector('section.page[data-verdict]', { timeout: 30000 });
  const facts = await sectionFacts(page, 'no-decoder.vork');
  assert.equal(facts.verdict, 'refused');
  assert.match(facts.notice, /^This file cannot be shown: the decoder failed/);
  assert.equal(facts.hasCanvas, false);
});
